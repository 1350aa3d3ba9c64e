/*
 * A background thread follows the provider's snapshots, while callers' threads change the shared
 * record by reading it, editing a copy and replacing it under the version that was read. Joins and
 * lock requests learn their outcome from the follower, which publishes each snapshot under mutex_
 * and wakes the waiters on changed_. Changes take turns by change_mutex_ and carry a serial that
 * is stored together with the edit, so a repeated attempt recognises itself. The first reason to
 * end is kept in ending_, revokes the lease and is what waits and new changes then answer; leave
 * alone still makes its change afterwards.
 */
#include "platform/membership/participant.h"

#include "platform/diag.h"
#include "platform/membership/background_thread.h"

namespace membership {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::milliseconds RETRY_PAUSE(20);
// A process that leaves is about to end. Should this not be enough, its session's end tells.
constexpr std::chrono::seconds LEAVE_PATIENCE(2);

uint32_t decode(os_status& status, const Snapshot& snapshot, ClusterState& state) {
  std::optional<ClusterState> decoded = decode_state(snapshot.record);
  if (!decoded) {
    return fail(status, CM_ERR_NOT_CONFIGURED, "read",
                "the membership record is damaged, or of an unknown format");
  }
  state = std::move(*decoded);
  return CM_OK;
}

uint32_t no_longer_member(os_status& status) {
  return fail(status, CM_ERR_EVICTED, "membership", "this process is no longer a member");
}

// A reconfiguration that lacks some victims tells that their eviction is complete, so a KILL_DONE
// copy goes in ahead of it. With victims {2, 3} and event nodes {1, 3}, victims becomes {3} and
// the queue gains KILL_DONE, then RECONFIGURATION. Several victims gone at once share one
// KILL_DONE.
void queue_event(cm_group& group, const cm_event& event) {
  if (event.kind == cm_event_kind::RECONFIGURATION) {
    const NodeMap before = group.victims;
    group.victims &= event.nodes;
    if (group.victims != before) {
      group.events.push_back(event);
      group.events.back().kind = cm_event_kind::KILL_DONE;
    }
  }
  group.events.push_back(event);
}

uint32_t hand_out_events(os_status& status, const ClusterState& state, cm_group& group) {
  const Member* self = state.member(group.name, group.ticket);
  // Absence means two things: before next_event is set the join has not been seen yet, which is no
  // error; afterwards the member has been removed.
  if (self == nullptr) return group.next_event ? no_longer_member(status) : CM_OK;

  const Group& shared = *state.group(group.name);
  uint64_t position = group.next_event.value_or(self->first_event);
  // Set for quiet members too, before the return below, because join waits for next_event whatever
  // the mode.
  group.next_event = shared.next_event();
  if (group.mode == cm_join::QUIET) return CM_OK;
  if (position < shared.dropped_events) {
    return fail(status, CM_ERR_EVENTS_LOST, "follow",
                "events of group " + group.name + " are no longer to be had");
  }
  // Positions count from the group's first event, including those dropped since. With 10 dropped,
  // position 12 and next_event() 14, the events at indexes 2 and 3 are queued.
  for (; position < shared.next_event(); ++position) {
    queue_event(group, shared.events[position - shared.dropped_events]);
  }
  return CM_OK;
}

}  // namespace

// follower_ is declared last, so the thread starts when all other members exist, and it is joined
// before any of them is destroyed.
Participant::Participant(std::unique_ptr<Provider> provider, std::shared_ptr<Lease> lease)
    : provider_(std::move(provider)),
      lease_(std::move(lease)),
      follower_(start_background_thread("cm-follower", [this](const auto&) { follow(); })) {}

// Ending first wakes the waiters and keeps the follower from tracing an expected end. The
// interrupt then makes its `next` fail, without which joining the thread could wait for ever.
Participant::~Participant() {
  end({.category = CM_ERR_EVICTED});
  provider_->interrupt();
}

// ---- Reading and changing ----

