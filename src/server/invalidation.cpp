/*
 * Tells the other nodes of a change so that their cached copies go before storage is written. A
 * single request visits its targets one after another; when one fails to communicate, the code
 * waits for it to leave or rejoin, and failing that closes its link, then has it killed, then
 * gives up. A reconfiguration, a closed link or an accepted kill is followed by a fresh pass with
 * newly chosen targets. A batch first goes out in windows for each node and falls back to single
 * requests if that fails. The cluster map and incarnations are read under qelath_jatctx_rwlock.
 */
#include "server/invalidation.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "cache/cache.h"
#include "messaging/context.h"
#include "platform/diag.h"
#include "platform/membership.h"
#include "server/invalidation_endpoint.h"
#include "util/context_state.h"
#include "util/key_name.h"
#include "util/text.h"

namespace {

// The wait for a silent node's departure is counted in retries, and looks every millisecond.
constexpr uint32_t RETRY_MS = 10;
constexpr uint32_t LOOK_MS = 1;
constexpr uint32_t WAIT_MS_PER_MISSCOUNT = 3000;
constexpr uint32_t WAIT_MS_WITHOUT_MISSCOUNT = 180000;
constexpr const char* EVICTION_TAG = "(:QELIX00000:)";

// `highest` is itself visited, so loops run up to and including it. It is not lowered when `nodes`
// is narrowed to the holders of a value; the bit test skips the numbers in between.
struct Targets {
  NodeMap nodes;
  uint32_t highest = 0;
};

// A node as it was when the request was sent to it.
struct Member {
  uint32_t node = QELIX_NO_NODE;
  uint32_t incarnation = 0;
};

// What is tried next on a node that neither answers nor leaves.
enum class Recovery : int { RECONNECT = 0, EVICT = 1, GIVE_UP = 2 };

// A misscount of 30 gives 30 * 3000 / 10 = 9000 retries, or about 90 seconds of waiting; a
// misscount of 0 gives 180000 / 10 = 18000 retries, or about 180 seconds.
uint32_t retry_budget(uint32_t misscount) {
  if (misscount == 0) {
    constexpr uint32_t RETRIES = WAIT_MS_WITHOUT_MISSCOUNT / RETRY_MS;
    diag_trace(VUXSRV, 4, "qelas_u_r_c: Using constant timeout with [%d] iterations.", RETRIES);
    return RETRIES;
  }
  const uint32_t retries = misscount * WAIT_MS_PER_MISSCOUNT / RETRY_MS;
  diag_trace(VUXSRV, 4, "qelas_u_r_c: Using misscount [%d] with [%d] iterations.", misscount,
             retries);
  return retries;
}

bool changes_only_a_value(uint32_t op) {
  return op == QELIX_OP_DELETE_VALUE || op == QELIX_OP_SET_VALUE || op == QELIX_OP_CREATE_N_SET_KEY;
}

// The holders of a value when the master knows them, and otherwise the whole cluster. A
// create-and-set of a key that the master caches makes no key, and so changes no subkey list.
uint32_t choose_targets(qelath_ctx* threads, const req_msg& request, uint32_t active_version,
                        Targets& targets) {
  const qelath_jatctx& jatctx = *threads->jatctx;
  NodeMap default_map;
  {
    // Copies are taken so that the choice rests on one state of the cluster and the lock is not
    // held during the lookup in the cache.
    const std::shared_lock lock(jatctx.qelath_jatctx_rwlock);
    targets = {jatctx.clustermap, jatctx.qelath_jatctx_hnalive};
    default_map = jatctx.qelath_jatctx_default_map;
  }
  if (active_version < VERSION_11_1_0_1 || !changes_only_a_value(request.op_id)) return QELIX_OK;

  const std::string_view name =
      is_create_op(request.op_id) ? text_of(request.subkey_name) : text_of(request.key_name);
  NodeMap holders;
  const uint32_t rc = qelch_get_sharing_map(threads->qelchctx, name, default_map, holders);
  if (rc == QELIX_OK) {
    // Holders that are no longer in the cluster drop out here: a cluster of {0, 1, 2, 3} and
    // holders {1, 3, 5} leave {1, 3}.
    targets.nodes &= holders;
  } else if (rc != QELCH_NOT_CACHED) {
    diag_trace(VUXSRV, 0, "qelas_u_r_c: qelch_get_sharing_map error [%.*s] retval [%d]",
               VIEW_ARGS(name), rc);
    // Any other error leaves the holders unknown, so the change is refused rather than sent to a
    // guessed set of nodes.
    return QELIX_ERR_INTERNAL;
  }
  return QELIX_OK;
}

// One pass over the targets, in node order. It ends at the first that fails, which `last` names.
uint32_t qelas_update_remote_cache_int(qelath_ctx* threads, const req_msg& request,
                                       const Targets& targets, Member& last,
                                       qelas_node_results& results) {
  const qelath_jatctx& jatctx = *threads->jatctx;
  req_msg copy = request;
  qelm_write_header(copy);
  copy.src_node_num = threads->qelmctx->nodenum;
  // A repeated pass starts from clean codes, so a node that has left since the last pass does not
  // keep its old one.
  results.fill(0);

  for (uint32_t node = 0; node <= targets.highest; ++node) {
    threads->qelath_ctx_pending_node = QELIX_MAX_NODES;
    // The source is taken from the original request, because the copy already names this node as
    // its sender.
    if (!targets.nodes.test(node) || node == request.src_node_num || node == jatctx.nodenum) {
      continue;
    }
    threads->qelath_ctx_pending_node = node;
    {
      const std::shared_lock lock(jatctx.qelath_jatctx_rwlock);
      copy.inc_num = jatctx.qelath_jatctx_inc_num;
      // Noted before the send, so that a node which restarts during it shows a higher incarnation
      // than the one kept here. Noted afterwards, the restart would go unseen and the wait would
      // run its full length.
      last = {node, jatctx.qelath_jatctx_incarnation[node]};
    }
    copy.dest_node_num = node;
    // The return value tells whether delivery worked; the code that the node itself answered goes
    // into results and does not stop the pass.
    if (uint32_t rc = qelas_endpt_deliver(threads, node, copy, results[node])) return rc;
  }
  diag_trace(VUXSRV, 4, "s_update_remote_cache_int: UPDATED ALL REMOTE CACHES");
  return QELIX_OK;
}

// Each node's share of a batch's changes goes in windows. 0 once every node has acknowledged its
// share, or has been found gone.
uint32_t deliver_together(qelath_ctx* threads, const qelas_batch_changes& batch,
                          uint32_t active_version) {
  const qelath_jatctx& jatctx = *threads->jatctx;
  std::vector<NodeMap> targets_of;
  targets_of.reserve(batch.changes.size());
  uint32_t highest = 0;
  for (const req_msg* change : batch.changes) {
    Targets targets;
    if (uint32_t rc = choose_targets(threads, *change, active_version, targets)) return rc;
    // targets_of runs parallel to batch.changes: entry i holds the nodes for change i.
    targets_of.push_back(targets.nodes);
    highest = std::max(highest, targets.highest);
  }
  std::vector<req_msg> window;
  window.reserve(QELAS_DELIVERY_WINDOW);
  // The window is emptied and the pending node cleared on failure as well as success, so nothing
  // is carried over to the next node.
  const auto deliver = [&](uint32_t node) {
    threads->qelath_ctx_pending_node = node;
    const uint32_t rc = qelas_endpt_deliver_all(threads, node, window);
    threads->qelath_ctx_pending_node = QELIX_MAX_NODES;
    window.clear();
    return rc;
  };
  for (uint32_t node = 0; node <= highest; ++node) {
    if (node == jatctx.nodenum) continue;
    uint32_t incarnation = 0;
    {
      const std::shared_lock lock(jatctx.qelath_jatctx_rwlock);
      incarnation = jatctx.qelath_jatctx_inc_num;
    }
    for (size_t i = 0; i < batch.changes.size(); ++i) {
      const req_msg& change = *batch.changes[i];
      if (!targets_of[i].test(node) || node == change.src_node_num) continue;
      req_msg& copy = window.emplace_back(change);
      qelm_write_header(copy);
      copy.src_node_num = threads->qelmctx->nodenum;
      copy.inc_num = incarnation;
      copy.dest_node_num = node;
      // A full window leaves at once and the remainder after the loop: with a window of W, 2W + 1
      // changes for a node go as W, W and 1, in batch order.
      if (window.size() < QELAS_DELIVERY_WINDOW) continue;
      if (uint32_t rc = deliver(node)) return rc;
    }
    if (window.empty()) continue;
    if (uint32_t rc = deliver(node)) return rc;
  }
  diag_trace(VUXSRV, 4, "s_update_remote_cache_int: UPDATED ALL REMOTE CACHES");
  return QELIX_OK;
}

// Whether the member leaves, or is replaced by a later incarnation, within the budget.
bool await_reconfiguration(const qelath_jatctx& jatctx, const Member& failed, uint32_t retries) {
  // The budget is in retries of 10 ms but the map is looked at after each sleep of 1 ms, so 9000
  // retries allow (9000 + 1) * 10 = 90010 looks.
  for (uint32_t waited_ms = 0; waited_ms < (retries + 1) * RETRY_MS; waited_ms += LOOK_MS) {
    qelm_sleep_ms(LOOK_MS);
    // Taken after the sleep and released at the end of each turn, since a thread that has to write
    // the new map needs the lock exclusively.
    const std::shared_lock lock(jatctx.qelath_jatctx_rwlock);
    const uint32_t incarnation = jatctx.qelath_jatctx_incarnation[failed.node];
    // Still a member with the same incarnation means nothing has happened yet. A node that failed
    // at incarnation 5 ends the wait by leaving the map or by showing 6.
    if (jatctx.clustermap.test(failed.node) && incarnation <= failed.incarnation) continue;
    diag_trace(VUXSRV, 1,
               "qelas_u_r_c: Got reconfig for the node [%d] that failed earlier in the %d th retry "
               "attempt OR the same node came back (fail inc [%d] < present inc [%d]).",
               failed.node, waited_ms / RETRY_MS + 1, failed.incarnation, incarnation);
    return true;
  }
  diag_trace(VUXSRV, 0, "qelas_u_r_c: No reconfig received for node [%d]after waiting for %d msec ",
             failed.node, retries * RETRY_MS);
  return false;
}

// This only closes the link; the next pass finds the endpoint without a connection and dials
// again. The endpoint must exist, which holds here because a communication error arises only once
// the node has one.
void reconnect(qelath_ctx* threads, uint32_t node, const std::string& host) {
  diag_trace(VUXSRV, 0, "qelas_u_r_c: Invoking conn clean on node [%d]. Recovery state [%d].", node,
             static_cast<int>(Recovery::RECONNECT));
  qelas_endpt_reset(threads, node);
  diag_trace(VUXSRV, 0,
             "qelas_u_r_c: Issued a reconnect on node [%d] host [%s]. Recovery state changed to "
             "[%d]",
             node, host.c_str(), static_cast<int>(Recovery::EVICT));
}

// False when the kill could not be issued, which ends the recovery. After true the caller makes
// another pass, and if the node is still a target and fails again, the wait starts over.
bool evict(qelath_ctx* threads, uint32_t node, const std::string& host) {
  diag_trace(VUXSRV, 0, "qelas_u_r_c: Invoking member kill on node [%d]. Recovery state [%d].",
             node, static_cast<int>(Recovery::EVICT));
  NodeMap members;
  members.set(node);
  if (uint32_t rc = cm_group_kill_members(threads->jatctx->grp_hdl, members)) {
    diag_trace(VUXSRV, 0,
               "qelas_u_r_c: Error [%d] returned by cm_group_kill_members() node [%d] host [%s]. ",
               rc, node, host.c_str());
    return false;
  }
  diag_trace(VUXSRV, 0,
             "%sqelas_u_r_c: Successfully issued cm_group_kill_members() node [%d] host [%s].  "
             "Recovery state changed to [%d]",
             EVICTION_TAG, node, host.c_str(), static_cast<int>(Recovery::GIVE_UP));
  const qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  a_alert(ctx, qelix_alert::MEMBER_KILLED, {host, EVICTION_TAG, ctx->qelix_ctx_logname});
  return true;
}

// Takes the step `next` and moves it on. False when no further pass is worth making.
bool recover(qelath_ctx* threads, uint32_t node, Recovery& next) {
  const qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  const std::string host = qelas_host_for_alert(threads, "qelas_u_r_c", node);
  a_alert(ctx, qelix_alert::NODE_SILENT, {host, ctx->qelix_ctx_logname});
  switch (next) {
    case Recovery::RECONNECT:
      reconnect(threads, node, host);
      next = Recovery::EVICT;
      return true;
    // The step is moved on before the kill is tried, so a second failure of the same node leads to
    // giving up and not to another kill.
    case Recovery::EVICT: next = Recovery::GIVE_UP; return evict(threads, node, host);
    case Recovery::GIVE_UP: break;
  }
  diag_trace(VUXSRV, 0,
             "qelas_u_r_c: Giving up recovering node [%d] host [%s].  Recovery state [%d]. Failed "
             "with error [%d]",
             node, host.c_str(), static_cast<int>(next), QELIX_ERR_COMMUNICATION);
  return false;
}

}  // namespace

