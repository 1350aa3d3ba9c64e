// Replacing, adding and removing a device while the cluster runs. The request carries the slot in
// its value type and the location in its key name.
#include "abstraction/device_publication.h"
#include "platform/store.h"
#include "server/administration.h"
#include "server/handlers.h"
#include "threads/group_data.h"
#include "threads/thread_layer.h"
#include "util/context_state.h"
#include "util/errors.h"

namespace {

constexpr uint32_t SLOTS_BEFORE_11_2 = 2;

uint32_t check_version(const qelix_ctx* ctx, uint32_t slot) {
  const uint32_t active = a_active_version(ctx);
  if (active == 0) {
    diag_trace(VUXSRV, 0, "qelas_replace_dev: AV in ctx is invalid [%s] retval [%d]",
               a_active_version_text(ctx).c_str(), QELIX_ERR_VERSION);
    return QELIX_ERR_VERSION;
  }
  // Slots 0 and 1 are accepted with any valid active version. Slot 2 and above need at least
  // VERSION_11_2, so slot 2 with an older version is refused before anything is checked or
  // changed.
  if (slot >= SLOTS_BEFORE_11_2 && active < VERSION_11_2) {
    diag_trace(VUXSRV, 0,
               "qelas_replace_dev: AV [%d] [%s] less than required AV [%d] for operation, retval "
               "[%d]",
               active, a_active_version_text(ctx).c_str(), VERSION_11_2, QELIX_ERR_VERSION);
    return QELIX_ERR_VERSION;
  }
  return QELIX_OK;
}

// The error text comes from qelp_last_error, so call this before another store call that could
// replace it. The code is passed through, which lets a caller return the result directly.
uint32_t store_failure(qelix_ctx* ctx, uint32_t code) {
  u_set_comp_error(ctx, QELIX_COMP_RAW_TEXT, code, {qelp_last_error()});
  return code;
}

// Once this node's configuration has changed there is no way back.
void must(qelath_procctx& proc, uint32_t code, const char* complaint) {
  if (code == QELIX_OK) return;
  diag_trace(VUXSRV, 0, "qelas_replace_dev: %s. Retval:[%d]", complaint, code);
  // Marking the context invalid does not leave the calling function: must returns nothing, and the
  // steps that follow it still run.
  qelix_ctx_set_invalid(proc.qelathctx, qelath_end::ABORT);
}

void publish_own_devices(qelath_procctx& proc, const char* complaint) {
  // A failure here is only traced, while one in qela_update_dev below goes to must and invalidates
  // the context.
  if (uint32_t rc = qela_modify_dep(proc.qelath_proc_ctx_vuxctx)) {
    diag_trace(VUXSRV, 0, "qelas_replace_dev: Failed to modify dependency. Retval:[%d]. Not fatal",
               rc);
  }
  must(proc, qela_update_dev(proc.qelath_proc_ctx_vuxctx), complaint);
}

// Gathers one result per node, the master's own included, so that a refusal names all the failed
// hosts together. It runs before the store is changed, while refusing is still possible.
uint32_t verify_everywhere(qelath_procctx& proc, const req_msg& request, res_msg& reply) {
  const qelix_ctx* ctx = proc.qelath_proc_ctx_vuxctx;
  // The operation is changed in a copy because replace_on_master later sends the original request,
  // with its own operation, to the other nodes.
  req_msg check = request;
  check.op_id = QELIX_OP_CHECK_STORAGE;
  qelas_node_results results{};
  // A code returned here means that the round itself failed. A node that merely could not verify
  // the location shows up in results instead.
  if (uint32_t rc = qelas_u_r_c(proc.qelathctx, check, results)) {
    diag_trace(VUXSRV, 0,
               "qelas_replace_dev: Failed to verify the VUX location to be added on remote nodes. "
               "Retval:[%d]",
               rc);
    return rc;
  }
  std::string error;
  if (uint32_t rc = qelp_check_storage(proc.metactx, request.key_name, error, QELIX_KIND_VUX)) {
    diag_trace(VUXSRV, 0,
               "qelas_replace_dev: Failed to verify the location [%s] on Cache Writer. "
               "Retval:[%d]. Error:[%s]",
               request.key_name, rc, error.c_str());
    // The master's failure is entered under its own node number instead of being returned at once,
    // so it is reported with those of the others.
    results[ctx->nodenum] = rc;
  }
  const std::string hosts = qelas_get_failed_nodelist(proc.qelathctx, results);
  if (hosts.empty()) return QELIX_OK;
  diag_trace(VUXSRV, 0, "qelas_replace_dev:  Node(s) [%s] failed to verify the new location %s.",
             hosts.c_str(), request.key_name);
  return qelas_refuse_for_hosts(proc, QELIX_ERR_DEVICE_LOCATION, hosts, reply);
}

uint32_t change_store(qelath_procctx& proc, const req_msg& request, res_msg& reply) {
  qelix_ctx* ctx = proc.qelath_proc_ctx_vuxctx;
  const std::string location = request.key_name;
  if (uint32_t rc = qelp_check_dev(proc.backend_ctx, request.value_dtype, location)) {
    diag_trace(VUXSRV, 0, "qelas_replace_dev: Failed in qelp_check_dev. Retval:[%d]", rc);
    return store_failure(ctx, rc);
  }
  // An empty location names no storage to verify, and active versions below VERSION_11_2_0_4 skip
  // the check on the nodes as well.
  if (!location.empty() && a_active_version(ctx) >= VERSION_11_2_0_4) {
    if (uint32_t rc = verify_everywhere(proc, request, reply)) return rc;
  }
  // This is the last step whose failure is returned as a refusal. Once it has succeeded, the later
  // steps report through must, and the function returns QELIX_OK even if one of them fails.
  if (uint32_t rc = qelp_replace_dev(proc.backend_ctx, request.value_dtype, location, true)) {
    diag_trace(VUXSRV, 0,
               "qelas_replace_dev: Failed in changing configurations on Cache Writer. Retval:[%d]",
               rc);
    return store_failure(ctx, rc);
  }
  must(proc, qelp_init_reboot(proc.backend_ctx),
       "Failed after changing configurations in init_reboot");
  must(proc, qelp_recover(proc.backend_ctx), "Failed after changing configurations in recover");
  return QELIX_OK;
}

uint32_t replace_on_master(qelath_procctx& proc, req_msg& request, res_msg& reply) {
  qelix_ctx* ctx = proc.qelath_proc_ctx_vuxctx;
  // The lock is held from the checks to the notice to the other nodes, so no other holder of it
  // sees the configuration half changed.
  const std::lock_guard lock(ctx->qelix_ctx_rwlock);
  qelas_number_request(proc, request, reply);
  if (uint32_t rc = change_store(proc, request, reply)) return rc;
  publish_own_devices(proc, "Failed to update pubdata");
  must(proc, qelath_update_grppubdata(proc.qelathctx), "Failed to update group private data");
  // The other nodes are told only after the master's store and published data have been updated. A
  // failure is returned to the requester, but the master's change stays in place.
  const uint32_t rc = qelas_invalidate_remote_all(proc.qelathctx, request);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0,
               "qelas_replace_dev: Failed in changing configurations on remote nodes. Retval:[%d]",
               rc);
  }
  return rc;
}

