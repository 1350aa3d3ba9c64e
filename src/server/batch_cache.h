#pragma once

#include <cstdint>

#include "records/batch.h"
#include "records/thread_layer.h"

// Brings the master's cache up to a batch that the store has just applied and that is still
// EXECUTING. `accesstype` is qelch_access::PLAIN for a client's batch from `source_node`, and
// qelch_access::LOCAL_USE for the server's own. The caller holds the batch's list mutex. It cannot
// fail: what the cache does not take is dropped from it.
void as_bulcache(qelath_ctx* threads, QELIXBAT& batch, uint32_t source_node, uint32_t accesstype);