uint32_t qelas_u_r_c(qelath_ctx* threads, const req_msg& request, qelas_node_results& results) {
  const qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  if (ctx->is_node_local()) {
    // No other node has a cache to update, but the caller may still read the codes, so they are
    // set.
    results.fill(0);
    return QELIX_OK;
  }
  const uint32_t active_version = a_active_version(ctx);
  if (active_version == 0) {
    diag_trace(VUXSRV, 0, "qelas_u_r_c: AV in context is invalid [%s] returning [%d]",
               a_active_version_text(ctx).c_str(), QELIX_ERR_VERSION);
    return QELIX_ERR_VERSION;
  }
  const uint32_t retries = retry_budget(threads->jatctx->qelath_jatctx_misscount);

  uint32_t failed_before = QELIX_NO_NODE;
  Recovery next = Recovery::RECONNECT;
  while (true) {
    Targets targets;
    // Chosen anew for each pass, so that a node which has left the cluster is not tried again.
    if (uint32_t rc = choose_targets(threads, request, active_version, targets)) return rc;
    Member failed;
    const uint32_t rc = qelas_update_remote_cache_int(threads, request, targets, failed, results);
    // Success ends here too; only a communication error is worth waiting out and repeating.
    if (rc != QELIX_ERR_COMMUNICATION) return rc;

    diag_trace(VUXSRV, 1, "qelas_u_r_c: Node [%d] got COMM error. Inc [%d]", failed.node,
               failed.incarnation);
    // Each newly failing node starts with the mildest step. If node 3 has had its link closed and
    // node 5 then fails, node 5 gets a reconnect before any kill.
    if (failed.node != failed_before) next = Recovery::RECONNECT;
    failed_before = failed.node;
    // A reconfiguration earns a new pass without using up a recovery step.
    if (await_reconfiguration(*threads->jatctx, failed, retries)) continue;
    if (!recover(threads, failed.node, next)) return rc;
  }
}

