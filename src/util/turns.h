// Turns at something that serves one holder at a time, given fairly: privileged holders first, in
// the order they came, and then the others in rounds, one turn for each waiting owner in each
// round. An owner with many waiters then holds up each other owner by one turn at most, however
// many it has.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_map>

class FairTurns {
 public:
  // Waits for a turn of `owner`; null is privileged.
  void take(const void* owner);
  // Hands the turn to the next waiter, if any.
  void give_back();
  // How many wait for a turn.
  [[nodiscard]] size_t waiting();

 private:
  struct Waiter {
    std::condition_variable woken;
    bool granted = false;
  };

  std::mutex mutex_;  // covers the rest
  bool taken_ = false;
  std::deque<Waiter*> privileged_;
  std::unordered_map<const void*, std::deque<Waiter*>> waiting_;  // of the owners that wait
  std::deque<const void*> rounds_;  // the owners that wait, in the order of their next turns
};

// A turn held for a scope.
class [[nodiscard]] FairTurn {
 public:
  FairTurn(FairTurns& turns, const void* owner) : turns_(turns) { turns_.take(owner); }
  FairTurn(const FairTurn&) = delete;
  FairTurn& operator=(const FairTurn&) = delete;
  ~FairTurn() { turns_.give_back(); }

 private:
  FairTurns& turns_;
};
