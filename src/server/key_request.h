// The frame of the handlers of keys: the writer check, the choice of the road, the context's lock,
// the sequence number and the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "messaging/exchange.h"
#include "records/connection.h"
#include "records/messages.h"
#include "server/client_exchange.h"
#include "util/allocator.h"
#include "util/turns.h"

class KeyRequest;

// A road gives the request's code, and the frame replies with it.
struct KeyHandler {
  const char* name;
  uint32_t (*on_master)(KeyRequest&);  // runs under the context's lock
  uint32_t (*on_other_node)(KeyRequest&);
};

// With QELIX_FLAG_BATCH only the master's road runs, under the batch's lock and without a reply.
uint32_t qelas_handle(const KeyHandler& handler, qelath_procctx& proc, req_msg& request,
                      uint32_t flags);

// One validated request on its way through a handler.
class KeyRequest {
 public:
  KeyRequest(const char* handler_name, qelath_procctx& connection, req_msg& message,
             bool is_check_pass);

  [[nodiscard]] qelix_ctx* ctx() const { return proc.qelath_proc_ctx_vuxctx; }
  [[nodiscard]] qelch_ctx* cache() const { return proc.qelchctx; }
  [[nodiscard]] qelp_ctx* store() const { return proc.backend_ctx; }
  // For the cache: the master's own change, or a copy of the answer that forward() brought.
  [[nodiscard]] qelch_access access() const { return access_; }

  [[nodiscard]] uint32_t permit(const qelix_security& security, uint32_t level) const;

  // The whole value of a set value or a create-and-set: in the request, or received behind it.
  [[nodiscard]] ValueView value() const { return value_; }
  // The operations of a batch, received behind its request.
  [[nodiscard]] qelm_batch_tbl& operations() { return operations_; }

  // Sends long_answer behind the reply, once the lock is released, unless the reply is a failure.
  void answer_at_length(qelas_rest rest) { rest_ = rest; }

  // ---- On the master ----

  // Has the other nodes drop what `change` makes stale. True when the write may follow; otherwise
  // `code` ends the handler: the failure, or 0 at the end of a check pass.
  bool invalidate(const req_msg& change, uint32_t& code) const;
  // Passes the store's result on. What a failed write has left is not known, so the cache forgets.
  [[nodiscard]] uint32_t written(uint32_t store_result) const;

  // ---- On the other nodes ----

  // Takes the context's lock in its user's turn, drops the copies that the request makes stale and
  // asks the master, whose answer replaces the reply. No copy is made but under that lock, so none
  // can come back before the master, which skips this node, has written. The whole exchange with
  // the master is carried out from what the client has already sent, and a long answer is fetched
  // whole into long_answer: the link to the master never waits on a client.
  uint32_t forward();

  const char* const handler;
  qelath_procctx& proc;
  req_msg& request;
  const std::string_view key_name;
  const bool check_pass;
  res_msg reply{};
  // The whole of a long value or subkey list: read on the master, or fetched from it by forward().
  std::string long_answer;

 private:
  friend uint32_t qelas_handle(const KeyHandler&, qelath_procctx&, req_msg&, uint32_t);
  enum class Owed { REPLY, NOTHING };

  // Until the rest has come the connection's exchange collects it, and the request waits there.
  uint32_t receive_rest();
  uint32_t take_road(const KeyHandler& roads);
  // Takes the user's turn at the context's lock, weighed by what the request brings, and then the
  // lock. Both are given back together, and the turn is charged for what it cost.
  [[nodiscard]] TurnCost weight() const;
  [[nodiscard]] TurnCost cost_of_turn() const;
  void lock_in_turn();
  void unlock_in_turn();
  void number(uint32_t seq_id);
  uint32_t give_up(uint32_t code, const char* reason);
  void finish(uint32_t code);
  uint32_t forward_rest(const qelm_peer& master);
  uint32_t fetch_long_answer(const qelm_peer& master);

  std::unique_lock<std::shared_mutex> lock_;
  bool relays_ = false;     // to the master, under this node's lock
  TurnCost turn_cost_ = 0;  // what the turn was thought to cost
  std::chrono::steady_clock::time_point turn_began_;
  qelch_access access_;
  Owed owed_ = Owed::REPLY;
  bool collecting_ = false;
  GuardedBytes upload_;
  ValueView value_;
  qelm_batch_tbl operations_;
  std::optional<qelas_rest> rest_;
};
