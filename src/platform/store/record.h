// The two things that a device holds: a record for each key, and one header.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/node_config.h"
#include "records/codes.h"

namespace store {

struct KeyRecord {
  std::string name;  // in full
  qelix_security security{};
  uint32_t type = QELIX_TYPE_EMPTY;
  std::string value;
};

// A block is a record in its stored form, with its checksum.
std::string to_block(const KeyRecord& record);
std::optional<KeyRecord> from_block(std::string_view block);  // nothing when it is damaged
// The size of the block of a record of `name` with a value of `value_size` bytes, without encoding
// it.
size_t block_size(std::string_view name, const qelix_security& security, size_t value_size);
// Whether the block is the record of the key `name`. One too damaged to tell may be.
bool may_be_record_of(std::string_view block, std::string_view name);

struct Header {
  uint32_t registry_id = 0;
  uint32_t format = 0;
  qelix_state state = qelix_state::NONE;
  uint64_t epoch = 0;

  uint64_t era = 0;  // rises when a restore or an operator overrules the quorum
  uint64_t commit = 0;
  uint64_t stamp = 0;  // the commit's time; tells apart two attempts at one commit number

  DeviceLocations devices;
  // With these, a node that died in the middle of changing a device recognises its own work.
  DeviceLocations previous_devices;
  uint32_t changed_by = 0;

  // Devices of equal versions hold the same keys; the greater version holds.
  [[nodiscard]] auto version() const { return std::tuple(era, commit, stamp); }
  [[nodiscard]] Header successor() const;
  void record_devices(const DeviceLocations& locations, uint32_t node);
};

std::string to_bytes(const Header& header);
std::optional<Header> header_from_bytes(std::string_view bytes);

// Empty for a top-level key.
inline std::string_view parent_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  return name.substr(0, dot == std::string_view::npos ? 0 : dot);
}
inline std::string_view leaf_of(std::string_view name) { return name.substr(name.rfind('.') + 1); }
inline std::string child_of(std::string_view parent, std::string_view leaf) {
  return std::string(parent).append(parent.empty() ? "" : ".").append(leaf);
}
inline bool is_below(std::string_view name, std::string_view ancestor) {
  return name.size() > ancestor.size() && name[ancestor.size()] == '.' &&
         name.starts_with(ancestor);
}
inline uint32_t depth_of(std::string_view name) {
  return static_cast<uint32_t>(std::ranges::count(name, '.')) + 1;
}

inline uint32_t count_devices(const DeviceLocations& locations) {
  return static_cast<uint32_t>(locations.size() - std::ranges::count(locations, std::string()));
}

}  // namespace store
