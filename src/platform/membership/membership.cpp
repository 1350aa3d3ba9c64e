/*
 * Answers the cm_ calls from two sources: the node configuration, loaded once by cm_init, and the
 * cluster state that the participant shares with the other members. Questions about configured
 * nodes read the first and need no provider. Questions about groups and the active version take a
 * view of the state and pick from that copy, while new data, unlocking and a raised version go as
 * an edit to Participant::change. Functions without a status parameter that still need one use a
 * local one, so their callers learn the return code but not the message.
 */
#include "platform/membership.h"

#include <algorithm>
#include <system_error>

#include "platform/membership/participant.h"
#include "platform/process.h"

using membership::ClusterState;
using membership::DataKind;
using membership::fail;
using membership::Group;
using membership::Member;
using membership::Participant;
using membership::Ticket;

// The configuration is const from construction on, so the node queries read it without a lock.
struct cm_handle {
  const NodeConfig config;
  Participant participant;
};

namespace {

// The etcd provider and the participant share one lease, which is why it is made before either;
// the embedded provider is not given it. The handle is written only once the provider is open.
uint32_t open_handle(os_status& status, NodeConfig config, cm_handle** handle) {
  auto lease = std::make_shared<Lease>();
  std::unique_ptr<membership::Provider> provider;
  const uint32_t rc = config.membership.provider == MembershipConfig::Provider::ETCD
                          ? open_etcd_provider(status, config.membership, lease, provider)
                          : open_embedded_provider(status, config.membership, provider);
  if (rc != CM_OK) return rc;
  *handle = new cm_handle{std::move(config), {std::move(provider), std::move(lease)}};
  return CM_OK;
}

// The pointer to member selects which text of the node is copied, its host or its address. For an
// unknown number the caller's text stays as it was.
uint32_t node_text(const cm_handle* handle, uint32_t number, std::string ClusterNode::*field,
                   std::string& text) {
  const ClusterNode* node = handle->config.node_by_number(number);
  if (node == nullptr) return CM_ERR_NO_SUCH_NODE;
  text = node->*field;
  return CM_OK;
}

// A group that does not exist reads as one without members and data.
uint32_t read_group(os_status& status, Participant& participant, std::string_view name,
                    Group& group) {
  ClusterState state;
  if (const uint32_t rc = participant.view(status, state)) return rc;
  if (const auto found = state.groups.find(name); found != state.groups.end()) {
    // The state is this call's own copy, so the group can be moved out of it.
    group = std::move(found->second);
  }
  return CM_OK;
}

// Data of exactly CM_MAX_DATA_SIZE bytes still passes. The edit leaves the ticket that change
// offers unnamed and uses the group's own, so the data is set in the name of that membership.
uint32_t set_data(cm_group* group, DataKind kind, std::string_view data) {
  if (data.size() > CM_MAX_DATA_SIZE) return CM_ERR_DATA_TOO_BIG;
  os_status status;
  return group->participant->change(status, [&](ClusterState& state, Ticket) {
    return state.set_data(group->name, group->ticket, kind, data);
  });
}

}  // namespace

// The handle is null until everything has succeeded. Opening can start threads, and the standard
// library reports a thread that cannot start by throwing std::system_error; it is turned into a
// return code here.
uint32_t cm_init(os_status& status, const pkg_ctx* process, cm_handle** handle) {
  *handle = nullptr;
  std::string error;
  std::optional<NodeConfig> config = node_config_load(process->home, error);
  if (!config) return fail(status, CM_ERR_NOT_CONFIGURED, "cm_init", error);
  try {
    return open_handle(status, std::move(*config), handle);
  } catch (const std::system_error& no_thread) {
    return fail(status, CM_ERR_UNREACHABLE, "cm_init", "cannot start a thread",
                no_thread.code().value());
  }
}

// A null handle, as a failed cm_init leaves it, is accepted: deleting null does nothing.
void cm_term(cm_handle* handle) { delete handle; }

