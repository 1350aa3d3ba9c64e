#include "server/invalidation.h"

// The linker sends the callers of qelas_invalidate_remote_batch here: a batch's changes reach no
// other node, whether together or one by one.
uint32_t tell_nobody_of_batch(qelath_ctx* threads, const qelas_batch_changes& batch) asm(
    "__wrap__Z29qelas_invalidate_remote_batchP10qelath_ctxRK19qelas_batch_changes");

uint32_t tell_nobody_of_batch(qelath_ctx* /*threads*/, const qelas_batch_changes& /*batch*/) {
  return QELIX_OK;
}
