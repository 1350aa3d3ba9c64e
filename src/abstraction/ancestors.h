// What a create needs to know of the keys above the new one. The server's handlers use these too.
#pragma once

#include <cstdint>
#include <string_view>

#include "cache/cache.h"
#include "platform/store_key.h"
#include "records/context.h"

// The nearest ancestor of `name` that exists. At level 1 it comes from the cache, or goes into it.
uint32_t a_find_parent(qelix_ctx* ctx, std::string_view name, StoreKey& ancestor,
                       qelch_access access);

// Drops every cached subkey list that creating `name` can change.
void a_inva_parent_enum_subkey(qelix_ctx* ctx, std::string_view name);
