// A log of bounded size: a full file becomes NAME.1, in place of the one before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/descriptor.h"

// The file, and a missing directory, are made with the first line; the directories below the home
// are made and entered one by one, and none of them is reached through a link. A line that cannot
// be written is dropped. A rotation that cannot make the next file leaves the log as it is, which
// then goes on past its bound and tries again now and then. Not for concurrent use.
class LogFile {
 public:
  enum class Directory {
    OWNERS,   // only the home's owner writes there; other processes may append to the same file
    SHARED,   // every local user does: a file of our name may be a trap, and one of another name of
              // our own is made in its place
    PRIVATE,  // only the home's owner writes there, and the file is this process's alone
  };

  LogFile(std::string path, uint64_t max_size, Directory directory)
      : path_(std::move(path)), max_size_(max_size), directory_(directory) {}

  [[nodiscard]] const std::string& path() const { return path_; }
  // Whether lines can be written there; the file is made now if need be.
  bool usable() { return file_ || open(); }
  void append(std::string_view line);
  void sync() const;
  // The system's error number when a rotation could not make the next file, once for each spell of
  // such failures, so that the caller can say so in the log; 0 otherwise.
  int take_rotation_failure() { return std::exchange(untold_failure_, 0); }

 private:
  bool open();
  bool open_private();
  bool open_private_directory();
  bool make_room(size_t bytes);
  bool rotate(uint64_t size);
  [[nodiscard]] bool rotated_by_another() const;
  bool go_on_unrotated(int error, uint64_t size);

  std::string path_;  // a shared log's changes when its name is taken
  uint64_t max_size_;
  Directory directory_;
  Descriptor folder_;  // a private one is opened once it has been found sound
  bool told_ = false;  // that a private directory cannot be used
  Descriptor file_;
  uint64_t next_try_ = 0;   // the size at which a log that could not be rotated tries again
  int untold_failure_ = 0;  // of the present spell of failed rotations, until it is taken
};
