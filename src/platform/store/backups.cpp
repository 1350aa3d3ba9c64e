// Backups and exports, and the way back from them.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/durable_file.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/store/contents.h"

using namespace store;

namespace {

// A missing file becomes QELIX_ERR_BAD_FILE; any other error keeps the code that file_failure
// chose for it. The message comes from file_failure either way.
void require_success(const std::string& path, int error_number) {
  if (error_number == 0) return;
  const Failure failure = file_failure(path, error_number);
  throw Failure(error_number == ENOENT ? QELIX_ERR_BAD_FILE : failure.code, failure.what());
}

std::string read_file(const std::string& path) {
  struct stat status {};
  // A stat that fails is passed over here, because the read below then fails and reports the
  // reason. Opening something other than a plain file could block, as a FIFO without a writer
  // does.
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    throw Failure(QELIX_ERR_BAD_FILE, path + ": not a plain file");
  }
  std::string bytes;
  if (const int error = read_whole_file(path, bytes)) {
    throw Failure(QELIX_ERR_BAD_FILE, file_failure(path, error).what());
  }
  return bytes;
}

void write_file(const std::string& path, std::string_view bytes) {
  check_backup_directory(parent_directory(path));
  // Only the owner may read or write the file, since it holds the values of the registry's keys.
  require_success(path, replace_file_durably(path, bytes, S_IRUSR | S_IWUSR));
}

bool is_part_of_device(const std::string& path, const std::string& device) {
  // For a device at /d/vux this refuses /d/vux itself, /d/vux-wal, /d/vux-shm, /d/vux-journal and
  // /d/vux.lock. An empty device path is skipped, or the bare suffixes would be compared as
  // relative paths.
  constexpr std::array SUFFIXES{"", "-wal", "-shm", "-journal", ".lock"};
  return !device.empty() && std::ranges::any_of(SUFFIXES, [&](const char* suffix) {
    return is_same_file(path, device + suffix);
  });
}

// Files are written, renamed and deleted by names that the registry holds. None may be a device.
std::string spare_devices(const NodeConfig& config, std::string path) {
  // Both kinds are checked whatever the caller's own kind, so that a backup of one registry cannot
  // land on a device of the other.
  for (const uint32_t kind : {QELIX_KIND_VUX, QELIX_KIND_NAX}) {
    for (const std::string& device : device_paths(config, kind, devices_of(config, kind))) {
      if (is_part_of_device(path, device))
        throw Failure(QELIX_ERR_BACKUP_LOCATION, path + " belongs to a device");
    }
  }
  return path;
}

std::string file_at(const qelp_ctx& backend, const std::string& path) {
  // The configuration is loaded anew because callers come here without the backend's mutex, which
  // `backend.config` needs. `home` is const and can be read without it.
  const NodeConfig config = load_config(backend.home);
  return spare_devices(config, backup_path(config, path));
}

std::string file_at(const qelp_ctx& backend, const std::string& location, const std::string& name) {
  const NodeConfig config = load_config(backend.home);
  return spare_devices(config, backup_path(config, location, name));
}

Contents load_backup(const qelp_ctx& backend, const std::string& path) {
  Contents contents = from_backup(read_file(file_at(backend, path)));
  if (contents.kind != backend.kind) {
    throw Failure(QELIX_ERR_BAD_FILE, path + " is of the other kind of registry");
  }
  return contents;
}

void import_keys(qelp_ctx& backend, Transaction& change, const Contents& contents, uint32_t id,
                 std::vector<Descriptor>& sole_claim) {
  if (change.header().registry_id != id || contents.registry_id != id) {
    throw Failure(QELIX_ERR_ID_MISMATCH, "the store or the file is of another registry");
  }
  // Only during an upgrade do the servers expect it. That also stops the import of a deposed master
  // from coming late.
  if (change.header().state != qelix_state::IMPORTING) {
    // The caller owns the claim, because write() commits only after this function has returned. A
    // local one would be released before the commit.
    sole_claim =
        claim_devices(device_paths(backend.config, backend.kind, backend.devices()), Claim::SOLE);
  }
  for_each_row(change, [&](const Row& row) { change.erase(row); });
  for (const KeyRecord& key : contents.keys) change.insert(key);
  // The file may be of the old format, which from_backup accepts too; the store is marked as
  // current regardless.
  change.change_header().format = QELP_FORMAT_CURRENT;
}

}  // namespace

