// The thread that applies the master's invalidations on every other node.
#pragma once

#include <cstdint>

#include "records/messages.h"
#include "records/thread_layer.h"

// Starts the thread, which reports through the start-up handshake.
uint32_t qelath_cache_mgr_spawn(qelath_ctx* threads);

// The master has left at `incarnation`. Once this returns, nothing more of its is applied.
void th_dismiss_master(qelath_ctx* threads, uint32_t master, uint32_t incarnation);

// Closes the receiver's endpoints and wakes it: when this node has become the master, or stops.
void th_end_receiver(qelath_ctx* threads);

// Applies one request, and gives the code for its acknowledgement.
uint32_t qelath_invalidate_action(qelath_ctx* threads, const req_msg& request);
