// The course that every request to a server takes.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/pool_slots.h"
#include "messaging/exchange.h"
#include "records/key.h"

// Writes the operation's code and who asks for it.
void qelac_begin_request(const qelac_ctx* client, uint32_t op_id, req_msg& request);

// One exchange, on a slot that it holds until it is destroyed. A connection on which the exchange
// broke off, at whatever step, is not used again.
class ClientRequest {
 public:
  // `function` names it in the log. Of the flags only QELIX_FLAG_FAIL_FAST counts.
  ClientRequest(qelac_ctx* client, const char* function, uint32_t op_id, uint32_t flags = 0);
  ClientRequest(const ClientRequest&) = delete;
  ClientRequest& operator=(const ClientRequest&) = delete;
  ~ClientRequest();

  // A text that does not fit its field makes run() give QELIX_ERR_BAD_ARGUMENT.
  void put_name(std::string_view name);
  void put_key(const QELIXKEY& key);
  void put_subkey(std::string_view name);
  void put_security(const qelix_security& security);
  void put_value(ValueView value);

  // Sends the request. When the server agrees, `follow_up` does the rest of the exchange through
  // the steps below, reads the reply and gives the result.
  template <typename FollowUp>
  uint32_t run(uint32_t& seq, FollowUp follow_up) {
    uint32_t rc = ask();
    if (rc == QELIX_OK) {
      unfinished_ = true;
      rc = follow_up();
      unfinished_ = broken_;
    }
    seq = seq_;
    return finish(rc);
  }
  uint32_t run(uint32_t& seq) {
    return run(seq, [] { return QELIX_OK; });
  }

  [[nodiscard]] qelm_peer server() const { return {client_->qelac_ctx_qelmctx, slot_.con}; }
  // Takes the messaging layer's result for a further `step`. A failure comes out as a code on
  // which callers try again.
  uint32_t after(const char* step, uint32_t rc);
  // Sends the request again, for the final reply.
  uint32_t repeat();
  // Sends the rest of a long value, and gets the final reply in place of the go-ahead.
  uint32_t finish_upload(ValueView value);
  // For a reply whose sizes contradict each other.
  uint32_t refuse_reply();

  [[nodiscard]] bool was_answered() const { return answered_; }

  req_msg request{};
  res_msg reply;  // holds nothing until one has arrived

 private:
  uint32_t acquire();
  uint32_t ask();
  uint32_t first_exchange_failed(uint32_t rc);
  uint32_t refused_by_server();
  uint32_t finish(uint32_t rc);
  void leave_slot();

  qelac_ctx* const client_;
  const char* const function_;
  const bool fail_fast_;
  qelac_slot slot_;
  bool holds_slot_ = false;
  bool fits_ = true;
  bool answered_ = false;
  bool broken_ = false;      // a message was lost, or made no sense
  bool unfinished_ = false;  // the server may be in the middle of the exchange
  uint32_t seq_ = 0;
};
