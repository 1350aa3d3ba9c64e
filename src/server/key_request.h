// The frame of the handlers of keys: the writer check, the choice of the road, the context's lock,
// the sequence number and the reply.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "cache/cache.h"
#include "records/connection.h"
#include "records/messages.h"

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

  // Sends the reply as it stands, ahead of further messages. The frame then sends nothing more,
  // unless owe_final_reply() follows.
  void reply_early();
  // All that the client announced has arrived. It now repeats its request, to get the code.
  void owe_final_reply() { owed_ = Owed::FINAL_REPLY; }

  // ---- On the master ----

  // Has the other nodes drop what `change` makes stale. True when the write may follow; otherwise
  // `code` ends the handler: the failure, or 0 at the end of a check pass.
  bool invalidate(const req_msg& change, uint32_t& code) const;
  // Passes the store's result on. What a failed write has left is not known, so the cache forgets.
  [[nodiscard]] uint32_t written(uint32_t store_result) const;

  // ---- On the other nodes ----

  // Takes the context's lock, drops the copies that the request makes stale and asks the master,
  // whose answer replaces the reply. No copy is made but under that lock, so none can come back
  // before the master, which skips this node, has written.
  uint32_t forward();

  const char* const handler;
  qelath_procctx& proc;
  req_msg& request;
  const std::string_view key_name;
  const bool check_pass;
  res_msg reply{};

 private:
  friend uint32_t qelas_handle(const KeyHandler&, qelath_procctx&, req_msg&, uint32_t);
  enum class Owed { REPLY, FINAL_REPLY, NOTHING };

  uint32_t take_road(const KeyHandler& roads);
  void number(uint32_t seq_id);
  uint32_t give_up(uint32_t code, const char* reason);
  void finish(uint32_t code);

  std::unique_lock<std::shared_mutex> lock_;
  qelch_access access_;
  Owed owed_ = Owed::REPLY;
};
