// How a handler comes by its key: the master opens it, another node looks for a copy.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/store.h"
#include "server/key_request.h"

// A key of the store, as it is now.
struct OpenedKey {
  StoreKey key;
  qelp_key_info info;
};

// On the master: takes the storage key from the cache, or opens the key and caches it.
uint32_t qelas_open_key(qelix_ctx* ctx, std::string_view name, OpenedKey& opened,
                        qelch_access access);

// On the master: opens the request's key, checks `level` on it (on its whole subtree when that is
// deleted or moved) and puts its attribute into the reply. A read that copies from before this
// node became the master can answer gives 0 without a storage key.
uint32_t qelas_prepare(KeyRequest& call, OpenedKey& opened, uint32_t level);

// What qelas_lookup_cache gives when the request must go to the master.
inline constexpr uint32_t QELAS_ASK_MASTER = QELIX_ERR_INTERNAL;

// On another node: answers from the cache with the request's code, having filled the reply, or for
// an enumeration `subkeys`. A change can only be refused, or be the create of a key that exists.
uint32_t qelas_lookup_cache(KeyRequest& call, uint32_t level, SubkeyList* subkeys = nullptr);
