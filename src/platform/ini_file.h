// Settings files: "[section]", "name = value", and comments on lines of their own.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct IniEntry {
  std::string section;
  std::string name;
  std::string value;  // all that follows the "=", without the blanks around it
};

// The entries in their order; or nothing, with the reason in `error`.
std::optional<std::vector<IniEntry>> ini_entries(std::string_view text, std::string& error);

// Nothing unless the whole text is a decimal number that fits the type.
template <typename Number>
std::optional<Number> number_from_text(std::string_view text) {
  Number number{};
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, number);
  if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return number;
}
