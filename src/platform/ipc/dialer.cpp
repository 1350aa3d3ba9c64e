#include "platform/ipc/dialer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/diag.h"
#include "platform/ipc.h"
#include "platform/ipc/peer_user.h"

namespace ipc {
namespace {

// A caller of a home's socket whose backlog is full waits in the kernel's queue, which gives each
// place that the listener frees to the caller that has waited longest: one that polled would lose
// them all to the callers that wait there, for as long as they keep calling. A wait that runs out
// gives up its place too, and begins again behind all that came meanwhile, so each one lasts a
// second. Destroying the endpoint does not wake it: a destroy waits that out at the most.
constexpr uint32_t BACKLOG_WAIT_MS = 1000;

// None for a zero `wait`.
bool set_send_timeout(int socket, std::chrono::milliseconds wait) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(wait);
  const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(wait - seconds);
  const timeval limit{.tv_sec = seconds.count(), .tv_usec = rest.count()};
  return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

// TCP joins a socket to itself when it is given, as its own, the port that nobody listens on.
bool is_connected_to_itself(int socket) {
  return SocketAddress::own_end(socket).text() == SocketAddress::peer_end(socket).text();
}

}  // namespace

uint32_t Dialer::advance() {
  if (!connected_) {
    if (const uint32_t rc = connect_socket()) return rc;
    connected_ = true;
    if (const uint32_t rc = check_server()) return rc;
  }
  if (check_) {
    if (const uint32_t rc = advance_check(*check_, socket_)) return rc;
  }
  return fcntl(socket_, F_SETFL, 0) == 0 ? IPC_OK : code_of_errno("fcntl");
}

uint32_t Dialer::await_progress(Deadline deadline) const {
  if (!connected_ && own_try_.socket >= 0) return await_any_try(deadline);
  if (address_.is_tcp()) return await(socket_, connected_ ? POLLIN : POLLOUT, deadline);
  if (deadline.passed()) return IPC_ERR_TIMEOUT;
  await_backlog(std::min(deadline, Deadline::after(BACKLOG_WAIT_MS)));
  return IPC_OK;
}

void Dialer::try_on(uint32_t tries) {
  if (tries <= 1) return;
  own_try_.socket = socket_;
  unsent_tries_ = tries - 1;
  next_try_at_ = std::chrono::steady_clock::now() + TRY_SPACING;
}

void Dialer::set_out_due_tries() {
  const auto now = std::chrono::steady_clock::now();
  const bool none_under_way = own_lost_ && spares_.empty();
  if (unsent_tries_ == 0 || (now < next_try_at_ && !none_under_way)) return;
  --unsent_tries_;
  next_try_at_ = now + TRY_SPACING;
  Descriptor spare = open_socket(address_);
  if (!spare) return;  // those that there are seek it still
  Try& attempt = spare_tries_.emplace_back(Try{.socket = spare.get()});
  spares_.push_back(std::move(spare));
  (void)connect_one(attempt.socket);  // follow() finds how it went
}

std::vector<Dialer::Try> Dialer::tries() const {
  std::vector<Try> all = spare_tries_;
  if (!own_lost_) all.push_back(own_try_);
  return all;
}

uint32_t Dialer::await_any_try(Deadline deadline) const {
  std::vector<pollfd> watched;
  for (const Try& attempt : tries()) {
    const auto events = static_cast<short>(attempt.connected ? POLLIN : POLLOUT);
    watched.push_back({.fd = attempt.socket, .events = events});
  }
  for (;;) {
    int timeout = deadline.poll_timeout();
    if (unsent_tries_ > 0) {
      const auto until_next = std::chrono::ceil<std::chrono::milliseconds>(
          next_try_at_ - std::chrono::steady_clock::now());
      const int next = static_cast<int>(std::max<int64_t>(until_next.count(), 0));
      timeout = timeout < 0 ? next : std::min(timeout, next);
    }
    const int ready = poll(watched.data(), watched.size(), timeout);
    if (ready > 0) return IPC_OK;
    if (ready < 0 && errno != EINTR) return code_of_errno("poll");
    if (deadline.passed()) return IPC_ERR_TIMEOUT;
    if (ready == 0 && unsent_tries_ > 0) return IPC_OK;  // the next try's time has come
  }
}

// Of several tries, one whose handshake is done but which hears nothing has most likely lost its
// last packet in a flooded listener's full backlog, whose short wait it would have had otherwise:
// the dial is as far as its first packet until one is taken.
ipc_dial_stage Dialer::stage() const {
  if (!connected_) return ipc_dial_stage::SENT;
  const bool answered =
      !check_ || check_->wanted() < PeerCheck::CHALLENGE_SIZE + PeerCheck::PROOF_SIZE;
  return answered ? ipc_dial_stage::ANSWERED : ipc_dial_stage::CONNECTED;
}

// Connects in the wait, if it can: advance() then finds the socket connected.
void Dialer::await_backlog(Deadline deadline) const {
  const int flags = fcntl(socket_, F_GETFL);
  if (flags < 0 || fcntl(socket_, F_SETFL, flags & ~O_NONBLOCK) != 0) return;
  const std::chrono::milliseconds wait(std::max(deadline.poll_timeout(), 1));
  if (set_send_timeout(socket_, wait)) {
    (void)connect(socket_, address_.get(), address_.length);  // advance() finds the outcome
    set_send_timeout(socket_, std::chrono::milliseconds::zero());
  }
  fcntl(socket_, F_SETFL, flags);
}

uint32_t Dialer::connect_socket() {
  return own_try_.socket < 0 ? connect_one(socket_) : seek_on_every_try();
}

// Repeating the call tells how an attempt that is under way has ended.
uint32_t Dialer::connect_one(int socket) const {
  const SocketAddress& address = address_;
  if (connect(socket, address.get(), address.length) != 0 && errno != EISCONN) {
    const bool pending = errno == EINPROGRESS || errno == EALREADY || errno == EAGAIN;
    return pending ? IPC_ERR_WAIT_AGAIN : code_of_errno("connect");
  }
  return address.is_tcp() && is_connected_to_itself(socket) ? IPC_ERR_REFUSED : IPC_OK;
}

// A try that fails is dropped; the dial fails once every one has.
uint32_t Dialer::seek_on_every_try() {
  const auto taken = [this] {
    spare_tries_.clear(), spares_.clear();
    unsent_tries_ = 0;
  };
  if (!own_lost_) {
    const uint32_t rc = follow(own_try_);
    if (rc == IPC_OK) {
      taken();
      return IPC_OK;
    }
    if (rc != IPC_ERR_WAIT_AGAIN) own_lost_ = true, lost_code_ = rc;
  }
  for (size_t i = 0; i < spare_tries_.size();) {
    const uint32_t rc = follow(spare_tries_[i]);
    if (rc == IPC_OK) {
      const bool adopted = dup3(spare_tries_[i].socket, socket_, O_CLOEXEC) == socket_;
      taken();
      return adopted ? IPC_OK : code_of_errno("dup3");
    }
    if (rc == IPC_ERR_WAIT_AGAIN) {
      ++i;
      continue;
    }
    lost_code_ = rc;
    spare_tries_.erase(spare_tries_.begin() + static_cast<ptrdiff_t>(i));
    spares_.erase(spares_.begin() + static_cast<ptrdiff_t>(i));
  }
  set_out_due_tries();
  if (own_lost_ && spares_.empty() && unsent_tries_ == 0) return lost_code_;
  return IPC_ERR_WAIT_AGAIN;
}

// A listener that has taken a caller sends its challenge at once: a socket whose handshake is done
// but which has nothing to read may still wait in the listener's backlog, or have lost its last
// packet there.
uint32_t Dialer::follow(Try& attempt) const {
  if (!attempt.connected) {
    if (const uint32_t rc = connect_one(attempt.socket)) return rc;
    attempt.connected = true;
  }
  pollfd watched{.fd = attempt.socket, .events = POLLIN};
  if (poll(&watched, 1, 0) <= 0) return IPC_ERR_WAIT_AGAIN;
  if ((watched.revents & (POLLERR | POLLHUP)) != 0) return IPC_ERR_PEER_GONE;
  return IPC_OK;
}

// Any user may listen at a port of the loopback address while the node's server does not, and a
// request would tell that user what the caller reads or writes. So the kernel is asked whose socket
// answers before anything is sent.
uint32_t Dialer::check_server() const {
  if (servers_ == nullptr) return IPC_OK;
  const std::optional<os_user_id> user = server_user(socket_);
  if (!user) {
    diag_trace(VUXMSG, 1, "ipc: the connection to [%s] ended before its listener was known",
               address_.text().c_str());
    return IPC_ERR_PEER_GONE;
  }
  if (os_user_is_privileged(servers_, *user)) return IPC_OK;
  diag_trace(VUXMSG, 0,
             "ipc: the user [%s] listens at [%s], in place of the server: nothing is sent to it",
             user_label(*user).c_str(), address_.text().c_str());
  return IPC_ERR_IMPOSTOR;
}

}  // namespace ipc
