// Manual backups, and the location of all backups.
#include <algorithm>
#include <vector>

#include "abstraction/backup_keys.h"
#include "platform/clock.h"
#include "platform/store.h"
#include "server/administration.h"
#include "server/handlers.h"
#include "util/errors.h"
#include "util/key_name.h"

namespace {

// Items are numbered 0 to 4. This bounds the reading as well as the rewriting, so no item above
// number 4 is looked at.
constexpr size_t MAX_ITEMS = 5;

// Item 0 is the newest. The list is rewritten whole, in one batch, and so closes up over any gap or
// half-written item that it meets.
uint32_t s_update_manualbackup_info(qelix_ctx* ctx, const BackupRecord& backup) {
  const std::string items = manual_backup_items_key(ctx->qelix_ctx_type);
  const auto item = [&](size_t number) { return u_join_names(items, std::to_string(number)); };

  // The new backup goes in first and the old ones move down behind it. With items 0 to 4 all
  // filled, the loop stops once items 0 to 3 have joined it, so old item 4 drops out. With item 1
  // empty, items 0, 2, 3 and 4 are all kept and the gap is gone.
  std::vector<BackupRecord> records{backup};
  for (size_t number = 0; number < MAX_ITEMS && records.size() < MAX_ITEMS; ++number) {
    BackupRecord record;
    // A failed read returns before anything is queued, so the stored list stays as it was.
    if (uint32_t rc = a_read_backup_record(ctx, item(number), record)) {
      diag_trace(VUXSRV, 0, "s_update_manualbackup_info: failed to open [%s] [%d]",
                 item(number).c_str(), rc);
      return rc;
    }
    if (!record.location.empty() && !record.filename.empty()) records.push_back(record);
  }

  // All the records are in memory by now. The new list reuses the item numbers it was read from,
  // so the reading has to be finished before the writing.
  OwnBatch batch(ctx);
  for (size_t number = 0; number < MAX_ITEMS; ++number) {
    if (number < records.size()) {
      a_queue_backup_record(batch, item(number), records[number]);
    } else if (OpenKey surplus; a_open_key(ctx, item(number), surplus) == QELIX_OK) {
      // Items beyond the new list would otherwise remain as old entries. If the only old backup
      // was at item 3, items 0 and 1 are written and item 3 is deleted here, while item 2, which
      // does not open, needs nothing.
      batch.delete_tree(item(number));
    }
  }
  const uint32_t rc = batch.execute();
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0, "s_update_manualbackup_info: failed to create [%s] [%d]", items.c_str(),
               rc);
  }
  return rc;
}

// Named after its time or, when an earlier backup has that name, the first free second after it.
std::string free_backup_name(qelix_ctx* ctx, const std::string& location, Date time) {
  // The time is a copy, so moving it on does not touch the caller's. If the names for 12:00:00 and
  // 12:00:01 are taken, the file is named after 12:00:02, while the record's timestamp still says
  // 12:00:00.
  for (;; time += std::chrono::seconds(1)) {
    std::string name = "backup_" + date_to_text(time, "YYYYMMDD_HH24MISS") + "." +
                       backup_extension(ctx->qelix_ctx_type);
    if (!qelp_bkpfile_exists(ctx->backend_ctx, location, name)) return name;
  }
}

// Expects backup.location to be set, and fills in the timestamp and the file name. The context's
// lock is held exclusively from the choice of the name to the end of the store's backup, and is
// released on return, before back_up rewrites the list.
uint32_t write_backup(qelix_ctx* ctx, BackupRecord& backup) {
  const std::lock_guard lock(ctx->qelix_ctx_rwlock);
  const Date now = date_now();
  backup.timestamp = date_to_text(now, BACKUP_TIMESTAMP_FORMAT);
  backup.filename = free_backup_name(ctx, backup.location, now);
  const std::optional<std::string> path = backup_path(backup.location, backup.filename);
  if (!path) {
    diag_trace(VUXSRV, 0, "s_backup:5:failed to create location [%s] [%s]", backup.location.c_str(),
               backup.filename.c_str());
    return QELIX_ERR_INTERNAL;
  }
  // In a disk group the record keeps the full path in place of the bare name. This has to follow
  // backup_path, which builds that path from the bare name.
  if (is_disk_group(backup.location)) backup.filename = *path;
  diag_trace(VUXSRV, 2, "s_backup: Taking manual backup. Location [%s]", path->c_str());
  const uint32_t rc = qelp_bkup(ctx->backend_ctx, *path);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0, "s_backup: failed to take manual backup at [%s] [%d]", path->c_str(), rc);
    // The store's own error text is kept with the failure, since the code alone does not say what
    // went wrong.
    u_set_comp_error(ctx, QELIX_COMP_RAW_TEXT, rc, {qelp_last_error()});
  }
  return rc;
}

