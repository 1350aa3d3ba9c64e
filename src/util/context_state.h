// What changes in a registry context while threads share it, and the two ends of a process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/msgfile.h"
#include "records/context.h"

// Wakes the threads that wait for a change. INVALID is never left.
void a_set_state(qelix_ctx* ctx, qelix_state state);
// The same, but only from the state `expected`; else false.
bool a_replace_state(qelix_ctx* ctx, qelix_state expected, qelix_state state);
inline qelix_state a_get_state(const qelix_ctx* ctx) { return ctx->qelix_ctx_state.load(); }

// Waits, in real time, until the state is no longer `state` or the time is up. Gives the state.
qelix_state a_wait_state_change(qelix_ctx* ctx, qelix_state state, std::chrono::milliseconds limit);
// Waits until the context is READY; false when it has become INVALID instead.
bool a_wait_ready(qelix_ctx* ctx);

std::string a_active_version_text(const qelix_ctx* ctx);
uint32_t a_active_version(const qelix_ctx* ctx);  // packed; 0 when the text is no version
void a_set_active_version(qelix_ctx* ctx, uint32_t version);

// Sequence numbers of the master. Neither 0 nor 0xFFFFFFFF is ever handed out.
uint32_t a_next_seq_id(qelix_ctx* ctx);
uint32_t a_peek_seq_id(const qelix_ctx* ctx);

void a_alert(const qelix_ctx* ctx, qelix_alert alert, MessageArguments arguments);

// Both mark the context INVALID and flush the logs. The first raises an alert and aborts, the
// second exits with status 1. While the server is being stopped they only park the calling thread.
[[noreturn]] void qelix_ctx_abort(qelix_ctx* ctx);
[[noreturn]] void qelix_ctx_set_invalid_no_abort(qelix_ctx* ctx);
