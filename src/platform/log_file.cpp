#include "platform/log_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/durable_file.h"

namespace {

constexpr mode_t LOG_MODE = 0640;
constexpr mode_t OWNERS_DIRECTORY_MODE = 0755;
constexpr mode_t SHARED_DIRECTORY_MODE = 01777;
constexpr uid_t ROOT = 0;
constexpr const char* OLDER_SUFFIX = ".1";
constexpr int APPEND_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Between a home and its deepest log lie log/, the host's directory and client/ or server/. A home
// that does not exist is not made.
constexpr int LOG_DIRECTORY_DEPTH = 3;
// Random bytes in a name of our own, and how many such names are tried before the log gives up.
constexpr size_t UNFORESEEN_BYTES = 4;
constexpr int UNFORESEEN_TRIES = 8;
// A log that could not be rotated grows by this part of its bound before it tries again.
constexpr uint64_t RETRY_PARTS = 16;

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Nobody but root, this process's user and the home's owner can have made, replaced or renamed
// what lies in such a directory.
bool is_trusted(const struct stat& status, uid_t home_owner) {
  const uid_t owner = status.st_uid;
  const bool trusted_owner = owner == ROOT || owner == ::geteuid() || owner == home_owner;
  return trusted_owner && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The directory `name` in `parent`, made when it is missing; a link in its place is not followed.
Descriptor enter_folder(int parent, const std::string& name, mode_t mode) {
  const bool made = ::mkdirat(parent, name.c_str(), mode) == 0;
  Descriptor folder(::openat(parent, name.c_str(), FOLDER_FLAGS));
  if (folder && made) {
    inherit_owner(folder.get(), parent);
    ::fchmod(folder.get(), mode);  // whatever the umask
  }
  return folder;
}

// The directory of a log, `depth` levels below the home; only the deepest gets `mode`. With
// `trusted_only`, each of those levels must be one that only the trusted can change.
Descriptor open_folder(const std::string& directory, mode_t mode, int depth, bool trusted_only) {
  std::vector<std::string> names;
  std::string home = directory;
  for (int level = 0; level < depth && home != "/"; ++level) {
    names.insert(names.begin(), base_name(home));
    home = parent_directory(home);
  }
  Descriptor folder(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  const uid_t home_owner = folder && ::fstat(folder.get(), &status) == 0 ? status.st_uid : ROOT;
  for (size_t level = 0; folder && level < names.size(); ++level) {
    const bool deepest = level + 1 == names.size();
    folder = enter_folder(folder.get(), names[level], deepest ? mode : OWNERS_DIRECTORY_MODE);
    const bool sound = !trusted_only || (folder && ::fstat(folder.get(), &status) == 0 &&
                                         is_trusted(status, home_owner));
    if (!sound) folder.reset();
  }
  return folder;
}

// Ours alone: not a link, a device or a second name of another file.
bool is_own_file(int fd, bool made_by_us) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
         (!made_by_us || status.st_uid == ::geteuid());
}

// `name` with a random part before its extension, so that nobody can have made it ahead of us.
std::optional<std::string> unforeseen_name(const std::string& name) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::array<unsigned char, UNFORESEEN_BYTES> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return std::nullopt;
  }
  std::string random;
  for (const unsigned char byte : bytes) random += {DIGITS[byte >> 4], DIGITS[byte & 0xf]};
  const size_t dot = name.rfind('.');
  const size_t at = dot == std::string::npos || dot == 0 ? name.size() : dot;
  return name.substr(0, at) + "-" + random + name.substr(at);
}

// A new file under a name of our own, which `name` then holds.
Descriptor create_unforeseen(int folder, std::string& name) {
  for (int attempt = 0; attempt < UNFORESEEN_TRIES; ++attempt) {
    const std::optional<std::string> candidate = unforeseen_name(name);
    if (!candidate) return {};
    Descriptor file(::openat(folder, candidate->c_str(), APPEND_FLAGS | O_EXCL, LOG_MODE));
    if (file) name = *candidate;
    if (file || errno != EEXIST) return file;
  }
  return {};
}

