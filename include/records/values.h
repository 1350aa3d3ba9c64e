// Small value types that pass between all layers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qelix.h"

static_assert(sizeof(qelix_security) == 140);
static_assert(sizeof(qelix_status) == 1356 && offsetof(qelix_status, device_states) == 1308);

// A typed value whose bytes belong to the caller.
struct ValueView {
  uint32_t type = QELIX_TYPE_EMPTY;
  std::string_view bytes;

  [[nodiscard]] uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

// The last components of a key's subkeys, one after another, each with its NUL.
struct SubkeyList {
  std::string names;
  uint32_t count = 0;
};

using DeviceIds = std::array<uint32_t, QELIX_MAX_DEVICES>;

inline constexpr uint32_t QELIX_MAX_NODES = 512;
inline constexpr uint32_t QELIX_NO_NODE = 0xFFFFFFFF;

// A set of node numbers: node n is bit n % 8 of byte n / 8. Numbers beyond the map are never in it.
struct NodeMap {
  std::array<uint8_t, QELIX_MAX_NODES / 8> bytes{};

  [[nodiscard]] bool test(uint32_t node) const {
    return node < QELIX_MAX_NODES && (bytes[node / 8] & mask(node)) != 0;
  }
  void set(uint32_t node) {
    if (node < QELIX_MAX_NODES) bytes[node / 8] |= mask(node);
  }
  void clear(uint32_t node) {
    if (node < QELIX_MAX_NODES) bytes[node / 8] &= static_cast<uint8_t>(~mask(node));
  }
  [[nodiscard]] bool empty() const { return *this == NodeMap{}; }

  NodeMap& operator&=(const NodeMap& other) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] &= other.bytes[i];
    return *this;
  }
  NodeMap& operator|=(const NodeMap& other) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] |= other.bytes[i];
    return *this;
  }
  bool operator==(const NodeMap&) const = default;

 private:
  static uint8_t mask(uint32_t node) { return static_cast<uint8_t>(1U << (node % 8)); }
};
