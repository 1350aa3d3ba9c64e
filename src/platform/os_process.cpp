// This process and its children.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <system_error>

#include "platform/descriptor.h"
#include "platform/diag.h"
#include "platform/os.h"
#include "platform/process.h"

struct os_child {
  pid_t pid = 0;  // 0 once it has been waited for
  Descriptor output;
};

namespace {

constexpr int EXIT_NOT_STARTED = 127;
constexpr int EXIT_SIGNAL_BASE = 128;

uint32_t failed(os_status& status, int error_number, std::string operation) {
  status = {OS_FAILED, error_number, std::move(operation)};
  return OS_FAILED;
}

struct Pipe {
  Descriptor read_end;
  Descriptor write_end;

  // The end that the child gets lies above the standard streams, even where those are closed.
  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
    // The child copies the output pipe over descriptors 1 and 2. A report pipe lying there would
    // be overwritten, and a dup2 onto itself would leave close-on-exec set. The duplicate is at
    // least 3, and the first descriptor is given up for it.
    write_end.reset(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    return static_cast<bool>(write_end);
  }
};

std::vector<std::string> environment_for(const std::string& home) {
  const std::string assignment = std::string(HOME_VARIABLE) + "=";
  // The new home replaces an inherited one; with both present the child might find either.
  std::vector<std::string> variables{assignment + home};
  for (char** each = environ; each != nullptr && *each != nullptr; ++each) {
    if (!std::string_view(*each).starts_with(assignment)) variables.emplace_back(*each);
  }
  return variables;
}

// The pointers lead into `texts`, which must stay unchanged until exec. The null at the end is how
// execve finds the end.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The groups go first, and the user last, while the process may still change them. A change of
// user clears the signal at the parent's death, so it comes before that is asked for.
bool become_account(const std::optional<os_account>& account) {
  if (!account) return true;
  return ::setgroups(account->groups.size(), account->groups.data()) == 0 &&
         ::setgid(account->group) == 0 && ::setuid(account->user) == 0 &&
         ::geteuid() == account->user;
}

// Runs between fork and exec in the copy of a threaded process: system calls only. Why the program
// could not be started goes to `report`.
[[noreturn]] void become_program(char** arguments, char** environment, pid_t parent, int output,
                                 int report, const std::optional<os_account>& account) {
  // The signal mask survives exec, so signals that the calling thread blocks would stay blocked in
  // the program.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // A parent that died before prctl sends no signal, but the child then has another parent, which
  // getppid shows. Descriptors from 3 up are only marked to close on exec, so `report` still works
  // when execve fails.
  if (become_account(account) && ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent &&
      ::dup2(output, STDOUT_FILENO) >= 0 && ::dup2(output, STDERR_FILENO) >= 0 &&
      ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO) >= 0) {
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(arguments[0], arguments, environment);
  }
  const int error = errno;
  [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
  ::_exit(EXIT_NOT_STARTED);
}

}  // namespace

namespace {

// Every call of the library asks, and asking the kernel is a system call each time.
// A child that fork() makes forgets the parent's number before it runs anything else.
std::atomic<uint32_t> own_pid = 0;

void forget_own_pid() { own_pid.store(0, std::memory_order_relaxed); }

}  // namespace

uint32_t os_pid_self() {
  // Registered once, on the first call. If that fails, a child could keep its parent's number, so
  // the stored one is ignored and each call asks the kernel.
  static const bool forgets_in_children = pthread_atfork(nullptr, nullptr, forget_own_pid) == 0;
  const uint32_t known = own_pid.load(std::memory_order_relaxed);
  if (known != 0 && forgets_in_children) return known;
  const auto pid = static_cast<uint32_t>(::getpid());
  own_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

uint64_t os_raise_descriptor_limit() {
  const auto reason = [] { return std::generic_category().message(errno); };
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    diag_trace(NO_COMP, 1, "os: cannot read the limit of open descriptors: %s", reason().c_str());
    return 0;
  }
  const rlimit raised{.rlim_cur = limit.rlim_max, .rlim_max = limit.rlim_max};
  // Equal limits need no change. Otherwise a soft limit of 1024 under a hard one of 4096 becomes
  // 4096, or is returned as 1024 when setrlimit fails.
  if (limit.rlim_cur == raised.rlim_cur) return limit.rlim_cur;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    diag_trace(NO_COMP, 1,
               "os: cannot raise the limit of open descriptors from %" PRIu64 " to %" PRIu64 ": %s",
               static_cast<uint64_t>(limit.rlim_cur), static_cast<uint64_t>(raised.rlim_cur),
               reason().c_str());
    return limit.rlim_cur;
  }
  return raised.rlim_cur;
}

