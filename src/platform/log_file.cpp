#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/durable_file.h"

namespace {

constexpr mode_t LOG_MODE = 0640;
constexpr mode_t OWNERS_DIRECTORY_MODE = 0755;
constexpr mode_t SHARED_DIRECTORY_MODE = 01777;
constexpr uid_t ROOT = 0;
constexpr const char* OLDER_SUFFIX = ".1";

// Between a home and its deepest log lie log/, the host's directory and client/ or server/. A home
// that does not exist is not made.
constexpr int LOG_DIRECTORY_DEPTH = 3;

void make_directory(const std::string& path, mode_t mode, int depth) {
  if (depth > 1) make_directory(parent_directory(path), OWNERS_DIRECTORY_MODE, depth - 1);
  if (::mkdir(path.c_str(), mode) != 0) return;
  const Descriptor made(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  inherit_owner(made.get(), parent_directory(path));
  ::fchmod(made.get(), mode);  // whatever the umask
}

Descriptor open_for_append(const std::string& path) {
  constexpr int FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  return Descriptor(::open(path.c_str(), FLAGS, LOG_MODE));
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Nobody but root, this process's user and the home's owner can have made, replaced or renamed
// what lies in such a directory.
bool is_trusted(const struct stat& status, uid_t home_owner) {
  const uid_t owner = status.st_uid;
  const bool trusted_owner = owner == ROOT || owner == ::geteuid() || owner == home_owner;
  return trusted_owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool is_trusted_directory(const std::string& path, uid_t home_owner) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         is_trusted(status, home_owner);
}

// A file of this process's alone, made anew: whatever held the name before is not written to.
Descriptor create_private(int folder, const std::string& name) {
  constexpr int FLAGS =
      O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Descriptor file(::openat(folder, name.c_str(), FLAGS, LOG_MODE));
  // Only the trusted can have left a file there, such as a former process with the same id.
  if (!file && errno == EEXIST && ::unlinkat(folder, name.c_str(), 0) == 0) {
    file = Descriptor(::openat(folder, name.c_str(), FLAGS, LOG_MODE));
  }
  return file;
}

}  // namespace

void LogFile::append(std::string_view line) {
  if ((file_ || open()) && make_room(line.size())) write_fully(file_.get(), line);
}

void LogFile::sync() const {
  if (file_) ::fdatasync(file_.get());
}

bool LogFile::open() {
  if (directory_ == Directory::PRIVATE) return open_private();
  const bool shared = directory_ == Directory::SHARED;
  Descriptor file = open_for_append(path_);
  if (!file && errno == ENOENT) {
    make_directory(parent_directory(path_), shared ? SHARED_DIRECTORY_MODE : OWNERS_DIRECTORY_MODE,
                   shared ? LOG_DIRECTORY_DEPTH : 1);
    file = open_for_append(path_);
  }
  struct stat status {};
  if (!file || ::fstat(file.get(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return false;
  if (shared && status.st_uid != ::geteuid()) return false;
  if (!shared) inherit_owner(file.get(), parent_directory(path_));
  file_ = std::move(file);
  return true;
}

bool LogFile::open_private() {
  if (!folder_ && !open_private_directory()) return false;
  Descriptor file = create_private(folder_.get(), base_name(path_));
  if (!file) return false;
  inherit_owner(file.get(), parent_directory(path_));
  file_ = std::move(file);
  return true;
}

// The directory and those above it, up to the home, must be writable by the trusted alone; the
// standard error is told once when they are not, since the log cannot tell it.
bool LogFile::open_private_directory() {
  const std::string directory = parent_directory(path_);
  make_directory(directory, OWNERS_DIRECTORY_MODE, LOG_DIRECTORY_DEPTH);
  std::string home = directory;
  for (int depth = 0; depth < LOG_DIRECTORY_DEPTH; ++depth) home = parent_directory(home);
  struct stat status {};
  const uid_t home_owner = ::stat(home.c_str(), &status) == 0 ? status.st_uid : ROOT;

  bool sound = true;
  for (std::string above = parent_directory(directory); sound && above != home;
       above = parent_directory(above)) {
    sound = is_trusted_directory(above, home_owner);
  }
  Descriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  sound = sound && folder && ::fstat(folder.get(), &status) == 0 && is_trusted(status, home_owner);
  if (sound) {
    folder_ = std::move(folder);
  } else if (!std::exchange(told_, true)) {
    std::fprintf(stderr,
                 "%s: cannot log in %s: it, or a directory above it in the home, is missing or "
                 "may be written by other users than root and the home's owner\n",
                 program_invocation_short_name, directory.c_str());
  }
  return sound;
}

bool LogFile::make_room(size_t bytes) {
  struct stat ours {};
  if (::fstat(file_.get(), &ours) != 0) return false;
  if (ours.st_nlink == 0 && open()) return true;  // someone has cleared the directory
  if (ours.st_size == 0 || ours.st_size + bytes <= max_size_) return true;
  return rotate();
}

bool LogFile::rotate() {
  const std::string older = path_ + OLDER_SUFFIX;
  bool moved = false;
  if (directory_ == Directory::PRIVATE) {
    const std::string name = base_name(path_);
    moved =
        ::renameat(folder_.get(), name.c_str(), folder_.get(), (name + OLDER_SUFFIX).c_str()) == 0;
  } else {
    struct stat ours {};
    struct stat named {};
    const bool rotated_by_another = ::fstat(file_.get(), &ours) != 0 ||
                                    ::lstat(path_.c_str(), &named) != 0 ||
                                    named.st_ino != ours.st_ino;
    moved = rotated_by_another || ::rename(path_.c_str(), older.c_str()) == 0;
  }
  if (moved && open()) return true;
  // No new file: the one that we have goes on, emptied, so that the log neither stops nor outgrows
  // its bound.
  return ::ftruncate(file_.get(), 0) == 0;
}
