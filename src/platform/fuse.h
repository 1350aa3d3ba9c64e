// Ends a server that is frozen while it holds a lock on a device.
//
// With etcd nobody can kill a node that has been given up, and a stopped process cannot end itself:
// its file locks would keep the next master out for as long as it stays stopped. So while a fuse is
// lit, a timer of the kernel's is set to send SIGKILL at the deadline.
#pragma once

#include <chrono>
#include <optional>

// On the clock of Lease::now. A process has none until it is given one.
void fuse_set_deadline(std::optional<std::chrono::nanoseconds> deadline);

// To be held, on any thread, for as long as a device may be locked. Without a deadline it makes no
// system call.
class LitFuse {
 public:
  LitFuse();
  LitFuse(const LitFuse&) = delete;
  LitFuse& operator=(const LitFuse&) = delete;
  ~LitFuse();
};
