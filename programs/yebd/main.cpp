// The registry server of one node.
#include <malloc.h>
#include <pthread.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "qelix.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr std::array STOP_SIGNALS{SIGTERM, SIGINT};

constexpr const char* USAGE =
    "Usage: yebd [-local]\n"
    "\n"
    "Serves the cluster registry on the node whose home KYTREL_HOME names; with -local, that\n"
    "node's own registry. Prints \"ready\" once it serves, and stays in the foreground until\n"
    "SIGTERM or SIGINT. The logs are under the home's log/.\n";

// The server's threads run to the last, so no destructor of a static object may.
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// A full batch takes megabytes for a moment. With a heap for each worker, each would keep them.
void share_heaps() {
  constexpr int HEAPS = 2;
  mallopt(M_ARENA_MAX, HEAPS);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
}

// Starting and stopping can both wait long for other nodes. A signal then ends the process on the
// spot, which the store and the cluster take as they take a crash.
void exit_on_stop_signal() {
  struct sigaction action {};
  action.sa_handler = [](int) { std::_Exit(EXIT_SUCCESS); };
  for (const int number : STOP_SIGNALS) sigaction(number, &action, nullptr);
}

void serve_until_stop_signal() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int number : STOP_SIGNALS) sigaddset(&signals, number);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::puts("ready");
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

[[noreturn]] void run_server(uint32_t level) {
  share_heaps();
  std::signal(SIGPIPE, SIG_IGN);  // whoever reads the output may go away
  exit_on_stop_signal();

  qelix_ctx* ctx = nullptr;
  std::array<char, 4 * QELIX_ERROR_TEXT_SIZE> error{};
  uint64_t error_size = error.size();
  if (const uint32_t rc = qelix_init_ext(&ctx, level, error.data(), &error_size)) {
    if (error.front() == '\0') std::snprintf(error.data(), error.size(), "error %u", rc);
    std::fprintf(stderr, "yebd: cannot start: %s\n", error.data());
    finish(EXIT_FAILURE);
  }
  serve_until_stop_signal();
  qelix_terminate(ctx);
  finish(EXIT_SUCCESS);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) run_server(QELIX_LEVEL_SERVER);
  const std::string_view option = argc == 2 ? argv[1] : "";
  if (option == "-local") run_server(QELIX_LOCAL_LEVEL(QELIX_LEVEL_SERVER));
  const bool asked = option == "-help";
  std::fputs(USAGE, asked ? stdout : stderr);
  return asked ? EXIT_SUCCESS : EXIT_USAGE;
}
