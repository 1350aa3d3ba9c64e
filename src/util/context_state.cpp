/*
 * Guards the state and the active version of a context with its mutex, hands out sequence numbers
 * without a lock, and ends the process when the context can no longer be used. State changes are
 * made under the mutex and then announced on the condition variable, so a waiter cannot miss one
 * between its test and its sleep. Plain reads of the state are atomic and take no lock.
 */
#include "util/context_state.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/diag.h"
#include "platform/os.h"
#include "platform/threads.h"
#include "platform/version.h"

namespace {

constexpr uint32_t FIRST_SEQ_ID = 1;
constexpr uint32_t LAST_SEQ_ID = std::numeric_limits<uint32_t>::max() - 1;
constexpr size_t HOW_SIZE = 64;

// The reason is the calling thread's last line of level 0, so it is told before more are logged.
void mark_invalid(qelix_ctx* ctx, const char* function, const char* how) {
  // Comes first, so that a thread caught by a stop neither logs a reason nor changes the state.
  if (ctx->qelix_ctx_stopping) thr_park();
  diag_tell_end(how);
  diag_trace(VUXAPI, 0, "%s: ctx set to invalid", function);
  a_set_state(ctx, qelix_state::INVALID);
}

}  // namespace

void a_set_state(qelix_ctx* ctx, qelix_state state) {
  const std::lock_guard lock(ctx->qelix_ctx_mutex);
  // Test and store share one hold of the mutex, so no other setter can make the context INVALID in
  // between and have that overwritten.
  if (a_get_state(ctx) != qelix_state::INVALID) ctx->qelix_ctx_state = state;
  ctx->qelix_ctx_cond.notify_all();
}

bool a_replace_state(qelix_ctx* ctx, qelix_state expected, qelix_state state) {
  const std::lock_guard lock(ctx->qelix_ctx_mutex);
  if (!ctx->qelix_ctx_state.compare_exchange_strong(expected, state)) return false;
  ctx->qelix_ctx_cond.notify_all();
  return true;
}

qelix_state a_wait_state_change(qelix_ctx* ctx, qelix_state state,
                                std::chrono::milliseconds limit) {
  std::unique_lock lock(ctx->qelix_ctx_mutex);
  // Returns at once if the state already differs. After a timeout the caller gets `state` back,
  // which is how it tells that nothing changed.
  ctx->qelix_ctx_cond.wait_for(lock, limit, [&] { return a_get_state(ctx) != state; });
  return a_get_state(ctx);
}

bool a_wait_ready(qelix_ctx* ctx) {
  // Spares the mutex in the usual case. The wait below has no time limit and ends only with READY
  // or INVALID.
  if (a_get_state(ctx) == qelix_state::READY) return true;
  std::unique_lock lock(ctx->qelix_ctx_mutex);
  ctx->qelix_ctx_cond.wait(lock, [&] {
    return a_get_state(ctx) == qelix_state::READY || a_get_state(ctx) == qelix_state::INVALID;
  });
  return a_get_state(ctx) == qelix_state::READY;
}

std::string a_active_version_text(const qelix_ctx* ctx) {
  const std::lock_guard lock(ctx->qelix_ctx_mutex);
  return ctx->qelix_ctx_active_version;
}

uint32_t a_active_version(const qelix_ctx* ctx) {
  const std::lock_guard lock(ctx->qelix_ctx_mutex);
  return ver_from_text(ctx->qelix_ctx_active_version);
}

void a_set_active_version(qelix_ctx* ctx, uint32_t version) {
  const std::lock_guard lock(ctx->qelix_ctx_mutex);
  ctx->qelix_ctx_active_version = ver_to_text(version);
}

uint32_t a_next_seq_id(qelix_ctx* ctx) {
  uint32_t id = ctx->qelix_ctx_seqid;
  // A failed exchange reloads `id`, so the successor is worked out afresh. The caller gets the old
  // value: after 4294967294 is handed out, the counter restarts at 1.
  while (
      !ctx->qelix_ctx_seqid.compare_exchange_weak(id, id >= LAST_SEQ_ID ? FIRST_SEQ_ID : id + 1)) {
  }
  return id;
}

uint32_t a_peek_seq_id(const qelix_ctx* ctx) { return ctx->qelix_ctx_seqid; }

void a_alert(const qelix_ctx* ctx, qelix_alert alert, MessageArguments arguments) {
  diag_alert(ctx->qelix_ctx_khome_loc, ctx->qelix_ctx_alert_base + static_cast<uint32_t>(alert),
             arguments);
}

void qelix_ctx_abort(qelix_ctx* ctx) {
  std::array<char, HOW_SIZE> how{};
  std::snprintf(how.data(), how.size(), "aborts with alert %u",
                ctx->qelix_ctx_alert_base + static_cast<uint32_t>(qelix_alert::ABORTING));
  mark_invalid(ctx, "qelix_ctx_set_invalid", how.data());
  a_alert(ctx, qelix_alert::ABORTING, {ctx->hostname, ctx->qelix_ctx_logname});
  diag_trace(VUXAPI, 0, "qelix_ctx_set_invalid: Aborting...");
  // Must precede the abort, which runs no destructors or exit handlers that could still write the
  // logs out.
  diag_flush();
  std::abort();
}

void qelix_ctx_set_invalid_no_abort(qelix_ctx* ctx) {
  mark_invalid(ctx, __func__, "exits with status 1");
  diag_trace(VUXAPI, 0, "qelix_ctx_set_invalid_no_abort: Exiting...");
  diag_flush();
  os_exit_now(EXIT_FAILURE);
}
