// One end of a connection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/descriptor.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/dialer.h"
#include "platform/ipc/object.h"
#include "platform/os.h"

namespace ipc {

class Connection final : public Object {
 public:
  // An accepted connection has a blocking socket and no dialer. The lease outlives it. A local
  // caller's connection knows its user.
  Connection(Descriptor socket, bool tcp, const Lease* lease,
             std::optional<os_user_id> peer_user = std::nullopt,
             std::unique_ptr<Dialer> dialer = nullptr);

  uint32_t send(std::string_view message);
  // As Channel::send_nowait and Channel::flush.
  uint32_t send_nowait(std::string_view message);
  uint32_t flush();
  // Waits for a message, which must fill the buffer exactly.
  uint32_t receive(std::span<char> buffer);
  // As Channel::receive, without blocking.
  uint32_t try_receive(std::span<char> buffer, size_t& size);
  void abort() { end(IPC_ERR_PEER_GONE); }

  uint32_t wait(Deadline deadline, ipc_event& event) override;
  void destroy() override { end(IPC_ERR_DESTROYED); }
  [[nodiscard]] std::string describe() const override;

  [[nodiscard]] int fd() const { return socket_.get(); }
  [[nodiscard]] std::optional<os_user_id> peer_user() const { return peer_user_; }
  [[nodiscard]] bool is_connecting() const { return status_ == CONNECTING; }
  [[nodiscard]] bool is_open() const;
  [[nodiscard]] ipc_dial_stage dial_stage() const { return dial_stage_; }
  bool holds_message() { return channel_->holds_message(); }

  std::atomic<uint32_t> send_timeout_ms = IPC_WAIT_FOREVER;
  std::atomic<uint32_t> receive_timeout_ms = IPC_WAIT_FOREVER;

  // The containers' marks: whose epoll set knows the socket, whether an event is due to it, and
  // whether that is room to send rather than a message.
  std::atomic<ipc_handle> registered_with = IPC_NO_HANDLE;
  std::atomic<bool> associated = false;
  std::atomic<bool> awaits_room = false;

 private:
  static constexpr uint32_t CONNECTING = IPC_ERR_WAIT_AGAIN;

  void end(uint32_t reason);
  [[nodiscard]] uint32_t usable() const;
  [[nodiscard]] uint32_t outcome(uint32_t rc) const;

  const Descriptor socket_;
  const std::unique_ptr<Channel> channel_;
  const std::optional<os_user_id> peer_user_;
  std::atomic<uint32_t> status_;  // CONNECTING, then IPC_OK, then why this side has ended it

  std::mutex dialer_mx_;
  std::unique_ptr<Dialer> dialer_;
  // Read without the dialer's lock, which a wait holds.
  std::atomic<ipc_dial_stage> dial_stage_ = ipc_dial_stage::ANSWERED;
};

}  // namespace ipc
