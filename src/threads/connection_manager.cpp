/*
 * Runs a thread that sleeps on a semaphore until an invalidation step is posted, then watches the
 * endpoint of the pending node. If that endpoint stays BUSY on one and the same step for the whole
 * poll budget, the node is killed out of the group and an alert is raised. The thread shares the
 * pending node number, the semaphore and the endpoint's state and step counter with the code that
 * drives the steps; state and counter are read under the endpoint's mutex.
 */
#include "threads/connection_manager.h"

#include <optional>

#include "messaging/context.h"
#include "platform/diag.h"
#include "platform/membership.h"
#include "server/invalidation.h"
#include "server/invalidation_endpoint.h"
#include "threads/thread_layer.h"
#include "util/context_state.h"

namespace {

constexpr uint32_t POLL_MS = 10;
constexpr uint32_t POLLS_PER_SECOND = 1000 / POLL_MS;
constexpr uint32_t DEFAULT_POLLS = 1500;
constexpr uint32_t UPGRADE_FACTOR = 5;  // a node exports the registry before it acknowledges
constexpr const char* EVICTION_TAG = "(:QELIX00001:)";

// Turns seconds into polls of 10 ms: a misscount of 30 gives 30 * 100 = 3000 polls. Zero falls
// back to 1500 polls, about 15 seconds.
uint32_t poll_limit(uint32_t misscount) {
  if (misscount == 0) {
    diag_trace(VUXSRV, 2, "ath_conn_mg: Using constant timeout with [%u] iterations.",
               DEFAULT_POLLS);
    return DEFAULT_POLLS;
  }
  const uint32_t polls = misscount * POLLS_PER_SECOND;
  diag_trace(VUXSRV, 2, "ath_conn_mg: Using misscount [%u] with [%u] iterations.", misscount,
             polls);
  return polls;
}

// Nearly every step is over within a poll. Letting one pass first, and taking all posts as one,
// keeps this thread out of the way of a stream of writes.
void await_steps(Semaphore& steps) {
  steps.wait();
  diag_trace(VUXSRV, 4, "ath_conn_mg: smwait woken");
  qelm_sleep_ms(POLL_MS);
  // A post that arrives after this loop stays counted in the semaphore and starts the next round.
  while (steps.try_wait()) {
  }
}

std::optional<uint64_t> busy_step(qelath_endpt& endpoint) {
  // State and counter are read under one lock, so the number returned belongs to the BUSY state
  // just seen.
  const std::lock_guard lock(endpoint.qelath_endpt_mx);
  if (endpoint.qelath_endpt_state != qelath_endpt::State::BUSY) return std::nullopt;
  return endpoint.qelath_endpt_steps;
}

// A later step has posted the semaphore, and gets a watch of its own.
bool stays_busy(qelath_endpt& endpoint, uint32_t node, uint32_t polls) {
  const std::optional<uint64_t> watched = busy_step(endpoint);
  for (uint32_t retry = 0; retry < polls; ++retry) {
    // Without the test of watched, an endpoint that was idle from the start would compare equal,
    // empty to empty, and look stuck. A change from step 7 to step 8 ends the watch although both
    // are BUSY.
    if (!watched || busy_step(endpoint) != watched) {
      diag_trace(VUXSRV, 4, "ath_conn_mg: Req to node [%u] no longer pending. Retry [%u]", node,
                 retry);
      return false;
    }
    diag_trace(VUXSRV, 4, "ath_conn_mg: Req to node [%u] still pending. Retry [%u]", node, retry);
    qelm_sleep_ms(POLL_MS);
  }
  // The last sleep ends after the last check in the loop, so a step that finishes during it is
  // caught only here.
  return busy_step(endpoint) == watched;
}

void evict(qelath_ctx* threads, uint32_t node, qelath_endpt* endpoint) {
  diag_trace(VUXSRV, 0, "ath_conn_mg: Invoking member kill on node [%u]", node);
  NodeMap victim;
  victim.set(node);
  if (const uint32_t rc = cm_group_kill_members(threads->jatctx->grp_hdl, victim)) {
    diag_trace(VUXSRV, 0, "ath_conn_mg: Error [%u] returned by cm_group_kill_members() node [%u]. ",
               rc, node);
    qelath_dump_endpt(endpoint);
    return;
  }
  diag_trace(VUXSRV, 0, "%sath_conn_mg: Successfully issued cm_group_kill_members() node [%u].",
             EVICTION_TAG, node);
  const qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  a_alert(
      ctx, qelix_alert::MEMBER_KILLED,
      {qelas_host_for_alert(threads, "ath_conn_mg", node), EVICTION_TAG, ctx->qelix_ctx_logname});
}

void watch_pending_node(qelath_ctx* threads, uint32_t polls) {
  const uint32_t node = threads->qelath_ctx_pending_node;
  // Any number from QELIX_MAX_NODES up means that no node is pending.
  if (node >= QELIX_MAX_NODES) {
    diag_trace(VUXSRV, 4,
               "ath_conn_manage: There isn't any pending action to invalidate at this point.");
    return;
  }
  qelath_endpt* endpoint = qelas_endpt_find(threads, node);
  if (endpoint == nullptr) {
    diag_trace(VUXSRV, 2, "ath_conn_manage: Invalidate_con_table[%u] is NULL", node);
    return;
  }
  // Here polls is a copy, so the longer limit holds for this watch only.
  if (is_upgrade_state(a_get_state(threads->qelath_ctx_vuxctx))) polls *= UPGRADE_FACTOR;
  // The watch lasts seconds, so the pending node is read again before the kill, which cannot be
  // taken back.
  if (stays_busy(*endpoint, node, polls) && threads->qelath_ctx_pending_node == node) {
    evict(threads, node, endpoint);
  }
}

[[noreturn]] void qelath_conn_manage(qelath_ctx* threads) {
  diag_trace(VUXSRV, 4, "ath_conn_manage: Inside qelath_conn_manage");
  // Read once, when the thread starts; a later change of the misscount has no effect on it.
  const uint32_t polls = poll_limit(threads->jatctx->qelath_jatctx_misscount);
  for (;;) {
    await_steps(threads->qelath_ctx_connmgr_sema);
    watch_pending_node(threads, polls);
  }
}

}  // namespace

uint32_t ath_connms(qelath_ctx* threads) {
  diag_trace(VUXSRV, 4, "ath_connms3: Inside conn mgr spawn. host is [%s]",
             threads->qelath_ctx_vuxctx->hostname.c_str());
  // The thread keeps this pointer and its loop never returns, so the context must outlive it.
  if (const int error = th_spawn(
          threads, "conn-manager", [threads] { qelath_conn_manage(threads); },
          threads->qelath_ctx_connmgr_tid)) {
    diag_trace(VUXSRV, 0, "ath_connms4: Conn Mgr thread spawn failed [%d]", error);
    return QELIX_ERR_INTERNAL;
  }
  return QELIX_OK;
}
