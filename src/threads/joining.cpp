// The elector until its node may serve: it joins the groups, finds the master, and checks that both
// mean the same registry.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "messaging/context.h"
#include "platform/diag.h"
#include "platform/store.h"
#include "threads/active_version.h"
#include "threads/elector.h"
#include "threads/group_data.h"
#include "threads/thread_layer.h"
#include "util/context_state.h"
#include "util/errors.h"

namespace {

using std::chrono::steady_clock;

// Serves as the device limit in check_device_count and as the number of ids that match_devices
// compares.
constexpr uint32_t OLD_MAX_DEVICES = 2;     // before VERSION_11_2
constexpr uint32_t MASTER_UNREACHABLE = 7;  // as a component's code
// A master that is still a member after so many misscounts is alive, and does not let this node in.
constexpr uint32_t MISSCOUNTS_TO_GIVE_UP = 2;
// Once a give-up time is set, th_next_event waits no longer than this, so the time is noticed
// within about 100 ms even if no event arrives.
constexpr uint32_t GIVE_UP_POLL_MS = 100;

// ---- Before the first event ----

uint32_t persisted_version(Elector& elector) {
  // Gives the active version recorded for the group, provided this node's software reaches it. An
  // equal version passes; a higher one means that the group already runs at a level this software
  // does not know.
  const std::string group = elector.threads->group_name();
  const uint32_t software = elector.threads->qelmctx->pubdata().qelm_pubdata_software_version;
  uint32_t version = 0;
  const uint32_t rc = th_calc_av(elector.threads, version, true, 0);
  if (rc != QELIX_OK || version > software) {
    diag_trace(VUXMAS, 0,
               "th_master:2.5: Failed to calculate AV group [%s] ret [%u] OR AV [%u] is greater "
               "than SV [%u]",
               group.c_str(), rc, version, software);
    // The failure is not tested again below, so the code after this relies on th_abort not
    // returning.
    th_abort(elector);
  }
  diag_trace(VUXMAS, 1, "th_master:2.6: AV for group [%s] is [%u] SV for this node [%u]",
             group.c_str(), version, software);
  return version;
}

// Only the number of devices is asked for, hence the null pointers for the rest. Three devices
// with a version below VERSION_11_2 end the node, while two pass at any version.
void check_device_count(Elector& elector, uint32_t version) {
  uint32_t devices = 0;
  if (const uint32_t rc = qelp_get_id(elector.threads->backend_ctx, nullptr, nullptr, &devices)) {
    diag_trace(VUXMAS, 0, "th_master: cannot get device device count (%u)", rc);
    th_abort(elector);
  }
  if (devices > OLD_MAX_DEVICES && version < VERSION_11_2) {
    diag_trace(VUXMAS, 0, "th_master: current active version (%u) cannot support %u-way mirroring",
               version, devices);
    th_abort(elector);
  }
}

// Runs before any group is joined. The version is worked out once and handed both to
// th_set_active_version and to the device check, so the two cannot disagree about it.
void prepare(Elector& elector) {
  qelath_ctx* threads = elector.threads;
  const qelm_con ports = threads->qelmctx->pubdata().qelm_pubdata_qelm_con;
  diag_trace(VUXMAS, 1, "th_master:1: Local node num [%u], Cluster Name [%s] Grpname [%s]",
             elector.cluster.nodenum, threads->qelath_ctx_cluname.c_str(),
             threads->group_name().c_str());
  diag_trace(VUXMAS, 1,
             "th_master:2:  PUBLISHING - Remote Listening Port [%u] Cache invalidation port [%u]",
             ports.remote_listening_port, ports.cache_invalidation_port);

  const uint32_t rc = qelp_init_reboot(threads->backend_ctx);
  diag_trace(VUXMAS, 2, "th_master:2:ret code from init reboot [%u]", rc);
  if (rc != QELIX_OK) {
    diag_trace(VUXMAS, 0, "th_master:2': Failed to init reboot [%u]", rc);
    th_abort(elector);
  }
  const uint32_t version = persisted_version(elector);
  th_set_active_version(elector, version);
  check_device_count(elector, version);
}

// Returns the group's handle for the elector to keep. A failed join invalidates the context
// instead, and the kind of failure decides how: what cm_is_join_fault accepts ends in ABORT,
// anything else in LEAVE_AND_EXIT.
cm_group* join_group(Elector& elector, const std::string& name, uint32_t member,
                     std::string_view data, cm_join mode) {
  os_status status;
  cm_group* group = nullptr;
  if (const uint32_t rc =
          cm_group_join(status, elector.cluster.huxctx, &group, name, member, data, mode)) {
    diag_trace(VUXMAS, 0, "th_master:3: Failed to register in the group [%s],  JAT ret code [%u]",
               name.c_str(), rc);
    a_log_rodi(status, VUXMAS);
    qelix_ctx_set_invalid(elector.threads,
                          cm_is_join_fault(rc) ? qelath_end::ABORT : qelath_end::LEAVE_AND_EXIT);
  }
  diag_trace(VUXMAS, 1, "th_master: Registered in group [%s] as member [%u]", name.c_str(), member);
  return group;
}

// The main group is joined under this node's own number, with its published data and with events,
// which the first-time loop lives on. The version group is joined under any free number, without
// data and in quiet mode. Both handles stay in elector.cluster.
void join_groups(Elector& elector) {
  const qelm_pubdata own = elector.threads->qelmctx->pubdata();
  qelm_dump_pubdata(VUXMAS, &own);
  elector.cluster.grp_hdl =
      join_group(elector, elector.threads->group_name(), elector.cluster.nodenum,
                 th_published_bytes(elector.threads), cm_join::WITH_EVENTS);
  elector.cluster.yebv_grp_hdl =
      join_group(elector, QELATH_VERSION_GROUP, CM_ANY_MEMBER, {}, cm_join::QUIET);
}

// ---- This node against the master ----

void check_identity(Elector& elector, const qelm_pubdata& master) {
  // The registry ids must be equal, and the master's active version must lie between this node's
  // previous active version and its software version, both ends included. With software 5 and
  // previous version 3, a master at 4 passes; one at 6 is too new for this software, and one at 2
  // would take the node back behind a version it has already run at.
  const qelm_pubdata own = elector.threads->qelmctx->pubdata();
  const uint32_t version = master.qelm_pubdata_active_version;
  if (own.qelm_pubdata_vuxid == master.qelm_pubdata_vuxid &&
      own.qelm_pubdata_software_version >= version && own.qelm_pubdata_active_version <= version) {
    return;
  }
  diag_trace(VUXMAS, 0,
             "th_master:9: Shutdown CacheLocal. (VUXIDs don't match [%u != %u]) OR (my SV [%u] < "
             "cluster AV [%u]) OR (prev AV [%u] > cluster AV [%u])",
             own.qelm_pubdata_vuxid, master.qelm_pubdata_vuxid, own.qelm_pubdata_software_version,
             version, own.qelm_pubdata_active_version, version);
  th_abort(elector);
}

void log_devices(const char* whose, const DeviceIds& ids) {
  diag_trace(VUXMAS, 0, "%s (%u, %u, %u, %u, %u)", whose, ids[0], ids[1], ids[2], ids[3], ids[4]);
}

// The store is open on the wrong devices, so even a repaired node has to start again.
[[noreturn]] void end_with_other_devices(Elector& elector, const DeviceIds& own,
                                         const qelm_pubdata& master) {
  diag_trace(VUXMAS, 0, "th_master:9: Comparing device hash ids between local and master failed");
  log_devices("th_master:9 Local dev", own);
  log_devices("th_master:9 Master dev", master.qelm_pubdata_dev_hash_ids);
  // Three outcomes lead to the same exit: the version is too low for a repair here, the repair
  // fails with a nonzero code, or the repair succeeds. Only the advice in the log differs.
  if (master.qelm_pubdata_active_version < VERSION_11_2_0_2) {
    diag_trace(VUXMAS, 0, "th_master:9.2: Shutdown CacheLocal. my hash ids don't match");
    diag_trace(VUXMAS, 0,
               "etc/node.ini names other devices than the cluster's: the active "
               "version is too low to repair it here; use qelix_repair_conf");
  } else if (const uint32_t rc = th_repairconf(elector.threads)) {
    diag_trace(VUXMAS, 0,
               "th_master:9.1: Failed to auto repair the configuration on the local node. Retval "
               "[%u]",
               rc);
    diag_trace(VUXMAS, 0,
               "etc/node.ini names other devices than the cluster's, and could not "
               "be repaired (%u); use qelix_repair_conf",
               rc);
  } else {
    diag_trace(VUXMAS, 0,
               "th_master:9.1: Repair not required. Local configuration matches the configuration "
               "published by Cache Writer.");
    diag_trace(VUXMAS, 0,
               "etc/node.ini named other devices than the cluster's, and now names "
               "the cluster's: start the server again");
  }
  // The [[noreturn]] promise of this function, and so match_devices falling through to its success
  // trace only on a match, rests on this call not returning.
  th_exit_in_groups(elector);
}

// False while the master has not published its devices. Does not return when they differ.
bool match_devices(Elector& elector, const qelm_pubdata& master) {
  const uint32_t version = master.qelm_pubdata_active_version;
  // Below this version the ids are not looked at, and the devices count as matched.
  if (version < VERSION_10_2_0_2) {
    diag_trace(VUXMAS, 1, "qelath_master:9992: Hash IDs match skipped. AV < 10.2.0.2");
    return true;
  }
  const DeviceIds& published = master.qelm_pubdata_dev_hash_ids;
  // Ids that equal a value-initialised array count as not yet published. The caller then leaves
  // matched_ false, and the loop goes on until member data brings the real ones.
  if (published == DeviceIds{}) {
    diag_trace(VUXMAS, 1, "qelath_master:9994: Hash IDs have not yet been published");
    return false;
  }
  DeviceIds own{};
  if (const uint32_t rc = qelp_get_id(elector.threads->backend_ctx, nullptr, &own, nullptr)) {
    diag_trace(VUXMAS, 0, "th_master:9: Failed to retrieve device hash id (%u)", rc);
    th_abort(elector);
  }
  // Ids are compared position by position. Below VERSION_11_2 only the first two count, so a
  // difference in the third goes unnoticed; from that version on, all of them must agree.
  const size_t count = version < VERSION_11_2 ? OLD_MAX_DEVICES : own.size();
  if (!std::equal(own.begin(), own.begin() + count, published.begin())) {
    end_with_other_devices(elector, own, master);
  }
  diag_trace(VUXMAS, 1, "qelath_master:9993: Hash IDs successfully matched");
  return true;
}

// ---- The first-time loop ----

class Joining {
 public:
  explicit Joining(Elector& elector) : elector_(elector) {}

