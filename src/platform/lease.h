// A server's right to speak for its node. The membership layer grants it and the IPC layer asks
// for it before every message, so that a node that the others have given up answers nobody.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>

class Lease {
 public:
  // Runs on while the process is stopped and while the machine is suspended.
  static std::chrono::nanoseconds now() {
    timespec time{};
    clock_gettime(CLOCK_BOOTTIME, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  }

  // A lease holds without limit until it is first renewed. Once lapsed it stays so.
  [[nodiscard]] bool held() const {
    const int64_t deadline = deadline_.load();
    return deadline == UNLIMITED || now().count() < deadline;
  }

  // False when it has lapsed.
  bool renew_until(std::chrono::nanoseconds deadline) {
    int64_t current = deadline_.load();
    while (current == UNLIMITED || now().count() < current) {
      if (deadline_.compare_exchange_weak(current, deadline.count())) return true;
    }
    return false;
  }

  void revoke() { deadline_ = 0; }

 private:
  static constexpr int64_t UNLIMITED = std::numeric_limits<int64_t>::max();

  std::atomic<int64_t> deadline_ = UNLIMITED;
};
