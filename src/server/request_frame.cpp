/*
 * Settles at the start of a request whether this node is the writer, and at its end which code and
 * error record the client gets.
 */
#include "server/request_frame.h"

#include "messaging/exchange.h"
#include "platform/diag.h"
#include "server/writer_check.h"
#include "util/errors.h"

uint32_t qelas_check_writer(qelath_procctx& proc, const char* caller, bool& is_writer) {
  const uint32_t rc = qelas_amiwriter(proc.jatctx, is_writer);
  if (rc == QELIX_OK) return QELIX_OK;
  diag_trace(VUXSRV, 0, "%s: qelas_amiwriter returned [%d]", caller, rc);
  // The caller gets one of two codes, by whether the client is local; the original one is only
  // logged.
  const uint32_t code = proc.is_local() ? QELIX_ERR_NO_SERVER : QELIX_ERR_CONNECTION_LOST;
  diag_trace(VUXSRV, 0, "%s: returned [%d]", caller, code);
  return code;
}

void qelas_finish(qelath_procctx& proc, uint32_t code, res_msg& reply) {
  qelix_ctx* ctx = proc.qelath_proc_ctx_vuxctx;
  // A ret_code already set, such as one from the master, wins over code, and its error is copied
  // to this thread's record.
  if (reply.ret_code != QELIX_OK) {
    u_copy_error(ctx, reply.error);
  } else if (code != QELIX_OK) {
    reply.ret_code = code;
    u_set_vux_error(ctx, code);
    reply.error = u_get_error(ctx);
  } else if (reply.error.qelix_err_vux_error != 0 || reply.error.qelix_err_comp_type != 0) {
    // A success must not carry an error left from earlier.
    reply.error = {};
  }
  const qelm_peer client(proc);
  diag_trace(VUXSRV, 4, "qelas_finish: sending message back to the client ret_code = %d, con = %lu",
             reply.ret_code, client.endpoint);
  const uint32_t sent = qelm_send_response(client, reply);
  diag_trace(VUXSRV, 4, "qelas_finish: return code from send = %d", sent);
}