  // Ends with true either as master, which needs neither links nor a match, or as a follower that
  // has both. The two can come in either order, so each pass may supply only one of them. A node
  // that is master on entry waits for no event.
  bool run() {
    while (!elector_.is_master() && !(elector_.links.made() && matched_)) {
      if (!pass()) return false;
    }
    if (!elector_.is_master()) {
      diag_trace(VUXMAS, 0, "th_master: NEW VUX MASTER IS %u", elector_.master);
    }
    return true;
  }

 private:
  // Each of these is false when the node gives up.
  bool pass() {
    // Without a give-up time the node may wait for an event as long as it takes.
    const uint32_t patience = give_up_at_ ? GIVE_UP_POLL_MS : CM_WAIT_FOREVER;
    // Dialling needs an address. While there is none, only an event can bring progress, and no
    // shorter wait is used.
    const bool dialling = !elector_.links.made() && !elector_.links.address.empty();
    // With a give-up time set and a poll wait of 30 ms the wait is 30 ms; with a poll wait of 5000
    // ms it is 100 ms. With no give-up time the same 5000 ms stand.
    th_next_event(elector_,
                  dialling ? std::min(patience, th_links_poll_wait_ms(elector_.links)) : patience);
    diag_trace(VUXMAS, 4, "th_master:4  FIRST TIME AROUND");
    // Other kinds, a timeout among them, need no handling of their own and go straight on to the
    // links.
    if (elector_.event.kind == cm_event_kind::RECONFIGURATION) {
      if (!reconfigure()) return false;
    } else if (elector_.event.kind == cm_event_kind::MEMBER_DATA) {
      follow_member_data();
    }
    return await_links();
  }

