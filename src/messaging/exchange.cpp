#include "messaging/exchange.h"

#include <algorithm>

#include "messaging/transfer.h"
#include "util/text.h"

namespace {

constexpr int32_t HIGHEST_PLAUSIBLE_CODE = 1000;

bool is_unconnected(const qelm_peer& peer, const char* caller, int level) {
  if (peer.endpoint != IPC_NO_HANDLE) return false;
  diag_trace(VUXMSG, level,
             "%s: NULL con. Probably got disconnected due to a remote server failure.", caller);
  return true;
}

uint32_t worth_a_retry(const char* caller, uint32_t rc) {
  diag_trace(NO_COMP, 0, "%s: possible VUX retry scenario", caller);
  return rc;
}

uint32_t step_failed(const char* caller, const char* step, uint32_t rc) {
  diag_trace(NO_COMP, 0, "%s: %s failure..ret code %d", caller, step, rc);
  return worth_a_retry(caller, rc);
}

uint32_t aborted_by_peer(const char* caller, int level) {
  diag_trace(VUXMSG, level, "%s: aborting protocol", caller);
  return QELIX_ERR_CONNECTION_LOST;
}

uint32_t acknowledge(const qelm_peer& peer) {
  return qelm_send_message(peer, qelm_coded<ack_msg>(QELM_PROTOCOL_CONTINUE));
}

size_t offset_of_chunk(size_t index) { return QELM_INLINE_SIZE + index * QELM_BULK_SIZE; }

// A server that turns a connection away answers its first request before it closes it, and the
// answer stays to be read after the close.
bool was_turned_away(const qelm_peer& server, res_msg& response) {
  ipc_set_attr_native(server.qelm->zorvctx, server.endpoint, IPC_RECV_TIMEOUT, 0);
  return qelm_recv(server.qelm, server.endpoint, &response, sizeof response) == QELIX_OK &&
         response.ret_code == QELIX_ERR_TOO_MANY_CONNECTIONS;
}

}  // namespace

uint32_t qelm_rpc(const qelm_peer& server, req_msg& request, res_msg& response) {
  if (is_unconnected(server, "qelm_rpc:1", 1)) return QELIX_ERR_CONNECTION_LOST;
  qelm_write_header(request);
  request.msg_type = QELM_MSG_REQ;
  request.src_node_num = server.qelm->nodenum;
  const bool to_own_node = request.dest_node_num == request.src_node_num;

  if (const uint32_t rc = qelm_send_message(server, request)) {
    step_failed(__func__, "HUXC send", rc);
    if (!to_own_node) return rc;
    return was_turned_away(server, response) ? QELIX_OK : QELIX_ERR_NO_SERVER;
  }
  if (const uint32_t rc = qelm_receive_message(__func__, server, response)) {
    return to_own_node ? QELIX_ERR_NO_SERVER : step_failed(__func__, "recv", rc);
  }

  if (static_cast<int32_t>(response.ret_code) > HIGHEST_PLAUSIBLE_CODE) {
    diag_trace(VUXMSG, 0, "qelm_rpc: received strange vux return code [%d]", response.ret_code);
    qelm_dump_res_msg(VUXMSG, &response);
  }
  if (response.ret_code != QELM_PROTOCOL_ABORT) return QELIX_OK;
  diag_trace(VUXMSG, 0, "qelm_rpc: received QELM_PROTOCOL_ABORT");
  return QELIX_ERR_CONNECTION_LOST;
}

uint32_t qelm_send_response(const qelm_peer& client, res_msg& response) {
  qelm_write_header(response);
  return qelm_send_message(client, response);
}

uint32_t qelm_send_bulk_data(const qelm_peer& peer, std::string_view whole) {
  if (is_unconnected(peer, __func__, 1)) return QELIX_ERR_CONNECTION_LOST;
  const uint32_t count = qelm_calc_num_msgs(whole.size());
  for (uint32_t i = 0; i < count; ++i) {
    const size_t offset = offset_of_chunk(i);
    auto bulk = qelm_coded<bulk_msg>(QELM_PROTOCOL_CONTINUE);
    const size_t size = whole.copy(bulk.buffer, QELM_BULK_SIZE, offset);
    diag_trace(VUXMSG, 4, "qelm_send_bulk_data i = %d, bufptr = %zd copy_size = %zd", i, offset,
               size);
    if (const uint32_t rc = qelm_send_message(peer, bulk)) return step_failed(__func__, "send", rc);

    ack_msg ack{};
    const uint32_t rc = qelm_receive_message(__func__, peer, ack);
    diag_trace(VUXMSG, 4,
               "qelm_send_bulk_data: after sending a message   #%d at offset %zd and status %d "
               "[%.*s]",
               i, offset, rc, VIEW_ARGS(text_of(bulk.buffer)));
    if (rc != QELIX_OK) return step_failed(__func__, "recv", rc);
    if (ack.ret_code == QELM_PROTOCOL_ABORT) return aborted_by_peer(__func__, 0);
  }
  return QELIX_OK;
}

