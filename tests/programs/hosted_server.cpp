// A program that hosts the cluster registry's server, as yebd does, on a clock whose long sleeps
// pass only on demand. It obeys the lines of the named pipe that is its argument, and answers the
// nth of them with "answer n: CODE".
#include <cstdio>
#include <fstream>
#include <sstream>

#include "qelix.h"
#include "support/stepped_clock.h"
#include "threads/maintenance.h"

namespace {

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
  SteppedClock clock(date_from_text("2031/03/01", "YYYY/MM/DD").value());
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
