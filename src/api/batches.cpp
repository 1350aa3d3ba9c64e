#include "abstraction/batches.h"

#include "api/api_call.h"
#include "api/arguments.h"
#include "platform/diag.h"

namespace {

// Whether no call is working on the batch.
bool is_at_rest(qelix_batch_state state) {
  return state == QELIX_BATCH_EMPTY || state == QELIX_BATCH_READY || state == QELIX_BATCH_EXECUTED;
}

}  // namespace

uint32_t qelix_batch_init(qelix_ctx* ctx, QELIXBAT** batch, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (batch == nullptr) return call.fail(QELIX_ERR_BAD_HANDLE);
  return call.once([&] { return qela_batch_init(ctx, batch, flags); });
}

uint32_t qelix_batch_execute(qelix_ctx* ctx, QELIXBAT* batch, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (!is_batch(batch)) return call.fail(QELIX_ERR_BAD_HANDLE);
  if (const qelix_batch_state state = batch->state(); state != QELIX_BATCH_READY) {
    return call.fail(is_at_rest(state) ? QELIX_ERR_BATCH_EMPTY : QELIX_ERR_BAD_HANDLE);
  }
  if (!a_batch_keys_of(ctx, *batch)) return call.fail(QELIX_ERR_BAD_HANDLE);
  diag_trace(VUXAPI, 4, "qelix_batch_execute: Calling qela_batch_execute");
  return call.with_retry(flags, [&] { return qela_batch_execute(ctx, batch, flags); });
}

uint32_t qelix_batch_terminate(qelix_ctx* ctx, QELIXBAT* batch, uint32_t flags) {
  const ApiCall call(ctx, __func__);
  if (!call.usable()) return QELIX_ERR_BAD_CONTEXT;
  if (!is_batch(batch) || !is_at_rest(batch->state()) || !a_batch_keys_of(ctx, *batch)) {
    return call.fail(QELIX_ERR_BAD_HANDLE);
  }
  return call.once([&] { return qela_batch_terminate(ctx, batch, flags); });
}
