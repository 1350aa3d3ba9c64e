#include "util/turns.h"

void FairTurns::take(const void* owner) {
  std::unique_lock lock(mutex_);
  if (!taken_) {
    taken_ = true;
    return;
  }
  Waiter waiter;
  if (owner == nullptr) {
    privileged_.push_back(&waiter);
  } else {
    std::deque<Waiter*>& own = waiting_[owner];
    if (own.empty()) rounds_.push_back(owner);
    own.push_back(&waiter);
  }
  waiter.woken.wait(lock, [&] { return waiter.granted; });
}

void FairTurns::give_back() {
  const std::lock_guard lock(mutex_);
  Waiter* next = nullptr;
  if (!privileged_.empty()) {
    next = privileged_.front();
    privileged_.pop_front();
  } else if (!rounds_.empty()) {
    const void* owner = rounds_.front();
    rounds_.pop_front();
    const auto own = waiting_.find(owner);
    next = own->second.front();
    own->second.pop_front();
    if (own->second.empty()) {
      waiting_.erase(own);
    } else {
      rounds_.push_back(owner);
    }
  }
  if (next == nullptr) {
    taken_ = false;
    return;
  }
  // The turn passes straight on; the waiter cannot leave before the lock is released.
  next->granted = true;
  next->woken.notify_one();
}

size_t FairTurns::waiting() {
  const std::lock_guard lock(mutex_);
  size_t count = privileged_.size();
  for (const auto& [owner, own] : waiting_) count += own.size();
  return count;
}
