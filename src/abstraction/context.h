// Building and ending a registry context, without the sharing of the exported functions.
#pragma once

#include <cstdint>

#include "records/context.h"

// The argument of qelix_init, decoded. The level may be out of range.
struct InitLevel {
  uint32_t kind;
  uint32_t level;
};
InitLevel a_decode_level(uint32_t argument);

// Takes `process` over, whatever the result. `level` is the argument of qelix_init.
uint32_t qela_init(qelix_ctx** ctx, pkg_ctx* process, uint32_t level, char* errbuf,
                   uint64_t* errbufsize);

// A server whose threads run is stopped and marked INVALID, but not freed.
uint32_t qela_terminate(qelix_ctx* ctx);

// Records the code of a failed init, and words it into the caller's buffer when there is one.
void a_report_init_failure(qelix_ctx* ctx, uint32_t code, char* errbuf, uint64_t* errbufsize);

uint32_t qela_dump_ctx(qelix_ctx* ctx, uint32_t flags);
