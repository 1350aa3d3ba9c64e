/*
 * Opens regular files, reads and writes them at given offsets, and handles whole files by path. An
 * open file is a descriptor with a mark that a write sets and a successful flush clears, so that
 * flushing an unchanged file costs no system call. Rename and copy build on the durable file
 * helpers, which also sync the directory.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/descriptor.h"
#include "platform/durable_file.h"

struct file_object {
  Descriptor descriptor;
  bool unflushed = false;
};

namespace {

int open_flags(FileAccess access) {
  if (access == FileAccess::READ) return O_RDONLY;
  return access == FileAccess::CREATE ? O_RDWR | O_CREAT | O_EXCL : O_RDWR;
}

}  // namespace

void file_closer::operator()(file_object* file) const { delete file; }

FilePresence file_exists(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return FilePresence::PRESENT;
  // Only ENOENT counts as absence; a directory that may not be searched, for one, gives UNKNOWN.
  return errno == ENOENT ? FilePresence::ABSENT : FilePresence::UNKNOWN;
}

OpenFile file_open(const std::string& path, FileAccess access) {
  // O_NONBLOCK keeps the open from waiting on a FIFO. The type is checked on the descriptor, so
  // the file checked is the one opened.
  Descriptor descriptor(
      ::open(path.c_str(), open_flags(access) | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR));
  struct stat status {};
  if (!descriptor || ::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return nullptr;
  }
  return OpenFile(new file_object{std::move(descriptor)});
}

// release() takes the descriptor from its owner, so that deleting the object does not close it
// again. `file` must not be null.
bool file_close(OpenFile file) { return ::close(file->descriptor.release()) == 0; }

std::optional<size_t> file_read(file_object& file, uint64_t offset, std::span<char> buffer) {
  size_t done = 0;
  // With 70 bytes left and a buffer of 100, the first pread gives 70, the next 0, and the result
  // is 70.
  while (done < buffer.size()) {
    const ssize_t count = TEMP_FAILURE_RETRY(
        ::pread(file.descriptor.get(), &buffer[done], buffer.size() - done, offset + done));
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    done += count;
  }
  return done;
}

bool file_write(file_object& file, uint64_t offset, std::string_view bytes) {
  // Set before the write, since one that fails may still have changed part of the file.
  file.unflushed = true;
  return ::lseek(file.descriptor.get(), offset, SEEK_SET) >= 0 &&
         write_fully(file.descriptor.get(), bytes) == 0;
}

bool file_flush(file_object& file) {
  if (file.unflushed) file.unflushed = ::fdatasync(file.descriptor.get()) != 0;
  return !file.unflushed;
}

std::optional<uint64_t> file_length(file_object& file) {
  struct stat status {};
  if (::fstat(file.descriptor.get(), &status) != 0) return std::nullopt;
  return status.st_size;
}

bool file_truncate(const std::string& path, uint64_t length) {
  return ::truncate(path.c_str(), length) == 0;
}

bool file_delete(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool file_rename(const std::string& source, const std::string& target) {
  return ::rename(source.c_str(), target.c_str()) == 0 && sync_parent_directory(target) == 0;
}

bool file_copy(const std::string& source, const std::string& target) {
  struct stat status {};
  std::string content;
  // The mask keeps the nine permission bits and drops set-id and sticky ones.
  return ::stat(source.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         read_whole_file(source, content) == 0 &&
         replace_file_durably(target, content, status.st_mode & ACCESSPERMS) == 0;
}
