/*
 * Keeps one kernel timer for the process, armed for the deadline while at least one LitFuse lives
 * and disarmed otherwise. A change of the deadline and a change of the count both end in set_timer
 * under the same mutex, so the timer matches the latest state of the two.
 */
#include "platform/fuse.h"

#include <csignal>
#include <ctime>
#include <mutex>

namespace {

struct Fuse {
  std::mutex mutex;  // covers the rest
  std::optional<timer_t> timer;
  std::optional<std::chrono::nanoseconds> deadline;
  unsigned lit = 0;

  void set_timer() const {
    if (!timer) return;
    itimerspec when{};  // zero: never
    if (deadline && lit > 0) {
      const auto seconds = std::chrono::floor<std::chrono::seconds>(*deadline);
      // The nanoseconds must stay below a second: 2,500,000,000 becomes 2 s and 500,000,000 ns.
      when.it_value = {seconds.count(), (*deadline - seconds).count()};
    }
    timer_settime(*timer, TIMER_ABSTIME, &when, nullptr);
  }
};

constinit Fuse fuse;

// Without one the next master only waits longer.
std::optional<timer_t> make_timer() {
  sigevent action{};
  action.sigev_notify = SIGEV_SIGNAL;
  action.sigev_signo = SIGKILL;
  timer_t timer{};
  if (timer_create(CLOCK_BOOTTIME, &action, &timer) != 0) return std::nullopt;
  return timer;
}

}  // namespace

void fuse_set_deadline(std::optional<std::chrono::nanoseconds> deadline) {
  const std::lock_guard lock(fuse.mutex);
  if (deadline && !fuse.timer) fuse.timer = make_timer();
  fuse.deadline = deadline;
  fuse.set_timer();
}

LitFuse::LitFuse() {
  const std::lock_guard lock(fuse.mutex);
  // Further fuses find the timer already set.
  if (++fuse.lit == 1) fuse.set_timer();
}

LitFuse::~LitFuse() {
  const std::lock_guard lock(fuse.mutex);
  if (--fuse.lit == 0) fuse.set_timer();
}
