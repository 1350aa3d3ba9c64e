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

// Between a home and its deepest log lie log/, the host's directory and client/. A home that does
// not exist is not made.
constexpr int SHARED_DIRECTORY_DEPTH = 3;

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

}  // namespace

void LogFile::append(std::string_view line) {
  if ((file_ || open()) && make_room(line.size())) write_fully(file_.get(), line);
}

void LogFile::sync() const {
  if (file_) ::fdatasync(file_.get());
}

bool LogFile::open() {
  const bool shared = directory_ == Directory::SHARED;
  Descriptor file = open_for_append(path_);
  if (!file && errno == ENOENT) {
    make_directory(parent_directory(path_), shared ? SHARED_DIRECTORY_MODE : OWNERS_DIRECTORY_MODE,
                   shared ? SHARED_DIRECTORY_DEPTH : 1);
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

bool LogFile::make_room(size_t bytes) {
  struct stat ours {};
  if (::fstat(file_.get(), &ours) != 0) return false;
  if (ours.st_nlink == 0) return open();  // someone has cleared the directory
  if (ours.st_size == 0 || ours.st_size + bytes <= max_size_) return true;

  struct stat named {};
  const bool rotated_by_another =
      ::lstat(path_.c_str(), &named) != 0 || named.st_ino != ours.st_ino;
  if (rotated_by_another || ::rename(path_.c_str(), (path_ + ".1").c_str()) == 0) return open();
  return ::ftruncate(file_.get(), 0) == 0;  // the older log's name is taken: keep the bound
}