uint32_t qelm_rcv_bulk_data(const qelm_peer& peer, std::span<char> whole) {
  if (is_unconnected(peer, __func__, 1)) return QELIX_ERR_CONNECTION_LOST;
  const uint32_t count = qelm_calc_num_msgs(whole.size());
  for (uint32_t i = 0; i < count; ++i) {
    bulk_msg bulk{};
    if (const uint32_t rc = qelm_receive_message(__func__, peer, bulk)) {
      return step_failed(__func__, "recv", rc);
    }
    if (bulk.ret_code == QELM_PROTOCOL_ABORT) return aborted_by_peer(__func__, 0);
    const std::span<char> rest = whole.subspan(offset_of_chunk(i));
    std::copy_n(bulk.buffer, std::min<size_t>(rest.size(), QELM_BULK_SIZE), rest.data());
    if (const uint32_t rc = acknowledge(peer)) return step_failed(__func__, "send", rc);
  }
  return QELIX_OK;
}

uint32_t qelm_send_ack(const qelm_peer& server, uint32_t code) {
  if (is_unconnected(server, "qelm_send_ack:1", 0)) return QELIX_ERR_CONNECTION_LOST;
  auto ack = qelm_coded<ack_msg>(code);
  if (const uint32_t rc = qelm_send_message(server, ack)) return step_failed(__func__, "send", rc);
  if (const uint32_t rc = qelm_receive_message(__func__, server, ack)) {
    return step_failed(__func__, "recv", rc);
  }
  if (ack.ret_code != QELM_PROTOCOL_ABORT) return QELIX_OK;
  diag_trace(VUXMSG, 0, "qelm_send_ack:received QELM_PROTOCOL_ABORT");
  return QELIX_ERR_CONNECTION_LOST;
}

uint32_t qelm_batch_alloc_tbl(qelm_batch_tbl& table, uint32_t count) {
  table.clear();
  table.resize(count);
  for (Owned<req_msg>& entry : table) {
    entry = u_new<req_msg>();
    if (entry) continue;
    diag_trace(NO_COMP, 1, "qelm_batch_alloc_tbl: Failed alloc op req msg [%d]",
               QELIX_ERR_NO_MEMORY);
    return QELIX_ERR_NO_MEMORY;
  }
  return QELIX_OK;
}

uint32_t qelm_send_batch_ops(const qelm_peer& server, const qelm_batch_tbl& table) {
  if (is_unconnected(server, __func__, 1)) return QELIX_ERR_CONNECTION_LOST;
  for (uint32_t i = 0; i < table.size(); ++i) {
    const req_msg& operation = *table[i];
    diag_trace(VUXMSG, 4, "qelm_send_batch_ops: Sending operation #%d ", i);
    if (const uint32_t rc = qelm_send_message(server, operation)) {
      return step_failed(__func__, "send", rc);
    }
    diag_trace(VUXMSG, 4, "qelm_send_batch_ops: HUXC send OPER REQ #%d successful", i);

    ack_msg ack{};
    const uint32_t rc = qelm_receive_message(__func__, server, ack);
    diag_trace(VUXMSG, 4,
               "qelm_send_batch_ops: After sending operation request #%d, huxc status [%d] op type "
               "[%d] key name [%.*s]",
               i, rc, operation.op_id, VIEW_ARGS(text_of(operation.key_name)));
    if (rc != QELIX_OK) return step_failed(__func__, "recv", rc);
    if (ack.ret_code == QELM_PROTOCOL_ABORT) return aborted_by_peer(__func__, 1);
    diag_trace(VUXMSG, 4, "qelm_send_batch_ops: HUXC recv ACK #%d successful", i);
  }
  return QELIX_OK;
}

void qelm_copy_secattr(qelix_security& to, const qelix_security& from) {
  to.user_perm = from.user_perm;
  to.group_perm = from.group_perm;
  to.other_perm = from.other_perm;
  copy_text(to.user_name, text_of(from.user_name));
  copy_text(to.group_name, text_of(from.group_name));
}

void qelm_put_value(req_msg& request, ValueView value) {
  request.value_dtype = value.type;
  request.value_size = value.size();
  value.bytes.copy(request.value, QELM_INLINE_SIZE);
}

void qelm_fill_req_msg(const qelm_ctx* qelm, const qelm_change& change, req_msg& request) {
  request = qelm_coded(change.seq_id, &req_msg::seq_id);
  request.op_id = change.op_id;
  request.src_node_num = qelm->nodenum;
  request.depth = change.depth;
  copy_text(request.key_name, change.key_name);
  copy_text(request.subkey_name, change.subkey_name);

  const bool sets_both = change.op_id == QELIX_OP_CREATE_N_SET_KEY;
  if ((sets_both || change.op_id == QELIX_OP_SET_SECURITY) && change.security != nullptr) {
    qelm_copy_secattr(request.sec_attr, *change.security);
  }
  if (sets_both || change.op_id == QELIX_OP_SET_VALUE) qelm_put_value(request, change.value);
}
