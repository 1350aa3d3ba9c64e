#include "platform/ipc/listener.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <system_error>

#include "platform/diag.h"
#include "platform/ipc/peer_user.h"

namespace ipc {
namespace {

constexpr uint32_t CHECK_TIME_MS = 5000;
// Taking a caller costs the kernel about as much as making one costs the caller's process: one
// thread falls behind a single flooding process now and then, and the kernel then drops callers,
// nodes among them, which try again only a second later. Two keep ahead of it.
constexpr size_t ACCEPTORS_FOR_NODES = 2;
// A node answers the challenge within a round trip and a wake-up of its thread: a few milliseconds
// on a busy machine. Under a flood of N callers a second, which the acceptors share, a silent one
// stays a candidate for ACCEPTORS_FOR_NODES * MAX_SILENT / N seconds, some 35 ms at the 30,000 that
// a local process makes; one that gives way gets a last look first. Each takes a descriptor: with a
// round's callers on top, both ports for nodes hold fewer than 3,000, within the usual hard limits
// of 4,096 and more.
constexpr size_t MAX_SILENT = 512;
// A node sends its whole answer at once, so these are mostly strangers that sent part of one and
// stopped. They push out only each other, never a silent caller, nor a silent one them.
constexpr size_t MAX_ANSWERING = 64;
// Enough to keep the backlog short under a flood, few enough that the candidates' answers are read,
// and a stop is seen, within a few milliseconds.
constexpr size_t MAX_CALLERS_PER_ROUND = 128;
constexpr size_t MAX_ADMITTED = 256;  // further callers wait in the kernel's backlog
constexpr uint32_t REST_MS = 20;

// Callers turned away are given in summary, so that a flood of them floods no log.
std::string turned_away_summary(uint64_t count, uint32_t milliseconds) {
  return "ipc: turned away " + std::to_string(count) + " more callers in the last " +
         std::to_string(milliseconds) + " ms";
}
constexpr DiagSummed TURNED_AWAY{turned_away_summary};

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

struct Accepted {
  Descriptor socket;
  int error = 0;  // why there is no socket
};

// Accepts only while a second descriptor is free as well: asking the kernel for a loopback caller's
// user needs one, and so does whatever the server opens next. The spare is closed again before
// either.
Accepted accept_with_headroom(int listening) {
  const Descriptor spare(fcntl(listening, F_DUPFD_CLOEXEC, 0));
  if (!spare) return {Descriptor(), errno};
  Descriptor socket(accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
  const int error = socket ? 0 : errno;
  return {std::move(socket), error};
}

// The caller left, or its network failed, before it was taken: the next one may do.
bool is_callers_failure(int error) {
  switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EPERM:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP: return true;
    default: return false;
  }
}

// Callers that must prove themselves get it from the listening socket: a caller turned away is
// reset, which ends its connection at once, where an orderly close would keep the kernel busy with
// it for a while, and a node that was pushed out tries again rather than take itself for a
// stranger. An admitted node's connection is closed in order, so that its last message arrives.
constexpr linger ABORT_ON_CLOSE{.l_onoff = 1, .l_linger = 0};
constexpr linger CLOSE_IN_ORDER{.l_onoff = 0, .l_linger = 0};

void set_linger(int socket, const linger& how) {
  setsockopt(socket, SOL_SOCKET, SO_LINGER, &how, sizeof how);
}

bool is_shortage_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

bool has_answered(const PeerCheck& check) {
  return check.wanted() < PeerCheck::CHALLENGE_SIZE + PeerCheck::PROOF_SIZE;
}

}  // namespace

uint32_t Listener::start(SocketAddress address, const std::string& key,
                         const OwnersSocketAt& owners_at) {
  if (!stop_signal_ || !ready_) return code_of_errno("eventfd");
  tcp_ = address.is_tcp();
  if (const uint32_t rc = socket_.open(std::move(address), key, cluster_key_.has_value()))
    return rc;
  port_ = SocketAddress::own_end(socket_.fd()).port();
  std::optional<OwnersSocket> owners = owners_at ? owners_at(port_) : std::nullopt;
  if (owners && owners_socket_.open_for_owner(std::move(owners->address), owners->key,
                                              owners->owner) != IPC_OK) {
    diag_trace(VUXMSG, 0, "ipc: root and the home's owner have no socket of their own at [%s]",
               owners->key.c_str());
    owners_socket_.close();
  }
  if (cluster_key_) set_linger(socket_.fd(), ABORT_ON_CLOSE);

  try {
    const SignalsBlocked blocked;
    for (size_t i = 0; i < (cluster_key_ ? ACCEPTORS_FOR_NODES : 1); ++i) {
      Acceptor& acceptor = acceptors_.emplace_back(*this);
      threads_.emplace_back([&acceptor] { acceptor.run(); });
    }
  } catch (const std::system_error& error) {
    diag_trace(VUXMSG, 0, "ipc: cannot start the listener's thread: %s", error.what());
    stop();
    return IPC_ERR_FAILED;
  }
  return IPC_OK;
}

bool Listener::take(ipc_event& event) {
  std::shared_ptr<Connection> connection;
  {
    const std::lock_guard lock(admitted_mx_);
    auto& from = admitted_first_.empty() ? admitted_ : admitted_first_;
    if (from.empty()) return false;
    connection = std::move(from.front());
    from.pop_front();
    if (admitted_first_.empty() && admitted_.empty()) ready_.clear();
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
  if (acceptors_.empty()) return;
  stopped_ = true;
  stop_signal_.raise();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  // The owners' socket goes while the home's claim is still held: a successor may make it anew as
  // soon as the claim is let go.
  owners_socket_.close();
  socket_.close();
  acceptors_.clear();

  const std::lock_guard lock(admitted_mx_);
  admitted_first_.clear();
  admitted_.clear();
  ready_.raise();
}

void Listener::Acceptor::run() {
  pthread_setname_np(pthread_self(), "ipc_accept");
  while (!listener_.stopped_) {
    try {
      serve_once();
    } catch (const std::bad_alloc&) {
      await(listener_.stop_signal_.fd(), POLLIN, Deadline::after(REST_MS));
    }
  }
}

// Each round takes the callers that wait, a bounded number of them, and then hears the candidates
// again: a flood of callers can neither keep a node in the backlog nor outrun a check under way.
void Listener::Acceptor::serve_once() {
  enum : size_t { STOP, CALLERS, OWNERS, FIRST_CANDIDATE };

  tidy_candidates();
  if (rest_ && rest_->passed()) rest_.reset();
  if (owners_rest_ && owners_rest_->passed()) owners_rest_.reset();
  Deadline next = rest_.value_or(Deadline::after(IPC_WAIT_FOREVER));
  if (owners_rest_) next = std::min(next, *owners_rest_);
  watched_ = {{listener_.stop_signal_.fd(), POLLIN},
              {rest_ ? -1 : listener_.socket_.fd(), POLLIN},
              {owners_rest_ ? -1 : listener_.owners_socket_.fd(), POLLIN}};
  for (const Candidates* candidates : {&answering_, &silent_}) {
    for (const Candidate& candidate : *candidates) {
      watched_.push_back({candidate.socket.get(), POLLIN});
      next = std::min(next, candidate.deadline);
    }
  }
  if (poll(watched_.data(), watched_.size(), next.poll_timeout()) < 0) {
    await(listener_.stop_signal_.fd(), POLLIN, Deadline::after(REST_MS));
  }

  const Deadline now = Deadline::after(0);
  size_t watch = FIRST_CANDIDATE;
  for (Candidates* candidates : {&answering_, &silent_}) {
    for (Candidate& candidate : *candidates) {
      if (watched_[watch++].revents != 0) examine(candidate);
      if (candidate.socket && !(now < candidate.deadline)) {
        turn_away(candidate.socket, "too slow");
      }
    }
  }
  if (watched_[OWNERS].revents != 0) accept_owners();
  if (watched_[CALLERS].revents != 0) {
    accept_callers();
    shed_silent();
  }
}

// Drops the candidates that are done with, and moves those that have begun to answer out of the
// silent ones' way.
void Listener::Acceptor::tidy_candidates() {
  const auto is_done = [](const Candidate& candidate) { return !candidate.socket; };
  std::erase_if(answering_, is_done);
  for (Candidate& candidate : silent_) {
    if (candidate.socket && has_answered(candidate.check)) enter_answering(std::move(candidate));
  }
  std::erase_if(silent_, is_done);
}

void Listener::Acceptor::accept_callers() {
  for (size_t taken = 0; taken < MAX_CALLERS_PER_ROUND && accept_caller(); ++taken) {
  }
}

// False when no further caller is to be taken in this round.
bool Listener::Acceptor::accept_caller() {
  if (!listener_.has_room()) {
    rest_ = Deadline::after(REST_MS);  // the callers stay in the backlog meanwhile
    return false;
  }
  const std::optional<ClusterKey>& key = listener_.cluster_key_;
  Accepted accepted = accept_with_headroom(listener_.socket_.fd());
  if (!accepted.socket) return after_failed_accept(accepted.error);
  if (key) {
    begin_check(std::move(accepted.socket), *key);
  } else {
    admit_local(std::move(accepted.socket), listener_.tcp_);
  }
  return true;
}

void Listener::Acceptor::admit_local(Descriptor socket, bool tcp) {
  if (const std::optional<os_user_id> user = peer_user_id(socket.get(), tcp)) {
    listener_.admit(std::move(socket), tcp, *user);
  } else {
    const DiagCause stranger("", &TURNED_AWAY);
    diag_trace(VUXMSG, 1, "ipc: turned away a local caller whose user cannot be told");
  }
}

// Root's and the owner's callers are taken whatever the other users' hold: they are served first.
void Listener::Acceptor::accept_owners() {
  for (size_t taken = 0; taken < MAX_CALLERS_PER_ROUND; ++taken) {
    if (!listener_.has_room_first()) {
      owners_rest_ = Deadline::after(REST_MS);
      return;
    }
    Accepted accepted = accept_with_headroom(listener_.owners_socket_.fd());
    if (accepted.socket) {
      admit_local(std::move(accepted.socket), false);  // a home's socket, in either mode
    } else if (!is_callers_failure(accepted.error)) {
      if (accepted.error != EAGAIN && accepted.error != EWOULDBLOCK) {
        owners_rest_ = Deadline::after(REST_MS);
      }
      return;
    }
  }
}

bool Listener::Acceptor::after_failed_accept(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) return false;
  if (is_callers_failure(error)) return true;
  // Short of descriptors, a silent candidate gives way, as it would to the bound: otherwise a
  // flood that took the last of them would keep the nodes out until its checks ran out of time.
  if (is_shortage_of_descriptors(error) && !silent_.empty()) {
    Candidate oldest = std::move(silent_.front());
    silent_.pop_front();
    if (oldest.socket) examine(oldest);
    give_way(oldest);
    return true;
  }
  // Short of descriptors or memory, or something unforeseen: the callers wait in the backlog.
  rest_ = Deadline::after(REST_MS);
  return false;
}

void Listener::Acceptor::begin_check(Descriptor socket, const ClusterKey& key) {
  const std::optional<PeerCheck::Challenge> challenge = challenges_.next();
  if (!challenge) return turn_away(socket, "no randomness for a challenge");
  PeerCheck check(PeerCheck::Side::LISTENER, key, *challenge);
  // Sent here: no answer can have come yet, and under a flood each call counts.
  const std::string output = check.take_output();
  if (send(socket.get(), output.data(), output.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
      std::ssize(output)) {
    return turn_away(socket, "the challenge cannot be sent");
  }
  silent_.push_back({std::move(socket), std::move(check), Deadline::after(CHECK_TIME_MS)});
}

// The oldest silent candidates beyond the bound give way: refusing the newest callers would let
// idle strangers lock the nodes out. All get a last look at once, so that an answer which came in
// the course of the round still counts.
void Listener::Acceptor::shed_silent() {
  if (silent_.size() <= MAX_SILENT) return;
  const size_t excess = silent_.size() - MAX_SILENT;
  watched_.clear();
  for (size_t i = 0; i < excess; ++i) watched_.push_back({silent_[i].socket.get(), POLLIN});
  poll(watched_.data(), watched_.size(), 0);
  for (size_t i = 0; i < excess; ++i) {
    Candidate oldest = std::move(silent_.front());
    silent_.pop_front();
    if (watched_[i].revents != 0) examine(oldest);
    give_way(oldest);
  }
}

void Listener::Acceptor::give_way(Candidate& candidate) {
  if (!candidate.socket) return;
  if (has_answered(candidate.check)) {
    enter_answering(std::move(candidate));
  } else {
    turn_away(candidate.socket, "gave way to newer callers");
  }
}

void Listener::Acceptor::enter_answering(Candidate candidate) {
  while (answering_.size() >= MAX_ANSWERING) {
    if (answering_.front().socket) {
      turn_away(answering_.front().socket, "gave way to newer answers");
    }
    answering_.pop_front();
  }
  answering_.push_back(std::move(candidate));
}

void Listener::Acceptor::examine(Candidate& candidate) {
  const uint32_t rc = advance_check(candidate.check, candidate.socket.get());
  if (rc == IPC_OK) {
    listener_.admit(std::move(candidate.socket), listener_.tcp_, std::nullopt);
  } else if (rc != IPC_ERR_WAIT_AGAIN) {
    // Hanging up in order is how a wrong proof is answered; a reset would say that we went away.
    if (rc == IPC_ERR_STRANGER) set_linger(candidate.socket.get(), CLOSE_IN_ORDER);
    turn_away(candidate.socket, ipc_error_text(rc));
  }
}

void Listener::admit(Descriptor socket, bool tcp, std::optional<os_user_id> user) {
  if (cluster_key_) set_linger(socket.get(), CLOSE_IN_ORDER);
  const bool goes_first = user && first_ && first_(*user);
  auto connection = std::make_shared<Connection>(std::move(socket), tcp, lease_, user);
  const std::lock_guard lock(admitted_mx_);
  (goes_first ? admitted_first_ : admitted_).push_back(std::move(connection));
  ready_.raise();
}

bool Listener::has_room_first() {
  const std::lock_guard lock(admitted_mx_);
  return admitted_first_.size() < MAX_ADMITTED;
}

bool Listener::has_room() {
  const std::lock_guard lock(admitted_mx_);
  return admitted_first_.size() + admitted_.size() < MAX_ADMITTED;
}

std::optional<PeerCheck::Challenge> Listener::Challenges::next() {
  if (used_ == drawn_.size()) {
    if (getrandom(drawn_.data(), sizeof drawn_, 0) != sizeof drawn_) return std::nullopt;
    used_ = 0;
  }
  return drawn_[used_++];
}

void Listener::turn_away(Descriptor& socket, const char* reason) {
  const DiagCause stranger("", &TURNED_AWAY);
  diag_trace(VUXMSG, 1, "ipc: turned away [%s]: %s",
             SocketAddress::peer_end(socket.get()).text().c_str(), reason);
  socket.reset();
}

}  // namespace ipc
