#include "server/administration.h"

#include "platform/membership.h"
#include "platform/store.h"
#include "platform/version.h"
#include "server/handlers.h"
#include "threads/maintenance.h"
#include "util/context_state.h"
#include "util/errors.h"

namespace {

template <bool FORCE>
uint32_t request_upgrade(qelath_procctx& proc, req_msg& request, res_msg& reply) {
  qelas_number_request(proc, request, reply);
  if (ver_from_text(request.key_name) == 0) {
    diag_trace(VUXSRV, 0, "qelas_upgrade_cluster: AV string [%s] passed is invalid. Return [%d].",
               request.key_name, QELIX_ERR_BAD_ARGUMENT);
    return QELIX_ERR_BAD_ARGUMENT;
  }
  // Refused here, the request is answered with its reason; the thread could only log it.
  if (uint32_t rc = th_check_upgrade_request(proc.qelathctx, FORCE)) {
    diag_trace(VUXSRV, 0,
               "qelas_upgrade_cluster: The nodes' versions do not allow AV [%s] now. Return [%d].",
               request.key_name, rc);
    return rc;
  }
  diag_trace(VUXSRV, 1, "qelas_upgrade_cluster: Trigger upgrade cluster: Requested AV [%s] ",
             request.key_name);
  th_wake_upgrade(proc.qelathctx, qelath_trigger::EXTERNAL, request.key_name, FORCE);
  return QELIX_OK;
}

}  // namespace

uint32_t qelas_administer(qelath_procctx& proc, req_msg& request, const char* caller,
                          AdministrativeStep on_master, AdministrativeStep elsewhere) {
  res_msg reply{};
  bool is_writer = false;
  uint32_t rc = qelas_check_writer(proc, caller, is_writer);
  if (rc == QELIX_OK) rc = (is_writer ? on_master : elsewhere)(proc, request, reply);
  qelas_finish(proc, rc, reply);
  return rc;
}

uint32_t qelas_pass_to_master(qelath_procctx& proc, req_msg& request, res_msg& reply) {
  const std::lock_guard lock(proc.qelath_proc_ctx_vuxctx->qelix_ctx_rwlock);
  return qelas_forward_request(proc, request, reply);
}

void qelas_number_request(qelath_procctx& proc, req_msg& request, res_msg& reply) {
  request.seq_id = reply.seq_id = a_next_seq_id(proc.qelath_proc_ctx_vuxctx);
}

std::string qelas_get_failed_nodelist(qelath_ctx* threads, const qelas_node_results& results) {
  std::string hosts;
  for (uint32_t node = 0; node < results.size(); ++node) {
    if (results[node] == QELIX_OK) continue;
    std::string host;
    if (node == threads->jatctx->nodenum) {
      host = threads->qelath_ctx_vuxctx->hostname;
    } else if (uint32_t rc = cm_host_by_node(threads->jatctx->huxctx, node, host)) {
      diag_trace(VUXSRV, 0,
                 "s_get_failed_nodelist: cm_host_by_node failed for nodenum:[%d]. JAT retval:[%d]",
                 node, rc);
    }
    if (host.empty()) host = "node " + std::to_string(node);
    const std::string addition = hosts.empty() ? host : ", " + host;
    if (hosts.size() + addition.size() < QELIX_ERROR_TEXT_SIZE) {
      hosts += addition;
    } else {
      diag_trace(VUXSRV, 0,
                 "s_get_failed_nodelist: No more space in nodelist to store the hostname:[%s]",
                 host.c_str());
    }
  }
  diag_trace(VUXSRV, 2, "s_get_failed_nodelist: Failed hostname list:[%s]", hosts.c_str());
  return hosts;
}

uint32_t qelas_refuse_for_hosts(qelath_procctx& proc, uint32_t code, const std::string& hosts,
                                res_msg& reply) {
  u_set_vux_error(proc.qelath_proc_ctx_vuxctx, code, {hosts});
  reply.error = u_get_error(proc.qelath_proc_ctx_vuxctx);
  reply.ret_code = code;
  return code;
}

uint32_t qelas_upgrade_cluster(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  const bool force = (flags & QELIX_FLAG_FORCE) != 0;
  return qelas_administer(proc, request, __func__,
                          force ? request_upgrade<true> : request_upgrade<false>,
                          qelas_pass_to_master);
}

uint32_t qelas_get_id(qelath_procctx& proc, req_msg& request, uint32_t /*flags*/) {
  res_msg reply{};
  qelas_number_request(proc, request, reply);
  const uint32_t rc = qelp_get_id(proc.backend_ctx, &reply.create_state, nullptr, nullptr);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0, "as_get_id: Failed to get VUX id from backend. Retval [%d]", rc);
  }
  qelas_finish(proc, rc, reply);
  return rc;
}
