#include "util/turns.h"

void FairTurns::take(const TurnOf& turn) {
  std::unique_lock lock(mutex_);
  if (!taken_) {
    taken_ = true;
    holder_ = turn;
    return;
  }
  Waiter waiter;
  order_of(turn).push(turn.owner, &waiter, turn.cost);
  waiter.woken.wait(lock, [&] { return waiter.granted; });
  holder_ = turn;
}

void FairTurns::give_back(TurnCost more) {
  const std::lock_guard lock(mutex_);
  // With nobody waiting the free turn costs nothing to keep.
  if (privileged_.empty() && relayed_.empty() && counted_.empty()) {
    taken_ = false;
    return;
  }
  order_of(holder_).charge(holder_.owner, more);
  if (holder_.of_class == TurnClass::RELAYED) relayed_since_counted_ += holder_.cost + more;
  Waiter* next = next_waiter();
  // The turn passes straight on; the waiter cannot leave before the lock is released.
  next->granted = true;
  next->woken.notify_one();
}

size_t FairTurns::waiting() {
  const std::lock_guard lock(mutex_);
  return privileged_.size() + relayed_.size() + counted_.size();
}

WeighedOrder<FairTurns::Waiter*>& FairTurns::order_of(const TurnOf& turn) {
  switch (turn.of_class) {
    case TurnClass::PRIVILEGED: return privileged_;
    case TurnClass::RELAYED: return relayed_;
    case TurnClass::COUNTED: break;
  }
  return counted_;
}

// With the mutex held, when somebody waits.
FairTurns::Waiter* FairTurns::next_waiter() {
  if (!privileged_.empty()) return privileged_.pop();
  const bool counted_is_due =
      !counted_.empty() && relayed_since_counted_ >= RELAY_SHARES * counted_.next_cost();
  if (relayed_.empty() || counted_is_due) {
    relayed_since_counted_ = 0;
    return counted_.pop();
  }
  return relayed_.pop();
}
