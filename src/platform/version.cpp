#include "platform/version.h"

#include <charconv>

namespace {

constexpr unsigned NUMBER_WIDTHS[] = {8, 4, 8, 4, 8};
constexpr unsigned VERSION_BITS = 32;

}  // namespace

uint32_t ver_from_text(std::string_view text) {
  uint32_t version = 0;
  unsigned shift = VERSION_BITS;
  for (const unsigned width : NUMBER_WIDTHS) {
    if (shift != VERSION_BITS) {
      if (!text.starts_with('.')) return 0;
      text.remove_prefix(1);
    }
    uint32_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || number >> width != 0) return 0;
    text.remove_prefix(end - text.data());
    shift -= width;
    version |= number << shift;
  }
  return text.empty() ? version : 0;
}

std::string ver_to_text(uint32_t version) {
  std::string text;
  unsigned shift = VERSION_BITS;
  for (const unsigned width : NUMBER_WIDTHS) {
    shift -= width;
    if (!text.empty()) text += '.';
    text += std::to_string((version >> shift) & ((1U << width) - 1));
  }
  return text;
}
