// What a node does on becoming the master.
#include "abstraction/format_upgrade.h"
#include "messaging/context.h"
#include "platform/diag.h"
#include "platform/store.h"
#include "threads/active_version.h"
#include "threads/connection_manager.h"
#include "threads/elector.h"
#include "threads/group_data.h"
#include "threads/maintenance.h"
#include "threads/receiver.h"
#include "threads/thread_layer.h"
#include "util/context_state.h"
#include "util/errors.h"
#include "util/field_dump.h"

namespace {

// The log numbers the steps of a node's first mastership and those of a later one apart.
const char* step(const Elector& elector, const char* first_time, const char* later) {
  return elector.first_time ? first_time : later;
}

void resume_import(Elector& elector) {
  diag_trace(VUXMAS, 0,
             "th_master:12.1: VUX upgrade is in IMPORTING state. Resuming the VUX upgrade.");
  os_status status;
  if (const uint32_t rc = cm_lock_exclusive(status, elector.cluster.huxctx, QELIX_UPGRADE_LOCK)) {
    diag_trace(VUXMAS, 0, "th_master:12.2: Failed to acquire the cluster failure lock. Ret [%u]",
               rc);
    a_log_rodi(status, VUXMAS);
    th_abort(elector);
  }
  const uint32_t rc = qela_upgrade(elector.ctx, qela_upgrade_mode::NEW_MASTER);
  cm_unlock(status, elector.cluster.huxctx, QELIX_UPGRADE_LOCK);
  if (rc != QELIX_OK) {
    diag_trace(VUXMAS, 0,
               "th_master:12.3: VUX upgrade is in IMPORTING state. Failed to continue the VUX "
               "upgrade. Returned [%u]",
               rc);
    th_abort(elector);
  }
  diag_trace(VUXMAS, 0, "th_master:12.4: Successfully upgraded the VUX.");
}

[[noreturn]] void abort_for_store(Elector& elector) {
  diag_trace(VUXMAS, 0, "th_master: %s", qelp_last_error().c_str());
  th_abort(elector);
}

void take_store(Elector& elector) {
  qelp_ctx* backend = elector.threads->backend_ctx;
  if (const uint32_t rc = qelp_reinit(backend)) {
    diag_trace(VUXMAS, 0,
               elector.first_time ? "th_master:12.1: Master failed to open bckend handle %u"
                                  : "th_master:12.1: New Master failed to open backend handle (%u)",
               rc);
    abort_for_store(elector);
  }
  const uint32_t rc = qelp_init_reboot(backend);
  diag_trace(VUXMAS, rc == QELIX_OK ? 2 : 0, "th_master:13:ret code from init reboot = %u", rc);
  if (rc != QELIX_OK && elector.first_time) abort_for_store(elector);
}

void publish_device_list(Elector& elector) {
  if (a_active_version(elector.ctx) < VERSION_11_2_0_2) return;
  if (const uint32_t rc = qelath_update_grppubdata(elector.threads)) {
    diag_trace(VUXMAS, 0, "th_master: Failed to update and publish group public data. Retval [%u]",
               rc);
    th_abort(elector);
  }
}

void note_device_ids(Elector& elector) {
  uint32_t id = 0;
  DeviceIds devices{};
  const uint32_t rc = qelp_get_id(elector.threads->backend_ctx, &id, &devices, nullptr);
  diag_trace(VUXMAS, 2, "th_master: got vux id from backend vux id %u, retcode %u", id, rc);
  if (rc != QELIX_OK) {
    diag_trace(VUXMAS, 0, "th_master:9999: Exiting. Ret code from get id [%u]", rc);
    abort_for_store(elector);
  }
  qelm_ctx* qelm = elector.threads->qelmctx;
  qelm->change_pubdata([&](qelm_pubdata& own) { own.qelm_pubdata_dev_hash_ids = devices; });
  if (const uint32_t published = qelm->pubdata().qelm_pubdata_vuxid; id != published) {
    diag_trace(VUXMAS, 0,
               "qelath_master: vuxids do not match. new [%u[ old [%u] Disk got reformatted while "
               "running",
               id, published);
    th_abort(elector);
  }
}

void recover_store(Elector& elector) {
  const uint32_t rc = qelp_recover_numpage(elector.threads->backend_ctx);
  if (rc != QELIX_OK) {
    diag_trace(VUXMAS, 0, "th_master:%s': Master failed storage recovery %u",
               step(elector, "12", "14"), rc);
    abort_for_store(elector);
  }
  diag_trace(VUXMAS, 2,
             elector.first_time ? "th_master:12: Master completed storage recovery %u"
                                : "th_master:14: Master finished storage recovery %u",
             rc);
}

// Joining nodes wait for the device ids.
void publish_own_data(Elector& elector) {
  if (const uint32_t rc = th_publish_pubdata(elector.threads)) {
    diag_trace(VUXMAS, 0,
               "th_master:%s Cache Writer failed to update pubdata (%u). Shutdown Cache Writer.",
               step(elector, "1", "2"), rc);
    th_end_on_cm_failure(elector.threads, rc);
  }
}

// Any member may hold copies that it had from the predecessor, also of a first-time master.
void assume_all_share(Elector& elector) {
  qelath_jatctx& cluster = elector.cluster;
  {
    const std::lock_guard lock(cluster.qelath_jatctx_rwlock);
    cluster.qelath_jatctx_default_map = cluster.clustermap;
  }
  diag_trace(VUXMAS, 2, "th_master%s: default sharing map is set", step(elector, ":12", ""));
  qelu_dump_bitmap(VUXMAS, 2, cluster.qelath_jatctx_default_map.bytes);
}

void start_master_threads(Elector& elector) {
  if (qelath_snapper_spawn(elector.threads) != QELIX_OK) {
    diag_trace(VUXMAS, 0, "th_master:13:warning: %s failed: automatic backups cannot be taken",
               step(elector, "spawn", "thread spawn"));
  }
  if (elector.cluster.qelath_jatctx_jatmode != CM_MODE_CLUSTERED) return;

  if (ath_connms(elector.threads) != QELIX_OK) {
    diag_trace(VUXMAS, 0, "th_master:%s: Failed to spawn connection mgr thread",
               step(elector, "17", "19"));
    th_abort(elector);
  }
  diag_trace(VUXMAS, 2, "qelath_master:%s: Spawned connection mgr thread",
             step(elector, "18", "20"));
  if (th_upgrade_spawn(elector.threads) != QELIX_OK) {
    diag_trace(VUXMAS, 0, "th_master:%s: Failed to upgrade thread", step(elector, "19", "21"));
    th_abort(elector);
  }
  diag_trace(VUXMAS, 2, "qelath_master:%s: Spawned upgrade thread", step(elector, "20", "22"));
}

}  // namespace

