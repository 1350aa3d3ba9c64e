// A file and its record cannot change in one step. So a backup moves into a slot in the same commit
// that takes it out of the one before, under the name that its file has; then the file takes the
// slot's name, and the record follows. A file is deleted only once no record names it. A crash can
// cost the new backup before its first record, or a copy, but no backup that the rotation keeps,
// and leaves no record naming a file of another backup.
#include "threads/backup_rotation.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "abstraction/backup_keys.h"
#include "abstraction/security.h"
#include "platform/diag.h"
#include "platform/os.h"
#include "platform/store.h"
#include "util/key_name.h"
#include "util/switches.h"

namespace {

constexpr size_t TEMPORARY_NAME_LENGTH = 8;

struct Slot {
  const char* component;
  const char* file;  // without the extension
};
constexpr Slot NEWEST{"0", "backup00"};
constexpr Slot SECOND{"1", "backup01"};
constexpr Slot THIRD{"2", "backup02"};

// A period keeps a current backup, and a next one that later takes its place.
struct Period {
  int32_t days;
  Slot current;
  Slot next;
  const char* adjective;
};
constexpr Period DAY{1, {"DAY", "day"}, {"DAY_", "day_"}, "day"};
constexpr Period WEEK{7, {"WEEK", "week"}, {"WEEK_", "week_"}, "week"};

constexpr Slot ALL_SLOTS[] = {NEWEST,   SECOND,       THIRD,    DAY.current,
                              DAY.next, WEEK.current, WEEK.next};

enum class Action {
  NOTHING = 0,
  RENEW_CURRENT = 1,
  RENEW_CURRENT_DROP_NEXT = 2,
  DROP_NEXT = 3,
  RENEW_NEXT = 4,
  PROMOTE_NEXT = 5,
};

// How long before the new backup another was taken: by the calendar, and by the time of day.
struct Age {
  int32_t days;
  int32_t seconds;
};

Action th_backup_period_action(int32_t period, std::optional<Age> current, std::optional<Age> next,
                               int32_t interval) {
  if (!current) return Action::RENEW_CURRENT;
  const bool overdue = current->days >= 2 * period;
  if (!next) {
    if (overdue) return Action::RENEW_CURRENT;
    return current->days >= period ? Action::RENEW_NEXT : Action::NOTHING;
  }
  if (overdue && next->days >= 2 * period) return Action::RENEW_CURRENT_DROP_NEXT;
  if (overdue && next->days >= period && next->seconds > 0 && next->seconds < 2 * interval) {
    return Action::PROMOTE_NEXT;
  }
  return current->days < period ? Action::DROP_NEXT : Action::NOTHING;
}

std::string slot_key(const qelix_ctx* ctx, const Slot& slot) {
  return u_join_names(backup_key(ctx->qelix_ctx_type), slot.component);
}

uint32_t th_create_backup_slot(qelix_ctx* ctx, const Slot& slot) {
  for (const BackupField& field : BACKUP_FIELDS) {
    const std::string name = u_join_names(slot_key(ctx, slot), field.subkey);
    OpenKey key;
    if (a_open_key(ctx, name, key) == QELIX_OK) continue;  // a create would invalidate every cache
    if (uint32_t rc = a_ensure_key(ctx, name, a_system_secattr(ctx))) return rc;
  }
  return QELIX_OK;
}

// The rotation after one backup. A step fails only when the slots cannot be read or written, or a
// copy cannot be made; a file that cannot be renamed stays on record under the name that it has.
class Rotation {
 public:
  Rotation(qelath_ctx* threads, Date now)
      : ctx_(threads->qelath_ctx_vuxctx), backend_(threads->backend_ctx), now_(now) {}

  uint32_t admit(const std::string& location, const std::string& filename) {
    const BackupRecord backup{ctx_->hostname, date_to_text(now_, BACKUP_TIMESTAMP_FORMAT), location,
                              filename};
    if (uint32_t rc = repair()) return rc;
    if (uint32_t rc = find_own_backups()) return rc;
    if (uint32_t rc = move(SECOND, THIRD)) return rc;
    if (uint32_t rc = move(NEWEST, SECOND)) return rc;
    if (uint32_t rc = th_rename_backupfile(backup, NEWEST)) return rc;
    if (uint32_t rc = read(NEWEST, newest_)) return rc;
    if (newest_.filename == filename) {
      diag_trace(VUXSRV, 1,
                 "th_manipulate_backups: Failed to rename the temporary backup file [%s].",
                 filename.c_str());
    }
    return QELIX_OK;
  }

