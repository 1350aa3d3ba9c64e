// A log of bounded size: a full file becomes NAME.1, in place of the one before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/descriptor.h"

// The file, and a missing directory, are made with the first line. A line that cannot be written
// is dropped. Not for concurrent use.
class LogFile {
 public:
  enum class Directory {
    OWNERS,   // only the home's owner writes there; other processes may append to the same file
    SHARED,   // every local user does, so a file of our name may be a trap
    PRIVATE,  // only the home's owner writes there, and the file is this process's alone
  };

  LogFile(std::string path, uint64_t max_size, Directory directory)
      : path_(std::move(path)), max_size_(max_size), directory_(directory) {}

  [[nodiscard]] const std::string& path() const { return path_; }
  // Whether lines can be written there; the file is made now if need be.
  bool usable() { return file_ || open(); }
  void append(std::string_view line);
  void sync() const;

 private:
  bool open();
  bool open_private();
  bool open_private_directory();
  bool make_room(size_t bytes);
  bool rotate();

  std::string path_;
  uint64_t max_size_;
  Directory directory_;
  Descriptor folder_;  // of a private file, opened once it has been found sound
  bool told_ = false;  // that a private directory cannot be used
  Descriptor file_;
};