  // After every event as after a timeout, so that a stream of events holds off no poll.
  bool await_links() {
    // This pass may have made the node master, and a master has nobody to connect to.
    if (elector_.is_master()) return true;
    if (!elector_.links.made() && !elector_.links.address.empty()) {
      // A further attempt at links that are not made yet; note_links then turns the outcome into
      // the context's state.
      th_poll_links(elector_.threads, elector_.links, "100");
      note_links();
    }
    if (!give_up_at_ || steady_clock::now() < *give_up_at_) return true;
    u_set_comp_error(elector_.ctx, QELIX_COMP_CLUSTER, MASTER_UNREACHABLE,
                     {"the master, node " + std::to_string(elector_.master) +
                      ", cannot be reached or does not hold this node's cluster key"});
    return false;
  }

  bool reconfigure() {
    diag_trace(VUXMAS, 2, "qelath_master:5':reconfig event happened");
    ++reconfigurations_;
    // A failure here gives up joining before the master or the view has been touched.
    if (th_rcfg_con(elector_) != QELIX_OK) return false;
    // The old number is kept for the comparison: a reconfiguration also comes when other nodes
    // join or leave, and then the master may stay the same.
    const uint32_t previous = std::exchange(elector_.master, elector_.event.master);
    const bool is_new = elector_.master != previous;
    diag_trace(VUXMAS, 2,
               "qelath_master: Master changing. jatctx->master [%d] new master [%u] "
               "is_new_mastership [%d] num_rcfg [%u].",
               static_cast<int>(previous), elector_.master, is_new, reconfigurations_);
    // Committed at each reconfiguration, changed master or not, and before anything is done
    // towards a new master.
    th_commit_view(elector_);
    // With the same master, the links, the device match and a running give-up time all stay as
    // they are.
    if (is_new) change_master();
    return true;
  }

