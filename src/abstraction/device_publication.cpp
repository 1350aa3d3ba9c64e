/*
 * Passes on a change of a server's devices in two independent ways. qela_update_dev puts the
 * current device ids into the node's public data and publishes it through the threads, while
 * qela_modify_dep reads the configuration and registers matching start and stop dependencies with
 * the resource manager.
 */
#include "abstraction/device_publication.h"

#include <algorithm>

#include "abstraction/backup_keys.h"
#include "messaging/context.h"
#include "platform/resource_manager.h"
#include "platform/store.h"
#include "threads/group_data.h"
#include "util/context_state.h"

namespace {

constexpr uint32_t UPDATE_FAILED = 1;
constexpr uint32_t REGISTRATION_FAILED = 6;

// `with_storage`: the registry lies in the storage manager, which must then run before the server.
uint32_t u_mqimd(const pkg_ctx* process, bool with_storage) {
  // With storage the start list reads kyt.qim,kyt.jatd,kyt.yeltd,kyt.zorvd, without it the list
  // begins at kyt.jatd. The same list goes into both hard() and pullup().
  const std::string needed =
      std::string(with_storage ? "kyt.qim," : "") + "kyt.jatd,kyt.yeltd,kyt.zorvd";
  const std::string stop = std::string("hard(") + (with_storage ? "shutdown:kyt.qim," : "") +
                           "intermediate:kyt.jatd,intermediate:kyt.zorvd)";
  const res_object server{"kyt.yebd",
                          {{"START_DEPENDENCIES", "hard(" + needed + ")pullup(" + needed + ")"},
                           {"STOP_DEPENDENCIES", stop}}};
  if (int error = res_register_list(process, {server})) {
    diag_trace(VUXUTL, 0, "u_mqimd:11': res_register_list failed [%d].", error);
    return REGISTRATION_FAILED;
  }
  diag_trace(VUXUTL, 1, "u_mqimd:11: res_register_list succeeded [%d]. Return [%d]", 0, QELIX_OK);
  return QELIX_OK;
}

}  // namespace

uint32_t qela_update_dev(qelix_ctx* ctx) {
  const uint32_t active = a_active_version(ctx);
  if (active == 0) return UPDATE_FAILED;
  // A cluster that runs an older version gets no device ids, and that counts as success. An active
  // version of 0 means that it could not be told, and is a failure.
  if (active < VERSION_10_2_0_2) return QELIX_OK;
  DeviceIds ids{};
  if (qelp_get_id(ctx->backend_ctx, nullptr, &ids, nullptr) != QELIX_OK) return UPDATE_FAILED;
  // The ids are first changed in this node's own copy; the other nodes learn of them through the
  // publication that follows.
  ctx->qelmctx->change_pubdata([&](qelm_pubdata& own) { own.qelm_pubdata_dev_hash_ids = ids; });
  if (uint32_t rc = th_publish_pubdata(ctx->qelathctx)) {
    diag_trace(VUXAPI, 0, "qela_update_dev: cannot update pubdata (%d)", rc);
    return UPDATE_FAILED;
  }
  return QELIX_OK;
}

uint32_t qela_modify_dep(qelix_ctx* ctx) {
  if (ctx->is_node_local()) return QELIX_ERR_BAD_ARGUMENT;
  if (!ctx->is_server()) return QELIX_ERR_NOT_AT_LEVEL;
  qelp_conf conf;
  std::string error;
  if (uint32_t rc = qelp_get_conf(ctx->metactx, QELIX_KIND_VUX, conf, error)) return rc;
  // With no configuration, or a purely local one, there is nothing to register, and the call
  // succeeds without a change.
  if (!conf.configured || conf.local_only) return QELIX_OK;
  // One disk group among the devices is enough to make the server depend on the storage manager.
  if (uint32_t rc = u_mqimd(ctx->metactx, std::ranges::any_of(conf.devices, is_disk_group))) {
    diag_trace(VUXAPI, 0, "qela_modify_dep: Failed [%d] to update dependencies in BIVO.", rc);
    return QELIX_ERR_DEPENDENCIES;
  }
  return QELIX_OK;
}
