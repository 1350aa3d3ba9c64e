/*
 * Polls the context's state until it is READY, then compares the master with this node or with a
 * former master. Both entry points rely on is_ready, which reads the master under the lock and
 * accepts it only if the state is READY before and after. The number of polls follows from the
 * misscount, while the length of each wait depends on the state found. A state change can end a
 * wait early, so the limits are upper bounds.
 */
#include "server/writer_check.h"

#include <chrono>
#include <shared_mutex>

#include "platform/diag.h"
#include "server/invalidation.h"
#include "util/context_state.h"

namespace {

using std::chrono::milliseconds;

// A poll ends early when the state changes.
constexpr milliseconds POLL{50};
constexpr milliseconds UPGRADE_POLL{150};
constexpr milliseconds MASTER_CHANGE_POLL{30000};
// At 50 ms a poll this makes 3 seconds for each unit of misscount: 30 gives 1800 polls, or 90
// seconds. Upgrade states wait longer per poll and stretch the total.
constexpr uint32_t POLLS_PER_MISSCOUNT = 60;
constexpr uint32_t POLLS_WITHOUT_MISSCOUNT = 3600;

bool is_between_masters(qelix_state state) {
  return state == qelix_state::MASTER_CHANGING || state == qelix_state::CONNECTING;
}

// A misscount of 0 means that none is known, and would otherwise give no polls at all. The
// constant 3600 equals a misscount of 60.
uint32_t writer_check_polls(uint32_t misscount) {
  if (misscount == 0) {
    diag_trace(VUXSRV, 4, "qelas_amiwriter: Using constant timeout with [%d] iterations.",
               POLLS_WITHOUT_MISSCOUNT);
    return POLLS_WITHOUT_MISSCOUNT;
  }
  const uint32_t polls = misscount * POLLS_PER_MISSCOUNT;
  diag_trace(VUXSRV, 4, "qelas_amiwriter: Using misscount [%d] with [%d] iterations.", misscount,
             polls);
  return polls;
}

uint32_t master_wait_polls(uint32_t misscount) {
  if (misscount == 0) {
    diag_trace(VUXSRV, 4, "qelas_writerchanged:  Using constant timeout with [%d] iterations.",
               POLLS_WITHOUT_MISSCOUNT);
    return POLLS_WITHOUT_MISSCOUNT;
  }
  const uint32_t polls = misscount * POLLS_PER_MISSCOUNT;
  diag_trace(VUXSRV, 4, "qelas_writerchanged: Using misscount [%d] with [%d] iterations.",
             misscount, polls);
  return polls;
}

// The state is read after the master: a new master is named before it may act.
bool is_ready(const qelath_jatctx& jatctx, uint32_t& master) {
  const qelix_ctx* ctx = jatctx.qelath_jatctx_vuxctx;
  // This first look spares the lock while the context is not READY.
  if (a_get_state(ctx) != qelix_state::READY) return false;
  const std::shared_lock lock(jatctx.qelath_jatctx_rwlock);
  // The master is stored even if the check after it fails, so a caller may use it only when the
  // result is true.
  master = jatctx.master;
  return a_get_state(ctx) == qelix_state::READY;
}

uint32_t await_ready(const qelath_jatctx& jatctx, uint32_t& master) {
  qelix_ctx* ctx = jatctx.qelath_jatctx_vuxctx;
  uint32_t result = QELIX_OK;
  for (uint32_t polls = writer_check_polls(jatctx.qelath_jatctx_misscount); polls > 0; --polls) {
    const qelix_state state = a_get_state(ctx);
    if (state == qelix_state::READY) {
      // If the state slips away between the two reads, the next poll starts at once, without a
      // wait.
      if (is_ready(jatctx, master)) return QELIX_OK;
    } else if (is_between_masters(state)) {
      diag_trace(VUXSRV, 4, "qelas_amiwriter: ctx is MASTER CHANGING/CONNECTING");
      a_wait_state_change(ctx, state, POLL);
    } else if (is_upgrade_state(state)) {
      diag_trace(VUXSRV, 4,
                 "qelas_amiwriter: ctx is INITIATING/EXPORTING/IMPORTING/IMPORTED/UPGRADED");
      a_wait_state_change(ctx, state, UPGRADE_POLL);
    } else if (state == qelix_state::INVALID) {
      diag_trace(VUXSRV, 0, "qelas_amiwriter: ctx is INVALID");
      result = QELIX_ERR_BAD_CONTEXT;
      break;
    } else {
      diag_trace(VUXSRV, 0, "qelas_amiwriter: ctx is in some other state");
      // Unlike INVALID, such a state may pass, so polling goes on. The error stands if the polls
      // run out, but reaching READY still returns QELIX_OK.
      result = QELIX_ERR_BAD_CONTEXT;
      a_wait_state_change(ctx, state, POLL);
    }
  }
  // Leaves the caller a current master to compare, also when the wait ended without READY.
  master = jatctx.mastership().master;
  return result;
}

}  // namespace

