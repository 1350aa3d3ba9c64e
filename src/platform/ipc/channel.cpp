#include "platform/ipc/channel.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/diag.h"
#include "platform/ipc.h"

namespace ipc {
namespace {

// Sends never block in the kernel: the lease is looked at again after every wait for room.
constexpr int SEND_FLAGS = MSG_DONTWAIT | MSG_NOSIGNAL;

// After a send that failed: IPC_OK when it is to be tried again.
uint32_t await_room(int socket, Deadline deadline) {
  if (errno == EINTR) return IPC_OK;
  return errno == EAGAIN ? await(socket, POLLOUT, deadline) : code_of_errno("send");
}

// After a send that did not wait and failed: IPC_OK when it is to be tried again at once.
uint32_t nowait_failure() {
  if (errno == EINTR) return IPC_OK;
  return errno == EAGAIN ? IPC_ERR_WAIT_AGAIN : code_of_errno("send");
}

uint32_t receive_failure() { return errno == EAGAIN ? IPC_ERR_WAIT_AGAIN : code_of_errno("recv"); }

// One message in each packet.
class PacketChannel final : public Channel {
 public:
  PacketChannel(int socket, const Lease* lease) : socket_(socket), lease_(lease) {}

  uint32_t send(std::string_view message, Deadline deadline) override {
    for (uint32_t rc = flush(); rc != IPC_OK; rc = flush()) {
      if (rc != IPC_ERR_WAIT_AGAIN) return rc;
      if (const uint32_t waited = await(socket_, POLLOUT, deadline)) return waited;
    }
    for (;;) {
      if (has_lapsed(lease_)) return IPC_ERR_DAEMON_DOWN;
      if (::send(socket_, message.data(), message.size(), SEND_FLAGS) >= 0) return IPC_OK;
      if (const uint32_t rc = await_room(socket_, deadline)) return rc;
    }
  }

  // Copied only when it cannot go at once.
  uint32_t send_nowait(std::string_view message) override {
    const std::lock_guard lock(unsent_mx_);
    if (const uint32_t rc = flush_locked(); rc != IPC_OK && rc != IPC_ERR_WAIT_AGAIN) return rc;
    while (unsent_.empty()) {
      if (has_lapsed(lease_)) return IPC_ERR_DAEMON_DOWN;
      if (::send(socket_, message.data(), message.size(), SEND_FLAGS) >= 0) return IPC_OK;
      const uint32_t rc = nowait_failure();
      if (rc == IPC_ERR_WAIT_AGAIN) break;
      if (rc != IPC_OK) return rc;
    }
    unsent_.emplace_back(message);
    return IPC_ERR_WAIT_AGAIN;
  }

  uint32_t flush() override {
    const std::lock_guard lock(unsent_mx_);
    return flush_locked();
  }

  uint32_t receive(std::span<char> buffer, size_t& size, bool block) override {
    ssize_t count = 0;
    // A reset is reported once, ahead of the packets that the peer sent before it.
    do {
      count = recv(socket_, buffer.data(), buffer.size(), MSG_TRUNC | (block ? 0 : MSG_DONTWAIT));
    } while (count < 0 && (errno == EINTR || errno == ECONNRESET));
    if (count < 0) return receive_failure();
    if (count == 0 && is_at_end()) return IPC_ERR_PEER_GONE;
    size = count;
    return IPC_OK;
  }

  bool holds_message() override { return false; }

 private:
  uint32_t flush_locked() {
    while (!unsent_.empty()) {
      if (has_lapsed(lease_)) return IPC_ERR_DAEMON_DOWN;
      const std::string& next = unsent_.front();
      if (::send(socket_, next.data(), next.size(), SEND_FLAGS) >= 0) {
        unsent_.pop_front();
      } else if (const uint32_t rc = nowait_failure()) {
        return rc;
      }
    }
    return IPC_OK;
  }

  // An empty packet reads like the end.
  [[nodiscard]] bool is_at_end() const {
    int queued = 0;
    return await(socket_, POLLRDHUP, Deadline::after(0)) == IPC_OK &&
           (ioctl(socket_, FIONREAD, &queued) != 0 || queued == 0);
  }

  const int socket_;
  const Lease* const lease_;
  std::mutex unsent_mx_;            // covers the next field
  std::deque<std::string> unsent_;  // whole packets
};

// Each message behind its length, which is four bytes in network order.
class StreamChannel final : public Channel {
 public:
  StreamChannel(int socket, const Lease* lease) : socket_(socket), lease_(lease) {}

  uint32_t send(std::string_view message, Deadline deadline) override {
    const Length length = htonl(message.size());
    std::string_view prefix(reinterpret_cast<const char*>(&length), sizeof length);

    const std::lock_guard lock(send_mx_);
    std::string_view kept(unsent_);
    std::string_view none;
    const uint32_t flushed = send_all(none, kept, deadline);
    unsent_.erase(0, unsent_.size() - kept.size());
    if (flushed != IPC_OK) return flushed;
    const uint32_t rc = send_all(prefix, message, deadline);
    // Nothing can follow half a frame.
    if (rc != IPC_OK && prefix.size() != sizeof length) shutdown(socket_, SHUT_RDWR);
    return rc;
  }

