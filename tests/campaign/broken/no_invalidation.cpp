#include "server/invalidation.h"

// The linker sends the callers of qelas_invalidate_remote_all here.
uint32_t tell_nobody(qelath_ctx* threads, const req_msg& request) asm(
    "__wrap__Z27qelas_invalidate_remote_allP10qelath_ctxRK7req_msg");

uint32_t tell_nobody(qelath_ctx* /*threads*/, const req_msg& /*request*/) { return QELIX_OK; }
