// Waiting on descriptors, in real time.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/descriptor.h"

namespace ipc {

class Deadline {
 public:
  // IPC_WAIT_FOREVER never passes, and never reads the clock.
  static Deadline after(uint32_t milliseconds);

  [[nodiscard]] bool unlimited() const { return at_ == Time::max(); }
  [[nodiscard]] bool passed() const { return poll_timeout() == 0; }
  // What is left, rounded up to milliseconds; -1 without a limit.
  [[nodiscard]] int poll_timeout() const;

  bool operator<(const Deadline& other) const { return at_ < other.at_; }

 private:
  using Time = std::chrono::steady_clock::time_point;

  explicit Deadline(Time at) : at_(at) {}

  Time at_;
};

// IPC_OK once the descriptor has one of the poll `events`, an error or a hang-up.
uint32_t await(int fd, short events, Deadline deadline);

// A descriptor that is readable from raise() until clear().
class Signal {
 public:
  Signal();

  explicit operator bool() const { return static_cast<bool>(fd_); }
  [[nodiscard]] int fd() const { return fd_.get(); }
  void raise() const;
  void clear() const;

 private:
  Descriptor fd_;
};

// The code for the present errno. An unexpected one is logged as a failure of `operation`.
uint32_t code_of_errno(const char* operation);
// The same for an error that a call gave earlier, before other calls could change errno.
uint32_t code_of_error(int error, const char* operation);

}  // namespace ipc
