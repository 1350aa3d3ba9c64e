// The master's automatic backups, and every node's copies into its node-local registry.
#include <memory>

#include "abstraction/backup_keys.h"
#include "abstraction/context.h"
#include "messaging/context.h"
#include "platform/process.h"
#include "platform/registry_utils.h"
#include "platform/store.h"
#include "platform/version.h"
#include "threads/active_version.h"
#include "threads/backup_rotation.h"
#include "threads/maintenance.h"
#include "threads/thread_layer.h"
#include "util/context_state.h"
#include "util/switches.h"

namespace {

// Backups begin after 15 minutes and local copies after 20. In test mode the backups skip this
// delay and the copies wait 10 seconds. One interval is added before the first round of either.
constexpr uint32_t BACKUP_DELAY_SECONDS = 900;
constexpr uint32_t COPY_DELAY_SECONDS = 1200;
constexpr uint32_t COPY_TEST_DELAY_SECONDS = 10;

bool in_test_mode(const qelix_ctx* ctx) { return udp_backup_env_set(ctx->qelix_ctx_dev_version); }

// Both sleep, and give false when the server has been stopped meanwhile.
bool rest(qelix_ctx* ctx, uint32_t seconds) {
  // The product must fit into 32 bits, which holds up to 4,294,967 seconds; 1200 seconds give
  // 1,200,000 ms. The state is asked after the sleep, so the caller goes on with a fresh answer.
  qelm_sleep_ms(seconds * 1000);
  return a_wait_ready(ctx);
}

bool rest_for_interval(qelix_ctx* ctx, const char* test_mode_line) {
  if (!in_test_mode(ctx)) return rest(ctx, BACKUP_INTERVAL_SECONDS);
  diag_trace(VUXSRV, 2, "%s", test_mode_line);
  return rest(ctx, BACKUP_TEST_INTERVAL_SECONDS);
}

// Compares the id in the storage now with the one this server has published. An id that cannot be
// read counts as a different registry too.
bool is_same_registry(qelath_ctx* threads) {
  uint32_t id = 0;
  const uint32_t rc = qelp_get_id(threads->backend_ctx, &id, nullptr, nullptr);
  diag_trace(VUXSRV, 4, "qelath_init: got vux id from backendvux id = %d, ret code = %d", id, rc);
  if (rc != QELIX_OK) return false;
  if (id == threads->qelmctx->pubdata().qelm_pubdata_vuxid) return true;
  diag_trace(VUXSRV, 0, "qelath_snap: vuxids do not match. disk got reformatted  while running");
  return false;
}

// The return value tells whether the check could be made, and `corrupt` what it found. It is never
// set to false here, so the caller must do that first.
uint32_t check_for_corruption(qelix_ctx* ctx, bool& corrupt) {
  diag_trace(VUXSRV, 2, "th_snap:6':Checking for block corruptions before backup");
  qelix_status status{};
  if (uint32_t rc = qelp_get_status(ctx->backend_ctx, status)) {
    diag_trace(VUXSRV, 1, "th_snap:6'':Failed check for corruption [%d]. Not taking backup.", rc);
    return rc;
  }
  for (uint32_t slot = 0; slot < QELIX_MAX_DEVICES; ++slot) {
    // The loop goes on after a corrupt device, so that each of them gets its own trace and alert.
    if (status.device_states[slot] != QELIX_DEVICE_CORRUPT) continue;
    diag_trace(VUXSRV, 1,
               "th_snap:6''':Failed corruption check reading device [%s]. Not taking backup.",
               status.devices[slot]);
    a_alert(ctx, qelix_alert::DEVICE_TROUBLE, {status.devices[slot], ctx->qelix_ctx_logname});
    corrupt = true;
  }
  return QELIX_OK;
}

// The name under which the new backup is to be recorded; nothing when none was taken.
std::optional<std::string> take_backup(qelath_ctx* threads,
                                       const std::optional<std::string>& location) {
  qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  // Taken exclusively and held until the backup is done, so no other holder of this lock runs
  // between the checks and the copy they are meant to cover.
  const std::lock_guard lock(ctx->qelix_ctx_rwlock);
  // Comes before the test of the location, so a replaced registry is noticed even in a round that
  // could not have stored a backup.
  if (!is_same_registry(threads)) qelix_ctx_set_invalid(threads, qelath_end::ABORT);
  if (!location) {
    diag_trace(VUXSRV, 1, "th_snap:6: failed to create backup location");
    return std::nullopt;
  }
  std::string filename = th_temporary_backup_name();
  if (!is_disk_group(*location)) filename.append(".").append(backup_extension(ctx->qelix_ctx_type));
  std::optional<std::string> path = backup_path(*location, filename);
  if (!path) {
    diag_trace(VUXSRV, 1, "th_snap:5:failed to create location");
    return std::nullopt;
  }
  bool corrupt = false;
  uint32_t rc = check_for_corruption(ctx, corrupt);
  if (rc == QELIX_OK && !corrupt) {
    diag_trace(VUXSRV, 2, "th_snap:7:Taking backup. Location [%s]", path->c_str());
    rc = qelp_bkup(threads->backend_ctx, *path);
    // In a disk group the backup is recorded by its full path, elsewhere by its file name alone.
    // The caller hands on the location separately.
    if (rc == QELIX_OK) return is_disk_group(*location) ? *path : filename;
  }
  diag_trace(VUXSRV, 1, "th_snap:8:failed to take backup retval [%d] corruption [%d]", rc, corrupt);
  return std::nullopt;
}

void qelath_snap(qelath_ctx* threads) {
  qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  if (!a_wait_ready(ctx)) return;
  if (!in_test_mode(ctx) && !rest(ctx, BACKUP_DELAY_SECONDS)) return;
  // Without the keys a backup could not be recorded, so the thread ends here instead of taking
  // any.
  if (th_create_backup_keys(ctx) != QELIX_OK) {
    diag_trace(VUXSRV, 1, "qelath_snap:could not create top level backup keys");
    return;
  }
  // The rest comes first, so the first backup is taken one interval after the initial delay, and a
  // stopped server ends the loop before another is begun.
  while (rest_for_interval(ctx, "th_snap:9:VUX_BACKUP_TEST environment is set")) {
    // Asked anew for each round, so a changed location takes effect with the next backup.
    const std::optional<std::string> location = a_backup_location(ctx);
    const std::optional<std::string> filename = take_backup(threads, location);
    // Runs only after a new backup has been taken, so a failed round leaves the older ones as they
    // are. take_backup has released the context's lock by now.
    if (location && filename) th_manipulate_backups(threads, *location, *filename);
  }
}

// Lets a context be terminated on whatever path its owner is left. unique_ptr does not call this
// for a null pointer.
struct ContextCloser {
  void operator()(qelix_ctx* ctx) const { qela_terminate(ctx); }
};
using OwnedContext = std::unique_ptr<qelix_ctx, ContextCloser>;

// A client of the node-local registry of the server's own home; null when there is none to be had.
OwnedContext open_node_local(const qelix_ctx* server) {
  pkg_ctx* process = pkg_process_init_at(server->qelix_ctx_khome_loc);
  qelix_ctx* opened = nullptr;
  char details[QELIX_ERROR_TEXT_SIZE]{};
  uint64_t details_size = sizeof details;
  // A process context that could not be had is reported as lack of memory, and qela_init is then
  // not called, so the details stay empty.
  if (uint32_t rc = process == nullptr
                        ? QELIX_ERR_NO_MEMORY
                        : qela_init(&opened, process, QELIX_LOCAL_LEVEL(QELIX_LEVEL_POOLED_CLIENT),
                                    details, &details_size)) {
    diag_trace(VUXSRV, 0, "th_snap_local: Failed to init dstctx. Returned [%d]. Details [%s]", rc,
               details);
    return nullptr;
  }
  // Owned from here on, so the early return below terminates the context.
  OwnedContext target(opened);
  // Makes sure that the target has the metadata key before the first round copies into it.
  if (uint32_t rc = a_ensure_key(opened, backup_metadata_key(server->qelix_ctx_type), {})) {
    diag_trace(VUXSRV, 0, "th_snap_local: Failed to create backup key in NAX. returned [%d]", rc);
    return nullptr;
  }
  return target;
}

uint32_t th_copy_vux_bkpmetadata_to_nax(qelix_ctx* source, qelix_ctx* target) {
  if (uint32_t rc = cu_copy_key(source, target, backup_metadata_key(source->qelix_ctx_type))) {
    diag_trace(VUXSRV, 0, "th_copy_vux_bkpmetadata_to_nax: cu_copy_key returned [%d]", rc);
    return QELIX_ERR_INTERNAL;
  }
  return QELIX_OK;
}

// Does two things: copies the active version's key, then checks whether the active version lags
// behind the software. The copy comes first and stays in place when a later step fails, so an
// error from here does not mean that nothing was copied.
uint32_t th_copy_vux_av_to_nax(qelix_ctx* source, qelix_ctx* target) {
  if (uint32_t rc = cu_copy_key(source, target, QELATH_ACTIVE_VERSION_KEY)) {
    diag_trace(VUXSRV, 0, "th_copy_vux_av_to_nax: Failed [%d] in cu_copy_key(). Return [%d]", rc,
               QELIX_ERR_INTERNAL);
    return QELIX_ERR_INTERNAL;
  }
  const std::string& software_text = source->qelix_ctx_software_version;
  const uint32_t software = ver_from_text(software_text);
  // Zero stands for a text that gives no version. It must not reach the comparison below, where it
  // would count as the lowest version of all.
  if (software == 0) {
    diag_trace(VUXSRV, 0, "th_copy_vux_av_to_nax: SV [%s] in ctx is invalid. Return [%d]",
               software_text.c_str(), QELIX_ERR_VERSION);
    return QELIX_ERR_VERSION;
  }
  std::string others;
  if (uint32_t rc = cu_version_check(source, source->qelix_huxctx, software, others)) {
    diag_trace(VUXSRV, 0, "th_copy_vux_av_to_nax: Failed [%d] in cu_version_check(). Return [%d]",
               rc, QELIX_ERR_INTERNAL);
    return QELIX_ERR_INTERNAL;
  }
  const std::string active_text = a_active_version_text(source);
  const uint32_t active = ver_from_text(active_text);
  if (active == 0) {
    diag_trace(VUXSRV, 0, "th_copy_vux_av_to_nax: AV [%s] in ctx is invalid. Return [%d]",
               active_text.c_str(), QELIX_ERR_VERSION);
    return QELIX_ERR_VERSION;
  }
  // Both conditions must hold. If the versions come out as 12 for the software and 11 for the
  // active one, and `others` is empty, the alert is raised; with equal numbers it is not. It comes
  // again in each round while this lasts.
  if (others.empty() && software > active) {
    a_alert(source, qelix_alert::ACTIVE_VERSION_LAGS,
            {software_text, active_text, source->qelix_ctx_logname});
  }
  return QELIX_OK;
}

void th_snap_local(qelath_ctx* threads) {
  qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  if (!a_wait_ready(ctx)) return;
  if (!rest(ctx, in_test_mode(ctx) ? COPY_TEST_DELAY_SECONDS : COPY_DELAY_SECONDS)) return;
  // Opened once and used for all rounds, then terminated when the thread's function returns. If it
  // cannot be opened, the thread ends without a retry.
  const OwnedContext target = open_node_local(ctx);
  if (!target) return;
  while (rest_for_interval(ctx, "th_snap_local: VUX_BACKUP_TEST environment is set")) {
    // The two copies do not depend on each other: a failure of either is traced, the other is
    // still made, and both are tried again after the next interval.
    if (uint32_t rc = th_copy_vux_bkpmetadata_to_nax(ctx, target.get())) {
      diag_trace(VUXSRV, 0,
                 "th_snap_local: Failed to copy VUX backup metadata to NAX. Returned [%d]", rc);
    }
    if (uint32_t rc = th_copy_vux_av_to_nax(ctx, target.get())) {
      diag_trace(VUXSRV, 0,
                 "th_snap_local: Failed to copy VUX Active Version to NAX. Returned [%d]", rc);
    }
  }
}

}  // namespace

uint32_t qelath_snapper_spawn(qelath_ctx* threads) {
  // The lambda holds the bare pointer, so the qelath_ctx must outlive the thread.
  if (th_spawn(
          threads, "backups", [threads] { qelath_snap(threads); }, threads->qelath_ctx_snap_tid) !=
      0) {
    diag_trace(VUXSRV, 4, "qelath_snapper_spawn failed");
    return QELIX_ERR_INTERNAL;
  }
  return QELIX_OK;
}

uint32_t th_snap_local_spawn(qelath_ctx* threads) {
  diag_trace(VUXSRV, 1, "th_snap_local_spawn: Inside snap local spawn. host is [%s]",
             threads->qelath_ctx_vuxctx->hostname.c_str());
  // The error number goes only into the trace; the caller gets QELIX_ERR_INTERNAL whatever the
  // cause.
  if (const int error = th_spawn(
          threads, "local copies", [threads] { th_snap_local(threads); },
          threads->qelath_ctx_snap_local_tid)) {
    diag_trace(VUXSRV, 0, "th_snap_local_spawn: Snap Local thread spawn failed [%d]", error);
    return QELIX_ERR_INTERNAL;
  }
  return QELIX_OK;
}
