/*
 * Reads, writes and replaces whole files with plain system calls, and hands failures back as errno
 * values. A replacement is built in a temporary file beside the target, given its owner, mode and
 * content, synced, and only then renamed over it; syncing the directory comes last, so that the
 * new name survives a crash too. The ownership helpers do nothing unless the process runs as root.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/descriptor.h"

namespace {

constexpr size_t READ_CHUNK = 16384;

// The owner is set first because a chown can clear set-id bits that fchmod then sets. ENOENT only
// means that there is no old file whose owner to keep. The fsync must precede the caller's rename,
// or a crash could leave the name on incomplete content.
int fill_replacement(int fd, const std::string& path, std::string_view content, mode_t mode) {
  if (const int error = inherit_owner(fd, path); error != 0 && error != ENOENT) return error;
  if (::fchmod(fd, mode) != 0) return errno;
  if (const int error = write_fully(fd, content)) return error;
  return ::fsync(fd) == 0 ? 0 : errno;
}

int give_owner(int fd, const struct stat& model) {
  return ::fchown(fd, model.st_uid, model.st_gid) == 0 ? 0 : errno;
}

}  // namespace

int read_whole_file(const std::string& path, std::string& content) {
  content.clear();
  // Without O_NONBLOCK a FIFO in the file's place would hold the caller for ever.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return errno;
  std::array<char, READ_CHUNK> chunk;
  for (;;) {
    const ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
    if (count == 0) return 0;
    if (count > 0) {
      content.append(chunk.data(), count);
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count >= 0) {
      bytes.remove_prefix(count);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

int replace_file_durably(const std::string& path, std::string_view content, mode_t mode) {
  std::string temporary = path + ".XXXXXX";
  const Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file) return errno;
  int error = fill_replacement(file.get(), path, content, mode);
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  // The new content is in place by now, so a failed sync is reported but not undone.
  if (error == 0) return sync_parent_directory(path);
  ::unlink(temporary.c_str());
  return error;
}

int sync_parent_directory(const std::string& path) {
  const Descriptor directory(
      ::open(parent_directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return directory && ::fsync(directory.get()) == 0 ? 0 : errno;
}

std::string error_number_text(int error_number) {
  return std::generic_category().message(error_number);
}

std::string parent_directory(const std::string& path) {
  // The search starts at the last character that is no slash, so trailing ones do not count:
  // "/a/b/" gives "/a", "/a" gives "/" and "a" gives ".".
  const size_t slash = path.rfind('/', path.find_last_not_of('/'));
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int inherit_owner(int fd, const std::string& model) {
  struct stat status {};
  if (::geteuid() != 0) return 0;
  return ::stat(model.c_str(), &status) != 0 ? errno : give_owner(fd, status);
}

int inherit_owner(int fd, int model) {
  struct stat status {};
  if (::geteuid() != 0) return 0;
  return ::fstat(model, &status) != 0 ? errno : give_owner(fd, status);
}
