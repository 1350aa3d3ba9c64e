// Starting and ending the server's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "records/thread_layer.h"

// Starts the threads of a level-1 context whose cache, store and messaging stand. Stores the new
// layer in ctx->qelathctx before its first thread starts; it stays there, for the threads that
// run, also when a later step fails. On success the context is VALID.
uint32_t qelath_init(qelix_ctx* ctx);

// Starts one of the layer's own threads, as thr_spawn does, and notes it in `tid` once it runs. 0,
// or the system's error number.
int th_spawn(qelath_ctx* threads, const char* name, std::function<void()> body,
             std::atomic<thr_id>& tid);

// Stops listening and leaves the cluster. The context is marked as stopping.
void qelath_stop(qelath_ctx* threads);

// Frees a layer none of whose threads runs.
void qelath_free_ctx(qelath_ctx* threads);

// Ends the process: with an alert and an abort, or by leaving the groups and exiting.
enum class qelath_end : uint32_t { LEAVE_AND_EXIT = 0, ABORT = 1 };
[[noreturn]] void qelix_ctx_set_invalid(qelath_ctx* threads, qelath_end end);
// The end that a failed call of the membership service asks for.
[[noreturn]] void th_end_on_cm_failure(qelath_ctx* threads, uint32_t cm_code);

uint32_t th_reg_master_change(qelath_ctx* threads, qelix_master_change_cb callback);
// Calls the callback, if there is one, with `change` or else with the present master.
uint32_t th_not_master_change(qelath_ctx* threads, const qelath_jatctx::Mastership* change);

uint32_t qelath_dump_ctx(qelath_ctx* threads);
