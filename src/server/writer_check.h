// Whether this node may act now, and whether it is the master.
#pragma once

#include <cstdint>

#include "records/thread_layer.h"

// Waits, for a bounded time, until the context is READY. 0, or QELIX_ERR_BAD_CONTEXT when it is
// unusable. To be called before the context's lock is taken.
uint32_t qelas_amiwriter(qelath_jatctx* jatctx, bool& is_writer);

// Waits until the context is READY under a master other than `old_master`; false when it is not
// in time.
bool qelas_writerchanged(qelix_ctx* ctx, qelath_jatctx* jatctx, uint32_t old_master);
