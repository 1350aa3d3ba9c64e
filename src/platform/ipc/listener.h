// A listening endpoint. A thread of its own accepts connections and finds out who is calling, so
// that neither a slow peer nor a slow user database holds up the thread that serves messages, and
// a peer gets through even while nobody waits here.
#pragma once

#include <poll.h>

#include <atomic>
#include <deque>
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
  // With a cluster key, callers must pass the peer check; without, they are local users.
  Listener(HandleTable& table, const Lease* lease, std::optional<ClusterKey> cluster_key)
      : table_(table), lease_(lease), cluster_key_(cluster_key) {}
  ~Listener() override { stop(); }

  uint32_t start(SocketAddress address, const std::string& key);

  // Enters the oldest admitted connection into the table. False when there is none.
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

  void stop();
  void run();
  void serve_once();
  void accept_caller();
  void begin_check(Descriptor socket, const ClusterKey& key);
  void examine(Candidate& candidate);
  void admit(Descriptor socket, std::string user);
  bool has_room();

  HandleTable& table_;
  const Lease* const lease_;
  const std::optional<ClusterKey> cluster_key_;
  bool tcp_ = false;
  uint16_t port_ = 0;

  Signal stop_signal_;
  std::atomic<bool> stopped_ = false;
  std::thread thread_;

  // The thread's own while it runs.
  ListeningSocket socket_;
  std::deque<Candidate> candidates_;  // oldest first
  std::optional<Deadline> rest_;      // nobody is accepted before it
  std::vector<pollfd> watched_;

  std::mutex admitted_mx_;  // covers the rest
  std::deque<std::shared_ptr<Connection>> admitted_;
  Signal ready_;
};

}  // namespace ipc
