// The changes of keys on a given road: what the operations of keys.h and the check pass of a batch
// have in common. None of them closes a handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "abstraction/road.h"
#include "records/key.h"
#include "records/values.h"
#include "util/allocator.h"

// An open handle of `ctx` without a storage key; null when memory runs out.
Owned<QELIXKEY> a_new_key_handle(const qelix_ctx* ctx, std::string_view name);

uint32_t a_write_value(Road& road, QELIXKEY& key, ValueView value, uint32_t flags);
// Leaves `security` as it is to be stored. So does a create.
uint32_t a_write_security(Road& road, QELIXKEY& key, qelix_security& security, uint32_t flags);
uint32_t a_delete(Road& road, QELIXKEY& key, uint32_t option, uint32_t flags);

struct qela_creation {
  QELIXKEY& parent;
  std::string_view relative_name;
  qelix_security& security;
  std::optional<ValueView> value;  // with one it is a create-and-set
};
uint32_t a_create(Road& road, const qela_creation& creation, Owned<QELIXKEY>& key,
                  uint32_t& disposition);

struct qela_move {
  QELIXKEY& source;
  QELIXKEY& target_parent;
  std::string_view name;
  uint32_t flags;
};
// What a move that uses the store has opened; `target` only when such a key exists.
struct qela_move_keys {
  StoreKey source;
  StoreKey target_parent;
  StoreKey target;
};
uint32_t a_move(Road& road, const qela_move& move, Owned<QELIXKEY>& moved, qela_move_keys& keys);
