// Plain files. Each call that gives a bool gives false when it fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct file_object;
struct file_closer {
  void operator()(file_object* file) const;
};
using OpenFile = std::unique_ptr<file_object, file_closer>;

enum class FileAccess {
  READ,
  UPDATE,  // read and write
  CREATE,  // as UPDATE, of a new file that only its owner can read; fails when the name is taken
};

enum class FilePresence { PRESENT, ABSENT, UNKNOWN };

FilePresence file_exists(const std::string& path);

// Null on failure, and for anything but a regular file.
OpenFile file_open(const std::string& path, FileAccess access);
bool file_close(OpenFile file);

// The number of bytes read, which is less than the buffer holds only at the end of the file.
std::optional<size_t> file_read(file_object& file, uint64_t offset, std::span<char> buffer);
bool file_write(file_object& file, uint64_t offset, std::string_view bytes);
bool file_flush(file_object& file);  // makes what was written durable
std::optional<uint64_t> file_length(file_object& file);

bool file_truncate(const std::string& path, uint64_t length);
bool file_delete(const std::string& path);
// Both are durable, and replace `target` as a whole or not at all. A copy has its source's mode.
bool file_rename(const std::string& source, const std::string& target);
bool file_copy(const std::string& source, const std::string& target);
