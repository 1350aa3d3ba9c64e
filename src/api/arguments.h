// A caller's handles, texts and values, as the exported key and batch functions take them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/diag.h"
#include "records/batch.h"
#include "records/key.h"
#include "records/values.h"
#include "util/tags.h"

// How much of a text that may have any length goes into a line of the log.
inline constexpr int LOGGED_TEXT_LIMIT = QELIX_KEY_NAME_SIZE;

// The text of a caller's name, read up to its NUL but no further than `limit` characters and one
// byte more: a view longer than `limit` is all that was read of a name with no NUL within it.
inline std::string_view bounded_name(const char* name, size_t limit) {
  return {name, strnlen(name, limit + 1)};
}

inline bool is_batch(const QELIXBAT* batch) {
  return batch != nullptr && u_check_tag(batch->qelix_bat_tag, QELIX_BATCH_TAG);
}

inline ValueView value_of(uint32_t type, const void* bytes, uint32_t size) {
  return {type, {static_cast<const char*>(bytes), size}};
}

inline void log_text_value(const char* function, const QELIXKEY& key, ValueView value) {
  if (value.type != QELIX_TYPE_TEXT) return;
  diag_trace(VUXAPI, 3, "%s:[%s] value [%.*s]", function, key.name(),
             static_cast<int>(std::min<uint32_t>(value.size(), LOGGED_TEXT_LIMIT)),
             value.bytes.data());
}
