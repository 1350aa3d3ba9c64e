// Which sessions of this machine are alive, kept by the kernel as record locks on an empty file.
//
// Each session locks a range of its own. Such a lock goes with its process, is not inherited, does
// not survive a reboot and names its holder's process id, so nothing here can be stale. The length
// of the range is the session's heartbeat, which thus dirties no page.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/descriptor.h"
#include "platform/membership/provider.h"

namespace membership {

// Creates the file when it is missing, for the owner of the directory alone. Sets errno.
Descriptor open_shared_file(const std::string& path);

// Calls that give an int give 0 or the system's error number.
class RollCall {
 public:
  struct Presence {
    pid_t pid = 0;  // 0 when the process is outside this one's pid namespace
    uint32_t beat = 0;
  };
  using Attendance = std::map<SessionId, Presence>;

  RollCall() = default;
  RollCall(const RollCall&) = delete;
  RollCall& operator=(const RollCall&) = delete;
  ~RollCall() { withdraw(); }

  int enter(const std::string& path);
  void withdraw();
  [[nodiscard]] SessionId session() const { return session_; }

  void beat();  // for one thread only
  int attendance(Attendance& present) const;
  // A pidfd that is sure to be of the session's process. ESRCH when the session has ended.
  int open_process(SessionId session, Descriptor& process) const;

  // Excludes all other turns, of every process and thread, for as long as it lives.
  class Turn {
   public:
    explicit Turn(const RollCall& roll_call);
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    [[nodiscard]] int error() const { return error_; }

   private:
    std::lock_guard<std::mutex> among_threads_;
    int fd_;
    int error_;
  };

 private:
  struct File;

  static int share_file(const std::string& path, std::shared_ptr<File>& file);
  int look_up(SessionId session, Presence& presence) const;

  std::shared_ptr<File> file_;
  SessionId session_ = 0;
  uint32_t beat_ = 0;
};

}  // namespace membership
