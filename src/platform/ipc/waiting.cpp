/*
 * Turns deadlines into poll timeouts, blocks on a descriptor until one passes, wakes pollers
 * through an eventfd, and maps errno values to IPC codes.
 */
#include "platform/ipc/waiting.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include "platform/diag.h"
#include "platform/ipc.h"

namespace ipc {

Deadline Deadline::after(uint32_t milliseconds) {
  if (milliseconds == IPC_WAIT_FOREVER) return Deadline(Time::max());
  return Deadline(Time::clock::now() + std::chrono::milliseconds(milliseconds));
}

int Deadline::poll_timeout() const {
  if (unlimited()) return -1;
  // Rounded up so that 0 means passed: with 0.3 ms left this gives 1, where rounding down would
  // end the wait early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Time::clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

uint32_t await(int fd, short events, Deadline deadline) {
  pollfd watched{.fd = fd, .events = events};
  for (;;) {
    // The timeout is worked out anew each round, so signals do not prolong the wait, and one cut
    // to INT_MAX goes on. A deadline already past still gets one look at the descriptor.
    const int ready = poll(&watched, 1, deadline.poll_timeout());
    if (ready > 0) return IPC_OK;
    if (ready < 0 && errno != EINTR) return code_of_errno("poll");
    if (deadline.passed()) return IPC_ERR_TIMEOUT;
  }
}

Signal::Signal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Signal::raise() const { eventfd_write(fd_.get(), 1); }

void Signal::clear() const {
  eventfd_t count = 0;
  // One read resets the counter, however often it was raised; without a raise it returns at once,
  // as the descriptor does not block.
  eventfd_read(fd_.get(), &count);
}

uint32_t code_of_errno(const char* operation) { return code_of_error(errno, operation); }

uint32_t code_of_error(int error, const char* operation) {
  switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN: return IPC_ERR_PEER_GONE;
    case ECONNREFUSED:
    case ENOENT: return IPC_ERR_REFUSED;
    case EADDRINUSE: return IPC_ERR_ADDRESS_IN_USE;
    default:
      diag_trace(VUXMSG, 0, "ipc: %s failed: %s", operation,
                 std::generic_category().message(error).c_str());
      return error == EADDRNOTAVAIL ? IPC_ERR_BAD_ADDRESS : IPC_ERR_FAILED;
  }
}

}  // namespace ipc
