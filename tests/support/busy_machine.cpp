#include "support/busy_machine.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Long enough to span many of the scheduler's slices, so that a share of a processor shows.
constexpr auto REFERENCE_TIME = std::chrono::milliseconds(250);
constexpr uint64_t STEPS_BETWEEN_LOOKS = 1 << 16;
// Where the work's result goes, so that the compiler keeps the work.
std::atomic<uint64_t> result_of_work;

std::chrono::nanoseconds own_processor_time() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct Shares {
  std::chrono::nanoseconds wall{0};
  std::chrono::nanoseconds processor{0};
};

// Work that touches no memory, until REFERENCE_TIME has passed: what it gets of a processor.
Shares work_alongside_others() {
  const auto began = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds began_processor = own_processor_time();
  // Steps of a linear congruential generator, each of which needs the one before.
  uint64_t state = 1;
  constexpr uint64_t MULTIPLIER = 6364136223846793005U;
  constexpr uint64_t INCREMENT = 1442695040888963407U;
  while (std::chrono::steady_clock::now() - began < REFERENCE_TIME) {
    for (uint64_t i = 0; i < STEPS_BETWEEN_LOOKS; ++i) state = state * MULTIPLIER + INCREMENT;
    result_of_work.store(state, std::memory_order_relaxed);
  }
  return {std::chrono::steady_clock::now() - began, own_processor_time() - began_processor};
}

}  // namespace

double busy_machine_factor() {
  const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
  std::vector<Shares> shares(processors);
  {
    std::vector<std::jthread> threads;
    for (Shares& share : shares)
      threads.emplace_back([&share] { share = work_alongside_others(); });
  }
  Shares all;
  for (const Shares& share : shares) all.wall += share.wall, all.processor += share.processor;
  if (all.processor.count() == 0) return 1;
  return std::max(1.0, static_cast<double>(all.wall.count()) / all.processor.count());
}
