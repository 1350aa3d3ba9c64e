/*
 * Gathers what happens on many endpoints into one epoll set, from which a single thread takes
 * events one at a time. The set names endpoints by handle: wait() fetches a batch, looks each
 * handle up again and turns it into an event or drops it. A queue, whose signal the set watches
 * too, carries what no socket shows: messages already read, interrupts and the container's end. A
 * connection must be associated anew after each event, while a listener stays in the set.
 */
#include "platform/ipc/container.h"

#include <algorithm>
#include <cerrno>

#include "platform/diag.h"

namespace ipc {

uint32_t Container::open() {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (epoll_ && posted_signal_ && watch(EPOLL_CTL_ADD, posted_signal_.fd(), EPOLLIN, handle())) {
    return IPC_OK;
  }
  return code_of_errno("making a container");
}

uint32_t Container::associate(Listener& listener) {
  if (watch(EPOLL_CTL_ADD, listener.ready_fd(), EPOLLIN, listener.handle())) return IPC_OK;
  return errno == EEXIST ? IPC_OK : code_of_errno("epoll_ctl");
}

// One shot: the kernel takes the connection out with its event, which saves a call per message.
uint32_t Container::associate(Connection& connection, ipc_interest interest) {
  if (connection.is_connecting()) return IPC_ERR_REFUSED;
  const bool for_room = interest == ipc_interest::ROOM;
  // Both marks are set before the socket is armed or the handle posted: the waiting thread may
  // take the event at once, and drops it if the connection is not marked as associated.
  connection.awaits_room = for_room;
  connection.associated = true;
  // epoll knows nothing of a message that has already left the socket, so waiting for EPOLLIN
  // could leave it lying here.
  if (!for_room && connection.holds_message()) {
    post(connection.handle());
    return IPC_OK;
  }

  const uint32_t events = (for_room ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  const auto arm = [&](int operation) {
    return watch(operation, connection.fd(), events, connection.handle());
  };
  // After a turn in another container the socket may still be in this set, its one shot spent.
  // EPOLL_CTL_ADD then fails with EEXIST, and the modification below arms it.
  if (connection.registered_with != handle()) {
    connection.registered_with = handle();
    if (arm(EPOLL_CTL_ADD)) return IPC_OK;
  }
  if (arm(EPOLL_CTL_MOD)) return IPC_OK;
  connection.registered_with = IPC_NO_HANDLE;
  diag_trace(VUXMSG, 0, "ipc: cannot watch connection [%lu]", connection.handle());
  return IPC_ERR_FAILED;
}

uint32_t Container::wait(Deadline deadline, ipc_event& event) {
  while (!destroyed_) {
    if (next_fetched_ == fetched_count_) {
      if (const uint32_t rc = fetch(deadline)) return rc;
      continue;
    }
    const ipc_handle ready = fetched_[next_fetched_++].data.u64;
    const ipc_handle named = ready == handle() ? take_posted() : ready;
    // An interrupt ends the wait with IPC_OK and an empty event; destroy() posts the same value,
    // told apart by its mark.
    if (named == IPC_NO_HANDLE) {
      event = {};
      return destroyed_ ? IPC_ERR_DESTROYED : IPC_OK;
    }
    if (take_event(named, event)) return IPC_OK;
  }
  return IPC_ERR_DESTROYED;
}

void Container::destroy() {
  destroyed_ = true;
  post(IPC_NO_HANDLE);
}

std::string Container::describe() const {
  return "container on descriptor " + std::to_string(epoll_.get());
}

bool Container::watch(int operation, int fd, uint32_t events, ipc_handle handle) {
  epoll_event watched{.events = events, .data = {.u64 = handle}};
  return epoll_ctl(epoll_.get(), operation, fd, &watched) == 0;
}

void Container::post(ipc_handle connection) {
  const std::lock_guard lock(posted_mx_);
  posted_.push_back(connection);
  posted_signal_.raise();
}

ipc_handle Container::take_posted() {
  const std::lock_guard lock(posted_mx_);
  const ipc_handle connection = posted_.front();
  posted_.pop_front();
  // One report takes one entry. While others remain the signal stays raised, so the next fetch
  // finds it again.
  if (posted_.empty()) posted_signal_.clear();
  return connection;
}

// The wait's own error is kept at once: what runs after it may change errno. A signal, such as the
// continue after a stop or a debugger's attach, interrupts the wait, which is then waited again.
uint32_t Container::fetch(Deadline deadline) {
  int count = 0;
  int error = 0;
  const auto look = [&](int timeout_ms) {
    count = epoll_wait(epoll_.get(), fetched_.data(), BATCH, timeout_ms);
    error = count < 0 ? errno : 0;
    return count != 0;
  };
  waiting_.wait([&] { return look(0); }, [&] { look(deadline.poll_timeout()); });
  if (count < 0 && error != EINTR) return code_of_error(error, "epoll_wait");
  next_fetched_ = 0;
  // An interrupted wait has a count of -1, which becomes an empty batch: wait() then fetches
  // again, unless the deadline has passed.
  fetched_count_ = std::max(count, 0);
  return count <= 0 && deadline.passed() ? IPC_ERR_TIMEOUT : IPC_OK;
}

// The endpoint may have been destroyed since the kernel named it.
bool Container::take_event(ipc_handle handle, ipc_event& event) {
  const std::shared_ptr<Object> object = table_.find(handle);
  if (auto* connection = dynamic_cast<Connection*>(object.get())) {
    return take_event(*connection, event);
  }
  auto* listener = dynamic_cast<Listener*>(object.get());
  return listener != nullptr && listener->take(event);
}

bool Container::take_event(Connection& connection, ipc_event& event) {
  if (!connection.associated.exchange(false)) return false;
  if (connection.awaits_room) return take_room(connection, event);
  size_t size = 0;
  const uint32_t rc = connection.try_receive(message_, size);
  if (rc == IPC_ERR_DESTROYED) return false;
  // No whole message has come yet, so the connection is armed again without an event. If arming
  // fails, the caller hears GONE, as nothing would wake it for this connection any more.
  if (rc == IPC_ERR_WAIT_AGAIN && associate(connection, ipc_interest::MESSAGE) == IPC_OK) {
    return false;
  }

  event = {.kind = ipc_event_kind::GONE, .endpoint = connection.handle()};
  if (rc == IPC_OK) {
    event.kind = ipc_event_kind::MESSAGE;
    event.message = {message_.data(), std::min(size, message_.size())};
  }
  return true;
}

bool Container::take_room(Connection& connection, ipc_event& event) {
  const uint32_t rc = connection.flush();
  if (rc == IPC_ERR_DESTROYED) return false;
  if (rc == IPC_ERR_WAIT_AGAIN && associate(connection, ipc_interest::ROOM) == IPC_OK) return false;
  event = {.kind = rc == IPC_OK ? ipc_event_kind::WRITABLE : ipc_event_kind::GONE,
           .endpoint = connection.handle()};
  return true;
}

}  // namespace ipc
