// What the attack tests share: a cluster that root keeps busy through every node, each call timed
// before and during an attack by unprivileged users; the servers' memory, sampled throughout; and
// the attackers' loops over their connections.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/served_cluster.h"

using Millis = std::chrono::duration<double, std::milli>;

// The sanitizers slow every call; the bound stays below the server's 5 s patience with a client, so
// that a call queued behind one stalled exchange still fails it. The fixed bounds here and in the
// call kinds are those of an idle machine: withstand() scales them by how much slower the machine
// is while the test runs.
inline constexpr double SLOWDOWN = std::string_view(QELIX_SANITIZERS).empty() ? 1 : 4;
inline constexpr Millis SLOWEST_CALL{500 * SLOWDOWN};
// Between two calls of one kind, which leaves the processors to the servers.
inline constexpr std::chrono::milliseconds ROUND_PAUSE{5};

// An attacker is stopped by this, and tells whether to go on.
using GoingOn = std::function<bool()>;

// One kind of timed call through one node. `through` runs in the thread that times the calls, and
// gives the call, which holds its own connections: a call never waits for another kind's.
struct CallKind {
  std::string name;
  std::function<std::function<uint32_t()>(uint32_t node)> through;
  Millis slowest = SLOWEST_CALL;
  std::chrono::milliseconds pause = ROUND_PAUSE;
  // The median during the attack, when it is bounded in itself rather than by the median before.
  std::optional<Millis> median;
  // What the median may grow by otherwise, when the attack's requests keep the lock busy within
  // their bounds: a call waits out the one under way.
  Millis waited_out{0};
};

// A call that broke off, or gave an answer that is not the one asked for.
inline constexpr uint32_t WRONG_ANSWER = UINT32_MAX;

// Three nodes; root writes and reads through each, cached and not, and `calls` may add other kinds.
// attack() runs the attack while they are timed, and judges the calls and the servers' memory.
class AttackedCluster : public testing::Test {
 protected:
  void SetUp() override;

  // Runs `attack` in a thread of its own for the attack's time; it returns once `going_on` is false
  // and its connections are closed.
  void withstand(const std::function<void(const GoingOn& going_on)>& attack);

  static std::string written_by(uint32_t node) { return "DATABASE.root.n" + std::to_string(node); }

  // Makes `top`.n1 to `top`.n3, which `user` owns below its key `top`, and gives the kind of call
  // in which `user` writes a small value of its own to the one of each node and reads it back
  // there, its connection made again when it breaks off.
  CallKind small_writes_and_reads(std::string name, const std::string& user, const std::string& top,
                                  Millis slowest);

  // Every user may read and change these.
  const std::string OPEN = "DATABASE.open";
  const std::string CACHED = "DATABASE.root.cached";
  // Values are never cached below this depth.
  const std::string DEEP = nested("DATABASE.root", 40);

  ServedCluster cluster{THIRD};
  std::vector<CallKind> calls;
  // The attackers' connections that a server may hold at once, whose records its memory may grow
  // by, beyond what an attack holds otherwise.
  size_t held_connections = 0;
};

uid_t id_of(const std::string& user);

// A connection of `user` (root by default). A non-blocking one is not there when the backlog is
// full; a blocking one waits for room for up to DEADLINE.
Descriptor connect_to(const sockaddr_un& address, uid_t user, bool blocking);

// A small value of its own for each `node` and `round`, written to `top`.nNODE and read back: a
// code of the server's, or WRONG_ANSWER when another value came back.
uint32_t write_and_read_back(RawClient& client, const std::string& top, uint32_t node,
                             uint32_t round);

// A long value read as the library reads it: the announcement, 208, and each chunk acknowledged.
std::string download(RawClient& client, const std::string& key);

// How long a holder waits before it renews a connection that was lost or not let in.
inline constexpr std::chrono::milliseconds HOLDER_PAUSE{1000};

