#include <string>

#include "messaging/context.h"
#include "messaging/exchange.h"
#include "util/errors.h"
#include "util/field_dump.h"
#include "util/text.h"

namespace {

void dump_value(const FieldDump& dump, const char (&value)[QELM_INLINE_SIZE]) {
  for (size_t i = 0; i < QELM_INLINE_SIZE; ++i) {
    dump.number("value[" + std::to_string(i) + "]", static_cast<uint8_t>(value[i]));
  }
}

void dump_security(const FieldDump& dump, const qelix_security& sec_attr) {
  dump.nested("sec_attr", [&] { qela_dump_qelix_security(sec_attr); });
}

void dump_error(const FieldDump& dump, const qelix_err& error) {
  dump.nested("error", [&] { qela_dump_qelix_msg_err(&error); });
}

// The fields that bulk messages and acknowledgements begin with.
template <typename Message>
void dump_codes(const FieldDump& dump, const Message& message) {
  dump.number("msg_type", message.msg_type);
  dump.number("op_id", message.op_id);
  dump.number("ret_code", message.ret_code);
}

void qelm_dump_bulk_msg(diag_comp comp, const bulk_msg& message) {
  const FieldDump dump(comp, __func__, "bulk_msg");
  dump_codes(dump, message);
  dump.text("buffer", text_of(message.buffer));
}

void qelm_dump_ack_msg(diag_comp comp, const ack_msg& message) {
  const FieldDump dump(comp, __func__, "ack_msg");
  dump_codes(dump, message);
  dump_error(dump, message.error);
}

void qelm_dump_con(diag_comp comp, const qelm_con& ports) {
  const FieldDump dump(comp, __func__, "qelmcon");
  dump.number("cache_invalidation_port", ports.cache_invalidation_port);
  dump.number("remote_listening_port", ports.remote_listening_port);
  dump.number("local_listening_port", ports.local_listening_port);
}

}  // namespace

uint32_t qelm_dump_req_msg(diag_comp comp, const req_msg* message) {
  const FieldDump dump(comp, __func__, "req_msg");
  if (dump.missing(message)) return QELIX_ERR_COMMUNICATION;
  dump.number("msg_type", message->msg_type);
  dump.number("op_id", message->op_id);
  dump.number("islocal", message->islocal);
  dump.number("src_node_num", message->src_node_num);
  dump.number("dest_node_num", message->dest_node_num);
  dump.number("inc_num", message->inc_num);
  dump.text("user_name", text_of(message->user_name));
  dump.text("group_name", text_of(message->group_name));
  dump.text("key_name", text_of(message->key_name));
  dump.number("depth", message->depth);
  dump.text("subkey_name", text_of(message->subkey_name));
  dump_security(dump, message->sec_attr);
  dump_value(dump, message->value);
  dump.number("value_dtype", message->value_dtype);
  dump.number("value_size", message->value_size);
  dump.number("seq_id/ret_code", message->seq_id);
  dump.number("num_msg", message->num_msg);
  return QELIX_OK;
}

uint32_t qelm_dump_res_msg(diag_comp comp, const res_msg* message) {
  const FieldDump dump(comp, __func__, "res_msg");
  if (dump.missing(message)) return QELIX_ERR_COMMUNICATION;
  dump.number("msg_type", message->msg_type);
  dump.number("seq_id", message->seq_id);
  dump.text("user_name", text_of(message->user_name));
  dump.text("group_name", text_of(message->group_name));
  dump_value(dump, message->value);
  dump.text("backend_subkey_name", text_of(message->backend_subkey_name));
  dump.number("backend_subkey_depth", message->backend_subkey_depth);
  dump.text("subkey_buf", text_of(message->subkey_buf));
  dump.number("subkey_num_total", message->subkey_num_total);
  dump.number("subkeybuflen", message->subkeybuflen);
  dump.number("num_msg", message->num_msg);
  dump.number("value_size", message->value_size);
  dump.number("create_state", message->create_state);
  dump.number("ret_code", message->ret_code);
  dump.number("value_dtype", message->value_dtype);
  dump_security(dump, message->sec_attr);
  dump_error(dump, message->error);
  return QELIX_OK;
}

uint32_t qelm_dump_union_msg(diag_comp comp, const qelm_union_msg* messages) {
  const FieldDump dump(comp, __func__, "union_msg");
  if (dump.missing(messages)) return QELIX_ERR_COMMUNICATION;
  dump.nested("qelm_union_msg_reqmsg",
              [&] { qelm_dump_req_msg(comp, &messages->qelm_union_msg_reqmsg); });
  dump.nested("qelm_union_msg_resmsg",
              [&] { qelm_dump_res_msg(comp, &messages->qelm_union_msg_resmsg); });
  dump.nested("qelm_union_msg_bulkmsg",
              [&] { qelm_dump_bulk_msg(comp, messages->qelm_union_msg_bulkmsg); });
  dump.nested("qelm_union_msg_ackmsg",
              [&] { qelm_dump_ack_msg(comp, messages->qelm_union_msg_ackmsg); });
  return QELIX_OK;
}

uint32_t qelm_dump_pubdata(diag_comp comp, const qelm_pubdata* pubdata) {
  const FieldDump dump(comp, __func__, "pubdatactx");
  if (dump.missing(pubdata)) return QELIX_ERR_COMMUNICATION;
  dump.number("qelm_pubdata_vuxid", pubdata->qelm_pubdata_vuxid);
  dump.nested("qelm_pubdata_qelm_con",
              [&] { qelm_dump_con(comp, pubdata->qelm_pubdata_qelm_con); });
  dump.number("qelm_pubdata_software_version", pubdata->qelm_pubdata_software_version);
  dump.number("qelm_pubdata_active_version", pubdata->qelm_pubdata_active_version);
  dump.text("qelm_pubdata_priv_nodename", text_of(pubdata->qelm_pubdata_priv_nodename));
  return QELIX_OK;
}

uint32_t qelm_dump_ctx(const qelm_ctx* qelm) {
  const FieldDump dump(qelm != nullptr ? VUXMSG : NO_COMP, __func__, "qelmctx");
  if (dump.missing(qelm)) return QELIX_ERR_COMMUNICATION;
  const qelm_pubdata pubdata = qelm->pubdata();
  dump.pointer("zorvctx", qelm->zorvctx);
  dump.number("nodenum", qelm->nodenum);
  dump.handle("qelm_ctx_local_conn_type", static_cast<uint32_t>(qelm->qelm_ctx_local_conn_type));
  dump.nested("qelm_ctx_pubdata", [&] { qelm_dump_pubdata(VUXMSG, &pubdata); });
  dump.pointer("qelm_ctx_vuxctx", qelm->qelm_ctx_vuxctx);
  return QELIX_OK;
}
