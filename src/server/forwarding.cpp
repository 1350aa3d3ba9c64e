/*
 * Sends a request to the master over the shared link and, once the master has agreed, runs the
 * caller's remaining steps under the same link mutex, so that two exchanges cannot mix.
 */
#include "server/request_frame.h"

#include <mutex>
#include <shared_mutex>

#include "platform/diag.h"
#include "records/thread_layer.h"

uint32_t qelas_forward_request(qelath_procctx& proc, req_msg& request, res_msg& reply,
                               const qelas_exchange_rest& rest) {
  qelath_jatctx& jatctx = *proc.jatctx;
  {
    // Connection, master and incarnation number are read under one lock, so that they describe the
    // same state of the cluster.
    const std::shared_lock lock(jatctx.qelath_jatctx_rwlock);
    proc.qelath_proc_master_con = jatctx.qelath_jatctx_default_master_con;
    request.dest_node_num = jatctx.master;
    request.inc_num = jatctx.qelath_jatctx_inc_num;
  }
  diag_trace(VUXSRV, 4, "qelas_forward_request: op_id = %d, key_name = [%s]", request.op_id,
             request.key_name);
  const qelm_peer master(proc.qelmctx, proc.qelath_proc_master_con);
  const std::lock_guard link(jatctx.qelath_jatctx_defmas_mx);
  if (uint32_t rc = qelm_rpc(master, request, reply)) {
    diag_trace(VUXSRV, 1, "qelas_forward_request: QELM_TIME_OUT or Master Fail");
    reply = {};
    return rc;
  }
  diag_trace(VUXSRV, 4, "qelas_forward_request: returned after receiving message %d",
             reply.ret_code);
  // A refusal is returned with its reply intact, and `rest` is not run; a failed exchange clears
  // the reply instead.
  if (reply.ret_code != QELIX_OK || !rest) return reply.ret_code;
  if (uint32_t rc = rest(master)) {
    diag_trace(VUXSRV, 1, "qelas_forward_request: The rest of the exchange failed [%d]", rc);
    // The link is lost to this exchange, and the client tries again as on any lost link.
    ipc_abort(proc.qelmctx->zorvctx, master.endpoint);
    reply = {};
    return QELIX_ERR_CONNECTION_LOST;
  }
  return reply.ret_code;
}
