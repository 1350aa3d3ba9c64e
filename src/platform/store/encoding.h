// The fields of stored things: little-endian numbers, and texts behind their length.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace store {

static_assert(std::endian::native == std::endian::little);

uint64_t crc64(std::string_view bytes);

// Builds a sealed run of fields: one that begins with the checksum of the rest.
class Encoder {
 public:
  template <std::unsigned_integral Number>
  void put(Number number) {
    bytes_.append(reinterpret_cast<const char*>(&number), sizeof number);
  }
  void put(std::string_view text) {
    put(static_cast<uint32_t>(text.size()));
    bytes_.append(text);
  }
  std::string seal() &&;

 private:
  std::string bytes_ = std::string(sizeof(uint64_t), '\0');
};

// Takes a sealed run apart. After a wrong checksum or a missing field, all fields come out empty.
class Decoder {
 public:
  explicit Decoder(std::string_view sealed);

  template <std::unsigned_integral Number>
  Number number() {
    Number result = 0;
    if (const std::string_view field = take(sizeof result); sound_) {
      std::memcpy(&result, field.data(), sizeof result);
    }
    return result;
  }
  std::string_view text() { return take(number<uint32_t>()); }

  [[nodiscard]] bool sound() const { return sound_; }
  [[nodiscard]] bool complete() const { return sound_ && rest_.empty(); }

 private:
  std::string_view take(size_t size);

  std::string_view rest_;
  bool sound_ = true;
};

// The checksum that a sealed run claims to have.
uint64_t seal_of(std::string_view sealed);

}  // namespace store