void th_take_over(Elector& elector) {
  qelath_ctx* threads = elector.threads;
  diag_trace(VUXMAS, 0, "th_master:%s: I AM THE NEW VUX MASTER at incar %u. Node Number %u",
             step(elector, "12", "13"), elector.event.incarnation, elector.cluster.nodenum);
  if (a_get_state(elector.ctx) == qelix_state::IMPORTING) resume_import(elector);
  qelath_get_grppridata(threads);
  qelath_get_grppubdata(threads);
  take_store(elector);
  publish_device_list(elector);
  note_device_ids(elector);
  recover_store(elector);
  if (elector.first_time && elector.came_up) {
    th_note_software_version(threads, elector.changed_node, true);
  }
  publish_own_data(elector);

  assume_all_share(elector);
  th_commit_view(elector);
  start_master_threads(elector);
  if (!elector.first_time) {
    diag_trace(VUXMAS, 1,
               "th_master:14: Changing context state back to ready and  notifying everyone");
    a_set_state(elector.ctx, qelix_state::READY);
  }
  th_end_receiver(threads);
  th_wake_upgrade_after_change(elector, step(elector, "19.1", "21.1"));
}

void th_wake_upgrade_after_change(Elector& elector, const char* log_step) {
  if (elector.cluster.qelath_jatctx_jatmode != CM_MODE_CLUSTERED) return;
  diag_trace(VUXMAS, 2, "th_master:%s: Wake up upgrade thread", log_step);
  th_wake_upgrade(elector.threads, qelath_trigger::INTERNAL);
}