void os_exit_now(int exit_status) { ::_exit(exit_status); }

void os_child_deleter::operator()(os_child* child) const {
  // Passes over a child already waited for and a failed fork: kill with 0 would strike the whole
  // process group, and with -1 every process it may signal. The wait keeps the killed child from
  // staying as a zombie.
  if (child->pid > 0) {
    ::kill(child->pid, SIGKILL);
    TEMP_FAILURE_RETRY(::waitpid(child->pid, nullptr, 0));
  }
  delete child;
}

uint32_t os_child_spawn(os_status& status, const std::string& program,
                        const std::vector<std::string>& arguments, const std::string& home,
                        ChildProcess& child) {
  const std::string operation = "Starting " + program;
  // All that allocates or asks the name service happens before the fork, because the child may
  // make only system calls until exec.
  std::vector<std::string> command{program};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<std::string> variables = environment_for(home);
  std::vector<char*> argv = pointers_to(command);
  std::vector<char*> envp = pointers_to(variables);
  std::optional<os_account> account;
  if (const uint32_t rc = os_child_account(status, home, account)) return rc;
  // From here an early return drops `started`, whose deleter ends and collects a child that
  // exists.
  ChildProcess started(new os_child);

  Pipe output;
  Pipe report;
  if (!output.open() || !report.open()) return failed(status, errno, operation);
  const pid_t parent = ::getpid();
  started->pid = ::fork();
  if (started->pid < 0) return failed(status, errno, operation);
  if (started->pid == 0) {
    become_program(argv.data(), envp.data(), parent, output.write_end.get(), report.write_end.get(),
                   account);
  }

  // The parent's copy must close first, or the read below would not end. A successful exec closes
  // the child's copy and the read gives 0; a failure sends errno, so ENOENT arrives as 2.
  report.write_end.reset();
  int error = 0;
  if (TEMP_FAILURE_RETRY(::read(report.read_end.get(), &error, sizeof error)) > 0) {
    return failed(status, error, operation);
  }
  // The parent's write end closes with `output` on return, so reading can end once the child's
  // side is closed.
  started->output = std::move(output.read_end);
  child = std::move(started);
  return OS_OK;
}

// One read may give less than `max_size`. A `max_size` of 0 would look like the end of the output.
uint32_t os_child_read(os_status& status, os_child* child, size_t max_size, std::string& output) {
  output.resize(max_size);
  const ssize_t count = TEMP_FAILURE_RETRY(::read(child->output.get(), output.data(), max_size));
  const int error = errno;
  output.resize(count > 0 ? count : 0);
  if (count < 0) return failed(status, error, "Reading a child's output");
  return count == 0 ? OS_END_OF_OUTPUT : OS_OK;
}

uint32_t os_child_wait(os_status& status, os_child* child, int& exit_code) {
  // Clearing the pid first makes a second wait fail with ECHILD, and keeps the deleter from
  // signalling a number that may by then belong to another process.
  const pid_t pid = std::exchange(child->pid, 0);
  int ending = 0;
  if (pid == 0 || TEMP_FAILURE_RETRY(::waitpid(pid, &ending, 0)) < 0) {
    return failed(status, ECHILD, "Waiting for a child");
  }
  // As shells do it: exit status 3 gives 3, and death by SIGKILL, signal 9, gives 128 + 9 = 137.
  exit_code = WIFEXITED(ending) ? WEXITSTATUS(ending) : EXIT_SIGNAL_BASE + WTERMSIG(ending);
  return OS_OK;
}

bool rand_u32(uint32_t& number) {
  // An error gives -1, which differs from 4 and so means false. Without flags the call waits until
  // the kernel's generator is ready.
  return TEMP_FAILURE_RETRY(::getrandom(&number, sizeof number, 0)) == sizeof number;
}
