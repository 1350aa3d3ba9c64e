#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/descriptor.h"
#include "support/wait.h"

using Arguments = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;  // added to the test's own

// The path of a program of this build.
inline std::string program_path(std::string_view name) {
  return QELIX_BUILD_DIR "/bin/" + std::string(name);
}

// What Process::wait gives for a process that the signal `number` ended.
constexpr int ended_by(int number) {
  constexpr int SIGNALLED = 128;
  return SIGNALLED + number;
}

// A child process whose output is collected. It is killed when the object goes, and when the
// THREAD that started it ends. A sanitizer's report in its output fails the test.
class Process {
 public:
  // The program is looked up in PATH unless it holds a slash.
  explicit Process(const Arguments& command, const Environment& environment = {});
  // Runs `body` in a copy of this process, which should have no other threads yet; its result is
  // the exit status.
  explicit Process(const std::function<int()>& body);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string output() const;  // standard output and errors so far
  bool running();

  void signal(int number);
  void pause();  // returns once the process has stopped
  // As pause, but not while it has the embedded membership's record locked: the other members would
  // stand still until they had evicted it.
  void pause_between_changes();
  void resume();
  void kill();  // returns once it is gone

  // The exit status, or ended_by(signal); nothing while it still runs at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = DEADLINE);
  // False when the process ends, or the time runs out, without having written `text`.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = DEADLINE);

  [[nodiscard]] size_t descriptor_count() const;
  [[nodiscard]] size_t resident_bytes() const;

 private:
  void start(const std::function<int()>& body);

  Descriptor output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Outcome {
  int status;
  std::string output;
};
Outcome run(const Arguments& command, const Environment& environment = {});

// Makes the calling process `user`, with that user's groups. Needs root.
bool become_user(const char* user);