uint32_t Participant::persist(os_status& status, Duration patience, const Attempt& attempt) {
  const auto deadline = steady_clock::now() + patience;
  // Only a lease lost during the call stops the attempts. leave comes here with the lease already
  // revoked and must still be able to repeat its change.
  const bool was_held = lease_->held();
  for (;;) {
    const uint32_t rc = attempt();
    if (rc != CONFLICT && rc != CM_ERR_UNREACHABLE) return rc;
    if (was_held && !lease_->held()) return check_standing(status);
    // No pause and no deadline here: the patience limits only how long an unreachable provider is
    // tried.
    if (rc == CONFLICT) continue;  // somebody else got on
    if (steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
}

uint32_t Participant::load(os_status& status, Snapshot& snapshot, ClusterState& state) {
  if (const uint32_t rc = provider_->read(status, snapshot)) return rc;
  if (const uint32_t rc = decode(status, snapshot, state)) return rc;
  // Before anything is added: a version holds all the events that it brings, however many.
  state.drop_old_events(provider_->backlog());
  return CM_OK;
}

// Departed members are removed from the caller's copy only; nothing is written back.
uint32_t Participant::view(os_status& status, ClusterState& state) {
  Snapshot snapshot;
  const uint32_t rc =
      persist(status, default_patience(), [&] { return load(status, snapshot, state); });
  if (rc == CM_OK) state.remove_departed(snapshot.sessions);
  return rc;
}

uint32_t Participant::try_change(os_status& status, Ticket ticket, const Edit& edit) {
  Snapshot snapshot;
  ClusterState state;
  if (const uint32_t rc = load(status, snapshot, state)) return rc;
  if (!snapshot.sessions.contains(ticket.session)) return no_longer_member(status);
  state.remove_departed(snapshot.sessions);
  // The serial is written by the same replacement as the edit, so either both are in the record or
  // neither is. Suppose serial 7 was stored but the answer was lost: the next attempt finds 7 and
  // succeeds without editing twice. This needs one ticket for all attempts and one change at a
  // time per session.
  if (std::exchange(state.last_serials[ticket.session], ticket.serial) == ticket.serial) {
    return CM_OK;  // an earlier attempt arrived; only its answer did not
  }
  // A refused edit has altered only the local copy, serial included, and that is discarded here.
  if (const uint32_t rc = edit(state, ticket)) return fail(status, rc, "change", "refused");
  return provider_->replace(status, snapshot.version, encode_state(state));
}

uint32_t Participant::change_as(os_status& status, Ticket ticket, const Edit& edit,
                                Duration patience) {
  const uint32_t rc = persist(status, patience, [&] { return try_change(status, ticket, edit); });
  // Other failures, such as a refused edit, leave the participation intact; join relies on this to
  // try again after CM_ERR_ALREADY_MEMBER.
  if (rc == CM_ERR_UNREACHABLE || rc == CM_ERR_EVICTED) end(status);
  return rc;
}

uint32_t Participant::change(os_status& status, const Edit& edit,
                             std::optional<Duration> patience) {
  const std::lock_guard turn(change_mutex_);
  if (const uint32_t rc = check_standing(status)) return rc;
  return change_as(status, {provider_->session(), ++last_serial_}, edit,
                   patience.value_or(default_patience()));
}

// Every survivor tries; the first to succeed decides the order for all.
uint32_t Participant::record_departures(os_status& status) {
  // No serial is needed: if an attempt took effect unheard, the next one finds those sessions
  // already removed and has nothing to write for them.
  return persist(status, default_patience(), [&] {
    Snapshot snapshot;
    ClusterState state;
    if (const uint32_t rc = load(status, snapshot, state)) return rc;
    if (!state.remove_departed(snapshot.sessions)) return CM_OK;
    return provider_->replace(status, snapshot.version, encode_state(state));
  });
}

// ---- Groups and locks ----

uint32_t Participant::try_join(os_status& status, cm_group& group, const Member& joiner) {
  return change(status, [&](ClusterState& state, Ticket ticket) {
    // The follower may meet the join before this thread hears that it was made.
    const std::lock_guard lock(mutex_);
    group.ticket = ticket;
    Member member = joiner;
    member.ticket = ticket;
    return state.join(group.name, std::move(member));
  });
}

uint32_t Participant::join(os_status& status, std::string_view name, cm_join mode, Member& joiner,
                           cm_group*& group) {
  const auto deadline = steady_clock::now() + provider_->departure_time();
  std::unique_lock lock(mutex_);
  // The group is listed before the attempt so that the follower can meet it. A std::list keeps its
  // elements in place, so the pointer handed out stays good while other groups come and go.
  const auto joined = groups_.insert(groups_.end(), cm_group{this, std::string(name), mode});
  uint32_t rc = CM_OK;
  for (bool worth_trying = true; worth_trying;) {
    // Read before the mutex is let go, so a snapshot published during the attempt counts as new
    // and the wait below returns at once. The mutex must be free during try_join, which takes
    // change_mutex_ and then mutex_ itself.
    const uint64_t seen = snapshots_;
    lock.unlock();
    rc = try_join(status, *joined, joiner);
    lock.lock();
    // Only time tells a dead holder of the number from a live one.
    worth_trying = rc == CM_ERR_ALREADY_MEMBER && steady_clock::now() < deadline;
    if (worth_trying) {
      changed_.wait_until(lock, deadline, [&] { return ending_ || snapshots_ != seen; });
    }
  }
  if (rc == CM_OK) {
    // A successful write is not enough: the follower must have published a state that holds the
    // member. It sets next_event and followed_ under one lock, so the look-up of the number below
    // finds the member.
    changed_.wait(lock, [&] { return ending_ || joined->next_event; });
    rc = check_standing_locked(status);
  } else if (rc == CM_ERR_ALREADY_MEMBER) {
    fail(status, rc, "join",
         "another process is member " + std::to_string(joiner.number) + " of " + joined->name);
  }
  if (rc != CM_OK) {
    groups_.erase(joined);
    return rc;
  }
  joiner.number = followed_.member(name, joined->ticket)->number;
  group = &*joined;
  return CM_OK;
}

uint32_t Participant::leave(os_status& status, const cm_group& group) {
  // Ending comes before taking the turn: a change under way on another thread then stops repeating
  // instead of holding change_mutex_ for its full patience. `change` cannot be used below, as it
  // would refuse once ending_ is set.
  end({.category = CM_ERR_EVICTED, .operation = "leave", .detail = "this process has left"});
  const std::lock_guard turn(change_mutex_);
  const Edit remove = [&](ClusterState& state, Ticket) {
    state.leave(group.name, group.ticket);
    return CM_OK;
  };
  const uint32_t rc =
      change_as(status, {provider_->session(), ++last_serial_}, remove, LEAVE_PATIENCE);
  // Evicted means that the session is gone already, which is as good as having left.
  return rc == CM_ERR_EVICTED ? CM_OK : rc;
}

// A timeout gives CM_OK with an empty event. Once the participation is over its reason is
// returned, even if events are still queued.
uint32_t Participant::wait_event(os_status& status, cm_group& group,
                                 std::optional<Duration> timeout, cm_event& event) {
  event = {};
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return ending_ || !group.events.empty(); };
  if (timeout) {
    changed_.wait_for(lock, *timeout, ready);
  } else {
    changed_.wait(lock, ready);
  }
  if (const uint32_t rc = check_standing_locked(status)) return rc;
  if (!group.events.empty()) {
    event = group.events.front();
    group.events.pop_front();
  }
  return CM_OK;
}

uint32_t Participant::evict(os_status& status, cm_group& group, const NodeMap& members) {
  ClusterState state;
  if (const uint32_t rc = check_standing(status)) return rc;
  if (const uint32_t rc = view(status, state)) return rc;
  if (state.member(group.name, group.ticket) == nullptr) return no_longer_member(status);

  const Group& shared = *state.group(group.name);
  for (const Member& victim : shared.members) {
    if (!members.test(victim.number)) continue;
    std::unique_lock lock(mutex_);
    // Marked before the provider is asked, since the follower may see the victim's removal before
    // this thread has its answer, and KILL_DONE depends on the mark.
    group.victims.set(victim.number);
    lock.unlock();
    const uint32_t rc = persist(status, default_patience(),
                                [&] { return provider_->evict(status, victim.ticket.session); });
    if (rc == CM_OK) continue;
    lock.lock();
    // The first failure ends the loop. Victims dealt with earlier stay marked and still get their
    // KILL_DONE; later ones are not tried.
    group.victims.clear(victim.number);
    group.events.push_back({cm_event_kind::KILL_FAILED, shared.incarnation,
                            shared.members.front().number, shared.numbers()});
    changed_.notify_all();
    return rc;
  }
  return CM_OK;
}

uint32_t Participant::lock(os_status& status, std::string_view name, bool exclusive) {
  Ticket request;
  const uint32_t rc = change(status, [&](ClusterState& state, Ticket ticket) {
    // Should a later attempt find its serial stored, the edit is skipped, but the earlier attempt
    // has set the same ticket here.
    request = ticket;
    state.request_lock(name, {ticket, exclusive});
    return CM_OK;
  });
  if (rc != CM_OK) return rc;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ending_ || followed_.lock_granted(name, request); });
  return check_standing_locked(status);
}

