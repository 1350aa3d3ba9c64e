#include "util/hash.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr uint32_t GOLDEN_RATIO = 0x9E3779B9;
constexpr uint32_t TABLE_SEED = 0x3E6B2FCF;
constexpr uint32_t BUCKET_BITS = 0xFFFF;
constexpr size_t WORD = 4;
constexpr size_t BLOCK = 3 * WORD;

// Little-endian; bytes beyond the end count as zero.
uint32_t word_at(std::string_view bytes, size_t offset) {
  uint32_t word = 0;
  for (size_t i = std::min(bytes.size(), offset + WORD); i > offset; --i) {
    word = word << 8 | static_cast<uint8_t>(bytes[i - 1]);
  }
  return word;
}

struct HashState {
  uint32_t a;
  uint32_t b;
  uint32_t c;

  void stir(int a_shift, int b_shift, int c_shift) {
    a = (a - b - c) ^ (c >> a_shift);
    b = (b - c - a) ^ (a << b_shift);
    c = (c - a - b) ^ (b >> c_shift);
  }

  void add_and_mix(uint32_t to_a, uint32_t to_b, uint32_t to_c) {
    a += to_a;
    b += to_b;
    c += to_c;
    stir(13, 8, 13);
    stir(12, 16, 5);
    stir(3, 10, 15);
  }
};

}  // namespace

uint32_t u_lookup2(std::string_view key, uint32_t initial_value) {
  const auto length = static_cast<uint32_t>(key.size());
  HashState state{GOLDEN_RATIO, GOLDEN_RATIO, initial_value};
  for (; key.size() >= BLOCK; key.remove_prefix(BLOCK)) {
    state.add_and_mix(word_at(key, 0), word_at(key, WORD), word_at(key, 2 * WORD));
  }
  // The lowest byte of c is kept for the length.
  state.add_and_mix(word_at(key, 0), word_at(key, WORD), length + (word_at(key, 2 * WORD) << 8));
  return state.c;
}

uint32_t u_hash_str(std::string_view key, uint32_t bucket_count) {
  return (u_lookup2(key, TABLE_SEED) & BUCKET_BITS) % bucket_count;
}
