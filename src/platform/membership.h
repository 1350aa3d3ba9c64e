// The cluster membership service: nodes, groups with their data and events, eviction and locks.
//
// The master of a group is its longest-standing member. Every member sees every event from its own
// join on, in one order and one change at a time. A departure is reported only once the departed
// process can no longer answer anyone. Every call may be made on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/lease.h"
#include "platform/os.h"
#include "qelix.h"
#include "records/values.h"

struct cm_handle;
struct cm_group;  // one membership; it belongs to its handle and stays valid after leaving

inline constexpr uint32_t CM_OK = 0;
inline constexpr uint32_t CM_ERR_UNREACHABLE = 1;  // the provider cannot be reached
inline constexpr uint32_t CM_ERR_EVICTED = 2;      // this process is no longer a member
inline constexpr uint32_t CM_ERR_NO_SUCH_NODE = 3;
inline constexpr uint32_t CM_ERR_NOT_CONFIGURED = 4;
inline constexpr uint32_t CM_ERR_ALREADY_MEMBER = 5;  // another live process has the number
inline constexpr uint32_t CM_ERR_BAD_MEMBER = 6;
inline constexpr uint32_t CM_ERR_GROUP_FULL = 7;
inline constexpr uint32_t CM_ERR_EVENTS_LOST = 8;  // the events cannot be resumed without a gap
inline constexpr uint32_t CM_ERR_MEMBER_DIED = 12;
inline constexpr uint32_t CM_ERR_DATA_TOO_BIG = 14;
inline constexpr uint32_t CM_ERR_BAD_ARGUMENT = 15;
inline constexpr uint32_t CM_ERR_INTERNAL = 16;

// A failure that points at a fault of the program, so that its caller aborts rather than exits.
constexpr bool cm_is_fault(uint32_t code) {
  return code == CM_ERR_BAD_ARGUMENT || code == CM_ERR_INTERNAL;
}
constexpr bool cm_is_join_fault(uint32_t code) {
  return cm_is_fault(code) || code == CM_ERR_ALREADY_MEMBER || code == CM_ERR_BAD_MEMBER ||
         code == CM_ERR_GROUP_FULL || code == CM_ERR_DATA_TOO_BIG;
}

// The provider is the one that the home's configuration names.
uint32_t cm_init(os_status& status, const pkg_ctx* process, cm_handle** handle);
// Leaves the groups, frees the locks and the handle. No other thread may be inside a call.
void cm_term(cm_handle* handle);

// Lapses before the others can be told of this process's departure from any group.
std::shared_ptr<const Lease> cm_lease(cm_handle* handle);

// ---- Nodes: answered from the configuration, but for the active ones ----

enum class cm_attribute : uint32_t { MAX_NODES = 3, NODE_MAP_BITS = 9 };  // <= QELIX_MAX_NODES
enum class cm_nodes : uint32_t { ACTIVE = 1, CONFIGURED = 7 };  // active: a member of some group
inline constexpr uint32_t CM_MODE_CLUSTERED = 3;

uint32_t cm_get_attribute(cm_handle* handle, cm_attribute attribute);
uint32_t cm_get_misscount(cm_handle* handle);  // seconds
uint32_t cm_query_mode(cm_handle* handle);
uint32_t cm_local_node_number(cm_handle* handle);
std::string cm_cluster_name(cm_handle* handle);
uint32_t cm_node_list(os_status& status, cm_handle* handle, cm_nodes which, NodeMap& nodes);
uint32_t cm_host_by_node(cm_handle* handle, uint32_t node, std::string& host);
uint32_t cm_private_name_by_node(cm_handle* handle, uint32_t node, std::string& name);
uint32_t cm_node_by_host(cm_handle* handle, std::string_view host, uint32_t& node);

// ---- Groups ----

inline constexpr uint32_t CM_ANY_MEMBER = 0xFFFFFFFF;
inline constexpr uint32_t CM_WAIT_FOREVER = 0xFFFFFFFF;
inline constexpr size_t CM_MAX_DATA_SIZE = 2048;  // of a member's data, and of each of a group's

enum class cm_event_kind : uint32_t {
  NONE = 0,  // the time ran out
  RECONFIGURATION = 1,
  MEMBER_DATA = 7,
  GROUP_PRIVATE_DATA = 8,
  GROUP_PUBLIC_DATA = 9,
  KILL_DONE = 10,
  KILL_FAILED = 11,
};

struct cm_event {
  cm_event_kind kind = cm_event_kind::NONE;
  uint32_t incarnation = 0;  // rises with each join and leave
  uint32_t master = QELIX_NO_NODE;
  NodeMap nodes;  // the members; for MEMBER_DATA the member whose data changed
};

// Whether anyone reads the group's events: those of a QUIET membership are not kept.
enum class cm_join : uint32_t { WITH_EVENTS, QUIET };

// Joins as `member`, or with CM_ANY_MEMBER under a number that is handed back. When a departed
// process still holds the number, waits until its departure has been reported. The first event is
// the join itself.
uint32_t cm_group_join(os_status& status, cm_handle* handle, cm_group** group,
                       std::string_view name, uint32_t& member, std::string_view public_data,
                       cm_join mode);
// Lets the handle's lease lapse first, so all that the handle can still do is to leave its other
// groups. A thread that waits for an event or a lock gets CM_ERR_EVICTED.
uint32_t cm_group_leave(os_status& status, cm_group* group);
uint32_t cm_group_query_members(os_status& status, cm_handle* handle, std::string_view name,
                                NodeMap& members);
uint32_t cm_group_wait_event(os_status& status, cm_group* group, uint32_t timeout_ms,
                             cm_event& event);
// Issues the eviction and returns; the departures follow as events.
uint32_t cm_group_kill_members(cm_group* group, const NodeMap& members);

// The member's data as of now, not as of the last event; CM_ERR_MEMBER_DIED when it is no member.
uint32_t cm_member_get_public(os_status& status, cm_handle* handle, std::string_view group_name,
                              uint32_t member, std::string& data);
uint32_t cm_member_set_public(cm_group* group, std::string_view data);

// Data that was never set is empty.
uint32_t cm_group_get_public(cm_handle* handle, std::string_view group_name, std::string& data);
uint32_t cm_group_get_private(cm_group* group, std::string& data);
uint32_t cm_group_set_public(cm_group* group, std::string_view data);
uint32_t cm_group_set_private(cm_group* group, std::string_view data);

// ---- Cluster-wide locks: fair, held by the handle, freed when its process dies ----

uint32_t cm_lock_shared(os_status& status, cm_handle* handle, std::string_view name);
uint32_t cm_lock_exclusive(os_status& status, cm_handle* handle, std::string_view name);
uint32_t cm_unlock(os_status& status, cm_handle* handle, std::string_view name);

// Raises the service's own record of the active version; it is never lowered.
uint32_t cm_set_active_version(cm_handle* handle, uint32_t version, uint32_t timeout_ms);
uint32_t cm_get_active_version(cm_handle* handle, uint32_t& version);
