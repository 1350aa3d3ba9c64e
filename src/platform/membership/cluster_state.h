// The shared record: every group and lock of a cluster, and the rules by which they change. Since
// one compare-and-swap replaces all of it, all members agree on one order of changes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/membership/provider.h"

namespace membership {

// Names one change of one session, and the membership or the lock request that it made.
struct Ticket {
  SessionId session = 0;
  uint64_t serial = 0;

  bool operator==(const Ticket&) const = default;
};

struct Member {
  Ticket ticket;
  uint32_t number = 0;
  uint32_t node = 0;
  uint64_t first_event = 0;  // the position of its join among the group's events
  std::string data;
};

struct Group {
  uint32_t incarnation = 0;
  std::vector<Member> members;  // the longest-standing first; never empty
  std::string public_data;
  std::string private_data;
  uint64_t dropped_events = 0;  // the position of the first of `events`
  std::deque<cm_event> events;

  [[nodiscard]] NodeMap numbers() const;
  [[nodiscard]] const Member* by_number(uint32_t number) const;
  [[nodiscard]] const Member* by_ticket(Ticket ticket) const;
  [[nodiscard]] uint64_t next_event() const { return dropped_events + events.size(); }
};

struct LockRequest {
  Ticket ticket;
  bool exclusive = false;
};

enum class DataKind { MEMBER, GROUP_PUBLIC, GROUP_PRIVATE };

struct ClusterState {
  std::map<std::string, Group, std::less<>> groups;
  std::map<std::string, std::vector<LockRequest>, std::less<>> locks;  // in the order of asking
  // Tells a session that repeats a change whether its earlier attempt arrived.
  std::map<SessionId, uint64_t> last_serials;
  uint32_t retired_incarnation = 0;  // a group that comes back goes on above it
  uint32_t active_version = 0;

  [[nodiscard]] const Group* group(std::string_view name) const;
  [[nodiscard]] const Member* member(std::string_view group_name, Ticket ticket) const;
  [[nodiscard]] bool lock_granted(std::string_view name, Ticket ticket) const;

  // `joiner.number` may be CM_ANY_MEMBER.
  uint32_t join(std::string_view name, Member joiner);
  void leave(std::string_view name, Ticket ticket);
  uint32_t set_data(std::string_view name, Ticket ticket, DataKind kind, std::string_view data);
  void request_lock(std::string_view name, LockRequest request);
  uint32_t release_lock(std::string_view name, SessionId session);

  // Takes out all that belongs to sessions other than `live`. False when there was nothing.
  bool remove_departed(const Sessions& live);
  void drop_old_events(size_t keep);
};

std::string encode_state(const ClusterState& state);
// An empty record is the empty state. Nothing for a damaged record or an unknown format.
std::optional<ClusterState> decode_state(std::string_view record);

}  // namespace membership
