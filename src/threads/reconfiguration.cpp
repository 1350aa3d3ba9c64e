// Applying one change of the registry group's membership.
#include "cache/cache.h"
#include "platform/diag.h"
#include "server/invalidation.h"
#include "threads/elector.h"
#include "threads/group_data.h"
#include "threads/listener.h"
#include "threads/receiver.h"

// The elector is the only writer of the cluster context, so it reads it without the lock.
namespace {

uint32_t admit_node(Elector& elector, uint32_t node) {
  qelath_jatctx& cluster = elector.cluster;
  {
    // The incarnation is stored before the public data is fetched and before the node enters the
    // cluster map. th_await_sender compares a request with it as soon as the node counts as known,
    // so it must not find the number of an earlier life there.
    const std::lock_guard lock(cluster.qelath_jatctx_rwlock);
    cluster.qelath_jatctx_incarnation[node] = elector.event.incarnation;
  }
  const uint32_t rc = node == cluster.nodenum ? QELIX_OK : th_get_pubdata(elector.threads, node);
  if (rc == QELIX_ERR_PEER_DIED) {
    diag_trace(VUXMAS, 0, "th_rcfg_con: get_pubdata retval [%u]. Member [%u] might have gone down",
               rc, node);
    diag_trace(VUXMAS, 1,
               "qelath_master: Node [%u] came up/down 1/0 [1]. Problem retrieving pubdata. Should "
               "get down reconfig soon",
               node);
    // The join still counts as done. th_rcfg_con then puts the node into the cluster map, and so
    // the later event without it shows as a departure and dismiss_node runs.
    return QELIX_OK;
  }
  if (rc != QELIX_OK) {
    diag_trace(VUXMAS, 0, "th_rcfg_con: get_pubdata retval [%u] for member [%u]", rc, node);
    return rc;
  }
  diag_trace(VUXMAS, 1, "rcfg_con:1: Member [%u] joined. Inc [%u].", node,
             elector.event.incarnation);
  if (elector.is_master()) qelas_endpt_revive(elector.threads, node);
  return QELIX_OK;
}

void stop_invalidating(Elector& elector, uint32_t node) {
  {
    const std::lock_guard lock(elector.cluster.qelath_jatctx_rwlock);
    elector.cluster.qelath_jatctx_default_map.clear(node);
  }
  qelas_endpt_quiesce(elector.threads, node);
  ch_cleanup_sharing_map(elector.threads->qelchctx, node);
}

void forget_node(Elector& elector, uint32_t node) {
  std::unique_lock cluster_lock(elector.cluster.qelath_jatctx_rwlock);
  // Moved out under the lock but destroyed when the function returns, so readers find the entry
  // empty at once and do not wait for the deallocation. The lock is released before the table's
  // mutex is taken, so the two are never held together here.
  const Owned<qelm_pubdata> data = std::move(elector.cluster.qelath_jatctx_pubdata_table[node]);
  cluster_lock.unlock();
  if (data) {
    diag_trace(VUXMAS, 4, "th_rcfg_con:deallocate pub data structures");
  } else {
    diag_trace(VUXMAS, 2, "th_rcfg_con: Member [%u] gone down. No pubdata stored.", node);
  }
  const std::lock_guard table_lock(elector.threads->qelath_ctx_table_mx);
  elector.threads->qelath_ctx_nodename_table[node].clear();
}

void dismiss_node(Elector& elector, uint32_t node) {
  diag_trace(VUXMAS, 1, "rcfg_con:2: Member [%u] left. Inc [%u].", node, elector.event.incarnation);
  if (elector.is_master()) {
    stop_invalidating(elector, node);
  } else if (node == elector.master) {
    // Must come before the action table is cleared. Until this returns, the receiver may still be
    // applying a request of the old master, which could touch the table after the clearing.
    th_dismiss_master(elector.threads, node, elector.event.incarnation);
    ch_clear_actiontable(elector.threads->qelchctx);
    diag_trace(VUXMAS, 2, "rcfg_con:10: Clear action table in cache context");
  }
  forget_node(elector, node);
  th_cut_links_of(elector.threads, node);
}

}  // namespace

// Works out the change by comparing the event's members with the cluster map of the last one. If
// the map has nodes 0, 1 and 2 and the event has 0, 2 and 3, node 1 is dismissed, node 3 is
// admitted, and the highest node alive becomes 3.
uint32_t th_rcfg_con(Elector& elector) {
  diag_trace(VUXMAS, 4, "th_rcfg_con: INSIDE rcfg_con");
  qelath_jatctx& cluster = elector.cluster;
  const NodeMap& members = elector.event.nodes;
  // What the start-up read of a member may be of a process that the node ran before.
  const bool all_are_new = elector.master == QELIX_NO_NODE;
  uint32_t highest = 0;
  for (uint32_t node = 0; node < QELIX_MAX_NODES; ++node) {
    const bool is_member = members.test(node);
    if (is_member) highest = node;
    // While there is no master yet, members that are already in the map are admitted again instead
    // of being skipped.
    if (is_member == cluster.clustermap.test(node) && !(is_member && all_are_new)) continue;
    // Of several changes at once, a join is the one that matters afterwards.
    if (is_member || !all_are_new) {
      elector.changed_node = node;
      elector.came_up = is_member;
    }
    if (!is_member) {
      dismiss_node(elector, node);
    } else if (const uint32_t rc = admit_node(elector, node)) {
      // The map and the highest node keep their old values, although nodes with lower numbers may
      // already have been admitted or dismissed.
      return rc;
    }
  }

  diag_trace(VUXMAS, 2, "rcfg_con:4: highest node alive [%u]", highest);
  // Published after the loop, so a node shows as a member only once its incarnation is stored and
  // its public data has been asked for.
  const std::lock_guard lock(cluster.qelath_jatctx_rwlock);
  cluster.qelath_jatctx_hnalive = highest;
  cluster.clustermap = members;
  return QELIX_OK;
}

// Sets the master and the incarnation in one step, so that no reader pairs the new one with the
// old other. It belongs after th_rcfg_con: the requests waiting in requester.cpp also look at the
// cluster map or the public data, and th_rcfg_con itself wakes nobody.
void th_commit_view(Elector& elector) {
  qelath_jatctx& cluster = elector.cluster;
  {
    const std::lock_guard lock(cluster.qelath_jatctx_rwlock);
    cluster.master = elector.master;
    cluster.qelath_jatctx_inc_num = elector.event.incarnation;
  }
  cluster.qelath_jatctx_applied.notify_all();
}