// The caller becomes a co-owner, so the lease can still be asked after cm_term.
std::shared_ptr<const Lease> cm_lease(cm_handle* handle) { return handle->participant.lease(); }

// ---- Nodes ----

uint32_t cm_get_attribute(cm_handle* handle, cm_attribute /*attribute*/) {
  // This is the highest node number plus one, not the count of nodes: nodes 1, 2 and 5 give 6,
  // enough for an array indexed by node number. The configuration must hold at least one node.
  return std::ranges::max(handle->config.nodes, {}, &ClusterNode::number).number + 1;
}

uint32_t cm_get_misscount(cm_handle* handle) { return handle->config.membership.misscount; }

uint32_t cm_query_mode(cm_handle* /*handle*/) { return CM_MODE_CLUSTERED; }

uint32_t cm_local_node_number(cm_handle* handle) { return handle->config.node_number; }

std::string cm_cluster_name(cm_handle* handle) { return handle->config.cluster_name; }

// Any choice but CONFIGURED means the nodes with a member in some group. With nodes 1, 2 and 3
// configured, two groups on node 1 and one on node 3, the result is 1 and 3; node 1 is merely set
// twice. The map is emptied first, so it is empty when the view fails.
uint32_t cm_node_list(os_status& status, cm_handle* handle, cm_nodes which, NodeMap& nodes) {
  nodes = {};
  if (which == cm_nodes::CONFIGURED) {
    for (const ClusterNode& node : handle->config.nodes) nodes.set(node.number);
    return CM_OK;
  }
  ClusterState state;
  if (const uint32_t rc = handle->participant.view(status, state)) return rc;
  for (const auto& [name, group] : state.groups) {
    for (const Member& member : group.members) nodes.set(member.node);
  }
  return CM_OK;
}

uint32_t cm_host_by_node(cm_handle* handle, uint32_t node, std::string& host) {
  return node_text(handle, node, &ClusterNode::host, host);
}

uint32_t cm_private_name_by_node(cm_handle* handle, uint32_t node, std::string& name) {
  return node_text(handle, node, &ClusterNode::address, name);
}

uint32_t cm_node_by_host(cm_handle* handle, std::string_view host, uint32_t& node) {
  const ClusterNode* found = handle->config.node_by_host(host);
  if (found == nullptr) return CM_ERR_NO_SUCH_NODE;
  node = found->number;
  return CM_OK;
}

// ---- Groups ----

uint32_t cm_group_join(os_status& status, cm_handle* handle, cm_group** group,
                       std::string_view name, uint32_t& member, std::string_view public_data,
                       cm_join mode) {
  if (name.empty()) return fail(status, CM_ERR_BAD_ARGUMENT, "join", "the group has no name");
  // CM_ANY_MEMBER is exempt from the range check, as it asks for no particular number.
  if (member != CM_ANY_MEMBER && member >= QELIX_MAX_NODES) {
    return fail(status, CM_ERR_BAD_MEMBER, "join", "the member number is too high");
  }
  if (public_data.size() > CM_MAX_DATA_SIZE) {
    return fail(status, CM_ERR_DATA_TOO_BIG, "join", "the member's data is too long");
  }
  Member joiner{
      .number = member, .node = handle->config.node_number, .data = std::string(public_data)};
  if (const uint32_t rc = handle->participant.join(status, name, mode, joiner, *group)) return rc;
  // The number is read back from the joiner, so the caller learns which one it got. After a failed
  // join, member keeps the value it came with.
  member = joiner.number;
  return CM_OK;
}

uint32_t cm_group_leave(os_status& status, cm_group* group) {
  return group->participant->leave(status, *group);
}

uint32_t cm_group_query_members(os_status& status, cm_handle* handle, std::string_view name,
                                NodeMap& members) {
  Group group;
  if (const uint32_t rc = read_group(status, handle->participant, name, group)) return rc;
  members = group.numbers();
  return CM_OK;
}

