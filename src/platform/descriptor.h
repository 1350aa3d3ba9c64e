// An owned file descriptor, for the platform layer's own use.
#pragma once

#include <unistd.h>

#include <utility>

// Closes the descriptor it holds when it is destroyed, reset or assigned to. Moving hands the
// descriptor on and leaves -1 behind, and a negative value counts as empty. Whoever calls
// release() must close the result.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Descriptor() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (const int old = std::exchange(fd_, fd); old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};