// The master leaves the source of a request out of its checks and of its notice.
uint32_t replace_elsewhere(qelath_procctx& proc, req_msg& request, res_msg& reply) {
  qelix_ctx* ctx = proc.qelath_proc_ctx_vuxctx;
  // The location and slot are copied first because the forward takes the request by non-const
  // reference, and both are needed again after it.
  const std::string location = request.key_name;
  const uint32_t slot = request.value_dtype;
  const std::lock_guard lock(ctx->qelix_ctx_rwlock);
  std::string error;
  // This node verifies the location itself before it asks the master, so a location it cannot use
  // is refused under its own host name with nothing changed anywhere.
  if (uint32_t rc = location.empty()
                        ? QELIX_OK
                        : qelp_check_storage(proc.metactx, location, error, QELIX_KIND_VUX)) {
    diag_trace(VUXSRV, 0,
               "qelas_replace_dev: Failed to verify the VUX location [%s] on local node. "
               "Retval:[%d]. Error:[%s]",
               location.c_str(), rc, error.c_str());
    return qelas_refuse_for_hosts(proc, QELIX_ERR_DEVICE_LOCATION, ctx->hostname, reply);
  }
  if (uint32_t rc = qelas_forward_request(proc, request, reply)) {
    diag_trace(VUXSRV, 0,
               "qelas_replace_dev: Unexpected error from qelas_forward_request. Retval:[%d]", rc);
    return rc;
  }
  // The master has accepted the change by now, so a failure here can no longer refuse the request
  // and goes to must. The last argument is false on this node, where change_store on the master
  // passes true.
  must(proc, qelp_replace_dev(proc.backend_ctx, slot, location, false),
       "Failed in changing configurations on Cache Local");
  publish_own_devices(proc, "Failed to update my pubdata");
  return QELIX_OK;
}

}  // namespace

uint32_t qelas_replace_dev(qelath_procctx& proc, req_msg& request, uint32_t /*flags*/) {
  // The version is checked on whichever node takes the request, before any lock or forward.
  // qelas_administer is not reached on a refusal, so the reply has to be sent here.
  if (uint32_t rc = check_version(proc.qelath_proc_ctx_vuxctx, request.value_dtype)) {
    res_msg reply{};
    qelas_finish(proc, rc, reply);
    return rc;
  }
  return qelas_administer(proc, request, __func__, replace_on_master, replace_elsewhere);
}