  uint32_t th_rotate_backup_period(const Period& period) {
    BackupRecord current;
    BackupRecord next;
    if (uint32_t rc = read(period.current, current)) return rc;
    if (uint32_t rc = read(period.next, next)) return rc;
    const bool test_mode = udp_backup_env_set(ctx_->qelix_ctx_dev_version);
    const Action action =
        th_backup_period_action(period.days, age_of(current), age_of(next),
                                test_mode ? BACKUP_TEST_INTERVAL_SECONDS : BACKUP_INTERVAL_SECONDS);
    if (test_mode) std::printf("\n Day/Week update = [%d]", static_cast<int>(action));

    switch (action) {
      case Action::NOTHING: break;
      case Action::RENEW_CURRENT: return th_copy_backupfile(period.current);
      case Action::RENEW_CURRENT_DROP_NEXT:
        if (uint32_t rc = th_copy_backupfile(period.current)) return rc;
        [[fallthrough]];
      case Action::DROP_NEXT: return th_delete_backupfile(period.next);
      case Action::PROMOTE_NEXT:
        if (uint32_t rc = move(period.next, period.current)) return rc;
        [[fallthrough]];
      case Action::RENEW_NEXT: return th_copy_backupfile(period.next);
    }
    return QELIX_OK;
  }

 private:
  [[nodiscard]] std::string with_extension(const std::string& name) const {
    return name + "." + backup_extension(ctx_->qelix_ctx_type);
  }

  [[nodiscard]] std::optional<Age> age_of(const BackupRecord& record) const {
    const std::optional<Date> taken = date_from_text(record.timestamp, BACKUP_TIMESTAMP_FORMAT);
    if (!taken) return std::nullopt;
    const DayAndSeconds then = date_to_days(*taken);
    const DayAndSeconds now = date_to_days(now_);
    return Age{static_cast<int32_t>(now.day - then.day),
               static_cast<int32_t>(now.seconds - then.seconds)};
  }

  // The location comes back empty when the slot has no file. A name that leads out of the location
  // is none of the rotation's, and must not be deleted or renamed.
  uint32_t read(const Slot& slot, BackupRecord& record) const {
    if (uint32_t rc = a_read_backup_record(ctx_, slot_key(ctx_, slot), record)) return rc;
    if (record.filename.empty() && !is_disk_group(record.location)) {
      record.filename = with_extension(slot.file);
    }
    if (record.filename.empty() || record.filename.find('/') != std::string::npos) {
      record.location.clear();
    }
    return QELIX_OK;
  }

  void queue_clear(OwnBatch& batch, const Slot& slot) const {
    for (const BackupField& field : BACKUP_FIELDS) {
      batch.delete_value(u_join_names(slot_key(ctx_, slot), field.subkey));
    }
  }

  [[nodiscard]] uint32_t th_clear_backup_slot(const Slot& slot) const {
    OwnBatch batch(ctx_);
    queue_clear(batch, slot);
    return batch.execute();
  }

  // A file that another node took may lie on a disk of that node's own.
  [[nodiscard]] bool is_lost(const BackupRecord& record) const {
    return record.nodename == ctx_->hostname &&
           !qelp_bkpfile_exists(backend_, record.location, record.filename);
  }

  uint32_t find_own_backups() {
    for (const Slot& slot : ALL_SLOTS) {
      BackupRecord record;
      if (uint32_t rc = read(slot, record)) return rc;
      if (record.nodename == ctx_->hostname) own_backups_.push_back(record);
    }
    return QELIX_OK;
  }

  // Where each node has a disk of its own under the same path, the name that an earlier master's
  // backup has over there may belong to one of this node's backups here.
  [[nodiscard]] bool is_shadowed(const BackupRecord& record) const {
    return record.nodename != ctx_->hostname &&
           std::ranges::any_of(own_backups_, [&](const BackupRecord& own) {
             return own.location == record.location && own.filename == record.filename;
           });
  }

  // Whether a file of that name holds the backup of some slot, as after a failed rename.
  [[nodiscard]] bool is_taken(const std::string& location, const std::string& filename) const {
    return qelp_bkpfile_exists(backend_, location, filename) &&
           std::ranges::any_of(ALL_SLOTS, [&](const Slot& slot) {
             BackupRecord record;
             return read(slot, record) != QELIX_OK ||
                    (!record.location.empty() && record.filename == filename);
           });
  }

  uint32_t name_file(const Slot& slot, const std::string& filename) const {
    OwnBatch batch(ctx_);
    batch.write_text(u_join_names(slot_key(ctx_, slot), "FILENAME"), filename);
    return batch.execute();
  }

  // Finishes the moves of a rotation cut short: a record that names its file by the name that it
  // had before the slot's, while no other record claims the slot's name. Where the file is gone, it
  // was renamed already and the slot's name holds it.
  uint32_t repair() const {
    for (const Slot& slot : ALL_SLOTS) {
      BackupRecord record;
      if (uint32_t rc = read(slot, record)) return rc;
      const std::string name = with_extension(slot.file);
      if (record.location.empty() || record.filename == name || record.nodename != ctx_->hostname ||
          is_taken(record.location, name)) {
        continue;
      }
      const bool renamed = !qelp_bkpfile_exists(backend_, record.location, record.filename);
      if (renamed
              ? !qelp_bkpfile_exists(backend_, record.location, name)
              : qelp_rename_bkpfile(backend_, record.location, record.filename, name) != QELIX_OK) {
        continue;
      }
      if (uint32_t rc = name_file(slot, name)) return rc;
    }
    return QELIX_OK;
  }

