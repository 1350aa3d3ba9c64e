// What the elector does alike while its node joins and once it serves.
#include "messaging/context.h"
#include "platform/diag.h"
#include "threads/elector.h"
#include "threads/group_data.h"
#include "threads/thread_layer.h"
#include "util/context_state.h"
#include "util/errors.h"

namespace {

// In the log, a prime behind a step's number marks the main loop.
const char* prime(const Elector& elector) { return elector.first_time ? "" : "'"; }

// Leaves the loop for good after a failed wait. While the context is stopping, the thread just
// parks, so nothing is logged or recorded as a cluster error. Otherwise the error is stored in the
// context before the last call, because nothing after that call runs.
[[noreturn]] void end_without_events(Elector& elector, uint32_t cm_code, const os_status& status) {
  if (elector.ctx->qelix_ctx_stopping) thr_park();
  if (elector.first_time) {
    diag_trace(VUXMAS, 0, "th_master:5': Problem in cm_group_wait_event. JAT error code [%u]",
               cm_code);
  } else {
    diag_trace(VUXMAS, 0, "th_master:21:cm_group_wait_event failed jat ret code = %u", cm_code);
  }
  u_set_vux_error(elector.ctx, QELIX_ERR_CLUSTER);
  u_set_comp_error(elector.ctx, QELIX_COMP_CLUSTER, cm_code, {a_log_rodi(status, VUXMAS)});
  th_end_on_cm_failure(elector.threads, cm_code);
}

// Only logs. A finished kill changes no table here, since a reconfiguration event is expected to
// follow it; kinds not named here pass silently and are left to the calling loop.
void log_passing_event(const cm_event& event) {
  switch (event.kind) {
    case cm_event_kind::KILL_DONE:
      diag_trace(VUXMAS, 1,
                 "th_master: Received event that a member was successfully killed. Should receive "
                 "a recconfig event");
      break;
    case cm_event_kind::KILL_FAILED:
      diag_trace(VUXMAS, 0,
                 "th_master: Received event that the member kill failed. Need to kill peer "
                 "manually.");
      break;
    case cm_event_kind::GROUP_PRIVATE_DATA:
      diag_trace(VUXMAS, 2, "th_master: Received group private data event. Incarnation [%u]",
                 event.incarnation);
      break;
    case cm_event_kind::GROUP_PUBLIC_DATA:
      diag_trace(VUXMAS, 2, "th_master: Received group public data event. Incarnation [%u]",
                 event.incarnation);
      break;
    default: break;
  }
}

// A map with nodes 3 and 7 set gives 3; an empty one gives QELIX_NO_NODE, which must be ruled out
// before the result is used as a table index.
uint32_t lowest_node(const NodeMap& nodes) {
  for (uint32_t node = 0; node < QELIX_MAX_NODES; ++node) {
    if (nodes.test(node)) return node;
  }
  return QELIX_NO_NODE;
}

// False when there is nothing new to look at.
bool read_changed_data(Elector& elector, uint32_t node) {
  const char* mark = prime(elector);
  diag_trace(VUXMAS, 2, "th_master:1%s: Recvd pubdata event from node [%u]", mark, node);
  // This node's own data is kept in qelmctx and published from there, so reading it back from the
  // service would bring nothing new.
  if (node == elector.cluster.nodenum) {
    diag_trace(VUXMAS, 2, "th_master:2%s: Recvd pubdata event for self. Do nothing.", mark);
    return false;
  }
  const uint32_t rc = th_get_pubdata(elector.threads, node);
  // A member that died is no failure: th_get_pubdata has already emptied its table entry, and the
  // caller just stops following this event.
  if (rc == QELIX_ERR_PEER_DIED) {
    diag_trace(
        VUXMAS, 1,
        "th_master:3%s: Get_pubdata retval [%u]. Member [%u] might have gone down. Master is "
        "[%u].",
        mark, rc, node, elector.master);
    return false;
  }
  if (rc != QELIX_OK) {
    diag_trace(VUXMAS, 0, "th_master:4%s: Failed in get_pubdata [%u].", mark, rc);
    th_abort(elector);
  }
  return true;
}

// Accepts a version from this node's active version up to its software version, both included.
// With active 3 and software 5, versions 3 to 5 pass; 6 is more than this software can work at,
// and 2 would take the node back below the version it already uses. Either case ends the node.
void check_master_version(Elector& elector, uint32_t version) {
  const qelm_pubdata own = elector.threads->qelmctx->pubdata();
  if (version <= own.qelm_pubdata_software_version && version >= own.qelm_pubdata_active_version) {
    return;
  }
  diag_trace(
      VUXMAS, 0,
      "th_master:7%s: Shutdown CacheLocal. (my SV [%u] < cluster AV [%u]) OR (prev AV [%u] > "
      "cluster AV [%u])",
      prime(elector), own.qelm_pubdata_software_version, version, own.qelm_pubdata_active_version,
      version);
  u_set_vux_error(elector.ctx, QELIX_ERR_VERSION);
  th_abort(elector);
}

}  // namespace

