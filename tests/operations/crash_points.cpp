// The calls of the C library that make a step durable are taken over here, for this test program
// alone, and passed on unchanged while the devices have not been lost.
#include "operations/crash_points.h"

#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string_view>

namespace {

std::string root;
int last_step = 0;
std::atomic<bool> counting = false;
std::atomic<int> counted = 0;
std::string losing_root;
std::atomic<bool> devices_lost = false;

template <typename Function>
Function* next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

bool is_below_root(std::string_view path) { return counting && path.starts_with(root); }

// Backup files lie in the homes' backup directories or in disk groups, never among the devices.
bool is_backup_file(const char* path) {
  return path != nullptr && is_below_root(path) &&
         std::string_view(path).find("/shared/") == std::string_view::npos;
}

void step() {
  if (++counted == last_step) kill(getpid(), SIGKILL);
}

// A commit is durable once the device, or its write-ahead log, has been synced.
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs counting_vfs;

struct Shim {
  sqlite3_io_methods methods;
  const sqlite3_io_methods* real;
  bool is_device;
};
const Shim& shim_of(sqlite3_file* file) { return *reinterpret_cast<const Shim*>(file->pMethods); }

int open_file(sqlite3_vfs* /*vfs*/, const char* path, sqlite3_file* file, int flags, int* got) {
  if (devices_lost) return SQLITE_CANTOPEN;
  const int opened = real_vfs->xOpen(real_vfs, path, file, flags, got);
  if (opened != SQLITE_OK || path == nullptr) return opened;
  auto* shim = new (reinterpret_cast<char*>(file) + real_vfs->szOsFile)
      Shim{*file->pMethods, file->pMethods,
           std::string_view(path).find("/shared/device") != std::string_view::npos};
  shim->methods.xRead = [](sqlite3_file* self, void* buffer, int amount, sqlite3_int64 offset) {
    if (devices_lost) return SQLITE_IOERR_READ;
    return shim_of(self).real->xRead(self, buffer, amount, offset);
  };
  shim->methods.xWrite = [](sqlite3_file* self, const void* bytes, int amount,
                            sqlite3_int64 offset) {
    if (devices_lost) return SQLITE_IOERR_WRITE;
    return shim_of(self).real->xWrite(self, bytes, amount, offset);
  };
  shim->methods.xSync = [](sqlite3_file* self, int sync_flags) {
    if (devices_lost) return SQLITE_IOERR_FSYNC;
    const int result = shim_of(self).real->xSync(self, sync_flags);
    if (result == SQLITE_OK && counting && shim_of(self).is_device) step();
    return result;
  };
  file->pMethods = &shim->methods;
  return SQLITE_OK;
}

}  // namespace

namespace crash_points {

void install() {
  real_vfs = sqlite3_vfs_find(nullptr);
  counting_vfs = *real_vfs;
  counting_vfs.zName = "counting steps";
  counting_vfs.szOsFile += sizeof(Shim);
  counting_vfs.xOpen = open_file;
  sqlite3_vfs_register(&counting_vfs, 1);
}

void count_below(const std::string& directory, int last) {
  root = directory;
  last_step = last;
  counted = 0;
  counting = true;
}

int steps() { return counted; }

void lose_devices_after_config_change(const std::string& directory) { losing_root = directory; }

}  // namespace crash_points

extern "C" {

int rename(const char* from, const char* to) {
  static auto* const real = next<int(const char*, const char*)>("rename");
  const int result = real(from, to);
  if (result == 0 && is_backup_file(to)) step();
  const std::string_view target = to;
  if (result == 0 && !losing_root.empty() && target.starts_with(losing_root) &&
      target.ends_with("/etc/node.ini")) {
    devices_lost = true;
  }
  return result;
}

int unlink(const char* path) {
  static auto* const real = next<int(const char*)>("unlink");
  const int result = real(path);
  if (result == 0 && is_backup_file(path)) step();
  return result;
}

}  // extern "C"
