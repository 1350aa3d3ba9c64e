// The client context: a pool of connections to this node's server or, inside a server, the
// borrowed link to the master.
#pragma once

#include <cstdint>

#include "records/context.h"

struct qelath_jatctx;

enum class qelac_type : uint32_t { DEFAULT = 1, CACHE_LOCAL = 2 };

// `jatctx` is for a CACHE_LOCAL client. A DEFAULT one exists only once it has reached its server.
uint32_t qelac_init(qelac_ctx** client, qelm_ctx* qelm, qelac_type type, qelath_jatctx* jatctx,
                    const qelixs_sec_ctx* caller);
void qelac_terminate(qelac_ctx* client);

// Adds a connection, unless the pool is full.
uint32_t qelac_con_init(qelac_ctx* client);
// Closes the connection of a slot that the caller holds; for a CACHE_LOCAL client, the shared link.
uint32_t qelac_con_disconnect(qelac_ctx* client, uint32_t index);

uint32_t qelac_dump_ctx(qelac_ctx* client);
