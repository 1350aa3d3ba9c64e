#pragma once

#include <chrono>
#include <thread>

// Generous: tests run side by side, and under the sanitizers.
inline constexpr std::chrono::seconds DEADLINE{60};

// Whether the condition came true in time.
template <typename Condition>
[[nodiscard]] bool wait_until(Condition condition, std::chrono::milliseconds limit = DEADLINE) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
