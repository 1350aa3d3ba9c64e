// The master elector: the thread that follows the registry group. There is no vote; the master is
// whom the membership service names.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/membership.h"
#include "records/thread_layer.h"
#include "threads/master_links.h"

// Starts the thread, which reports through the start-up handshake once the node may serve.
uint32_t qelath_master_spawn(qelath_ctx* threads);

// The thread's working state.
struct Elector {
  explicit Elector(qelath_ctx* layer)
      : threads(layer), ctx(layer->qelath_ctx_vuxctx), cluster(*layer->jatctx) {}

  qelath_ctx* const threads;
  qelix_ctx* const ctx;
  qelath_jatctx& cluster;

  bool first_time = true;  // the node does not serve yet
  cm_event event;          // the one in hand
  uint32_t master = QELIX_NO_NODE;
  MasterLinks links;
  // Since when a node that serves has lacked its links to the master; unset while they stand.
  std::optional<std::chrono::steady_clock::time_point> unlinked_since;
  uint32_t changed_node = QELIX_NO_NODE;  // the last to join or leave
  bool came_up = false;

  [[nodiscard]] bool is_master() const { return master == cluster.nodenum; }
};

// ---- Shared by the first-time loop and the main loop ----

// Waits for the next event and logs one that needs no action. Does not return when it fails.
void th_next_event(Elector& elector, uint32_t timeout_ms);

// Applies the reconfiguration in hand to the tables, the cache and the endpoints. 0, or the failure
// of reading a joiner's data; a joiner that has died already is none.
uint32_t th_rcfg_con(Elector& elector);

// Shows the other threads the master, and that the reconfiguration in hand has been applied.
void th_commit_view(Elector& elector);

// Reads the data that the event in hand announces. Gives the master's, when it is another node's,
// after taking over its active version.
std::optional<qelm_pubdata> th_follow_member_data(Elector& elector);

// Works at `version` from here on; the second also tells the other nodes, if it is a change.
void th_set_active_version(Elector& elector, uint32_t version);
void th_adopt_active_version(Elector& elector, uint32_t version);

void th_announce_master(Elector& elector);  // to the registered callback

// An import can only be finished by the new master; every other node ends.
void th_end_if_importing(Elector& elector);

[[noreturn]] void th_abort(Elector& elector);
[[noreturn]] void th_exit_in_groups(Elector& elector);  // the process's end tells the others

// ---- The steps of the thread's life ----

// Joins the groups and finds a master to serve under, which may be this node. False: it gave up.
bool th_join_cluster(Elector& elector);

// The duties of a new master. They end the process when they fail.
void th_take_over(Elector& elector);

// On the master: the nodes' software may now allow a higher active version.
void th_wake_upgrade_after_change(Elector& elector, const char* log_step);
