// The exchanges of the request protocol.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "messaging/context.h"
#include "records/connection.h"
#include "records/messages.h"

// The other end of an exchange. A plain endpoint is sent to and read directly, and may wait. A
// connection of the server is only sent to, and never waits: what the endpoint cannot send at once
// it keeps, and the connection then awaits room. Its peer's messages come through the select
// thread to the connection's exchange.
struct qelm_peer {
  qelm_peer(qelm_ctx* context, ipc_handle con) : qelm(context), endpoint(con) {}
  explicit qelm_peer(qelath_procctx& connection)
      : qelm(connection.qelmctx), endpoint(connection.qelath_proc_ctx_con), proc(&connection) {}

  qelm_ctx* qelm;
  ipc_handle endpoint;
  qelath_procctx* proc = nullptr;
};

// Stamps and sends the request, and receives the response, whose ret_code is the caller's to read.
uint32_t qelm_rpc(const qelm_peer& server, req_msg& request, res_msg& response);
// Writes the response's header and sends it.
uint32_t qelm_send_response(const qelm_peer& client, res_msg& response);

// Both move what lies beyond the first QELM_INLINE_SIZE bytes of `whole`.
uint32_t qelm_send_bulk_data(const qelm_peer& peer, std::string_view whole);
uint32_t qelm_rcv_bulk_data(const qelm_peer& peer, std::span<char> whole);

// Before the rest of a long value: the client's word, and the server's acknowledgement of it.
uint32_t qelm_send_ack(const qelm_peer& server, uint32_t code);

// One request for each operation of a batch.
using qelm_batch_tbl = std::vector<Owned<req_msg>>;
uint32_t qelm_batch_alloc_tbl(qelm_batch_tbl& table, uint32_t count);
uint32_t qelm_send_batch_ops(const qelm_peer& server, const qelm_batch_tbl& table);

// Copies the names as texts: each ends within its field, and nothing follows it there.
void qelm_copy_secattr(qelix_security& to, const qelix_security& from);
// Writes the value's type, its whole size and its inline part.
void qelm_put_value(req_msg& request, ValueView value);

// A change that the master is about to make, for the other nodes.
struct qelm_change {
  uint32_t op_id = 0;
  uint32_t seq_id = 0;
  std::string_view key_name;
  uint32_t depth = 0;
  std::string_view subkey_name;
  const qelix_security* security = nullptr;
  ValueView value;
};
void qelm_fill_req_msg(const qelm_ctx* qelm, const qelm_change& change, req_msg& request);

uint32_t qelm_dump_req_msg(diag_comp comp, const req_msg* message);
uint32_t qelm_dump_res_msg(diag_comp comp, const res_msg* message);
uint32_t qelm_dump_union_msg(diag_comp comp, const qelm_union_msg* messages);
