#include "threads/thread_layer.h"

#include <utility>

#include "platform/diag.h"
#include "platform/membership.h"
#include "threads/group_data.h"
#include "threads/listener.h"
#include "threads/receiver.h"
#include "util/context_state.h"

int th_spawn(qelath_ctx* threads, const char* name, std::function<void()> body,
             std::atomic<thr_id>& tid) {
  thr_id id = 0;
  const int error = thr_spawn(threads->sctx, name, std::move(body), &id);
  if (error == 0) tid = id;
  return error;
}

void qelath_stop(qelath_ctx* threads) {
  threads->qelath_ctx_vuxctx->qelix_ctx_stopping = true;
  threads->valid = false;
  // The node's socket goes before its membership, so that the next server finds both free.
  for (qelath_listener_ctx* listener :
       {threads->local_listener_ctx.load(), threads->remote_listener_ctx.load()}) {
    if (listener != nullptr) qelath_listener_stop(*listener);
  }
  th_dereg_groups(threads);
  th_end_receiver(threads);
  th_release_servers(threads);
}

void qelath_free_ctx(qelath_ctx* threads) {
  u_delete(threads->local_listener_ctx.load());
  u_delete(threads->remote_listener_ctx.load());
  u_delete(threads);
}

void qelix_ctx_set_invalid(qelath_ctx* threads, qelath_end end) {
  qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  if (ctx->qelix_ctx_stopping) thr_park();
  threads->valid = false;
  if (end == qelath_end::ABORT) qelix_ctx_abort(ctx);
  th_dereg_groups(threads);
  qelix_ctx_set_invalid_no_abort(ctx);
}

void th_end_on_cm_failure(qelath_ctx* threads, uint32_t cm_code) {
  qelix_ctx_set_invalid(threads,
                        cm_is_fault(cm_code) ? qelath_end::ABORT : qelath_end::LEAVE_AND_EXIT);
}

uint32_t th_reg_master_change(qelath_ctx* threads, qelix_master_change_cb callback) {
  if (threads == nullptr) {
    diag_trace(VUXSRV, 0, "th_reg_master_change: NULL VUX thread context");
    return QELIX_ERR_BAD_CONTEXT;
  }
  qelix_master_change_cb none = nullptr;
  if (threads->qelath_ctx_master_change_cb.compare_exchange_strong(none, callback)) return QELIX_OK;
  diag_trace(VUXSRV, 0, "th_reg_master_change: Master change callback already registered");
  return QELIX_ERR_PERMISSION;
}

uint32_t th_not_master_change(qelath_ctx* threads, const qelath_jatctx::Mastership* change) {
  if (threads == nullptr) return QELIX_ERR_BAD_CONTEXT;
  const qelix_master_change_cb callback = threads->qelath_ctx_master_change_cb;
  if (callback == nullptr) {
    diag_trace(VUXSRV, 1, "th_not_master_change: Master change callback not registered");
    return QELIX_OK;
  }
  const auto [master, incarnation] = change != nullptr ? *change : threads->jatctx->mastership();
  diag_trace(VUXSRV, 1,
             "th_not_master_change: Invoking master change callback. Master [%u] Inc [%u]", master,
             incarnation);
  callback(master, incarnation);
  return QELIX_OK;
}
