#include "client/request.h"

#include "util/errors.h"
#include "util/text.h"

namespace {

constexpr uint32_t FAIL_FAST_TIMEOUT_MS = 6000;

bool is_master_trouble(uint32_t rc) {
  return rc == QELIX_ERR_CONNECTION_LOST || rc == QELIX_ERR_NOT_MASTER;
}

// The others are for the node's own server, which decides where they go.
bool is_for_the_master(uint32_t op_id) {
  return op_id <= QELIX_OP_MOVE_KEY || op_id == QELIX_OP_BATCH;
}

}  // namespace

void qelac_begin_request(const qelac_ctx* client, uint32_t op_id, req_msg& request) {
  request.op_id = op_id;
  copy_text(request.user_name, text_of(client->qelac_ctx_secctx->qelixs_sec_user_name));
  copy_text(request.group_name, text_of(client->qelac_ctx_secctx->qelixs_sec_group_name));
}

ClientRequest::ClientRequest(qelac_ctx* client, const char* function, uint32_t op_id,
                             uint32_t flags)
    : client_(client),
      function_(function),
      fail_fast_((flags & QELIX_FLAG_FAIL_FAST) != 0 && !client->is_cache_local()) {
  qelac_begin_request(client, op_id, request);
}

ClientRequest::~ClientRequest() {
  if (holds_slot_) leave_slot();
}

void ClientRequest::put_name(std::string_view name) { fits_ &= copy_text(request.key_name, name); }

void ClientRequest::put_key(const QELIXKEY& key) {
  put_name(key.qelix_key_name);
  request.depth = key.qelix_key_depth;
}

void ClientRequest::put_subkey(std::string_view name) {
  fits_ &= copy_text(request.subkey_name, name);
}

void ClientRequest::put_security(const qelix_security& security) {
  fits_ &= is_terminated(security.user_name) && is_terminated(security.group_name);
  qelm_copy_secattr(request.sec_attr, security);
}

void ClientRequest::put_value(ValueView value) {
  qelm_put_value(request, value);
  request.num_msg = qelm_calc_num_msgs(value.size());
}

uint32_t ClientRequest::acquire() {
  if (const uint32_t rc =
          qelac_con_acquire(client_, slot_, fail_fast_ ? QELIX_FLAG_FAIL_FAST : 0)) {
    diag_trace(ZIZERU, 4, "%s:[%s]: Failed to acquire conn mutex [%d]", function_, request.key_name,
               rc);
    return rc;
  }
  holds_slot_ = true;
  const bool for_master = is_for_the_master(request.op_id);
  request.dest_node_num = for_master ? slot_.dest_node_num : client_->qelac_ctx_qelmctx->nodenum;
  request.inc_num = for_master ? slot_.inc_num : 0;

  if (!fail_fast_) return QELIX_OK;
  const uint32_t rc =
      qelac_set_conn_timeout(client_, slot_.con, FAIL_FAST_TIMEOUT_MS, FAIL_FAST_TIMEOUT_MS);
  broken_ = rc != QELIX_OK;
  return rc;
}

uint32_t ClientRequest::after(const char* step, uint32_t rc) {
  if (rc == QELIX_OK) return QELIX_OK;
  broken_ = true;
  if (fail_fast_) {
    diag_trace(ZIZERU, 1, "%s: %s failed in def_lvl_ffail. Disconnect con [%d] to clean up state.",
               function_, step, slot_.index);
    return QELIX_ERR_NO_SERVER;
  }
  if (rc == QELIX_ERR_NO_SERVER) qelac_con_discard(client_, slot_);
  return rc == QELIX_ERR_COMMUNICATION ? QELIX_ERR_TRANSFER : rc;
}

uint32_t ClientRequest::finish_upload(ValueView value) {
  if (request.num_msg == 0) return QELIX_OK;
  const uint32_t rc = after("qelm_send_bulk_data()", qelm_send_bulk_data(server(), value.bytes));
  if (rc == QELIX_OK) return repeat();
  diag_trace(ZIZERU, 1, "%s: CANNOT SEND BULK DATA  keyname = [%s], retval %d", function_,
             request.key_name, rc);
  return rc;
}

uint32_t ClientRequest::repeat() {
  if (const uint32_t rc = after("qelm_rpc()", qelm_rpc(server(), request, reply))) {
    diag_trace(ZIZERU, 1, "%s: FAILED TO DO SECOND RPC  keyname = [%s], retval = %d", function_,
               request.key_name, rc);
    return rc;
  }
  if (seq_ == 0) seq_ = reply.seq_id;
  return reply.ret_code == QELIX_OK ? QELIX_OK : refused_by_server();
}

uint32_t ClientRequest::refuse_reply() {
  broken_ = true;
  diag_trace(ZIZERU, 0, "%s:[%s]: The sizes in the reply do not agree", function_,
             request.key_name);
  return QELIX_ERR_COMMUNICATION;
}

uint32_t ClientRequest::ask() {
  diag_trace(ZIZERU, 4, "%s:[%s]", function_, request.key_name);
  if (!fits_) return QELIX_ERR_BAD_ARGUMENT;
  if (const uint32_t rc = acquire()) return rc;
  broken_ = true;  // also when the exchange is left by an exception
  if (const uint32_t rc = qelm_rpc(server(), request, reply)) return first_exchange_failed(rc);
  // The server has closed a connection that it turned away.
  broken_ = reply.ret_code == QELIX_ERR_TOO_MANY_CONNECTIONS;
  answered_ = true;
  seq_ = reply.seq_id;
  if (reply.ret_code == QELIX_OK || is_master_trouble(reply.ret_code)) return reply.ret_code;
  return refused_by_server();
}

uint32_t ClientRequest::first_exchange_failed(uint32_t rc) {
  if (fail_fast_) {
    diag_trace(ZIZERU, 1, "%s: qelm_rpc() timeout. Disconnect con [%d] to clean up state.",
               function_, slot_.index);
    return QELIX_ERR_NO_SERVER;
  }
  const char* what = "FAILED TO DO RPC";
  if (is_master_trouble(rc)) {
    what = "Writer failed";
  } else if (rc == QELIX_ERR_NO_SERVER) {
    what = "No local server";
    qelac_con_discard(client_, slot_);
  }
  diag_trace(ZIZERU, is_move_op(request.op_id) ? 0 : 1, "%s:[%s]: %s. Retval [%d]", function_,
             request.key_name, what, rc);
  return rc;
}

uint32_t ClientRequest::refused_by_server() {
  u_copy_error(client_->qelac_ctx_qelmctx->qelm_ctx_vuxctx, reply.error);
  return reply.ret_code;
}

uint32_t ClientRequest::finish(uint32_t rc) {
  diag_trace(ZIZERU, 4, "%s:[%s] Returning with [%d] Seq ID [%d]", function_, request.key_name, rc,
             seq_);
  return rc;
}

void ClientRequest::leave_slot() {
  if (client_->is_cache_local()) {
    // The link is the elector's to replace. Aborted, it can give nobody a wrong answer until then.
    if (unfinished_) ipc_abort(client_->qelac_ctx_qelmctx->zorvctx, slot_.con);
  } else if (broken_ || unfinished_ ||
             (fail_fast_ && qelac_set_conn_timeout(client_, slot_.con, IPC_WAIT_FOREVER,
                                                   IPC_WAIT_FOREVER) != QELIX_OK)) {
    qelac_con_discard(client_, slot_);
  }
  qelac_con_release(client_, slot_);
}
