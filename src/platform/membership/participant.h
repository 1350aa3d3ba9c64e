// One handle's part in the shared record: reading it, changing it exactly once whatever the
// provider loses on the way, and following it for the events of the groups that were joined.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/membership/cluster_state.h"

namespace membership {
class Participant;
}

struct cm_group {
  membership::Participant* participant = nullptr;
  std::string name;
  cm_join mode = cm_join::QUIET;
  membership::Ticket ticket;

  // Under the participant's mutex_.
  std::optional<uint64_t> next_event;  // nothing until the join has been seen
  std::deque<cm_event> events;
  NodeMap victims;  // evicted from here, and still members
};

namespace membership {

class Participant {
 public:
  // Runs once for each attempt, on the state of that moment. A failure changes nothing.
  using Edit = std::function<uint32_t(ClusterState&, Ticket)>;
  using Duration = std::chrono::milliseconds;

  Participant(std::unique_ptr<Provider> provider, std::shared_ptr<Lease> lease);
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;
  ~Participant();

  [[nodiscard]] std::shared_ptr<const Lease> lease() const { return lease_; }

  // The present state, without those who have departed.
  uint32_t view(os_status& status, ClusterState& state);
  // A change of which it cannot be learnt within `patience` whether it was made ends the
  // participation, so that nobody goes on under a wrong belief.
  uint32_t change(os_status& status, const Edit& edit, std::optional<Duration> patience = {});

  // `joiner.number` comes back as the number that was given.
  uint32_t join(os_status& status, std::string_view name, cm_join mode, Member& joiner,
                cm_group*& group);
  uint32_t leave(os_status& status, const cm_group& group);
  uint32_t wait_event(os_status& status, cm_group& group, std::optional<Duration> timeout,
                      cm_event& event);
  uint32_t evict(os_status& status, cm_group& group, const NodeMap& members);
  uint32_t lock(os_status& status, std::string_view name, bool exclusive);

 private:
  using Attempt = std::function<uint32_t()>;

  [[nodiscard]] Duration default_patience() const { return provider_->departure_time(); }
  uint32_t persist(os_status& status, Duration patience, const Attempt& attempt);
  uint32_t load(os_status& status, Snapshot& snapshot, ClusterState& state);
  uint32_t change_as(os_status& status, Ticket ticket, const Edit& edit, Duration patience);
  uint32_t try_change(os_status& status, Ticket ticket, const Edit& edit);
  uint32_t try_join(os_status& status, cm_group& group, const Member& joiner);
  uint32_t record_departures(os_status& status);

  void follow();
  uint32_t follow_once(os_status& status);
  uint32_t publish(os_status& status, ClusterState state);
  uint32_t check_standing(os_status& status);
  void end(const os_status& reason);

  // These need mutex_.
  uint32_t check_standing_locked(os_status& status);
  void end_locked(const os_status& reason);

  const std::unique_ptr<Provider> provider_;
  const std::shared_ptr<Lease> lease_;

  std::mutex change_mutex_;  // one change at a time; taken before mutex_
  uint64_t last_serial_ = 0;

  std::mutex mutex_;  // covers the rest; never held across a call of the provider
  std::condition_variable changed_;
  ClusterState followed_;  // as far as the events have been handed out
  uint64_t snapshots_ = 0;
  std::list<cm_group> groups_;
  std::optional<os_status> ending_;  // why the participation is over

  std::jthread follower_;
};

}  // namespace membership
