// Waking a sleeping thread costs about as much as a whole request. So while events follow each
// other closely, a thread that waits for them polls for a moment before it goes to sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

class EagerWait {
 public:
  // `poll` gives true when the event has come; `sleep` waits for it. Any thread may call this, and
  // one at a time polls.
  template <typename Poll, typename Sleep>
  void wait(const Poll& poll, const Sleep& sleep) {
    if (!is_busy_.load(std::memory_order_relaxed) || !poll_briefly(poll)) sleep();
    const Time now = std::chrono::steady_clock::now();
    const Time previous = last_event_.exchange(now, std::memory_order_relaxed);
    is_busy_.store(has_processors_to_spare() && now - previous < CLOSE_SUCCESSION,
                   std::memory_order_relaxed);
  }

 private:
  using Time = std::chrono::steady_clock::time_point;

  static constexpr std::chrono::microseconds POLLING_TIME{50};
  static constexpr std::chrono::microseconds CLOSE_SUCCESSION{100};
  static constexpr unsigned LEAST_PROCESSORS = 4;

  static bool has_processors_to_spare() {
    static const bool enough = std::thread::hardware_concurrency() >= LEAST_PROCESSORS;
    return enough;
  }

  template <typename Poll>
  bool poll_briefly(const Poll& poll) {
    if (is_polled_.exchange(true, std::memory_order_relaxed)) return false;
    const Time end = std::chrono::steady_clock::now() + POLLING_TIME;
    bool has_come = poll();
    while (!has_come && std::chrono::steady_clock::now() < end) has_come = poll();
    is_polled_.store(false, std::memory_order_relaxed);
    return has_come;
  }

  std::atomic<Time> last_event_{};
  std::atomic<bool> is_busy_{false};
  std::atomic<bool> is_polled_{false};
};
