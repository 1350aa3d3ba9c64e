// The rules for key names and for values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/values.h"

// Whether there is at least one component, and each has 1 to QELIX_MAX_COMPONENT characters.
bool u_check_keycomp(std::string_view name);

// The views point into the name that was split.
struct KeyNameParts {
  uint32_t depth;
  std::string_view last;
  std::string_view prefix;  // NO_PREFIX for a top-level key
};
inline constexpr std::string_view NO_PREFIX = " ";

KeyNameParts qelu_get_keydepth(std::string_view name);
uint32_t u_get_depth(std::string_view name);

// `subkey` relative to `parent`. A subkey that begins with the parent's top-level key is a full
// name, and gives nothing unless it lies below the parent. The result can look like a full name in
// its turn, so a name goes through here once.
std::optional<std::string_view> u_ator(std::string_view parent, std::string_view subkey);

inline std::string u_join_names(std::string_view parent, std::string_view relative) {
  return std::string(parent).append(".").append(relative);
}

// By whole components: A.B is an ancestor of A.B.C, but not of A.BC nor of itself.
inline bool u_is_ancestor(std::string_view ancestor, std::string_view name) {
  return name.size() > ancestor.size() && name[ancestor.size()] == '.' &&
         name.starts_with(ancestor);
}

// Whether the size, and for texts the end, fit the type. Reads at most the last two bytes.
bool qelix_check_value_type(ValueView value);
