#include "util/key_name.h"

#include <algorithm>

#include "platform/diag.h"
#include "util/text.h"

namespace {

constexpr char SEPARATOR = '.';

// Takes the next component off `rest`, passing over empty ones. Empty at the end.
std::string_view next_component(std::string_view& rest) {
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(SEPARATOR)));
  const std::string_view component = rest.substr(0, rest.find(SEPARATOR));
  rest.remove_prefix(component.size());
  return component;
}

std::string_view first_component(std::string_view name) { return next_component(name); }

bool refuse_name(const char* reason) {
  diag_trace(VUXUTL, 1, "%s", reason);
  return false;
}

}  // namespace

bool u_check_keycomp(std::string_view name) {
  size_t total = 0;
  std::string_view rest = name;
  for (auto each = next_component(rest); !each.empty(); each = next_component(rest)) {
    if (each.size() > QELIX_MAX_COMPONENT) return refuse_name("u_check_keycomp:3': Case 2");
    total += 1 + each.size();
  }
  if (total == 0) return refuse_name("u_check_keycomp:2': Case 1");
  if (total < 1 + name.size()) return refuse_name("u_check_keycomp:3': Case 3 or 4");
  return true;
}

uint32_t u_get_depth(std::string_view name) {
  uint32_t depth = 0;
  while (!next_component(name).empty()) ++depth;
  return depth;
}

KeyNameParts qelu_get_keydepth(std::string_view name) {
  KeyNameParts parts{u_get_depth(name), name, NO_PREFIX};
  if (const size_t dot = name.rfind(SEPARATOR); dot != std::string_view::npos) {
    parts.last = name.substr(dot + 1);
    parts.prefix = name.substr(0, dot);
  }
  diag_trace(VUXUTL, 4, "qelu_get_keydepth: depth [%u] last component [%.*s] prefix [%.*s]",
             parts.depth, VIEW_ARGS(parts.last), VIEW_ARGS(parts.prefix));
  return parts;
}

std::optional<std::string_view> u_ator(std::string_view parent, std::string_view subkey) {
  if (first_component(parent) == first_component(subkey)) {
    if (!u_is_ancestor(parent, subkey)) return std::nullopt;
    subkey.remove_prefix(parent.size() + 1);
  }
  diag_trace(VUXUTL, 4, "u_ator: the relative key name is %.*s", VIEW_ARGS(subkey));
  return subkey;
}

bool qelix_check_value_type(ValueView value) {
  using namespace std::string_view_literals;
  switch (value.type) {
    case QELIX_TYPE_EMPTY: return value.bytes.empty();
    case QELIX_TYPE_U32: return value.bytes.size() == sizeof(uint32_t);
    case QELIX_TYPE_U64: return value.bytes.size() == sizeof(uint64_t);
    case QELIX_TYPE_TEXT: return value.bytes.ends_with('\0');
    case QELIX_TYPE_TEXT_LIST: return value.bytes.ends_with("\0\0"sv);
    case QELIX_TYPE_BYTES: return true;
    default: return false;
  }
}
