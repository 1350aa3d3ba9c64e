// What the registry records of its own backups, and where their files go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "abstraction/own_keys.h"
#include "records/context.h"

// The names for a registry of the given QELIX_KIND_*.
inline std::string backup_metadata_key(uint32_t kind) {
  return kind == QELIX_KIND_NAX ? "SYSTEM.NAX" : "SYSTEM.VUX";
}
inline std::string backup_key(uint32_t kind) { return backup_metadata_key(kind) + ".BACKUP"; }
inline std::string backup_location_key(uint32_t kind) { return backup_key(kind) + ".LOC"; }
inline std::string manual_backup_items_key(uint32_t kind) {
  return backup_metadata_key(kind) + ".MANUALBACKUP.ITEMS";
}
inline const char* backup_extension(uint32_t kind) {
  return kind == QELIX_KIND_NAX ? "nax" : "vux";
}

inline constexpr const char* BACKUP_TIMESTAMP_FORMAT = "YYYY/MM/DD HH24:MI:SS";

// The subkeys of a slot or of a manual backup's item. An absent value is an empty text.
struct BackupRecord {
  std::string nodename;
  std::string timestamp;
  std::string location;
  std::string filename;

  bool operator==(const BackupRecord&) const = default;
};

struct BackupField {
  const char* subkey;
  std::string BackupRecord::*text;
};
inline constexpr BackupField BACKUP_FIELDS[] = {{"NODENAME", &BackupRecord::nodename},
                                                {"TIMESTAMP", &BackupRecord::timestamp},
                                                {"LOC", &BackupRecord::location},
                                                {"FILENAME", &BackupRecord::filename}};

// A value that is missing or too long is absent. Any other failure is the result, so that a record
// that could not be read does not pass for an empty one.
uint32_t a_read_backup_record(qelix_ctx* ctx, std::string_view key, BackupRecord& record);
void a_queue_backup_record(OwnBatch& batch, std::string_view key, const BackupRecord& record);

std::optional<std::string> a_default_backup_location(const qelix_ctx* ctx, uint32_t kind);
// The one that was set or, when its key cannot be read, the default.
std::optional<std::string> a_backup_location(qelix_ctx* ctx);

inline bool is_disk_group(std::string_view location) { return location.starts_with('+'); }

// The path of a file in a directory or a disk group; nothing when it would be too long.
std::optional<std::string> backup_path(std::string_view location, std::string_view filename);

// Splits "+GROUP:file". Each size is a capacity going in and the text's size coming out, also for
// a buffer that is too small.
inline constexpr uint32_t QELU_SPLIT_INVALID = 1;
inline constexpr uint32_t QELU_SPLIT_TOO_SMALL = 7;
uint32_t qelu_split_qimbkpfname(const char* location, char* disk_group, size_t* disk_group_size,
                                char* filename, size_t* filename_size);
