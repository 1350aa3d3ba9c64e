// The exported functions that tell private network interfaces from public ones.
#include <charconv>
#include <string_view>

#include "qelix.h"

namespace {

constexpr uint32_t TYPE_PRIVATE = 1;
constexpr std::string_view NO_ADDRESS = "0.0.0.0";
constexpr std::string_view BROADCAST_ADDRESS = "255.255.255.255";
constexpr const char* UNKNOWN = "UNKNOWN";

// The networks of RFC 1918, by their first two numbers.
struct PrivateRange {
  int first;
  int second_low;
  int second_high;
};
constexpr PrivateRange PRIVATE_RANGES[] = {{10, 0, 255}, {172, 16, 31}, {192, 168, 168}};

std::string_view or_unknown(const char* text) { return text != nullptr ? text : UNKNOWN; }

bool is_private_network(std::string_view network) {
  const char* end = network.data() + network.size();
  int first = 0;
  int second = 0;
  const char* dot = std::from_chars(network.data(), end, first).ptr;
  if (dot != end && *dot == '.') std::from_chars(dot + 1, end, second);
  for (const PrivateRange& range : PRIVATE_RANGES) {
    if (first == range.first && second >= range.second_low && second <= range.second_high) {
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t qelix_get_if_class(const qelix_if_rec* record) {
  if (record == nullptr) return QELIX_IF_UNKNOWN;
  if (record->if_type == TYPE_PRIVATE) return QELIX_IF_PRIVATE;
  const std::string_view address_a = or_unknown(record->if_addr_a);
  if (address_a == NO_ADDRESS || address_a == BROADCAST_ADDRESS) return QELIX_IF_PRIVATE;
  const std::string_view address_b = or_unknown(record->if_addr_b);
  if (address_b != NO_ADDRESS && address_b != UNKNOWN) return QELIX_IF_PUBLIC;
  return is_private_network(or_unknown(record->if_net)) ? QELIX_IF_PRIVATE : QELIX_IF_UNKNOWN;
}

const char* qelix_if_class_name(int32_t if_class) {
  switch (if_class) {
    case QELIX_IF_PRIVATE: return "PRIVATE";
    case QELIX_IF_PUBLIC: return "PUBLIC";
    case QELIX_IF_LOCAL: return "LOCAL";
    default: return UNKNOWN;
  }
}
