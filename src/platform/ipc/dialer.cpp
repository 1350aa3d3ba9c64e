#include "platform/ipc/dialer.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/ipc.h"

namespace ipc {
namespace {

// Nothing tells when the full backlog of a home's socket has room again.
constexpr uint32_t BACKLOG_RETRY_MS = 10;

// TCP joins a socket to itself when it is given, as its own, the port that nobody listens on.
bool is_connected_to_itself(int socket) {
  return SocketAddress::own_end(socket).text() == SocketAddress::peer_end(socket).text();
}

}  // namespace

uint32_t Dialer::advance() {
  if (!connected_) {
    if (const uint32_t rc = connect_socket()) return rc;
    connected_ = true;
  }
  if (check_) {
    if (const uint32_t rc = advance_check(*check_, socket_)) return rc;
  }
  return fcntl(socket_, F_SETFL, 0) == 0 ? IPC_OK : code_of_errno("fcntl");
}

uint32_t Dialer::await_progress(Deadline deadline) const {
  if (address_.is_tcp()) return await(socket_, connected_ ? POLLIN : POLLOUT, deadline);
  if (deadline.passed()) return IPC_ERR_TIMEOUT;
  poll(nullptr, 0, std::min(deadline, Deadline::after(BACKLOG_RETRY_MS)).poll_timeout());
  return IPC_OK;
}

// Repeating the call tells how an attempt that is under way has ended.
uint32_t Dialer::connect_socket() {
  const SocketAddress& address = address_;
  if (connect(socket_, address.get(), address.length) != 0 && errno != EISCONN) {
    const bool pending = errno == EINPROGRESS || errno == EALREADY || errno == EAGAIN;
    return pending ? IPC_ERR_WAIT_AGAIN : code_of_errno("connect");
  }
  return address.is_tcp() && is_connected_to_itself(socket_) ? IPC_ERR_REFUSED : IPC_OK;
}

}  // namespace ipc
