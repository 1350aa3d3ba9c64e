// The registry server of one node.
#include <grp.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "qelix.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr uid_t ROOT = 0;
constexpr size_t ACCOUNT_TEXT_SIZE = 16384;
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

[[noreturn]] void refuse_start(const char* reason) {
  std::fprintf(stderr, "yebd: cannot start: %s\n", reason);
  finish(EXIT_FAILURE);
}

// With its groups; an owner whom the user database does not know keeps the home's group alone.
bool become(uid_t user, gid_t group) {
  std::array<char, ACCOUNT_TEXT_SIZE> text{};
  passwd entry{};
  passwd* found = nullptr;
  if (const int error = getpwuid_r(user, &entry, text.data(), text.size(), &found)) {
    errno = error;
    return false;
  }
  const bool grouped = found != nullptr ? initgroups(found->pw_name, found->pw_gid) == 0
                                        : setgroups(0, nullptr) == 0;
  return grouped && setgid(found != nullptr ? found->pw_gid : group) == 0 && setuid(user) == 0 &&
         getuid() == user && geteuid() == user;
}

// Whoever owns the home may change all that it holds, the programs that the server runs included,
// so a server that root starts for another user's home runs as that user before it touches it.
// The signal that its starter asked for at its own end still comes: a change of user clears it.
void serve_as_home_owner() {
  const char* home = std::getenv("KYTREL_HOME");  // NOLINT(concurrency-mt-unsafe): no threads yet
  struct stat owned {};
  if (geteuid() != ROOT || home == nullptr || stat(home, &owned) != 0 || owned.st_uid == ROOT) {
    return;  // an unusable home is the library's to report
  }
  int at_parents_end = 0;
  prctl(PR_GET_PDEATHSIG, &at_parents_end);
  const pid_t parent = getppid();
  if (!become(owned.st_uid, owned.st_gid)) {
    const char* why = std::strerror(errno);  // NOLINT(concurrency-mt-unsafe): no threads yet
    const std::string reason = std::string("cannot run as the owner of the home, user ") +
                               std::to_string(owned.st_uid) + ": " + why;
    refuse_start(reason.c_str());
  }
  if (at_parents_end != 0 &&
      (prctl(PR_SET_PDEATHSIG, at_parents_end) != 0 || getppid() != parent)) {
    refuse_start("its starter has gone");
  }
}

[[noreturn]] void run_server(uint32_t level) {
  serve_as_home_owner();
  share_heaps();
  std::signal(SIGPIPE, SIG_IGN);  // whoever reads the output may go away
  exit_on_stop_signal();

  qelix_ctx* ctx = nullptr;
  std::array<char, 4 * QELIX_ERROR_TEXT_SIZE> error{};
  uint64_t error_size = error.size();
  if (const uint32_t rc = qelix_init_ext(&ctx, level, error.data(), &error_size)) {
    if (error.front() == '\0') std::snprintf(error.data(), error.size(), "error %u", rc);
    refuse_start(error.data());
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
