#include "server/value_upload.h"

#include <algorithm>

#include "platform/diag.h"
#include "records/thread_layer.h"
#include "server/forwarding.h"
#include "server/invalidation.h"
#include "util/key_name.h"

uint32_t UploadedValue::receive(KeyRequest& call) {
  const req_msg& request = call.request;
  view_ = request.inline_value();
  if (!call.check_pass) {
    diag_trace(VUXSRV, 4, "%s: Num of messages=%d", call.handler, request.num_msg);
  }
  if (!qelas_is_upload(request)) return QELIX_OK;

  whole_.resize(request.value_size);
  std::ranges::copy(view_.bytes, whole_.begin());
  view_.bytes = {whole_.data(), whole_.size()};
  call.reply_early();
  if (uint32_t rc = qelm_rcv_bulk_data(qelm_peer(call.proc), whole_)) return rc;
  call.owe_final_reply();
  return qelix_check_value_type(view_) ? QELIX_OK : QELIX_ERR_BAD_ARGUMENT;
}

void qelas_note_new_value(KeyRequest& call, const char* caller, std::string_view name) {
  uint32_t holder = call.proc.jatctx->nodenum;
  if (!qelas_is_upload(call.request)) {
    ch_set_value(call.cache(), name, call.request.inline_value(), call.access());
    holder = call.request.src_node_num;
  }
  qelas_reset_sharing_map(call.proc.qelathctx, caller, name, holder);
}

uint32_t qelas_relay_upload(KeyRequest& call) {
  call.reply_early();
  if (uint32_t rc =
          qelas_relay_bulk_request(call.proc, call.request.num_msg, qelm_direction::TO_MASTER)) {
    diag_trace(VUXSRV, 1, "%s:failed in qelas_relay_bulk_request %d", call.handler, rc);
    return rc;
  }
  if (uint32_t rc = qelas_relay_request_response(call.proc, call.reply)) {
    diag_trace(VUXSRV, 1, "%s:failed in qelas_relay_request_response %d", call.handler, rc);
    return rc;
  }
  return call.reply.ret_code;
}
