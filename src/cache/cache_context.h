// The cache's own record, and the frame of the operations on one cached key.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "cache/action_table.h"
#include "cache/cache.h"
#include "cache/key_tables.h"
#include "platform/diag.h"
#include "util/text.h"

struct qelch_ctx {
  qelix_ctx* qelch_ctx_vuxctx = nullptr;

  // Exclusive to add or remove keys. It comes before the action table's mutex and an element's. A
  // pushed change is recorded and applied, and a copy is tested and stored, within one hold of it;
  // a copy holds it exclusively, so neither can fall between the other's two steps.
  std::shared_mutex lock;
  KeyTables tables;
  ActionTable actions;
};

inline void ch_trace_call(const char* function, std::string_view name) {
  diag_trace(VUXCAC, 4, "%s: The parameters are : key [%.*s]", function, VIEW_ARGS(name));
}

// Runs `action` on the key's element, under its mutex. The caller holds the cache's lock.
template <typename Action>
uint32_t ch_on_element(qelch_ctx* cache, std::string_view name, Action action) {
  hashelement* element = cache->tables.ch_keycached(name);
  if (element == nullptr) return QELCH_NOT_CACHED;
  element->access_num.fetch_add(1, std::memory_order_relaxed);
  const std::lock_guard lock(element->mutex);
  return action(*element);
}

template <typename Action>
uint32_t ch_with_element(qelch_ctx* cache, const char* function, std::string_view name,
                         Action action) {
  ch_trace_call(function, name);
  const std::shared_lock lock(cache->lock);
  return ch_on_element(cache, name, action);
}
