#include "platform/store/record.h"

#include <chrono>
#include <cstring>
#include <span>

#include "platform/store/encoding.h"

namespace store {
namespace {

std::string_view text_in(std::span<const char> field) {
  return {field.begin(), std::find(field.begin(), field.end() - 1, '\0')};
}

bool fill(std::span<char> field, std::string_view text) {
  return text.copy(field.data(), field.size() - 1) == text.size();
}

}  // namespace

std::string to_block(const KeyRecord& record) {
  Encoder out;
  out.put(record.name);
  out.put(record.security.user_perm);
  out.put(record.security.group_perm);
  out.put(record.security.other_perm);
  out.put(text_in(record.security.user_name));
  out.put(text_in(record.security.group_name));
  out.put(record.type);
  out.put(record.value);
  return std::move(out).seal();
}

size_t block_size(std::string_view name, const qelix_security& security, size_t value_size) {
  // Field by field as to_block writes them; a text has its length before it.
  constexpr size_t CHECKSUM = sizeof(uint64_t);
  constexpr size_t NUMBER = sizeof(uint32_t);
  constexpr size_t TEXT = sizeof(uint32_t);
  constexpr size_t PERMISSIONS = 3 * NUMBER;
  return CHECKSUM + TEXT + name.size() + PERMISSIONS + TEXT + text_in(security.user_name).size() +
         TEXT + text_in(security.group_name).size() + NUMBER + TEXT + value_size;
}

std::optional<KeyRecord> from_block(std::string_view block) {
  Decoder in(block);
  KeyRecord record;
  record.name = in.text();
  record.security.user_perm = in.number<uint32_t>();
  record.security.group_perm = in.number<uint32_t>();
  record.security.other_perm = in.number<uint32_t>();
  const bool names_fit =
      fill(record.security.user_name, in.text()) && fill(record.security.group_name, in.text());
  record.type = in.number<uint32_t>();
  record.value = in.text();
  if (!in.complete() || !names_fit || record.name.size() > QELIX_MAX_KEY_NAME ||
      record.value.size() > QELIX_MAX_VALUE_SIZE) {
    return std::nullopt;
  }
  return record;
}

// The name comes first, so that it can be compared without a look at the rest.
bool may_be_record_of(std::string_view block, std::string_view name) {
  constexpr size_t NAME_SIZE_AT = sizeof(uint64_t);
  uint32_t size = 0;
  if (block.size() >= NAME_SIZE_AT + sizeof size) {
    std::memcpy(&size, block.data() + NAME_SIZE_AT, sizeof size);
    if (block.substr(NAME_SIZE_AT + sizeof size, size) == name) return true;
  }
  return !from_block(block);
}

Header Header::successor() const {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  Header next = *this;
  ++next.commit;
  next.stamp = std::max<uint64_t>(stamp + 1, std::chrono::nanoseconds(now).count());
  return next;
}

void Header::record_devices(const DeviceLocations& locations, uint32_t node) {
  previous_devices = devices;
  devices = locations;
  changed_by = node;
}

std::string to_bytes(const Header& header) {
  Encoder out;
  out.put(header.registry_id);
  out.put(header.format);
  out.put(static_cast<uint32_t>(header.state));
  out.put(header.epoch);
  out.put(header.era);
  out.put(header.commit);
  out.put(header.stamp);
  for (const std::string& location : header.devices) out.put(location);
  for (const std::string& location : header.previous_devices) out.put(location);
  out.put(header.changed_by);
  return std::move(out).seal();
}

std::optional<Header> header_from_bytes(std::string_view bytes) {
  Decoder in(bytes);
  Header header;
  header.registry_id = in.number<uint32_t>();
  header.format = in.number<uint32_t>();
  header.state = qelix_state{in.number<uint32_t>()};
  header.epoch = in.number<uint64_t>();
  header.era = in.number<uint64_t>();
  header.commit = in.number<uint64_t>();
  header.stamp = in.number<uint64_t>();
  for (std::string& location : header.devices) location = in.text();
  for (std::string& location : header.previous_devices) location = in.text();
  header.changed_by = in.number<uint32_t>();
  if (!in.complete()) return std::nullopt;
  return header;
}

}  // namespace store
