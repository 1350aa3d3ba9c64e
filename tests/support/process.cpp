/*
 * Runs a command or a function in a forked child and lets a test watch, signal, stop and reap it.
 * Both constructors end in start, which points the child's standard output and error at a memory
 * file that the parent can read at any time. Only running() reaps the child and records its
 * status; signal, pause, kill and wait all go through it, so no signal is sent to a process id
 * that has been given up. The destructor kills first, then searches the final output for sanitizer
 * reports.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/files.h"

namespace {

constexpr int NOT_EXECUTED = 127;

// The pointers borrow from `texts`, which must outlive them unchanged; exec needs the closing
// null.
std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> environment_with(const Environment& additions) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : additions) entries.push_back(name + "=" + value);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // An added variable replaces the inherited one, so no name from `additions` comes twice.
    if (!additions.contains(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  return entries;
}

std::string proc_path(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

}  // namespace

Process::Process(const Arguments& command, const Environment& environment) {
  // Built before the fork, so that the child has nothing left to allocate before it calls exec.
  const std::vector<std::string> entries = environment_with(environment);
  const std::vector<char*> argv = pointers_to(command);
  const std::vector<char*> envp = pointers_to(entries);
  start([&] {
    execvpe(argv[0], argv.data(), envp.data());
    return NOT_EXECUTED;
  });
}

Process::Process(const std::function<int()>& body) {
  // Text still buffered here would be copied into the child and come out twice.
  fflush(nullptr);
  start([&] {
    const int status = body();
    // The child leaves through _exit, which does not flush stdio.
    fflush(nullptr);
    return status;
  });
}

void Process::start(const std::function<int()>& body) {
  output_.reset(memfd_create("output", MFD_CLOEXEC));
  // Each write goes to the end, so all that share the file add to it without overwriting.
  fcntl(output_.get(), F_SETFL, O_APPEND);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork");
  // A group of its own, which the test keeps from being orphaned: the kernel hangs up on the
  // stopped members of an orphaned group, as the test runner's group can be once the shell that
  // started the runner in the background has gone. Both sides set it, so that it holds before
  // either goes on.
  setpgid(pid_ > 0 ? pid_ : 0, 0);
  if (pid_ > 0) return;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  dup2(output_.get(), STDOUT_FILENO);
  dup2(output_.get(), STDERR_FILENO);
  // _exit skips the exit handlers and static destructors copied from the test, and noexcept turns
  // an escaping exception into the child's death instead of unwinding into the copied test.
  _exit([&]() noexcept { return body(); }());
}

Process::~Process() {
  kill();
  const std::string text = output();
  if (contains(text, "Sanitizer") || contains(text, "runtime error:")) ADD_FAILURE() << text;
}

std::string Process::output() const {
  std::string text;
  char piece[4096];
  ssize_t count = 0;
  // Reading by offset leaves alone the file position that the child's descriptors share.
  while ((count = pread(output_.get(), piece, sizeof piece, static_cast<off_t>(text.size()))) > 0) {
    text.append(piece, count);
  }
  return text;
}

bool Process::running() {
  int status = 0;
  // A stopped child still counts as running, as stops are not asked for. Exit status 3 is kept as
  // 3, death by SIGKILL (9) as 137.
  if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : ended_by(WTERMSIG(status));
  }
  return !status_;
}

void Process::signal(int number) {
  if (running()) ::kill(pid_, number);
}

void Process::pause() {
  signal(SIGSTOP);
  siginfo_t info{};
  // WEXITED ends the wait if the child dies instead of stopping; WNOWAIT leaves its status for
  // running() to collect.
  if (running()) waitid(P_PID, pid_, &info, WSTOPPED | WEXITED | WNOWAIT);
}

void Process::pause_between_changes() {
  const auto holds_first_byte = [&] {
    std::ifstream locks("/proc/locks");
    // A matching line reads like "1: POSIX ADVISORY WRITE 1234 08:01:77 0 0": the last two numbers
    // are the range, here the first byte alone. The spaces keep 123 from matching 1234.
    const std::string held = " WRITE " + std::to_string(pid_) + " ";
    for (std::string line; std::getline(locks, line);) {
      if (line.find(held) != std::string::npos && line.ends_with(" 0 0")) return true;
    }
    return false;
  };
  const bool paused = wait_until([&] {
    // Stop first, look second: a stopped process can neither take nor drop the lock, so the answer
    // still holds on return.
    pause();
    if (!holds_first_byte()) return true;
    resume();
    return false;
  });
  if (!paused) throw std::runtime_error("the process never let go of the membership's record");
}

void Process::resume() { signal(SIGCONT); }

void Process::kill() {
  signal(SIGKILL);
  siginfo_t info{};
  while (running()) waitid(P_PID, pid_, &info, WEXITED | WNOWAIT);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  return wait_until([&] { return !running(); }, limit) ? status_ : std::nullopt;
}

bool Process::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  const auto written = [&] { return contains(output(), text); };
  // Looks once more at the end, because the process may write the text and exit between the two
  // checks.
  return wait_until([&] { return written() || !running(); }, limit) && written();
}

size_t Process::descriptor_count() const {
  return std::distance(std::filesystem::directory_iterator(proc_path(pid_, "fd")), {});
}

size_t Process::resident_bytes() const {
  size_t total_pages = 0;
  size_t resident_pages = 0;
  // Both counts are in pages and stay 0 if the file cannot be read.
  std::ifstream(proc_path(pid_, "statm")) >> total_pages >> resident_pages;
  return resident_pages * sysconf(_SC_PAGESIZE);
}

Outcome run(const Arguments& command, const Environment& environment) {
  Process process(command, environment);
  // -1 means that the deadline passed; the output is then what had been written so far, and the
  // destructor kills the process.
  const int status = process.wait().value_or(-1);
  return {status, process.output()};
}

bool become_user(const char* user) {
  const passwd* entry = getpwnam(user);
  if (entry == nullptr) return false;
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  // The user comes last, since setting the groups needs the root rights that setuid gives up.
  if (initgroups(user, gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return false;
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // a change of user has cleared it
  return true;
}
