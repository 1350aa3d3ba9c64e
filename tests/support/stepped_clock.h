// A clock whose long sleeps pass only on demand, for a server that runs inside the test's process
// or a copy of it.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock.h"

class SteppedClock final : public Clock {
 public:
  explicit SteppedClock(Date start) : now_(start) {}

  Date now() override {
    const std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep(std::chrono::microseconds duration) override {
    if (duration < LONG_SLEEP) return std::this_thread::sleep_for(duration);
    thread_local Sleeper self{this};
    std::unique_lock lock(mutex_);
    sleepers_.emplace(now_ + duration, &self);
    self.awake = false;
    busy_ = false;
    changed_.notify_all();
    changed_.wait(lock, [] { return self.awake; });
  }

  void await_sleepers(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleepers_.size() >= count; });
  }

  // Wakes the sleepers that fall due one at a time, each until it sleeps again or ends.
  void advance(std::chrono::minutes span) {
    std::unique_lock lock(mutex_);
    const Date end = now_ + span;
    while (!sleepers_.empty() && sleepers_.begin()->first <= end) {
      const auto due = sleepers_.extract(sleepers_.begin());
      now_ = due.key();
      due.mapped()->awake = busy_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !busy_; });
    }
    now_ = end;
  }

 private:
  static constexpr std::chrono::seconds LONG_SLEEP{10};

  struct Sleeper {
    ~Sleeper() {
      const std::lock_guard lock(clock->mutex_);
      clock->busy_ = false;
      clock->changed_.notify_all();
    }
    SteppedClock* clock;
    bool awake = true;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  Date now_;
  std::multimap<Date, Sleeper*> sleepers_;
  bool busy_ = false;
};
