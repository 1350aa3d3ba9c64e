// The elector's thread, and its main loop once the node serves. It never writes a key and never
// takes the context's lock, because an invalidation holds that lock while it waits for the elector.
#include "threads/elector.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "messaging/context.h"
#include "platform/diag.h"
#include "threads/active_version.h"
#include "threads/group_data.h"
#include "threads/listener.h"
#include "threads/thread_layer.h"
#include "util/context_state.h"
#include "util/errors.h"

namespace {

using std::chrono::steady_clock;

constexpr uint32_t LINK_CHECK_MS = 1000;

// The receiver's state stands, should it have begun to follow an upgrade meanwhile.
void note_links(Elector& elector, qelix_state from) {
  if (elector.links.made()) {
    a_replace_state(elector.ctx, from, qelix_state::READY);
    diag_trace(VUXMAS, 0, "th_master: NEW VUX MASTER IS %u", elector.master);
  } else {
    a_replace_state(
        elector.ctx, from,
        elector.links.pending() ? qelix_state::CONNECTING : qelix_state::MASTER_CHANGING);
  }
}

void check_registry_id(Elector& elector, const qelm_pubdata& master) {
  const uint32_t own = elector.threads->qelmctx->pubdata().qelm_pubdata_vuxid;
  diag_trace(VUXMAS, 2, "th_master:8: Comparing vuxids. Local VUXID = %u Master VUXID = %u", own,
             master.qelm_pubdata_vuxid);
  if (own == master.qelm_pubdata_vuxid) return;
  diag_trace(VUXMAS, 0, "th_master:9: Shutdown CacheLocal. VUXIDs don't match");
  u_set_vux_error(elector.ctx, QELIX_ERR_ID_MISMATCH);
  th_abort(elector);
}

void follow_new_master(Elector& elector, uint32_t previous) {
  th_end_if_importing(elector);
  // Before the links exist: a request on them must name the incarnation that made the master.
  th_commit_view(elector);
  if (const std::optional<qelm_pubdata> data = th_node_pubdata(elector.threads, elector.master)) {
    check_registry_id(elector, *data);
    diag_trace(VUXMAS, 1, "qelath_master: NEW MASTER IS %u, WAITING TO CONNECT TO NEW MASTER",
               elector.master);
    elector.links = qelath_connect_master(elector.threads, elector.master, *data);
  } else {
    // It has died already, and its departure follows.
    diag_trace(VUXMAS, 0,
               "th_master:7.1: The public data of new master [%u] was NULL old writer [%u].",
               elector.master, previous);
  }

  if (elector.links.made()) {
    diag_trace(VUXMAS, 1, "qelath_master SUCCESSFULLY CONNECTED TO THE MASTER.");
  } else if (elector.links.pending()) {
    diag_trace(VUXMAS, 1, "th_master:11': Could not yet connect to new master [%u]",
               elector.master);
  } else {
    diag_trace(VUXMAS, 0, "th_master:11: Could not connect to the new master [%u]", elector.master);
    diag_trace(VUXMAS, 0,
               "th_master:11': The state remains MASTER CHANGING. Set the master in the context to "
               "correctly handle the next reconfig.");
  }
  note_links(elector, qelix_state::MASTER_CHANGING);
}

void change_master(Elector& elector) {
  if (a_get_state(elector.ctx) != qelix_state::IMPORTING) {
    a_set_state(elector.ctx, qelix_state::MASTER_CHANGING);
  }
  const uint32_t previous = std::exchange(elector.master, elector.event.master);
  elector.unlinked_since.reset();  // the new master has its own time to be reached
  diag_trace(VUXMAS, 1,
             "qelath_master:24: Set context state to master_changing: last established  master "
             "[%u] new master [%u].",
             previous, elector.master);
  th_announce_master(elector);
  diag_trace(VUXMAS, 2, "qelath_master:0:Master changed");
  diag_trace(VUXMAS, 2, "qelath_master:1:Disconnecting connections to previous master");
  elector.links = th_close_links(elector.threads);
  if (elector.is_master()) {
    th_take_over(elector);
  } else {
    follow_new_master(elector, previous);
  }
}

void reconfigure(Elector& elector) {
  diag_trace(VUXMAS, 2, "qelath_master:20:reconfig event happened");
  if (th_rcfg_con(elector) != QELIX_OK) th_abort(elector);
  if (elector.event.master != elector.master) return change_master(elector);

  th_commit_view(elector);
  if (elector.is_master() && elector.came_up &&
      th_node_pubdata(elector.threads, elector.changed_node)) {
    th_note_software_version(elector.threads, elector.changed_node, false);
    th_wake_upgrade_after_change(elector, "22.1");
  }
}

// A link can break while both nodes live, and the membership service has no event for that.
void restore_links(Elector& elector) {
  const std::optional<qelm_pubdata> data = th_node_pubdata(elector.threads, elector.master);
  if (!data) return;
  diag_trace(VUXMAS, 1, "qelath_master: No link to master [%u]. Connecting again.", elector.master);
  a_replace_state(elector.ctx, qelix_state::READY, qelix_state::CONNECTING);
  a_replace_state(elector.ctx, qelix_state::MASTER_CHANGING, qelix_state::CONNECTING);
  th_close_links(elector.threads);
  elector.links = qelath_connect_master(elector.threads, elector.master, *data);
  note_links(elector, qelix_state::CONNECTING);
}

// A link that is not made yet is dialled again on the links' own schedule.
void poll_links(Elector& elector) {
  a_replace_state(elector.ctx, qelix_state::MASTER_CHANGING, qelix_state::CONNECTING);
  th_poll_links(elector.threads, elector.links, "10");
  note_links(elector, qelix_state::CONNECTING);
}

// Whether the membership service, asked now, still counts the master among the living.
bool master_is_member(const Elector& elector) {
  os_status status;
  NodeMap active;
  return cm_node_list(status, elector.cluster.huxctx, cm_nodes::ACTIVE, active) == CM_OK &&
         active.test(elector.master);
}

// A node without its links to a master that lives would answer nothing but errors. Once that has
// lasted for the misscount, in which the membership service takes a dead master out, it leaves as
// an evicted node does, and the others go on without it.
void leave_if_master_unreachable(Elector& elector) {
  if (elector.links.made()) {
    elector.unlinked_since.reset();
    return;
  }
  const steady_clock::time_point now = steady_clock::now();
  if (!elector.unlinked_since) elector.unlinked_since = now;
  const std::chrono::seconds misscount(std::max(elector.cluster.qelath_jatctx_misscount, 1U));
  if (now - *elector.unlinked_since < misscount || !master_is_member(elector)) return;

  std::string master = std::to_string(elector.master);
  cm_host_by_node(elector.cluster.huxctx, elector.master, master);
  diag_trace(VUXMAS, 0,
             "qelath_master: No link to master [%u] at [%s] for [%u] s, retval1 = %u, retval2 = "
             "%u. Leaving the cluster.",
             elector.master, elector.links.address.c_str(), elector.cluster.qelath_jatctx_misscount,
             elector.links.local_link, elector.links.default_link);
  a_alert(elector.ctx, qelix_alert::MASTER_UNREACHABLE,
          {master, elector.ctx->hostname, elector.ctx->qelix_ctx_logname});
  qelix_ctx_set_invalid(elector.threads, qelath_end::LEAVE_AND_EXIT);
}

// Driven by time as well as by events, so that a stream of events holds off no poll.
void tend_links(Elector& elector, bool events_waiting) {
  if (elector.is_master()) return;
  if (elector.links.address.empty() ||
      (elector.links.made() && !th_links_are_open(elector.threads))) {
    restore_links(elector);
  } else if (!elector.links.made()) {
    poll_links(elector);
  }
  // An event in hand may be the master's departure; a timeout shows that none is waiting.
  if (!events_waiting) leave_if_master_unreachable(elector);
}

uint32_t event_wait_ms(const Elector& elector) {
  if (elector.is_master()) return CM_WAIT_FOREVER;
  return elector.links.made() ? LINK_CHECK_MS : th_links_poll_wait_ms(elector.links);
}

[[noreturn]] void follow_group(Elector& elector) {
  for (;;) {
    diag_trace(VUXMAS, 4, "qelath_master: TRYING TO LISTEN TO A RECONFIG EVENT");
    th_next_event(elector, event_wait_ms(elector));
    if (elector.event.kind == cm_event_kind::RECONFIGURATION) {
      reconfigure(elector);
    } else if (elector.event.kind == cm_event_kind::MEMBER_DATA) {
      th_follow_member_data(elector);
    }
    tend_links(elector, elector.event.kind != cm_event_kind::NONE);
  }
}

// Not a wait for READY itself, which an upgrade that needs the elector may already have left.
void await_end_of_start_up(qelix_ctx* ctx) {
  while (a_wait_state_change(ctx, qelix_state::VALID, std::chrono::minutes(1)) ==
         qelix_state::VALID) {
  }
}

void qelath_master(qelath_ctx* threads) {
  Elector elector(threads);
  const bool joined = th_join_cluster(elector);
  th_report_start(threads, joined ? QELIX_OK : QELIX_ERR_CLUSTER);
  th_release_servers(threads);
  if (!joined) return;
  await_end_of_start_up(elector.ctx);
  elector.first_time = false;
  follow_group(elector);
}

}  // namespace

uint32_t qelath_master_spawn(qelath_ctx* threads) {
  if (th_spawn(
          threads, "elector", [threads] { qelath_master(threads); },
          threads->qelath_ctx_master_tid) != 0) {
    return QELIX_ERR_INTERNAL;
  }
  return QELIX_OK;
}