uint32_t qelp_bkup(qelp_ctx* backend, const std::string& path) {
  Contents contents{.kind = backend->kind};
  const uint32_t rc = backend->reading([&](Transaction& view) {
    // A device that has been replaced lacks every change since.
    if (view.header().devices != backend->devices()) throw stale_config();
    contents.registry_id = view.header().registry_id;
    contents.format = view.header().format;
    for_each_row(view, [&](const Row& row) { contents.keys.push_back(view.record_of(row)); });
  });
  if (rc != QELIX_OK) return rc;
  // The keys were copied under the mutex, and the file is written after its release, so a slow
  // disk does not hold up other calls on the store.
  return attempt([&] { write_file(file_at(*backend, path), to_backup(contents)); });
}

uint32_t qelp_export(qelp_ctx* backend, const std::string& path) {
  return qelp_bkup(backend, path);
}

uint32_t qelp_import(qelp_ctx* backend, const std::string& path, uint32_t registry_id) {
  Contents contents;
  // The file is loaded and checked before the mutex is taken, so a damaged one is refused before
  // any change to the store begins.
  if (uint32_t rc = attempt([&] { contents = load_backup(*backend, path); })) return rc;
  return backend->call([&] {
    std::vector<Descriptor> sole_claim;
    // This is write() and not writing(), because call() already holds the mutex and std::mutex
    // must not be locked twice by one thread.
    backend->write([&](Transaction& change) {
      import_keys(*backend, change, contents, registry_id, sole_claim);
    });
  });
}

uint32_t qelp_recover_media(const pkg_ctx* process, const std::string& path, uint32_t kind) {
  return attempt([&] {
    const auto backend = std::make_unique<qelp_ctx>(process->home, kind, QELIX_LEVEL_FORMAT);
    // The context is never opened, so the store need not be readable. While it is not open,
    // follow_config() always loads the configuration, and throws if that names no device.
    backend->follow_config();
    install(*backend, load_backup(*backend, path), Existing::REPLACE);
  });
}

uint32_t qelp_copy_bkpfile(qelp_ctx* backend, const std::string& from_location,
                           const std::string& from_name, const std::string& to_location,
                           const std::string& to_name) {
  return attempt([&] {
    // The source is read in full before write_file starts, so a failed read leaves the target as
    // it was. The bytes are not decoded: a damaged backup is copied as it is.
    write_file(file_at(*backend, to_location, to_name),
               read_file(file_at(*backend, from_location, from_name)));
  });
}

uint32_t qelp_rename_bkpfile(qelp_ctx* backend, const std::string& location,
                             const std::string& old_name, const std::string& new_name) {
  return attempt([&] {
    const std::string from = file_at(*backend, location, old_name);
    const std::string to = file_at(*backend, location, new_name);
    // A rename that succeeds is followed by a sync of the directory, without which a crash could
    // undo it. An existing file of the new name is replaced, as POSIX rename does.
    require_success(from,
                    std::rename(from.c_str(), to.c_str()) == 0 ? sync_parent_directory(to) : errno);
  });
}

uint32_t qelp_delete_bkpfile(qelp_ctx* backend, const std::string& location,
                             const std::string& name) {
  return attempt([&] {
    const std::string path = file_at(*backend, location, name);
    // Deleting a file that is not there is reported as QELIX_ERR_BAD_FILE, not as success.
    require_success(path, ::unlink(path.c_str()) == 0 ? sync_parent_directory(path) : errno);
  });
}

bool qelp_bkpfile_exists(qelp_ctx* backend, const std::string& location, const std::string& name) {
  bool exists = false;
  // The code from attempt() is dropped, so false also covers a path that was refused and a check
  // that failed.
  attempt(
      [&] { exists = file_exists(file_at(*backend, location, name)) == FilePresence::PRESENT; });
  return exists;
}
