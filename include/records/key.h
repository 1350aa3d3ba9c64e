// The key handle.
#pragma once

#include <cstdint>

#include "platform/store_key.h"
#include "records/tag.h"
#include "util/allocator.h"

struct qelix_ctx;

struct QELIXKEY {
  static constexpr int32_t ENUM_IDLE = -1;

  RecordTag qelix_key_tag{};
  const qelix_ctx* qelix_key_ctx = nullptr;  // the context that made it, and alone may use it
  GuardedText qelix_key_name;
  StoreKey qelix_key_backend;  // storage levels only: at level 1 the cache keeps the storage keys
  uint32_t qelix_key_depth = 0;

  // The enumeration in progress.
  GuardedBytes qelix_key_enum_buf;
  uint32_t qelix_key_enum_len = 0;
  uint32_t qelix_key_enum_total = 0;
  const char* qelix_key_enum_cur = nullptr;  // the next name to hand out
  int32_t qelix_key_enum_index = ENUM_IDLE;  // else one more than the names handed out

  [[nodiscard]] const char* name() const { return qelix_key_name.c_str(); }
};