  void change_master() {
    // The match and the give-up time belong to the previous master. Left standing, they would let
    // the node serve on unchecked devices, or give up on a new master that has had no time to
    // answer.
    matched_ = false;
    give_up_at_.reset();
    th_announce_master(elector_);
    diag_trace(VUXMAS, 2, "qelath_master:1':Disconnecting conns to previous master");
    elector_.links = th_close_links(elector_.threads);
    // A new master takes over at once and reads no published data; run then ends, as is_master
    // holds.
    if (elector_.is_master()) return th_take_over(elector_);

    const std::optional<qelm_pubdata> master = read_master();
    // Nothing is dialled without the master's data. matched_ is still false, so run goes on
    // waiting for the next event.
    if (!master) return;
    // Identity and devices are checked before the node adopts the master's version and connects,
    // so a node of another registry gets no further than this.
    check_identity(elector_, *master);
    // False if the ids are still unpublished. The node connects all the same, and
    // follow_member_data completes the match later.
    matched_ = match_devices(elector_, *master);
    th_end_if_importing(elector_);
    th_adopt_active_version(elector_, master->qelm_pubdata_active_version);
    elector_.links = qelath_connect_master(elector_.threads, elector_.master, *master);
    qelath_master_failing_mas_con_fi(elector_.threads, elector_.links);
    note_links();
  }

  // Nothing when the master has died already; its departure follows.
  std::optional<qelm_pubdata> read_master() {
    // Only a peer that died is tolerated, since a reconfiguration will name another master. Any
    // other error goes to th_abort.
    const uint32_t rc = th_get_pubdata(elector_.threads, elector_.master);
    if (rc == QELIX_ERR_PEER_DIED) {
      diag_trace(VUXMAS, 0,
                 "th_master:98: Master [%u] died. Error [%u] retrieving pubdata. Should get down "
                 "reconfig soon",
                 elector_.master, rc);
    } else if (rc != QELIX_OK) {
      diag_trace(VUXMAS, 0, "th_master:99: Failed in get_pubdata [%u].", rc);
      th_abort(elector_);
    }
    return th_node_pubdata(elector_.threads, elector_.master);
  }

  // Called after the first connect and after each poll. It sorts the links into made, still
  // pending and failed, and sets CONNECTED, CONNECTING or MASTER_CHANGING to suit; only a failure
  // starts the give-up time.
  void note_links() {
    if (elector_.links.made()) {
      diag_trace(VUXMAS, 1, "qelath_master: SUCCESSFULLY CONNECTED TO THE MASTER");
      diag_trace(VUXMAS, 2,
                 matched_ ? "qelath_master:9992: Hash IDs already matched"
                          : "qelath_master:9991: Hash IDs not yet matched");
      a_set_state(elector_.ctx, qelix_state::CONNECTED);
    } else if (elector_.links.pending()) {
      diag_trace(VUXMAS, 2, "th_master:110': Could not yet connect to new master [%u]",
                 elector_.master);
      a_set_state(elector_.ctx, qelix_state::CONNECTING);
    } else {
      diag_trace(VUXMAS, 0, "th_master:110: Could not connect to the new master [%u]",
                 elector_.master);
      a_set_state(elector_.ctx, qelix_state::MASTER_CHANGING);
      // From the first failure: the links are dialled again meanwhile.
      const std::chrono::seconds misscount(elector_.cluster.qelath_jatctx_misscount);
      // With a misscount of 30 s the time falls 60 s after the first failure. Later failures do
      // not push it back; change_master clears it.
      if (!give_up_at_) give_up_at_ = steady_clock::now() + MISSCOUNTS_TO_GIVE_UP * misscount;
    }
  }

  void follow_member_data() {
    const std::optional<qelm_pubdata> master = th_follow_member_data(elector_);
    // Once matched, the ids are not compared again until the master changes. This is how a master
    // that publishes its ids late still lets the node in.
    if (master && !matched_) matched_ = match_devices(elector_, *master);
  }

  Elector& elector_;
  bool matched_ = false;  // the devices are those of the present master
  // Counted for the trace in reconfigure only; no decision depends on it.
  uint32_t reconfigurations_ = 0;
  std::optional<steady_clock::time_point> give_up_at_;  // set while the links have failed
};

}  // namespace

// False means that the node gave up. The order matters: prepare stops a node whose version or
// devices do not fit before it becomes a member of a group, and the loop needs the events that
// join_groups asks for.
bool th_join_cluster(Elector& elector) {
  prepare(elector);
  join_groups(elector);
  return Joining(elector).run();
}