void th_next_event(Elector& elector, uint32_t timeout_ms) {
  os_status status;
  if (const uint32_t rc =
          cm_group_wait_event(status, elector.cluster.grp_hdl, timeout_ms, elector.event)) {
    end_without_events(elector, rc, status);
  }
  log_passing_event(elector.event);
}

std::optional<qelm_pubdata> th_follow_member_data(Elector& elector) {
  const uint32_t node = lowest_node(elector.event.nodes);
  // The table is refreshed for whichever other node published, before the tests of who is master,
  // so nodes that need not follow the change still hold the new data.
  if (node == QELIX_NO_NODE || !read_changed_data(elector, node)) return std::nullopt;
  if (elector.is_master()) {
    diag_trace(VUXMAS, 2,
               "th_master:5%s: This node is the VUX Master. Nothing more to be done for pubdata "
               "event.",
               prime(elector));
    return std::nullopt;
  }
  if (node != elector.master) {
    diag_trace(VUXMAS, 2,
               "th_master:6%s: Public data updated by non VUX Master. Nothing more to be done for "
               "pubdata event.",
               prime(elector));
    return std::nullopt;
  }
  const qelm_pubdata data = *elector.cluster.qelath_jatctx_pubdata_table[node];
  // The check comes before the change: an unusable version ends the node while its own data and
  // context still hold the old one.
  check_master_version(elector, data.qelm_pubdata_active_version);
  th_adopt_active_version(elector, data.qelm_pubdata_active_version);
  return data;
}

void th_set_active_version(Elector& elector, uint32_t version) {
  // The active version is kept in two places, the node's member data and the context, and both
  // must change together. Nothing is published here.
  elector.threads->qelmctx->change_pubdata(
      [&](qelm_pubdata& own) { own.qelm_pubdata_active_version = version; });
  a_set_active_version(elector.ctx, version);
}

void th_adopt_active_version(Elector& elector, uint32_t version) {
  const uint32_t previous = elector.threads->qelmctx->pubdata().qelm_pubdata_active_version;
  if (version == previous) return;
  diag_trace(VUXMAS, 1, "qelath_master: AV changed from [%u] to [%u]", previous, version);
  th_set_active_version(elector, version);
  // Publishing must follow the change, as th_published_bytes takes the version from the member
  // data to decide how many bytes go out. If it fails the node ends, since the others would still
  // see the old version.
  if (const uint32_t rc = th_publish_pubdata(elector.threads)) {
    diag_trace(VUXMAS, 0,
               "th_master:8%s: Cache Local failed to update pubdata [%u]. Shutdown Cache Local.",
               prime(elector), rc);
    th_end_on_cm_failure(elector.threads, rc);
  }
  diag_trace(VUXMAS, 1,
             "th_master:9%s: Successfully re published member public data of len [%zu] for self "
             "[%u].",
             prime(elector), qelm_pubdata_length(version), elector.cluster.nodenum);
}

void th_announce_master(Elector& elector) {
  const qelath_jatctx::Mastership change{elector.master, elector.event.incarnation};
  th_not_master_change(elector.threads, &change);
}

void th_end_if_importing(Elector& elector) {
  // Whether this node is the new master is not tested here; the caller must have ruled that out.
  if (a_get_state(elector.ctx) != qelix_state::IMPORTING) return;
  const char* tag = elector.first_time ? "(:QELIX00002:)" : "(:QELIX00003:)";
  diag_trace(VUXMAS, 0,
             "%sqelath_master: Master node failed during IMPORTING state and I am not the new "
             "master. Exiting...",
             tag);
  a_alert(elector.ctx, qelix_alert::MASTER_LOST_IN_IMPORT, {tag, elector.ctx->qelix_ctx_logname});
  th_exit_in_groups(elector);
}

void th_abort(Elector& elector) { qelix_ctx_set_invalid(elector.threads, qelath_end::ABORT); }

void th_exit_in_groups(Elector& elector) {
  // Cleared first, because the next call does not return.
  elector.threads->valid = false;
  qelix_ctx_set_invalid_no_abort(elector.ctx);
}
