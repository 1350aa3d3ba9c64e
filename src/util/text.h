// Texts in fields of a fixed width, and records as bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

// Never reads past the field, even when it holds no NUL.
template <size_t WIDTH>
std::string_view text_of(const char (&field)[WIDTH]) {
  const std::string_view whole(field, WIDTH);
  return whole.substr(0, whole.find('\0'));
}

template <size_t WIDTH>
bool is_terminated(const char (&field)[WIDTH]) {
  return std::memchr(field, '\0', WIDTH) != nullptr;
}

// Copies what fits and clears the rest of the field. False when the text was cut.
template <size_t WIDTH>
bool copy_text(char (&field)[WIDTH], std::string_view text) {
  const size_t length = std::min(text.size(), WIDTH - 1);
  std::copy_n(text.data(), length, field);
  std::fill(field + length, field + WIDTH, '\0');
  return length == text.size();
}

template <typename Record>
std::string_view bytes_of(const Record& record) {
  static_assert(std::is_trivially_copyable_v<Record>);
  return {reinterpret_cast<const char*>(&record), sizeof record};
}

// The record that `bytes` begins with; where they end early the rest is zero.
template <typename Record>
Record record_from(std::string_view bytes) {
  static_assert(std::is_trivially_copyable_v<Record>);
  Record record{};
  std::copy_n(bytes.data(), std::min(bytes.size(), sizeof record),
              reinterpret_cast<char*>(&record));
  return record;
}

// The two arguments of "%.*s" for a view, which need not end in a NUL.
#define VIEW_ARGS(view) static_cast<int>((view).size()), (view).data()
