// Building and executing batches. The server's batch handler builds its batches with these too.
#pragma once

#include <cstdint>
#include <string_view>

#include "records/batch.h"
#include "records/context.h"
#include "util/allocator.h"

// What an operation is made from: key handles or, in the server's batch handler, storage keys.
struct qela_operation {
  uint32_t type = 0;
  QELIXKEY* key = nullptr;
  QELIXKEY* target_parent = nullptr;
  qelp_key* backend_key = nullptr;  // the operation takes a reference of its own
  // A create: the subkey, relative or as a full name. A move: the target's last component.
  std::string_view name;
  const qelix_security* security = nullptr;
  ValueView value;
  uint32_t flags = 0;
};

uint32_t qela_batch_init(qelix_ctx* ctx, QELIXBAT** batch, uint32_t flags);
uint32_t qela_batch_oper_init(qelix_ctx* ctx, Owned<QELIXOPR>& operation,
                              const qela_operation& from);
// The batch takes the operation, or it is freed.
uint32_t qela_batch_insert(qelix_ctx* ctx, QELIXBAT* batch, Owned<QELIXOPR> operation,
                           uint32_t flags);
uint32_t qela_batch_execute(qelix_ctx* ctx, QELIXBAT* batch, uint32_t flags);
uint32_t qela_batch_terminate(qelix_ctx* ctx, QELIXBAT* batch, uint32_t flags);

bool a_serves_batches(const qelix_ctx* ctx);
// Whether every key handle that the batch holds is one of `ctx`, which alone may execute, close or
// free it then.
bool a_batch_keys_of(const qelix_ctx* ctx, QELIXBAT& batch);
// Closes the operation's key handle, if it still has one, and makes every operation of the batch
// forget it. The caller holds the list mutex.
void a_batch_close_handle(qelix_ctx* ctx, QELIXBAT& batch, QELIXOPR& operation);
