/*
 * Puts itself before SQLite's default VFS and leads each write, truncation, sync and deletion of a
 * named file through one gate. The gate asks the current rule first; a step that is refused is
 * neither recorded nor carried out. For a file with unsynced changes it keeps the content as last
 * synced and the changes since, in order. A sync drops that record, and a restart rebuilds the
 * file from it with the changes that survive.
 */
#include "store/disk.h"

#include <algorithm>
#include <filesystem>

#include "support/files.h"

namespace {

// SQLite's callbacks are plain functions without an object, and find the disk here. So one Disk at
// a time can be in use.
Disk* present = nullptr;

// Lies behind the real VFS's part of a file, whose methods it stands in for.
struct Shim {
  // Must stay the first member: `pMethods` points at it, and shim_of() casts that pointer back to
  // the whole Shim.
  sqlite3_io_methods methods;
  const sqlite3_io_methods* real;
  const char* path;
};

const Shim& shim_of(sqlite3_file* file) { return *reinterpret_cast<const Shim*>(file->pMethods); }

}  // namespace

Disk::Disk() {
  present = this;
  vfs_.zName = "test disk";
  // SQLite allocates this many bytes for each file, which makes room for the Shim behind the real
  // VFS's part.
  vfs_.szOsFile += sizeof(Shim);
  vfs_.xOpen = open;
  vfs_.xDelete = [](sqlite3_vfs*, const char* path, int) {
    if (const int result = present->step(Act::REMOVE, path)) return result;
    return present->real_->xDelete(present->real_, path, 0);
  };
  sqlite3_vfs_register(&vfs_, 1);
}

Disk::~Disk() {
  sqlite3_vfs_unregister(&vfs_);
  sqlite3_vfs_register(real_, 1);
  present = nullptr;
}

int Disk::open(sqlite3_vfs* /*vfs*/, const char* path, sqlite3_file* file, int flags, int* got) {
  sqlite3_vfs* real = present->real_;
  const int opened = real->xOpen(real, path, file, flags, got);
  // A file without a name is a temporary one. It keeps the real methods and takes no part in rules
  // or power losses.
  if (opened != SQLITE_OK || path == nullptr) return opened;
  auto* shim = new (reinterpret_cast<char*>(file) + real->szOsFile)
      Shim{*file->pMethods, file->pMethods, path};
  shim->methods.xWrite = [](sqlite3_file* self, const void* data, int size, sqlite3_int64 offset) {
    Write write{static_cast<size_t>(offset), std::string(static_cast<const char*>(data), size)};
    // The step comes before the real write, because the first one for a file reads its content
    // from the disk as the durable image.
    if (const int result = present->step(Act::WRITE, shim_of(self).path, write)) return result;
    return shim_of(self).real->xWrite(self, data, size, offset);
  };
  shim->methods.xTruncate = [](sqlite3_file* self, sqlite3_int64 size) {
    const Write cut{static_cast<size_t>(size), std::nullopt};
    if (const int result = present->step(Act::TRUNCATE, shim_of(self).path, cut)) return result;
    return shim_of(self).real->xTruncate(self, size);
  };
  shim->methods.xSync = [](sqlite3_file* self, int) {
    return present->step(Act::SYNC, shim_of(self).path);
  };
  file->pMethods = &shim->methods;
  return SQLITE_OK;
}

int Disk::step(Act act, const std::string& path, std::optional<Write> write) {
  if (const int result = rule_ ? rule_(act, path) : SQLITE_OK) return result;
  if (!write) {
    unsynced_.erase(path);
    return SQLITE_OK;
  }
  const auto [file, is_first] = unsynced_.try_emplace(path);
  if (is_first) file->second.durable = read_file(path);
  file->second.writes.push_back(std::move(*write));
  return SQLITE_OK;
}

void Disk::break_devices(std::vector<std::string> devices, int result) {
  follow([devices = std::move(devices), result](Act, const std::string& path) {
    const auto holds = [&](const std::string& device) { return path.starts_with(device); };
    return std::ranges::any_of(devices, holds) ? result : SQLITE_OK;
  });
}

void Disk::lose_power_after(int steps) {
  unsynced_.clear();
  follow([this, steps](Act, const std::string&) mutable {
    // With 2 steps the first two calls pass and the third cuts the power. It then stays off,
    // whatever is called, until restart().
    has_power_ = has_power_ && steps-- > 0;
    return has_power_ ? SQLITE_OK : SQLITE_IOERR_WRITE;
  });
}

void Disk::Write::apply_to(std::string& image) const {
  if (!bytes) return image.resize(offset);
  // A write past the end fills the gap with zero bytes: 2 bytes at offset 5 of a 3-byte image make
  // it 7 bytes long.
  image.resize(std::max(image.size(), offset + bytes->size()));
  image.replace(offset, bytes->size(), *bytes);
}

void Disk::restart(double survival, std::mt19937& random) {
  for (auto& [path, file] : unsynced_) {
    for (const Write& write : file.writes) {
      if (std::bernoulli_distribution(survival)(random)) write.apply_to(file.durable);
    }
    if (std::filesystem::exists(path)) write_file(path, file.durable);
  }
  unsynced_.clear();
  has_power_ = true;
  heal();
}
