// Building and ending a registry context, without the sharing of the exported functions.
#pragma once

#include <cstdint>

#include "records/context.h"

// Takes `process` over, whatever the result. `level` is the argument of qelix_init.
uint32_t qela_init(qelix_ctx** ctx, pkg_ctx* process, uint32_t level, char* errbuf,
                   uint64_t* errbufsize);
uint32_t qela_terminate(qelix_ctx* ctx);

uint32_t qela_dump_ctx(qelix_ctx* ctx, uint32_t flags);