// For callers that need only the outcome of delivery; the codes in the acknowledgements are
// dropped.
uint32_t qelas_invalidate_remote_all(qelath_ctx* threads, const req_msg& request) {
  qelas_node_results results;
  return qelas_u_r_c(threads, request, results);
}

uint32_t qelas_invalidate_remote_batch(qelath_ctx* threads, const qelas_batch_changes& batch) {
  const qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  if (ctx->is_node_local() || batch.changes.empty()) return QELIX_OK;
  // An active version of 0 skips the windows as well, and the single requests below then report
  // QELIX_ERR_VERSION.
  if (const uint32_t active_version = a_active_version(ctx);
      active_version != 0 && deliver_together(threads, batch, active_version) == QELIX_OK) {
    return QELIX_OK;
  }
  for (const req_msg* change : batch.changes) {
    if (uint32_t rc = qelas_invalidate_remote_all(threads, *change)) return rc;
  }
  return QELIX_OK;
}

void qelas_reset_sharing_map(qelath_ctx* threads, const char* caller, std::string_view name,
                             uint32_t other_node) {
  qelath_jatctx& jatctx = *threads->jatctx;
  const uint32_t rc = qelch_reset_sharing_map(threads->qelchctx, name, jatctx.nodenum, other_node);
  // A name deeper than QELCH_HASHTABLE_MAX may fail here without a log entry or a change to the
  // default map.
  if (rc == QELIX_OK || u_get_depth(name) > QELCH_HASHTABLE_MAX) return;
  diag_trace(VUXSRV, 0, "%s: qelch_reset_sharing_map error [%.*s] retval [%d]", caller,
             VIEW_ARGS(name), rc);
  // The other node keeps the value all the same, so the map that the key gets later must name it.
  const std::lock_guard lock(jatctx.qelath_jatctx_rwlock);
  // choose_targets passes this map to the lookup of holders under a shared lock, so it is written
  // under the exclusive one.
  jatctx.qelath_jatctx_default_map.set(other_node);
}

std::string qelas_host_for_alert(qelath_ctx* threads, const char* caller, uint32_t node) {
  std::string host;
  const uint32_t rc = cm_host_by_node(threads->jatctx->huxctx, node, host);
  if (rc == CM_OK) return host;
  diag_trace(VUXSRV, 0, "%s: cm_host_by_node failed [%d]", caller, rc);
  const std::lock_guard lock(threads->qelath_ctx_table_mx);
  // The table holds the name last used to connect to the node, which may be an address instead of
  // a host name. A node number out of range gives an empty string.
  return node < QELIX_MAX_NODES ? threads->qelath_ctx_nodename_table[node] : std::string();
}