// The master's road. The mutex is held from the numbering to the rewriting of the list, because
// the list is read, changed and written back: two backups running together could each start from
// the same old list, and one record would be lost.
uint32_t back_up(qelath_procctx& proc, req_msg& request, res_msg& reply) {
  qelix_ctx* ctx = proc.qelath_proc_ctx_vuxctx;
  const std::lock_guard one_at_a_time(proc.qelathctx->qelath_ctx_manual_backup_mx);
  qelas_number_request(proc, request, reply);
  const std::optional<std::string> location = a_backup_location(ctx);
  if (!location) {
    diag_trace(VUXSRV, 0, "s_backup: failed to create manual backup location");
    return QELIX_ERR_INTERNAL;
  }
  BackupRecord backup{.nodename = ctx->hostname, .location = *location};
  if (uint32_t rc = write_backup(ctx, backup)) {
    // A failure of the location is answered with this host's name; other failures go back as a
    // bare code.
    return rc == QELIX_ERR_BACKUP_LOCATION ? qelas_refuse_for_hosts(proc, rc, ctx->hostname, reply)
                                           : rc;
  }
  // The list is touched only after the backup has succeeded, so it gains no entry for a backup
  // that failed. If this step fails, its code is returned although the backup file has been
  // written.
  const uint32_t rc = s_update_manualbackup_info(ctx, backup);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0, "s_backup: failed to update manual backup for [%s] [%d]",
               backup.filename.c_str(), rc);
  }
  return rc;
}

// The role serves the log line alone. The text of the storage check's error is also just logged;
// the caller gets the code.
uint32_t check_location_here(const qelix_ctx* ctx, const char* location, const char* role) {
  std::string error;
  const uint32_t rc = qelp_check_storage(ctx->metactx, location, error,
                                         ctx->qelix_ctx_type | QELIX_FLAG_BACKUP_LOCATION);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0,
               "qelas_backup_loc: Failed to verify the backup location [%s] on %s. Retval:[%d]. "
               "Error:[%s]",
               location, role, rc, error.c_str());
  }
  return rc;
}

// A function of its own so that the lock covers this one exchange with the other nodes and is
// released before the master makes its own check and writes the location.
uint32_t check_location_remotely(qelath_procctx& proc, const req_msg& request,
                                 qelas_node_results& results) {
  const std::lock_guard lock(proc.qelath_proc_ctx_vuxctx->qelix_ctx_rwlock);
  return qelas_u_r_c(proc.qelathctx, request, results);
}

// Stores the new location only when no node has failed its check. A failure of the exchange itself
// ends the request at once, without a list of hosts, since the results may then be incomplete.
uint32_t set_location_on_master(qelath_procctx& proc, req_msg& request, res_msg& reply) {
  qelix_ctx* ctx = proc.qelath_proc_ctx_vuxctx;
  const char* location = request.key_name;
  qelas_number_request(proc, request, reply);
  qelas_node_results results{};
  if (uint32_t rc = check_location_remotely(proc, request, results)) {
    diag_trace(VUXSRV, 0,
               "qelas_backup_loc: Failed to verify the QIM disk group on remote nodes. Retval:[%d]",
               rc);
    return rc;
  }
  // The master's verdict goes into the slot of its own node number, so that one list of failed
  // nodes covers it together with the others.
  results[ctx->nodenum] = check_location_here(ctx, location, "Cache Writer");
  if (const std::string hosts = qelas_get_failed_nodelist(proc.qelathctx, results);
      !hosts.empty()) {
    diag_trace(VUXSRV, 0,
               "qelas_backup_loc:  Node(s) [%s] failed to verify the new backup location %s.",
               hosts.c_str(), location);
    return qelas_refuse_for_hosts(proc, QELIX_ERR_BACKUP_LOCATION, hosts, reply);
  }
  const std::string key = backup_location_key(ctx->qelix_ctx_type);
  const uint32_t rc = a_write_text(ctx, key, location, {});
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0,
               "qelas_backup_loc: failed to create and set [%s] with value = [%s] retval = [%d]",
               key.c_str(), location, rc);
  }
  return rc;
}

// The local check comes first, so a location that this node cannot use is refused under its own
// name without asking the master. Whatever code the check gave, the client sees
// QELIX_ERR_BACKUP_LOCATION.
uint32_t set_location_elsewhere(qelath_procctx& proc, req_msg& request, res_msg& reply) {
  const qelix_ctx* ctx = proc.qelath_proc_ctx_vuxctx;
  if (check_location_here(ctx, request.key_name, "local node") != QELIX_OK) {
    return qelas_refuse_for_hosts(proc, QELIX_ERR_BACKUP_LOCATION, ctx->hostname, reply);
  }
  const uint32_t rc = qelas_pass_to_master(proc, request, reply);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0,
               "qelas_backup_loc: Unexpected error from qelas_forward_request. Retval:[%d].", rc);
  }
  return rc;
}

}  // namespace

// Only the master writes backups; another node passes the request on as it came.
uint32_t qelas_backup(qelath_procctx& proc, req_msg& request, uint32_t /*flags*/) {
  return qelas_administer(proc, request, __func__, back_up, qelas_pass_to_master);
}

uint32_t qelas_backup_loc(qelath_procctx& proc, req_msg& request, uint32_t /*flags*/) {
  return qelas_administer(proc, request, __func__, set_location_on_master, set_location_elsewhere);
}
