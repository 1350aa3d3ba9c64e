#include "client/request.h"
#include "client/requests.h"
#include "records/batch.h"
#include "util/key_name.h"
#include "util/text.h"

namespace {

const char* name_of_change(uint32_t op_id) {
  switch (op_id) {
    case QELIX_OP_DELETE_VALUE: return "delete_value";
    case QELIX_OP_DELETE_KEY_RECURSE: return "delete_key (recurse)";
    case QELIX_OP_DELETE_KEY: return "delete_key";
    case QELIX_OP_SET_SECURITY: return "set_security";
    case QELIX_OP_SET_VALUE: return "set_value";
    case QELIX_OP_CREATE_KEY: return "create_key";
    case QELIX_OP_CREATE_N_SET_KEY: return "create_n_set_key";
    case QELIX_OP_MOVE_KEY_DEL_TGT: return "move_key (del tgt)";
    default: return "move_key";
  }
}

// False when a name does not fit.
bool put_names(const QELIXOPR& operation, req_msg& message) {
  const uint32_t type = operation.qelix_opr_type;
  const std::string_view name = text_of(operation.qelix_opr_name);
  if (!is_create_op(type) && !is_move_op(type)) return copy_text(message.key_name, name);
  if (!copy_text(message.key_name, operation.qelix_opr_key->qelix_key_name)) return false;
  if (is_create_op(type)) return copy_text(message.subkey_name, name);
  return copy_text(message.subkey_name,
                   u_join_names(operation.qelix_opr_target_parent->qelix_key_name, name));
}

uint32_t fill_operation(const qelac_ctx* client, const QELIXOPR& operation, req_msg& message) {
  const uint32_t type = operation.qelix_opr_type;
  if (!is_change_op(type)) {
    diag_trace(ZIZERU, 1, "qelac_batch_populate_tbl: Operation [%d] not supported in batch", type);
    return QELIX_ERR_BAD_ARGUMENT;
  }
  diag_trace(ZIZERU, 4, "qelac_batch_populate_tbl: Op is %s", name_of_change(type));
  qelm_write_header(message);
  qelac_begin_request(client, type, message);
  message.depth = operation.qelix_opr_key->qelix_key_depth;
  message.num_msg = QELM_PROTOCOL_CONTINUE;
  if (is_create_op(type) || type == QELIX_OP_SET_SECURITY) {
    qelm_copy_secattr(message.sec_attr, operation.qelix_opr_security);
  }
  if (type == QELIX_OP_SET_VALUE || type == QELIX_OP_CREATE_N_SET_KEY) {
    qelm_put_value(message, operation.value());
  }
  return put_names(operation, message) ? QELIX_OK : QELIX_ERR_BAD_ARGUMENT;
}

// The table has a cleared message for each operation.
uint32_t qelac_batch_populate_tbl(const qelac_ctx* client, QELIXBAT& batch, qelm_batch_tbl& table) {
  size_t filled = 0;
  for (const QELIXOPR& operation : batch.qelix_bat_ops) {
    if (const uint32_t rc = fill_operation(client, operation, *table.at(filled++))) return rc;
  }
  return QELIX_OK;
}

uint32_t build_table(const qelac_ctx* client, QELIXBAT& batch, qelm_batch_tbl& table) {
  const uint32_t count = batch.qelix_bat_op_num;
  diag_trace(ZIZERU, 4, "qelac_batch_execute: Number of operations [%d]", count);
  if (count == 0) {
    diag_trace(ZIZERU, 1,
               "qelac_batch_execute: Too few number of operations in batch [%d]. Return with error "
               "[%d]",
               count, QELIX_ERR_BAD_ARGUMENT);
    return QELIX_ERR_BAD_ARGUMENT;
  }
  if (const uint32_t rc = qelm_batch_alloc_tbl(table, count)) {
    diag_trace(ZIZERU, 1, "qelac_batch_execute: Failed alloc op req tbl [%d]", rc);
    return rc;
  }
  const uint32_t rc = qelac_batch_populate_tbl(client, batch, table);
  if (rc != QELIX_OK)
    diag_trace(ZIZERU, 1, "qelac_batch_execute: Failed populate op req tbl [%d]", rc);
  return rc;
}

uint32_t send_operations(ClientRequest& call, qelm_batch_tbl& table) {
  for (Owned<req_msg>& message : table) {
    message->dest_node_num = call.request.dest_node_num;
    message->inc_num = call.request.inc_num;
  }
  const uint32_t sent = qelm_send_batch_ops(call.server(), table);
  if (const uint32_t rc = call.after("qelm_send_batch_ops()", sent)) {
    diag_trace(ZIZERU, 1, "qelac_batch_execute: Faild to send batch requests. Return code [%d]",
               rc);
    return rc;
  }
  if (const uint32_t rc = call.repeat()) {
    diag_trace(ZIZERU, 1, "qelac_batch_execute: Batch failed to complete. Return [%d]", rc);
    return rc;
  }
  diag_trace(ZIZERU, 4, "qelac_batch_execute: Completed batch.");
  return QELIX_OK;
}

}  // namespace

uint32_t qelac_batch_execute(qelac_ctx* client, QELIXBAT& batch, uint32_t& seq) {
  diag_trace(ZIZERU, 4, "qelac_batch_execute: Came in.");
  seq = 0;
  qelm_batch_tbl table;
  if (const uint32_t rc = build_table(client, batch, table)) return rc;

  ClientRequest call(client, __func__, QELIX_OP_BATCH);
  call.request.num_msg = batch.qelix_bat_op_num;
  bool begun = false;
  const uint32_t rc = call.run(seq, [&] {
    begun = true;
    return send_operations(call, table);
  });
  if (begun) {
    diag_trace(ZIZERU, 4, "qelac_batch_execute: Returned after batch completed with %d seq id [%d]",
               rc, seq);
  } else if (call.was_answered()) {
    diag_trace(ZIZERU, 1,
               "qelac_batch_execute: Response message returned with failure Return code [%d]", rc);
  } else {
    diag_trace(ZIZERU, 1, "qelac_batch_execute: FAILED TO DO RPC for batch. Retval [%d]", rc);
  }
  return rc;
}
