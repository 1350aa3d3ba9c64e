// The parts that a context has because of its level: the store, a client, or a whole server.
#pragma once

#include <cstdint>

#include "records/context.h"

// After a failure, what was built is in the context, for a_free_level.
uint32_t a_init_level(qelix_ctx* ctx);

// Stops a server. False when threads of it still run: then nothing of the context may be freed.
bool a_stop_level(qelix_ctx* ctx);
void a_free_level(qelix_ctx* ctx);