// Connections that send their requests and never read an answer, each renewed a while after the
// server has closed it. Without requests they are only held.
class Holder {
 public:
  struct Counts {
    size_t opened = 0;
    size_t refused = 0;    // a connection that was not let in, for want of room in the backlog
    size_t dropped = 0;    // closed by the server
    size_t most_held = 0;  // of several holders, the sum of their highest
    size_t sent = 0;

    Counts& operator+=(const Counts& other);
  };

  // Each connection sends `requests_each` of the `requests`, taking them in turn; a user's name is
  // put into each. A connection that found the backlog full is tried again after `refused_pause`.
  Holder(const std::string& home, const std::string& user, size_t connections,
         std::vector<wire::Message> requests = {}, size_t requests_each = 0,
         std::chrono::milliseconds refused_pause = HOLDER_PAUSE);

  // Never throws: the counts tell what was done.
  Counts run(const GoingOn& going_on);

 private:
  struct Slot {
    Descriptor socket;
    size_t sent = 0;
    std::chrono::steady_clock::time_point retry;  // while there is no socket
  };

  void open(Slot& slot, size_t index, Counts& counts);
  void send_more(Slot& slot, size_t index, Counts& counts);
  void drop(Slot& slot, Counts& counts);

  sockaddr_un address_;
  uid_t user_;
  std::vector<Slot> slots_;
  std::vector<wire::Message> requests_;
  size_t requests_each_;
  std::chrono::milliseconds refused_pause_;
  size_t held_ = 0;
};
void show(const char* what, const Holder::Counts& counts);

// Runs each in a thread of its own.
Holder::Counts hold_on_every_node(std::deque<Holder>& holders, const GoingOn& going_on);

// A holder in a process of its own, which has descriptors enough for its connections. It is made
// before the test has other threads, and waits until start().
class HolderProcess {
 public:
  HolderProcess(const std::string& home, const std::string& user, size_t connections);
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;
  ~HolderProcess();

  void start();
  Holder::Counts finish();  // once it has closed its connections

 private:
  void signal();
  static void allow_descriptors(size_t connections);

  Holder holder_;
  Descriptor control_;      // a byte starts the holder, the next one stops it
  Holder::Counts* counts_;  // shared with the process
  std::optional<Process> process_;
};

// Exchanges that stall once the server's first answer has come: an upload after its first part, a
// batch after its first operation, a download never acknowledged. Each is renewed as soon as the
// server drops it, and a request that the server does not read stays stalled as well.
class Staller {
 public:
  struct Counts {
    size_t opened = 0;
    size_t answered = 0;  // the server's first answer came
    size_t dropped = 0;   // the server closed the connection
    size_t refused = 0;   // the first answer had a non-zero code

    Counts& operator+=(const Counts& other);
  };
  static constexpr size_t KINDS = 3;
  static constexpr std::array<const char*, KINDS> KIND_NAMES = {"batch", "upload", "download"};
  using AllCounts = std::array<Counts, KINDS>;

  // `of_each_kind` exchanges of each kind, on keys below `open`, which the user may change.
  Staller(std::string home, std::string user, std::string open, size_t of_each_kind);

  // Only stalled_value() may be the value of the download's key.
  static std::string stalled_value();

  void run(const GoingOn& going_on);
  [[nodiscard]] const AllCounts& counts() const { return counts_; }

 private:
  struct Stall {
    wire::Message request;
    std::optional<wire::Message> after_first_answer;
  };
  struct Slot {
    explicit Slot(size_t of_kind) : kind(of_kind) {}
    size_t kind;
    std::optional<RawClient> client;
    size_t answers = 0;
  };

  void open(Slot& slot);
  void advance(Slot& slot);

  std::string home_;
  std::string user_;
  std::array<Stall, KINDS> kinds_;
  size_t of_each_kind_;
  std::vector<Slot> slots_;
  AllCounts counts_{};
};
void show(const Staller::AllCounts& counts);

// Runs each in a thread of its own, and gives their counts added up.
Staller::AllCounts stall_together(std::deque<Staller>& stallers, const GoingOn& going_on);