  // Copied only as far as it cannot go at once.
  uint32_t send_nowait(std::string_view message) override {
    const Length length = htonl(message.size());
    std::string_view prefix(reinterpret_cast<const char*>(&length), sizeof length);
    const std::lock_guard lock(send_mx_);
    if (const uint32_t rc = flush_locked(); rc != IPC_OK && rc != IPC_ERR_WAIT_AGAIN) return rc;
    if (unsent_.empty()) {
      if (const uint32_t rc = send_at_once(prefix, message); rc != IPC_OK) return rc;
    }
    unsent_.append(prefix).append(message);
    return unsent_.empty() ? IPC_OK : IPC_ERR_WAIT_AGAIN;
  }

  uint32_t flush() override {
    const std::lock_guard lock(send_mx_);
    return flush_locked();
  }

  uint32_t receive(std::span<char> buffer, size_t& size, bool block) override {
    const std::lock_guard lock(receive_mx_);
    while (!frame_is_whole()) {
      if (const uint32_t rc = read_more(block)) return rc;
    }
    size = announced_size();
    std::copy_n(inbox_.data() + sizeof(Length), std::min(size, buffer.size()), buffer.data());
    const size_t frame_size = sizeof(Length) + size;
    filled_ -= frame_size;
    std::memmove(inbox_.data(), inbox_.data() + frame_size, filled_);
    return IPC_OK;
  }

  bool holds_message() override {
    const std::lock_guard lock(receive_mx_);
    return frame_is_whole() || announced_size() > IPC_MAX_MESSAGE_SIZE;
  }

 private:
  using Length = uint32_t;

  // Leaves in both views what was not sent.
  uint32_t send_all(std::string_view& prefix, std::string_view& body, Deadline deadline) const {
    for (;;) {
      if (const uint32_t rc = send_at_once(prefix, body)) return rc;
      if (prefix.empty() && body.empty()) return IPC_OK;
      if (const uint32_t rc = await(socket_, POLLOUT, deadline)) return rc;
    }
  }

  // Sends what it can of the frame; leaves the rest in both views. IPC_OK, or a failure.
  uint32_t send_at_once(std::string_view& prefix, std::string_view& body) const {
    while (!prefix.empty() || !body.empty()) {
      iovec parts[] = {{const_cast<char*>(prefix.data()), prefix.size()},
                       {const_cast<char*>(body.data()), body.size()}};
      const msghdr frame{.msg_iov = parts, .msg_iovlen = std::size(parts)};
      if (has_lapsed(lease_)) return IPC_ERR_DAEMON_DOWN;
      const ssize_t sent = sendmsg(socket_, &frame, SEND_FLAGS);
      if (sent >= 0) {
        const size_t of_prefix = std::min<size_t>(sent, prefix.size());
        prefix.remove_prefix(of_prefix);
        body.remove_prefix(sent - of_prefix);
      } else if (const uint32_t rc = nowait_failure()) {
        return rc == IPC_ERR_WAIT_AGAIN ? IPC_OK : rc;
      }
    }
    return IPC_OK;
  }

  uint32_t flush_locked() {
    while (!unsent_.empty()) {
      if (has_lapsed(lease_)) return IPC_ERR_DAEMON_DOWN;
      const ssize_t sent = ::send(socket_, unsent_.data(), unsent_.size(), SEND_FLAGS);
      if (sent >= 0) {
        unsent_.erase(0, sent);
      } else if (const uint32_t rc = nowait_failure()) {
        return rc;
      }
    }
    return IPC_OK;
  }

  // 0 until the length has arrived.
  [[nodiscard]] size_t announced_size() const {
    Length length = 0;
    if (filled_ >= sizeof length) std::memcpy(&length, inbox_.data(), sizeof length);
    return ntohl(length);
  }

  [[nodiscard]] bool frame_is_whole() const { return filled_ >= sizeof(Length) + announced_size(); }

  uint32_t read_more(bool block) {
    if (announced_size() > IPC_MAX_MESSAGE_SIZE) {
      diag_trace(VUXMSG, 1, "ipc: dropped a peer that announced %zu bytes", announced_size());
      shutdown(socket_, SHUT_RDWR);
      return IPC_ERR_PEER_GONE;
    }
    const ssize_t count =
        recv(socket_, inbox_.data() + filled_, inbox_.size() - filled_, block ? 0 : MSG_DONTWAIT);
    if (count < 0) return errno == EINTR ? IPC_OK : receive_failure();
    filled_ += count;
    return count == 0 ? IPC_ERR_PEER_GONE : IPC_OK;
  }

  const int socket_;
  const Lease* const lease_;
  std::mutex send_mx_;     // keeps frames apart; covers the next field
  std::string unsent_;     // whole frames, the first perhaps in part
  std::mutex receive_mx_;  // covers the rest
  size_t filled_ = 0;
  std::array<char, sizeof(Length) + IPC_MAX_MESSAGE_SIZE> inbox_{};
};

}  // namespace

std::unique_ptr<Channel> Channel::over(int socket, bool tcp, const Lease* lease) {
  if (tcp) return std::make_unique<StreamChannel>(socket, lease);
  return std::make_unique<PacketChannel>(socket, lease);
}

}  // namespace ipc
