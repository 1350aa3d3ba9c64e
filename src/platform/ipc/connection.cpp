/*
 * Carries messages over one socket by way of a channel, and keeps in one status whether the
 * connection is being made, is open, or has ended and why. With a dialer it starts out as
 * connecting, and sends and receives are refused until wait has brought the dialer to its end. A
 * call to end may come in between from another thread, and its reason then takes precedence over
 * the socket's error.
 */
#include "platform/ipc/connection.h"

#include <poll.h>
#include <sys/socket.h>

namespace ipc {

Connection::Connection(Descriptor socket, bool tcp, const Lease* lease,
                       std::optional<os_user_id> peer_user, std::unique_ptr<Dialer> dialer)
    : socket_(std::move(socket)),
      channel_(Channel::over(socket_.get(), tcp, lease)),
      peer_user_(peer_user),
      status_(dialer ? CONNECTING : IPC_OK),
      dialer_(std::move(dialer)),
      dial_stage_(dialer_ ? ipc_dial_stage::SENT : ipc_dial_stage::ANSWERED) {}

uint32_t Connection::send(std::string_view message) {
  if (const uint32_t rc = usable()) return rc;
  if (message.size() > IPC_MAX_MESSAGE_SIZE) return IPC_ERR_WRONG_SIZE;
  return outcome(channel_->send(message, Deadline::after(send_timeout_ms)));
}

uint32_t Connection::send_nowait(std::string_view message) {
  if (const uint32_t rc = usable()) return rc;
  if (message.size() > IPC_MAX_MESSAGE_SIZE) return IPC_ERR_WRONG_SIZE;
  return outcome(channel_->send_nowait(message));
}

uint32_t Connection::flush() {
  if (const uint32_t rc = usable()) return rc;
  return outcome(channel_->flush());
}

uint32_t Connection::receive(std::span<char> buffer) {
  if (const uint32_t rc = usable()) return rc;
  const Deadline deadline = Deadline::after(receive_timeout_ms);
  size_t size = 0;
  uint32_t rc = IPC_OK;
  // Without a time limit the channel blocks in the receive itself; otherwise it only looks, and
  // the wait for input below keeps to the deadline.
  while ((rc = channel_->receive(buffer, size, deadline.unlimited())) == IPC_ERR_WAIT_AGAIN) {
    if (const uint32_t waited = await(fd(), POLLIN, deadline)) return outcome(waited);
  }
  // The message has already been taken by now: with a 16-byte buffer, one of 12 or 20 bytes is
  // used up and reported as the wrong size.
  return outcome(rc == IPC_OK && size != buffer.size() ? IPC_ERR_WRONG_SIZE : rc);
}

uint32_t Connection::try_receive(std::span<char> buffer, size_t& size) {
  if (const uint32_t rc = usable()) return rc;
  return channel_->receive(buffer, size, false);
}

uint32_t Connection::wait(Deadline deadline, ipc_event& event) {
  const std::lock_guard lock(dialer_mx_);
  while (is_connecting()) {
    const uint32_t rc = dialer_->advance();
    dial_stage_ = dialer_->stage();
    if (rc != IPC_ERR_WAIT_AGAIN) {
      uint32_t expected = CONNECTING;
      // Only a status that is still connecting is replaced, so a reason set by end during the
      // advance survives.
      status_.compare_exchange_strong(expected, rc);
    } else if (is_connecting()) {
      // A wait that runs out keeps the dialer, and the next call goes on from there.
      if (const uint32_t waited = dialer_->await_progress(deadline)) return waited;
    }
  }
  dialer_.reset();
  dial_stage_ = ipc_dial_stage::ANSWERED;
  if (const uint32_t rc = status_) return rc;
  event = {.kind = ipc_event_kind::CONNECTED, .endpoint = handle()};
  return IPC_OK;
}

bool Connection::is_open() const {
  pollfd hang_up{.fd = fd(), .events = POLLRDHUP, .revents = 0};
  return status_ == IPC_OK && poll(&hang_up, 1, 0) <= 0;
}

std::string Connection::describe() const {
  const uint32_t status = status_;
  const char* state = status == IPC_OK ? "open" : ipc_error_text(status);
  const std::string user = peer_user_ ? ", peer user [" + std::to_string(*peer_user_) + "]" : "";
  return "connection on descriptor " + std::to_string(fd()) + user + ": " +
         (status == CONNECTING ? "connecting" : state);
}

void Connection::end(uint32_t reason) {
  // The status comes first, so that a thread woken by the shutdown finds the reason in outcome.
  status_ = reason;
  shutdown(fd(), SHUT_RDWR);
}

uint32_t Connection::usable() const {
  const uint32_t status = status_;
  return status == CONNECTING ? IPC_ERR_REFUSED : status;
}

// A call that this side has cut short fails for that reason, whatever the socket made of it.
uint32_t Connection::outcome(uint32_t rc) const {
  if (rc == IPC_OK || rc == IPC_ERR_DAEMON_DOWN) return rc;
  const uint32_t status = status_;
  return status != IPC_OK ? status : rc;
}

}  // namespace ipc