uint32_t cm_group_wait_event(os_status& status, cm_group* group, uint32_t timeout_ms,
                             cm_event& event) {
  std::optional<Participant::Duration> timeout;
  // Waiting forever is expressed as no timeout at all; a timeout of 0 remains a real one.
  if (timeout_ms != CM_WAIT_FOREVER) timeout.emplace(timeout_ms);
  return group->participant->wait_event(status, *group, timeout, event);
}

uint32_t cm_group_kill_members(cm_group* group, const NodeMap& members) {
  os_status status;
  return group->participant->evict(status, *group, members);
}

uint32_t cm_member_get_public(os_status& status, cm_handle* handle, std::string_view group_name,
                              uint32_t member, std::string& data) {
  Group group;
  if (const uint32_t rc = read_group(status, handle->participant, group_name, group)) return rc;
  const Member* found = group.by_number(member);
  // A group that does not exist ends up here too, because it reads as one without members.
  if (found == nullptr) {
    return fail(status, CM_ERR_MEMBER_DIED, "read", std::to_string(member) + " is not a member");
  }
  data = found->data;
  return CM_OK;
}

uint32_t cm_member_set_public(cm_group* group, std::string_view data) {
  return set_data(group, DataKind::MEMBER, data);
}

uint32_t cm_group_get_public(cm_handle* handle, std::string_view group_name, std::string& data) {
  os_status status;
  Group group;
  if (const uint32_t rc = read_group(status, handle->participant, group_name, group)) return rc;
  data = std::move(group.public_data);
  return CM_OK;
}

uint32_t cm_group_get_private(cm_group* group, std::string& data) {
  os_status status;
  Group shared;
  if (const uint32_t rc = read_group(status, *group->participant, group->name, shared)) return rc;
  // Private data is for members only, and membership is judged by the ticket, not by the member
  // number. If the whole group is gone, the ticket is not found either and the answer is the same.
  if (shared.by_ticket(group->ticket) == nullptr) return CM_ERR_EVICTED;
  data = std::move(shared.private_data);
  return CM_OK;
}

uint32_t cm_group_set_public(cm_group* group, std::string_view data) {
  return set_data(group, DataKind::GROUP_PUBLIC, data);
}

uint32_t cm_group_set_private(cm_group* group, std::string_view data) {
  return set_data(group, DataKind::GROUP_PRIVATE, data);
}

// ---- Locks and the active version ----

uint32_t cm_lock_shared(os_status& status, cm_handle* handle, std::string_view name) {
  return handle->participant.lock(status, name, false);
}

uint32_t cm_lock_exclusive(os_status& status, cm_handle* handle, std::string_view name) {
  return handle->participant.lock(status, name, true);
}

uint32_t cm_unlock(os_status& status, cm_handle* handle, std::string_view name) {
  // A lock belongs to a session, so the one to release is found by its name and the session in the
  // ticket that change supplies.
  return handle->participant.change(status, [&](ClusterState& state, Ticket ticket) {
    return state.release_lock(name, ticket.session);
  });
}

uint32_t cm_set_active_version(cm_handle* handle, uint32_t version, uint32_t timeout_ms) {
  os_status status;
  // The version only rises: with 5 active, a request for 3 leaves 5 and one for 7 makes it 7. Both
  // return CM_OK, so success means at least the requested version, and members that ask for
  // different ones settle on the highest in whatever order they come.
  const Participant::Edit raise = [&](ClusterState& state, Ticket) {
    state.active_version = std::max(state.active_version, version);
    return CM_OK;
  };
  return handle->participant.change(status, raise, Participant::Duration(timeout_ms));
}

uint32_t cm_get_active_version(cm_handle* handle, uint32_t& version) {
  os_status status;
  ClusterState state;
  if (const uint32_t rc = handle->participant.view(status, state)) return rc;
  version = state.active_version;
  return CM_OK;
}