// A file of this process's alone, made anew: whatever held the name before is not written to.
Descriptor create_private(int folder, const std::string& name) {
  Descriptor file(::openat(folder, name.c_str(), APPEND_FLAGS | O_EXCL, LOG_MODE));
  // Only the trusted can have left a file there, such as a former process with the same id.
  if (!file && errno == EEXIST && ::unlinkat(folder, name.c_str(), 0) == 0) {
    file = Descriptor(::openat(folder, name.c_str(), APPEND_FLAGS | O_EXCL, LOG_MODE));
  }
  return file;
}

// Gives `source` the name `target` unless another process that shares the log has taken it
// meanwhile, where the file system can tell.
bool put_in_place(int folder, const std::string& source, const std::string& target) {
  if (::renameat2(folder, source.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  return errno == EINVAL && ::renameat(folder, source.c_str(), folder, target.c_str()) == 0;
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
  Descriptor folder =
      open_folder(parent_directory(path_), shared ? SHARED_DIRECTORY_MODE : OWNERS_DIRECTORY_MODE,
                  shared ? LOG_DIRECTORY_DEPTH : 1, false);
  if (!folder) return false;
  std::string name = base_name(path_);
  Descriptor file(::openat(folder.get(), name.c_str(), APPEND_FLAGS, LOG_MODE));
  const bool sound = file && is_own_file(file.get(), shared);
  // Another user may have made the file first, to be written to or to leave us without a log.
  if (!sound && shared) file = create_unforeseen(folder.get(), name);
  if (!file || (!sound && !shared)) return false;
  if (!shared) inherit_owner(file.get(), folder.get());
  path_ = parent_directory(path_) + "/" + name;
  folder_ = std::move(folder);
  file_ = std::move(file);
  return true;
}

bool LogFile::open_private() {
  if (!folder_ && !open_private_directory()) return false;
  Descriptor file = create_private(folder_.get(), base_name(path_));
  if (!file) return false;
  inherit_owner(file.get(), folder_.get());
  file_ = std::move(file);
  return true;
}

// The directory and those above it, up to the home, must be writable by the trusted alone; the
// standard error is told once when they are not, since the log cannot tell it.
bool LogFile::open_private_directory() {
  const std::string directory = parent_directory(path_);
  folder_ = open_folder(directory, OWNERS_DIRECTORY_MODE, LOG_DIRECTORY_DEPTH, true);
  if (!folder_ && !std::exchange(told_, true)) {
    std::fprintf(stderr,
                 "%s: cannot log in %s: it, or a directory above it in the home, is missing or "
                 "may be written by other users than root and the home's owner\n",
                 program_invocation_short_name, directory.c_str());
  }
  return static_cast<bool>(folder_);
}

bool LogFile::make_room(size_t bytes) {
  struct stat ours {};
  if (::fstat(file_.get(), &ours) != 0) return false;
  if (ours.st_nlink == 0 && open()) return true;  // someone has cleared the directory
  const uint64_t size = ours.st_size;
  if (size == 0 || size + bytes <= std::max(max_size_, next_try_)) return true;
  return rotate(size);
}

bool LogFile::rotate(uint64_t size) {
  const bool moved_by_another = rotated_by_another();
  const std::string name = base_name(path_);
  const std::string older = name + OLDER_SUFFIX;
  const int folder = folder_.get();
  // Moved first, so that the older file that it replaces frees the inode that the next one needs.
  if (!moved_by_another && ::renameat(folder, name.c_str(), folder, older.c_str()) != 0) {
    return go_on_unrotated(errno, size);
  }
  if (open()) {
    next_try_ = 0;
    return true;
  }
  const int error = errno;
  if (!moved_by_another) put_in_place(folder, older, name);
  return go_on_unrotated(error, size);
}

bool LogFile::rotated_by_another() const {
  struct stat ours {};
  struct stat named {};
  const std::string name = base_name(path_);
  return ::fstat(file_.get(), &ours) != 0 ||
         ::fstatat(folder_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
         named.st_ino != ours.st_ino || named.st_dev != ours.st_dev;
}

// What the log holds is worth more than its bound: it goes on in the file that it has.
bool LogFile::go_on_unrotated(int error, uint64_t size) {
  if (next_try_ == 0) untold_failure_ = error != 0 ? error : EIO;
  next_try_ = size + std::max<uint64_t>(max_size_ / RETRY_PARTS, 1);
  return true;
}
