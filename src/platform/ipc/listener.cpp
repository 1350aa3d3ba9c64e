#include "platform/ipc/listener.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>

#include "platform/diag.h"
#include "platform/ipc/peer_user.h"

namespace ipc {
namespace {

constexpr uint32_t CHECK_TIME_MS = 5000;
constexpr size_t MAX_CANDIDATES = 128;
constexpr size_t MAX_ADMITTED = 256;  // further callers wait in the kernel's backlog
constexpr uint32_t REST_MS = 20;

// A new thread inherits the mask, and signals are the program's business.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

// Accepts only while a second descriptor is free as well: looking up the peer's user needs one.
Descriptor accept_with_headroom(int listening) {
  const Descriptor headroom(fcntl(listening, F_DUPFD_CLOEXEC, 0));
  return Descriptor(headroom ? accept4(listening, nullptr, nullptr, SOCK_CLOEXEC) : -1);
}

void turn_away(Descriptor& socket, const char* reason) {
  diag_trace(VUXMSG, 1, "ipc: turned away [%s]: %s",
             SocketAddress::peer_end(socket.get()).text().c_str(), reason);
  socket.reset();
}

}  // namespace

uint32_t Listener::start(SocketAddress address, const std::string& key) {
  if (!stop_signal_ || !ready_) return code_of_errno("eventfd");
  tcp_ = address.is_tcp();
  if (const uint32_t rc = socket_.open(std::move(address), key)) return rc;
  port_ = SocketAddress::own_end(socket_.fd()).port();

  try {
    const SignalsBlocked blocked;
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    diag_trace(VUXMSG, 0, "ipc: cannot start the listener's thread: %s", error.what());
    return IPC_ERR_FAILED;
  }
  return IPC_OK;
}

bool Listener::take(ipc_event& event) {
  std::shared_ptr<Connection> connection;
  {
    const std::lock_guard lock(admitted_mx_);
    if (admitted_.empty()) return false;
    connection = std::move(admitted_.front());
    admitted_.pop_front();
    if (admitted_.empty()) ready_.clear();
  }
  event = {.kind = ipc_event_kind::ACCEPTED, .endpoint = table_.insert(std::move(connection))};
  return true;
}

uint32_t Listener::wait(Deadline deadline, ipc_event& event) {
  while (!take(event)) {
    if (stopped_) return IPC_ERR_DESTROYED;
    if (const uint32_t rc = await(ready_fd(), POLLIN, deadline)) return rc;
  }
  return IPC_OK;
}

std::string Listener::describe() const {
  const std::string place = tcp_ ? "port " + std::to_string(port_) : "the home's socket";
  return "listener at " + place + (cluster_key_ ? " for nodes" : " for local users");
}

void Listener::stop() {
  if (!thread_.joinable()) return;
  stopped_ = true;
  stop_signal_.raise();
  thread_.join();
  socket_.close();
  candidates_.clear();

  const std::lock_guard lock(admitted_mx_);
  admitted_.clear();
  ready_.raise();
}

void Listener::run() {
  pthread_setname_np(pthread_self(), "ipc_accept");
  while (!stopped_) {
    try {
      serve_once();
    } catch (const std::bad_alloc&) {
      await(stop_signal_.fd(), POLLIN, Deadline::after(REST_MS));
    }
  }
}

// One caller is accepted in each round, so a flood of them cannot outrun a check under way.
void Listener::serve_once() {
  enum : size_t { STOP, CALLERS, FIRST_CANDIDATE };

  std::erase_if(candidates_, [](const Candidate& candidate) { return !candidate.socket; });
  if (rest_ && rest_->passed()) rest_.reset();
  Deadline next = rest_.value_or(Deadline::after(IPC_WAIT_FOREVER));
  watched_ = {{stop_signal_.fd(), POLLIN}, {rest_ ? -1 : socket_.fd(), POLLIN}};
  for (const Candidate& candidate : candidates_) {
    watched_.push_back({candidate.socket.get(), POLLIN});
    next = std::min(next, candidate.deadline);
  }
  if (poll(watched_.data(), watched_.size(), next.poll_timeout()) < 0) {
    await(stop_signal_.fd(), POLLIN, Deadline::after(REST_MS));
  }

  for (size_t i = 0; i < candidates_.size(); ++i) {
    Candidate& candidate = candidates_[i];
    if (watched_[FIRST_CANDIDATE + i].revents != 0) examine(candidate);
    if (candidate.socket && candidate.deadline.passed()) turn_away(candidate.socket, "too slow");
  }
  if (watched_[CALLERS].revents != 0) accept_caller();
}

void Listener::accept_caller() {
  Descriptor socket = has_room() ? accept_with_headroom(socket_.fd()) : Descriptor();
  if (!socket) {
    // Short of descriptors, memory or room. The caller stays in the backlog meanwhile.
    rest_ = Deadline::after(REST_MS);
  } else if (cluster_key_) {
    begin_check(std::move(socket), *cluster_key_);
  } else if (std::optional<std::string> user = peer_user_name(socket.get(), tcp_)) {
    admit(std::move(socket), std::move(*user));
  } else {
    diag_trace(VUXMSG, 1, "ipc: turned away a local caller whose user cannot be told");
  }
}

void Listener::begin_check(Descriptor socket, const ClusterKey& key) {
  std::optional<PeerCheck> check = PeerCheck::begin(PeerCheck::Side::LISTENER, key);
  if (!check) return turn_away(socket, "no randomness for a challenge");

  // The oldest gives way: refusing the newest would let idle strangers lock the nodes out.
  if (candidates_.size() == MAX_CANDIDATES) candidates_.pop_front();
  candidates_.push_back({std::move(socket), std::move(*check), Deadline::after(CHECK_TIME_MS)});
  examine(candidates_.back());
}

void Listener::examine(Candidate& candidate) {
  const uint32_t rc = advance_check(candidate.check, candidate.socket.get());
  if (rc == IPC_OK) {
    admit(std::move(candidate.socket), "");
  } else if (rc != IPC_ERR_WAIT_AGAIN) {
    turn_away(candidate.socket, ipc_error_text(rc));
  }
}

void Listener::admit(Descriptor socket, std::string user) {
  auto connection = std::make_shared<Connection>(std::move(socket), tcp_, lease_, std::move(user));
  const std::lock_guard lock(admitted_mx_);
  admitted_.push_back(std::move(connection));
  ready_.raise();
}

bool Listener::has_room() {
  const std::lock_guard lock(admitted_mx_);
  return admitted_.size() < MAX_ADMITTED;
}

}  // namespace ipc