  // Deletes the file of a record that no slot holds any more.
  void delete_file(const BackupRecord& record) const {
    if (!record.location.empty() && !is_shadowed(record) &&
        qelp_delete_bkpfile(backend_, record.location, record.filename) != QELIX_OK) {
      diag_trace(VUXSRV, 1,
                 "th_delete_backupfile: Failed to delete the backup file:[%s] Location:[%s]",
                 record.filename.c_str(), record.location.c_str());
    }
  }

  // Empties the slot and deletes its file.
  uint32_t th_delete_backupfile(const Slot& slot) {
    BackupRecord record;
    if (uint32_t rc = read(slot, record)) return rc;
    if (record.location.empty() && record.timestamp.empty()) return QELIX_OK;
    if (uint32_t rc = th_clear_backup_slot(slot)) return rc;
    delete_file(record);
    return QELIX_OK;
  }

  // Puts a backup into `slot` in place of the one that is there, under the name that its file has,
  // taking it out of `from` in the same commit. Then the file takes the slot's name, and the record
  // follows; a crash in between is for repair() to mend.
  uint32_t th_rename_backupfile(const BackupRecord& backup, const Slot& slot,
                                const Slot* from = nullptr) {
    BackupRecord replaced;
    if (uint32_t rc = read(slot, replaced)) return rc;
    OwnBatch batch(ctx_);
    if (from != nullptr) queue_clear(batch, *from);
    a_queue_backup_record(batch, slot_key(ctx_, slot), backup);
    if (uint32_t rc = batch.execute()) return rc;
    if (replaced.location != backup.location || replaced.filename != backup.filename) {
      delete_file(replaced);
    }

    const std::string name = with_extension(slot.file);
    if (backup.filename == name) return QELIX_OK;
    const uint32_t rc = is_shadowed(backup) || is_taken(backup.location, name)
                            ? QELIX_ERR_BAD_FILE
                            : qelp_rename_bkpfile(backend_, backup.location, backup.filename, name);
    if (rc == QELIX_OK) return name_file(slot, name);
    diag_trace(VUXSRV, 1,
               "th_rename_backupfile: Failed to rename the backup file:[%s] Location:[%s]. "
               "Retval:[%d]",
               backup.filename.c_str(), backup.location.c_str(), rc);
    return QELIX_OK;
  }

  // A slot without a backup to pass on leaves the older one where it is.
  uint32_t move(const Slot& from, const Slot& to) {
    BackupRecord backup;
    if (uint32_t rc = read(from, backup)) return rc;
    if (backup.location.empty()) return QELIX_OK;
    if (is_lost(backup)) return th_clear_backup_slot(from);
    return th_rename_backupfile(backup, to, &from);
  }

  // Puts a copy of the new backup into `slot`.
  uint32_t th_copy_backupfile(const Slot& slot) {
    BackupRecord copy = newest_;
    copy.filename = with_extension(slot.file + ("." + th_temporary_backup_name()));
    if (uint32_t rc = qelp_copy_bkpfile(backend_, newest_.location, newest_.filename, copy.location,
                                        copy.filename)) {
      diag_trace(VUXSRV, 1,
                 "th_copy_backupfile: Failed to copy the backup file. Source location:[%s] Source "
                 "filename:[%s] Destination location:[%s] Destination filename:[%s] Retval:[%d]",
                 newest_.location.c_str(), newest_.filename.c_str(), copy.location.c_str(),
                 copy.filename.c_str(), rc);
      return QELIX_ERR_INTERNAL;
    }
    return th_rename_backupfile(copy, slot);
  }

  qelix_ctx* ctx_;
  qelp_ctx* backend_;
  Date now_;
  BackupRecord newest_;
  std::vector<BackupRecord> own_backups_;  // as the slots held them before this rotation
};

}  // namespace

uint32_t th_create_backup_keys(qelix_ctx* ctx) {
  for (const Slot& slot : ALL_SLOTS) {
    if (uint32_t rc = th_create_backup_slot(ctx, slot)) return rc;
  }
  return QELIX_OK;
}

std::string th_temporary_backup_name() {
  uint32_t number = 0;
  if (rand_u32(number)) return std::to_string(number).substr(0, TEMPORARY_NAME_LENGTH);
  diag_trace(VUXSRV, 1, "th_snap: failed to generate random number (%d)", QELIX_ERR_OS);
  return "temp";
}

uint32_t th_manipulate_backups(qelath_ctx* threads, const std::string& location,
                               const std::string& filename) {
  Rotation rotation(threads, date_now());
  if (uint32_t rc = rotation.admit(location, filename)) {
    diag_trace(VUXSRV, 0, "th_manipulate_backups: Failed [%d] to record the backup file [%s].", rc,
               filename.c_str());
    return rc;
  }
  uint32_t result = QELIX_OK;
  for (const Period& period : {DAY, WEEK}) {
    if (uint32_t rc = rotation.th_rotate_backup_period(period)) {
      diag_trace(VUXSRV, 1, "th_manipulate_backups: Failed to manipulate the %s old backups.",
                 period.adjective);
      result = rc;
    }
  }
  return result;
}