// ---- Following ----

void Participant::follow() {
  os_status status;
  while (follow_once(status) == CM_OK) {
  }
  const std::lock_guard lock(mutex_);
  if (!ending_) {
    diag_trace(VUXMAS, 0, "cm_follow: Membership ended [%u]: %s", status.category,
               status.detail.c_str());
  }
  end_locked(status);
}

// The snapshot is published as recorded, and departures are then written as a change of their own.
// Their events come back with a later snapshot, in the same order for every survivor.
uint32_t Participant::follow_once(os_status& status) {
  Snapshot snapshot;
  ClusterState state;
  if (const uint32_t rc = provider_->next(status, snapshot)) return rc;
  if (const uint32_t rc = decode(status, snapshot, state)) return rc;
  if (const uint32_t rc = publish(status, state)) return rc;
  return state.remove_departed(snapshot.sessions) ? record_departures(status) : CM_OK;
}

// A failure in one group ends the whole participation. Events are queued before followed_ is
// replaced, all under one lock, so waiters see both or neither; the events kept in followed_ are
// then no longer needed.
uint32_t Participant::publish(os_status& status, ClusterState state) {
  const std::lock_guard lock(mutex_);
  if (const uint32_t rc = check_standing_locked(status)) return rc;
  for (cm_group& group : groups_) {
    if (const uint32_t rc = hand_out_events(status, state, group)) {
      diag_trace(VUXMAS, 0, "cm_follow: Cannot go on [%u]: %s", rc, status.detail.c_str());
      end_locked(status);
      return rc;
    }
  }
  state.drop_old_events(0);
  followed_ = std::move(state);
  ++snapshots_;
  changed_.notify_all();
  return CM_OK;
}

uint32_t Participant::check_standing(os_status& status) {
  const std::lock_guard lock(mutex_);
  return check_standing_locked(status);
}

uint32_t Participant::check_standing_locked(os_status& status) {
  // After a pause the lease has lapsed before any other thread has had the time to notice.
  if (!lease_->held()) end_locked({CM_ERR_EVICTED, 0, "membership", "the lease has lapsed"});
  if (!ending_) return CM_OK;
  status = *ending_;
  return status.category;
}

void Participant::end(const os_status& reason) {
  const std::lock_guard lock(mutex_);
  end_locked(reason);
}

// May be called repeatedly: the first reason stays, and later ones only revoke and wake again.
void Participant::end_locked(const os_status& reason) {
  lease_->revoke();
  if (!ending_) ending_ = reason;
  changed_.notify_all();
}

}  // namespace membership
