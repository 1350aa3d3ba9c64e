// A program that hosts the cluster registry's server, as yebd does, on a clock whose long sleeps
// pass only on demand. It obeys the lines of the named pipe that is its argument, and answers the
// nth of them with "answer n: CODE".
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "qelix.h"
#include "threads/maintenance.h"

namespace {

class SteppedClock final : public Clock {
 public:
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
  Date now_ = date_from_text("2031/03/01", "YYYY/MM/DD").value();
  std::multimap<Date, Sleeper*> sleepers_;
  bool busy_ = false;
};

void report_master(uint32_t master, uint32_t /*incarnation*/) {
  std::printf("master is %u\n", master);
}

uint32_t obey(qelix_ctx* ctx, SteppedClock& clock, const std::string& line) {
  std::string command;
  std::string argument;
  std::istringstream(line) >> command >> argument;
  if (command == "kill") return qelix_kill_peer(ctx, argument.c_str(), "(by the test)", 0);
  if (command == "watch") return qelix_register_master_change(ctx, report_master, 0);
  if (command == "dump") return qelix_dump_ctx(ctx, QELIX_DUMP_ALL);
  if (command == "import") return th_upg_oper(ctx, QELIX_OP_IMPORT, std::stoul(argument));
  if (command == "sleepers") {
    clock.await_sleepers(std::stoul(argument));
  } else if (command == "advance") {
    clock.advance(std::chrono::minutes(std::stoul(argument)));
  } else {
    return QELIX_ERR_UNKNOWN_OPERATION;
  }
  return QELIX_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  SteppedClock clock;
  clock_install(&clock);
  qelix_ctx* ctx = nullptr;
  if (qelix_init(&ctx, QELIX_LEVEL_SERVER) != QELIX_OK) std::_Exit(1);
  std::puts("ready");

  std::ifstream commands(argv[1]);
  int number = 0;
  for (std::string line; std::getline(commands, line);) {
    std::printf("answer %d: %u;\n", ++number, obey(ctx, clock, line));
  }
  std::_Exit(0);  // the server's threads still use the clock
}
