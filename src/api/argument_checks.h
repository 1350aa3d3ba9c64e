// Checks that the administrative functions share. Each logs what it refuses.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/diag.h"
#include "qelix.h"

inline constexpr uint32_t QELIX_KINDS = QELIX_KIND_VUX | QELIX_KIND_NAX;

// `prefix` stands before the flags in the log.
inline bool has_one_kind(const char* function, uint32_t flags, const char* prefix = "") {
  const uint32_t kinds = flags & QELIX_KINDS;
  if (kinds == QELIX_KIND_VUX || kinds == QELIX_KIND_NAX) return true;
  diag_trace(VUXAPI, 0, "%s: Invalid flags%s [%s%x].", function, kinds != 0 ? " combination" : "",
             prefix, flags);
  return false;
}

inline bool is_missing(const void* argument, const char* function, const char* complaint) {
  if (argument == nullptr) diag_trace(VUXAPI, 0, "%s: %s", function, complaint);
  return argument == nullptr;
}

// Whether `text` with its NUL is too long for a field of `size` bytes. Reads no more than `size`
// bytes of it.
inline bool overflows(const char* text, size_t size, const char* function) {
  if (strnlen(text, size) < size) return false;
  diag_trace(VUXAPI, 0, "%s: [%.*s...] has more than %zu characters.", function,
             static_cast<int>(size), text, size - 1);
  return true;
}
