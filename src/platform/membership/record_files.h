// The embedded provider's record, in two files that are written in turn: a writer that dies half
// way spoils only the older version. Nothing is synced, since no member outlives the machine.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/descriptor.h"

namespace membership {

// Calls give 0 or the system's error number. The caller keeps readers and writers apart.
class RecordFiles {
 public:
  int open(const std::string& directory);
  // The newest whole record; version 0 and an empty record when there is none.
  int read(uint64_t& version, std::string& record) const;
  // `version` is the one after the newest.
  [[nodiscard]] int write(uint64_t version, std::string_view record) const;

 private:
  std::array<Descriptor, 2> files_;
};

}  // namespace membership
