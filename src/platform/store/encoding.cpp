/*
 * Computes a CRC-64, eight bytes at a time while it can, and uses it to seal runs of fields and to
 * check them. Encoder::seal writes the checksum of what follows the first eight bytes into those
 * bytes; Decoder's constructor takes them off the front and compares them with the checksum of the
 * rest. Once cleared, sound_ stays cleared, since later tests start from its old value.
 */
#include "platform/store/encoding.h"

#include <array>
#include <climits>

namespace store {
namespace {

constexpr uint64_t POLYNOMIAL = 0xC96C5795D7870F42;  // ECMA-182, reflected
constexpr size_t WORD = sizeof(uint64_t);
constexpr size_t BYTE_VALUES = 1U << CHAR_BIT;

// TABLES[n][b] is the remainder of the byte b followed by n zero bytes.
constexpr auto TABLES = [] {
  std::array<std::array<uint64_t, BYTE_VALUES>, WORD> tables{};
  for (size_t byte = 0; byte < BYTE_VALUES; ++byte) {
    uint64_t crc = byte;
    for (auto& table : tables) {
      for (int bit = 0; bit < CHAR_BIT; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? POLYNOMIAL : 0);
      table[byte] = crc;
    }
  }
  return tables;
}();

}  // namespace

uint64_t crc64(std::string_view bytes) {
  uint64_t crc = UINT64_MAX;
  for (; bytes.size() >= WORD; bytes.remove_prefix(WORD)) {
    const uint64_t word = crc ^ seal_of(bytes);
    crc = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < WORD; ++i) {
      // The word's first byte has seven more behind it, so i = 0 looks in TABLES[7] and i = 7 in
      // TABLES[0].
      crc ^= TABLES[WORD - 1 - i][static_cast<uint8_t>(word >> (i * CHAR_BIT))];
    }
  }
  for (const char byte : bytes) {
    crc = TABLES[0][static_cast<uint8_t>(crc) ^ static_cast<uint8_t>(byte)] ^ (crc >> CHAR_BIT);
  }
  return ~crc;
}

uint64_t seal_of(std::string_view sealed) {
  uint64_t seal = 0;
  if (sealed.size() >= WORD) std::memcpy(&seal, sealed.data(), WORD);
  return seal;
}

std::string Encoder::seal() && {
  const uint64_t checksum = crc64(std::string_view(bytes_).substr(WORD));
  std::memcpy(bytes_.data(), &checksum, WORD);
  return std::move(bytes_);
}

Decoder::Decoder(std::string_view sealed) : rest_(sealed) {
  const auto checksum = number<uint64_t>();
  sound_ = sound_ && checksum == crc64(rest_);
}

std::string_view Decoder::take(size_t size) {
  sound_ = sound_ && size <= rest_.size();
  if (!sound_) return {};
  const std::string_view field = rest_.substr(0, size);
  rest_.remove_prefix(size);
  return field;
}

}  // namespace store
