// A listening endpoint. Threads of its own accept connections and find out who is calling, so
// that no slow peer holds up the thread that serves messages, and a peer gets through even while
// nobody waits here.
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/listening_socket.h"
#include "platform/ipc/object.h"
#include "platform/ipc/peer_check.h"

namespace ipc {

class Listener final : public Object {
 public:
  // With a cluster key, callers must pass the peer check; without, they are local users, and
  // those that `first` names are handed out before the others.
  Listener(HandleTable& table, const Lease* lease, std::optional<ClusterKey> cluster_key,
           ipc_first_callers first = {})
      : table_(table), lease_(lease), cluster_key_(cluster_key), first_(std::move(first)) {}
  ~Listener() override { stop(); }

  // Beside a home's socket, or the port of a home whose clients use TCP, one that only root and
  // the home's owner may call. It is always a socket file of the home.
  struct OwnersSocket {
    SocketAddress address;
    std::string key;
    os_user_id owner = 0;
  };
  // `owners` gives it, if there is one, for the port that the listener has then taken.
  using OwnersSocketAt = std::function<std::optional<OwnersSocket>(uint16_t port)>;
  uint32_t start(SocketAddress address, const std::string& key, const OwnersSocketAt& owners = {});

  // Enters the oldest admitted connection into the table, of the first callers if there is one.
  // False when there is none.
  bool take(ipc_event& event);
  // Readable while take() has something to give.
  [[nodiscard]] int ready_fd() const { return ready_.fd(); }
  [[nodiscard]] uint16_t port() const { return port_; }

  uint32_t wait(Deadline deadline, ipc_event& event) override;
  void destroy() override { stop(); }
  [[nodiscard]] std::string describe() const override;

 private:
  // A caller that has yet to prove itself.
  struct Candidate {
    Descriptor socket;
    PeerCheck check;
    Deadline deadline;
  };
  using Candidates = std::deque<Candidate>;  // oldest first

  // Drawn from the system many at once: under a flood of callers each call counts.
  class Challenges {
   public:
    // Nothing when the system has no randomness to give.
    std::optional<PeerCheck::Challenge> next();

   private:
    static constexpr size_t DRAWN_AT_ONCE = 32;
    std::array<PeerCheck::Challenge, DRAWN_AT_ONCE> drawn_{};
    size_t used_ = DRAWN_AT_ONCE;
  };

  // Ends a caller's connection, with a line in summary.
  static void turn_away(Descriptor& socket, const char* reason);

  // A thread that accepts callers, with those that it has yet to hear from.
  class Acceptor {
   public:
    explicit Acceptor(Listener& listener) : listener_(listener) {}
    void run();

   private:
    void serve_once();
    void tidy_candidates();
    void accept_callers();
    bool accept_caller();
    bool after_failed_accept(int error);
    void accept_owners();
    void admit_local(Descriptor socket, bool tcp);
    void begin_check(Descriptor socket, const ClusterKey& key);
    void shed_silent();
    void give_way(Candidate& candidate);
    void enter_answering(Candidate candidate);
    void examine(Candidate& candidate);

    Listener& listener_;
    // The thread's own while it runs.
    Candidates silent_;                    // they have sent nothing yet
    Candidates answering_;                 // they have sent part of their answer
    std::optional<Deadline> rest_;         // nobody is accepted before it
    std::optional<Deadline> owners_rest_;  // nobody at the owners' socket
    std::vector<pollfd> watched_;
    Challenges challenges_;
  };

  void stop();
  void admit(Descriptor socket, bool tcp, std::optional<os_user_id> user);
  bool has_room();
  bool has_room_first();

  HandleTable& table_;
  const Lease* const lease_;
  const std::optional<ClusterKey> cluster_key_;
  const ipc_first_callers first_;
  bool tcp_ = false;
  uint16_t port_ = 0;

  Signal stop_signal_;
  std::atomic<bool> stopped_ = false;
  ListeningSocket socket_;         // opened before the acceptors start, and closed after they end
  ListeningSocket owners_socket_;  // likewise, when there is one
  std::deque<Acceptor> acceptors_;
  std::vector<std::thread> threads_;

  std::mutex admitted_mx_;  // covers the rest
  std::deque<std::shared_ptr<Connection>> admitted_first_;
  std::deque<std::shared_ptr<Connection>> admitted_;
  Signal ready_;
};

}  // namespace ipc
