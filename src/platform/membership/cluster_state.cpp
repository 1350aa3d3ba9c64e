/*
 * Applies joins, departures, data changes and lock requests to one in-memory copy of the cluster's
 * record. A change to a group first alters its members or data and then queues an event that
 * carries the result, so that replaying the events retells the group's history. The order within
 * the vectors carries meaning: the first member is the master, and a lock's queue alone decides
 * who holds it. Nothing here does I/O or takes a mutex.
 */
#include "platform/membership/cluster_state.h"

#include <algorithm>

namespace membership {
namespace {

// Needs at least one member, for the first one is named as master. Callers change the group
// beforehand, since the event takes the incarnation and master as they stand.
void announce(Group& group, cm_event_kind kind, const NodeMap& nodes) {
  group.events.push_back({kind, group.incarnation, group.members.front().number, nodes});
}

// With 0, 1 and 3 taken the answer is 2, so the number of a departed member is used again.
std::optional<uint32_t> lowest_free_number(const Group& group) {
  const NodeMap taken = group.numbers();
  for (uint32_t number = 0; number < QELIX_MAX_NODES; ++number) {
    if (!taken.test(number)) return number;
  }
  return std::nullopt;
}

// The holders are the first request, and the shared ones that only shared ones precede.
size_t count_holders(const std::vector<LockRequest>& queue) {
  // Shared, shared, exclusive, shared gives two holders; an exclusive request in front gives 0,
  // which is raised to 1. An empty queue would give 1 as well, so emptied queues have to be
  // erased.
  const auto exclusive = std::ranges::find(queue, true, &LockRequest::exclusive);
  return std::max<size_t>(exclusive - queue.begin(), 1);
}

}  // namespace

NodeMap Group::numbers() const {
  NodeMap map;
  for (const Member& member : members) map.set(member.number);
  return map;
}

// The pointer leads into the vector and lasts only until the members next change.
const Member* Group::by_number(uint32_t number) const {
  const auto found = std::ranges::find(members, number, &Member::number);
  return found == members.end() ? nullptr : &*found;
}

const Member* Group::by_ticket(Ticket ticket) const {
  const auto found = std::ranges::find(members, ticket, &Member::ticket);
  return found == members.end() ? nullptr : &*found;
}

const Group* ClusterState::group(std::string_view name) const {
  const auto found = groups.find(name);
  return found == groups.end() ? nullptr : &found->second;
}

const Member* ClusterState::member(std::string_view group_name, Ticket ticket) const {
  const Group* found = group(group_name);
  return found == nullptr ? nullptr : found->by_ticket(ticket);
}

uint32_t ClusterState::join(std::string_view name, Member joiner) {
  // A new group cannot fail the checks below, so a refused join leaves no group without members
  // behind.
  Group& joined = groups.try_emplace(std::string(name), Group{.incarnation = retired_incarnation})
                      .first->second;
  if (joiner.number == CM_ANY_MEMBER) {
    const std::optional<uint32_t> number = lowest_free_number(joined);
    if (!number) return CM_ERR_GROUP_FULL;
    joiner.number = *number;
  }
  if (joined.by_number(joiner.number) != nullptr) return CM_ERR_ALREADY_MEMBER;

  // Taken before the announcement, so it is the position of the member's own join event.
  joiner.first_event = joined.next_event();
  joined.members.push_back(std::move(joiner));
  ++joined.incarnation;
  announce(joined, cm_event_kind::RECONFIGURATION, joined.numbers());
  return CM_OK;
}

void ClusterState::leave(std::string_view name, Ticket ticket) {
  if (member(name, ticket) == nullptr) return;
  const auto entry = groups.find(name);
  Group& left = entry->second;
  std::erase_if(left.members, [&](const Member& each) { return each.ticket == ticket; });
  ++left.incarnation;
  if (left.members.empty()) {
    // The maximum, because another group may have retired at a higher incarnation. A group that
    // ends at 6 and is then created anew announces its first join with at least 7.
    retired_incarnation = std::max(retired_incarnation, left.incarnation);
    groups.erase(entry);
  } else {
    announce(left, cm_event_kind::RECONFIGURATION, left.numbers());
  }
}

uint32_t ClusterState::set_data(std::string_view name, Ticket ticket, DataKind kind,
                                std::string_view data) {
  if (member(name, ticket) == nullptr) return CM_ERR_EVICTED;
  Group& changed = groups.find(name)->second;
  if (kind == DataKind::MEMBER) {
    Member& writer = *std::ranges::find(changed.members, ticket, &Member::ticket);
    writer.data = data;
    NodeMap only_writer;
    only_writer.set(writer.number);
    announce(changed, cm_event_kind::MEMBER_DATA, only_writer);
  } else if (kind == DataKind::GROUP_PUBLIC) {
    changed.public_data = data;
    announce(changed, cm_event_kind::GROUP_PUBLIC_DATA, changed.numbers());
  } else {
    changed.private_data = data;
    announce(changed, cm_event_kind::GROUP_PRIVATE_DATA, changed.numbers());
  }
  return CM_OK;
}

bool ClusterState::lock_granted(std::string_view name, Ticket ticket) const {
  const auto entry = locks.find(name);
  if (entry == locks.end()) return false;
  const std::vector<LockRequest>& queue = entry->second;
  // A ticket that is not in the queue gets the queue's length as its place, which is never below
  // the number of holders while the queue has an entry.
  const size_t place = std::ranges::find(queue, ticket, &LockRequest::ticket) - queue.begin();
  return place < count_holders(queue);
}

void ClusterState::request_lock(std::string_view name, LockRequest request) {
  locks[std::string(name)].push_back(request);
}

uint32_t ClusterState::release_lock(std::string_view name, SessionId session) {
  const auto entry = locks.find(name);
  if (entry == locks.end()) return CM_ERR_BAD_ARGUMENT;
  std::vector<LockRequest>& queue = entry->second;
  const auto held = std::ranges::find_if(
      queue, [&](const LockRequest& request) { return request.ticket.session == session; });
  // A request that is still waiting cannot be released. Grants are not stored, so erasing the
  // holder is enough to let the next ones in.
  if (held == queue.end() || !lock_granted(name, held->ticket)) return CM_ERR_BAD_ARGUMENT;
  queue.erase(held);
  if (queue.empty()) locks.erase(entry);
  return CM_OK;
}

bool ClusterState::remove_departed(const Sessions& live) {
  // Whoever is a member or has asked for a lock has made a change.
  const auto departed = [&](SessionId session) { return !live.contains(session); };
  if (std::erase_if(last_serials, [&](const auto& last) { return departed(last.first); }) == 0) {
    return false;
  }

  std::vector<std::pair<std::string, Ticket>> leavers;
  for (const auto& [name, each] : groups) {
    for (const Member& one : each.members) {
      if (departed(one.ticket.session)) leavers.emplace_back(name, one.ticket);
    }
  }
  // The youngest first, so that no event names a dead member as the new master.
  std::ranges::reverse(leavers);
  // If A, B and C joined in this order and A and B are dead, B leaves first and then A, whose
  // event names C. The names are copies because leaving can erase the group that owns the key.
  for (const auto& [name, ticket] : leavers) leave(name, ticket);

  for (auto& [name, queue] : locks) {
    std::erase_if(queue, [&](const LockRequest& each) { return departed(each.ticket.session); });
  }
  std::erase_if(locks, [](const auto& lock) { return lock.second.empty(); });
  return true;
}

void ClusterState::drop_old_events(size_t keep) {
  for (auto& [name, each] : groups) {
    // Positions stay valid: with 10 dropped, 5 queued and 3 to keep, 12 are dropped and the next
    // event is still number 15.
    for (; each.events.size() > keep; ++each.dropped_events) each.events.pop_front();
  }
}

}  // namespace membership
