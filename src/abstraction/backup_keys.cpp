/*
 * Reads and queues the records that describe backups, and works out where backup files go. Both
 * record functions walk BACKUP_FIELDS, so a field added to that table is read and written without
 * further change. The location is the configured one if it can be read, and otherwise a default
 * built from the host's or cluster's name. The rest joins a location and a file name into a path,
 * or splits a disk group's path into caller-supplied buffers.
 */
#include "abstraction/backup_keys.h"

#include <algorithm>

#include "platform/cluster_utils.h"
#include "platform/diag.h"
#include "platform/path.h"
#include "util/key_name.h"
#include "util/paths.h"

namespace {

// Empty when the value is absent.
uint32_t read_path_text(qelix_ctx* ctx, std::string_view name, std::string& text) {
  const uint32_t rc = a_read_text(ctx, name, QELIX_PATH_SIZE, text);
  // A text that fills the whole limit counts as too long, so at most QELIX_PATH_SIZE - 1
  // characters pass.
  if (rc != QELIX_OK || text.size() >= QELIX_PATH_SIZE) text.clear();
  return rc == QELIX_ERR_NO_KEY || rc == QELIX_ERR_BUF_TOO_SMALL ? QELIX_OK : rc;
}

bool hand_out(std::string_view text, char* buffer, size_t& size) {
  // The size counts the ending zero and is set even on failure: "+DATA" needs 6, so a capacity of
  // 5 returns false with 6 in `size`.
  const size_t capacity = std::exchange(size, text.size() + 1);
  if (capacity < size) return false;
  // The rest of the buffer is zeroed up to its full capacity, so the capacity passed in must be
  // the real one.
  std::fill(std::copy(text.begin(), text.end(), buffer), buffer + capacity, '\0');
  return true;
}

}  // namespace

uint32_t a_read_backup_record(qelix_ctx* ctx, std::string_view key, BackupRecord& record) {
  for (const BackupField& field : BACKUP_FIELDS) {
    if (uint32_t rc = read_path_text(ctx, u_join_names(key, field.subkey), record.*field.text)) {
      return rc;
    }
  }
  return QELIX_OK;
}

void a_queue_backup_record(OwnBatch& batch, std::string_view key, const BackupRecord& record) {
  for (const BackupField& field : BACKUP_FIELDS) {
    batch.write_text(u_join_names(key, field.subkey), record.*field.text);
  }
}

// Only a server's context is sure to know the names.
std::optional<std::string> a_default_backup_location(const qelix_ctx* ctx, uint32_t kind) {
  const bool node_local = kind == QELIX_KIND_NAX;
  std::optional<std::string> name = node_local ? ctx->hostname : ctx->qelix_ctx_cluname;
  // Looks the name up when the context has none. The lookup may yield nothing, which the next line
  // tests.
  if (name->empty()) name = node_local ? cu_host_name(ctx->metactx) : cu_cluster_name(ctx->metactx);
  if (!name) return std::nullopt;
  return udp_get_backup_loc(ctx->qelix_ctx_dev_version, ctx->qelix_ctx_khome_loc, *name);
}

std::optional<std::string> a_backup_location(qelix_ctx* ctx) {
  std::string location;
  // The result is ignored because a failed read leaves the text empty, and that leads to the
  // default.
  read_path_text(ctx, backup_location_key(ctx->qelix_ctx_type), location);
  if (!location.empty()) return location;
  return a_default_backup_location(ctx, ctx->qelix_ctx_type);
}

std::optional<std::string> backup_path(std::string_view location, std::string_view filename) {
  if (!is_disk_group(location)) return path_compose(location, filename);
  // The colon takes the place of a directory separator: "+DATA" and "f1" give "+DATA:f1", passed
  // on as a file name without a directory.
  return path_compose({}, std::string(location).append(":").append(filename));
}

uint32_t qelu_split_qimbkpfname(const char* location, char* disk_group, size_t* disk_group_size,
                                char* filename, size_t* filename_size) {
  if (location == nullptr || disk_group == nullptr || disk_group_size == nullptr ||
      filename == nullptr || filename_size == nullptr) {
    return QELU_SPLIT_INVALID;
  }
  const std::string_view whole = location;
  const size_t plus = whole.find('+');
  // Without a '+' the search starts at npos and finds nothing, so one test covers both missing
  // marks. In "+DATA:f1" the plus is at 0 and the colon at 5, giving "+DATA" and "f1".
  const size_t colon = whole.find(':', plus);
  if (colon == std::string_view::npos) {
    diag_trace(VUXUTL, 0,
               "qelu_split_qimbkpfname: The backup filename %s is not in valid format. Valid "
               "format: [+<QIMDG>:<bkpfilename>]",
               location);
    return QELU_SPLIT_INVALID;
  }
  if (!hand_out(whole.substr(plus, colon - plus), disk_group, *disk_group_size) ||
      !hand_out(whole.substr(colon + 1), filename, *filename_size)) {
    return QELU_SPLIT_TOO_SMALL;
  }
  diag_trace(VUXUTL, 2, "qelu_split_qimbkpfname: Location [%s] Disk group [%s] Filename [%s]",
             location, disk_group, filename);
  return QELIX_OK;
}