uint32_t qelas_amiwriter(qelath_jatctx* jatctx, bool& is_writer) {
  uint32_t master = QELIX_NO_NODE;
  uint32_t rc = QELIX_OK;
  if (is_ready(*jatctx, master)) {
    diag_trace(VUXSRV, 4, "qelas_amiwriter: ctx is READY");
  } else {
    rc = await_ready(*jatctx, master);
  }
  is_writer = master == jatctx->nodenum;
  return rc;
}

bool qelas_writerchanged(qelix_ctx* ctx, qelath_jatctx* jatctx, uint32_t old_master) {
  diag_trace(VUXSRV, 4, "qelas_writerchanged: CHECKING IF MASTER HAS CHANGED");
  uint32_t master = old_master;
  // The new master is compared only after is_ready has confirmed it. READY alone is not enough,
  // since the old master may still be in place.
  const auto has_changed = [&] { return is_ready(*jatctx, master) && master != old_master; };

  for (uint32_t polls = master_wait_polls(jatctx->qelath_jatctx_misscount); polls > 0; --polls) {
    diag_trace(VUXSRV, 2, "qelas_writerchanged: CHECKING IF MASTER HAS CHANGED");
    const qelix_state state = a_get_state(ctx);
    if (is_between_masters(state)) {
      diag_trace(VUXSRV, 2, "qelas_writerchanged: MASTER CHANGING/CONNECTING STATE");
      // An unchanged state means that the wait ran its full length. That is only logged, and the
      // loop goes on.
      if (a_wait_state_change(ctx, state, MASTER_CHANGE_POLL) == state) {
        diag_trace(VUXSRV, 1, "qelas_writerchanged: Timed out waiting for the master change");
      }
      if (has_changed()) {
        diag_trace(VUXSRV, 1, "s_writerchanged:2:Master reached stable state current master %d",
                   master);
        return true;
      }
    } else if (state == qelix_state::READY) {
      if (has_changed()) {
        diag_trace(VUXSRV, 1,
                   "s_writerchanged:3:Master is already in stable state current master %d", master);
        return true;
      }
      // READY under the old master means that the change has not begun yet, hence a short wait.
      a_wait_state_change(ctx, state, POLL);
    } else if (is_upgrade_state(state)) {
      diag_trace(VUXSRV, 2,
                 "s_writerchanged: ctx is INITIATING/EXPORTING/IMPORTING/IMPORTED/UPGRADED");
      a_wait_state_change(ctx, state, POLL + UPGRADE_POLL);
    } else {
      diag_trace(VUXSRV, 0, "s_writerchanged: ctx is in some weird state[%d].",
                 static_cast<int>(state));
      // An unknown state gives up at once and without the alert, which is raised only when the
      // polls run out.
      return false;
    }
  }
  a_alert(ctx, qelix_alert::NODE_SILENT,
          {qelas_host_for_alert(ctx->qelathctx, "s_writerchanged", old_master),
           ctx->qelix_ctx_logname});
  diag_trace(VUXSRV, 0, "qelas_writerchanged:4:Returning false");
  return false;
}
