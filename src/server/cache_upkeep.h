// How the handlers and the server's own key operations keep their node's cache true to the store.
#pragma once

#include <exception>
#include <string_view>

#include "cache/cache.h"
#include "platform/diag.h"
#include "records/context.h"
#include "records/messages.h"

// Runs `update` at a point from which the request can no longer fail: the store has been written,
// or the master has answered. An update that breaks off leaves an empty cache, which is never
// wrong.
template <typename Update>
void qelas_update_cache(qelch_ctx* cache, Update update) {
  try {
    update();
  } catch (const std::exception& error) {
    diag_trace(VUXSRV, 0, "qelas_update_cache: Clearing the cache after: %s", error.what());
    ch_clear_cache(cache, qelch_access::plain());
  }
}

// Drops whatever the request, whose names are valid, could make stale. A read drops nothing.
void qelas_drop_copies(qelix_ctx* ctx, const req_msg& request);

void qelas_drop_for_move(qelch_ctx* cache, std::string_view source, std::string_view target,
                         qelch_access access);

// On the master, after the write: the key is dropped when it cannot take its new attribute.
void qelas_replace_security(qelch_ctx* cache, std::string_view name, const qelix_security& security,
                            qelch_access access);
