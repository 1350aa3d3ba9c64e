// Whole messages over a connected socket, in the two framings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/ipc/waiting.h"
#include "platform/lease.h"

namespace ipc {

class Channel {
 public:
  // The socket and the lease (may be null) stay the caller's.
  static std::unique_ptr<Channel> over(int socket, bool tcp, const Lease* lease);

  virtual ~Channel() = default;

  // What a send that does not wait left behind goes first.
  virtual uint32_t send(std::string_view message, Deadline deadline) = 0;
  // Takes the message whole and keeps what the socket has no room for, behind what it kept before.
  // IPC_OK once nothing is kept, IPC_ERR_WAIT_AGAIN while something is.
  virtual uint32_t send_nowait(std::string_view message) = 0;
  // Sends what was kept, as far as there is room; the same results.
  virtual uint32_t flush() = 0;
  // Takes the next message. `size` is its own; what does not fit the buffer is dropped. Without
  // `block`, which needs a blocking socket, it gives IPC_ERR_WAIT_AGAIN until one is whole.
  virtual uint32_t receive(std::span<char> buffer, size_t& size, bool block) = 0;
  // Whether a whole message has been read ahead, so that the socket will not tell of it.
  virtual bool holds_message() = 0;
};

inline bool has_lapsed(const Lease* lease) { return lease != nullptr && !lease->held(); }

}  // namespace ipc
