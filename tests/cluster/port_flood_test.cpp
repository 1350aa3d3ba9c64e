// Local processes that flood the ports between servers with connections, most of them left open
// and silent, hold up neither a failover nor a node's start, nor a check under way.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <future>
#include <iomanip>
#include <iostream>
#include <string_view>
#include <vector>

#include "cluster/peer.h"
#include "ipc/site.h"
#include "platform/ipc/peer_check.h"
#include "support/client.h"

using std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

namespace {

constexpr const char* KEY = "DATABASE.flooded";
constexpr const char* FLOODER = "nobody";
constexpr uint32_t NODES = 3;
constexpr uint32_t MASTER = 1;
constexpr std::array SURVIVORS = {2U, 3U};
constexpr std::array FLOODED_PORTS = {Port::REMOTE, Port::INVALIDATION};
constexpr uint32_t FLOODERS_PER_PORT = 3;
// Each run has a cluster of its own: a lost attempt to connect is a matter of chance.
constexpr uint32_t RUNS = 10;

// The sanitizers slow every call, the servers' and the flooders' alike.
constexpr double SLOWDOWN = std::string_view(QELIX_SANITIZERS).empty() ? 1 : 4;
constexpr Millis WRITE_BOUND{2000 * SLOWDOWN};
constexpr Millis READY_BOUND{5000 * SLOWDOWN};
constexpr auto RESTART_PATIENCE = std::chrono::duration_cast<std::chrono::milliseconds>(
    4 * READY_BOUND);  // for a figure even beyond the bound
// The flood goes on until the test has measured, but never beyond this.
constexpr auto FLOOD_LIMIT = std::chrono::duration_cast<std::chrono::milliseconds>(
    4 * (WRITE_BOUND + READY_BOUND) + std::chrono::seconds(10));

// Connections that the flooders of one port keep open and silent; each new one closes the oldest.
constexpr size_t HALF_OPEN = 15000;
// Sources to spread the connections over, so that their ports outlast the closed ones' time-wait.
constexpr uint32_t SOURCE_ADDRESSES = 64;
constexpr uint32_t FIRST_SOURCE = INADDR_LOOPBACK + 1;
constexpr const char* FLOODING = "flooding\n";

// As many of `wanted` descriptors as the process's hard limit allows.
size_t room_for(size_t wanted) {
  constexpr size_t SPARE_DESCRIPTORS = 64;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return std::min<size_t>(wanted, limit.rlim_cur - SPARE_DESCRIPTORS);
}

// One connection begun, from the `count`th source address; it does not wait for the handshake.
bool begin_connection(uint16_t port, uint64_t count, Descriptor& socket) {
  socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  const int on = 1;
  setsockopt(socket.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  const sockaddr_in source{.sin_family = AF_INET,
                           .sin_addr = {htonl(FIRST_SOURCE + count % SOURCE_ADDRESSES)}};
  const sockaddr_in target{
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  return bind(socket.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
         (connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 ||
          errno == EINPROGRESS);
}

volatile std::sig_atomic_t told_to_stop = 0;

// Runs in a process of its own, as a user without privileges where the test may switch: connects
// to the port as fast as it can until SIGTERM or FLOOD_LIMIT, and sends nothing. Says FLOODING
// once it holds all the connections that it keeps.
int flood(uint16_t port) {
  if (geteuid() == 0 && !become_user(FLOODER)) return EXIT_FAILURE;
  std::signal(SIGTERM, [](int /*signal*/) { told_to_stop = 1; });
  std::vector<Descriptor> open(room_for(HALF_OPEN / FLOODERS_PER_PORT));
  uint64_t begun = 0;
  uint64_t failed = 0;  // at once, by the flooder's own system
  const auto start = steady_clock::now();
  for (size_t next = 0; told_to_stop == 0 && steady_clock::now() - start < FLOOD_LIMIT;
       next = (next + 1) % open.size()) {
    if (!begin_connection(port, begun++, open[next])) ++failed;
    if (begun == open.size()) std::cout << FLOODING << std::flush;
  }
  const Millis took = steady_clock::now() - start;
  std::cout << "port " << port << ": " << begun << " connections begun in " << std::fixed
            << std::setprecision(0) << took.count() << " ms, " << begun / took.count() * 1000
            << " a second; " << failed << " failed at once\n";
  return told_to_stop != 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

Millis since(steady_clock::time_point start) { return steady_clock::now() - start; }

// Several flooders on each port between servers of every node.
std::deque<Process> flood_every_port(const Cluster& cluster) {
  std::deque<Process> flooders;
  for (uint32_t node = 1; node <= NODES; ++node) {
    for (const Port kind : FLOODED_PORTS) {
      const auto port = static_cast<uint16_t>(port_of(cluster, node, kind));
      for (uint32_t i = 0; i < FLOODERS_PER_PORT; ++i) {
        flooders.emplace_back([port] { return flood(port); });
      }
    }
  }
  for (Process& flooder : flooders) EXPECT_TRUE(flooder.wait_for_output(FLOODING));
  return flooders;
}

// The next write through every surviving node, begun as the master dies.
void expect_writes_after_the_masters_death(Cluster& cluster, const std::deque<Client>& clients) {
  const auto killed = steady_clock::now();
  cluster.server(MASTER).kill();
  std::vector<std::future<std::pair<uint32_t, Millis>>> writes;
  writes.reserve(clients.size());
  for (const Client& client : clients) {
    writes.push_back(std::async(std::launch::async, [&client, killed] {
      const uint32_t rc = client.set(KEY, "after");
      return std::pair{rc, since(killed)};
    }));
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    const auto [rc, took] = writes[i].get();
    std::cout << "write through node " << SURVIVORS.at(i) << ": " << took.count()
              << " ms after the master's death (bound " << WRITE_BOUND.count() << " ms)\n";
    EXPECT_EQ(rc, QELIX_OK) << "node " << SURVIVORS.at(i);
    EXPECT_LE(took, WRITE_BOUND) << "node " << SURVIVORS.at(i);
  }
}

void expect_restart(Cluster& cluster) {
  const auto restarted = steady_clock::now();
  Process& server = cluster.launch(MASTER);
  const bool ready = server.wait_for_output("ready\n", RESTART_PATIENCE);
  const Millis took = since(restarted);
  std::cout << "restarted node " << (ready ? "ready" : "not ready") << " after " << took.count()
            << " ms (bound " << READY_BOUND.count() << " ms)\n";
  EXPECT_TRUE(ready) << server.output();
  EXPECT_LE(took, READY_BOUND);
}

void failover_under_flood() {
  Cluster cluster({.nodes = NODES});
  cluster.start_all();
  std::deque<Client> clients;
  for (const uint32_t node : SURVIVORS) clients.emplace_back(cluster.home(node));
  ASSERT_EQ(clients.front().put(KEY, "before"), QELIX_OK);
  for (const Client& client : clients) ASSERT_EQ(client.get(KEY), "before");  // copies to drop

  std::deque<Process> flooders = flood_every_port(cluster);
  std::cout << std::fixed << std::setprecision(1);
  expect_writes_after_the_masters_death(cluster, clients);
  expect_restart(cluster);

  bool flood_lasted = true;
  for (Process& flooder : flooders) flood_lasted = flooder.running() && flood_lasted;
  EXPECT_TRUE(flood_lasted) << "the flood ended before the measurement";
  for (Process& flooder : flooders) flooder.signal(SIGTERM);
  for (Process& flooder : flooders) {
    EXPECT_EQ(flooder.wait(), EXIT_SUCCESS);
    std::cout << flooder.output();
  }
}

TEST(PortFlood, ByManyOnEveryPortHoldsUpNeitherTheWritesAfterTheMastersDeathNorARestart) {
  for (uint32_t run = 1; run <= RUNS && !HasFatalFailure(); ++run) {
    std::cout << "run " << run << " of " << RUNS << "\n";
    SCOPED_TRACE("run " + std::to_string(run));
    failover_under_flood();
  }
}

// More than the listener keeps of callers that have sent nothing.
constexpr size_t SILENT_CALLERS = 3000;

std::string receive_exactly(const Descriptor& socket, size_t size) {
  std::string bytes;
  while (bytes.size() < size) {
    const std::string piece = receive_raw(socket);
    if (piece.empty()) break;
    bytes += piece;
  }
  return bytes;
}

// A caller that has begun its answer is never pushed out by silent ones, however many come after.
TEST(PortFlood, OfSilentCallersPushesOutNoCheckUnderWay) {
  const Site site(Transport::NODES);
  const std::optional<ipc::ClusterKey> key = ipc::load_cluster_key(site.process.home);
  ASSERT_TRUE(key);
  std::optional<ipc::PeerCheck> check =
      ipc::PeerCheck::begin(ipc::PeerCheck::Side::CONNECTOR, *key);
  ASSERT_TRUE(check);
  const Descriptor peer = raw_tcp_socket(site.port);
  check->feed(receive_exactly(peer, ipc::PeerCheck::CHALLENGE_SIZE));
  const std::string answer = check->take_output();
  send_raw(peer, answer.substr(0, 1));

  // All begun at once: one by one, each waiting for its handshake, they could outlast the time
  // that the listener gives the check on a busy machine.
  std::vector<Descriptor> silent(room_for(SILENT_CALLERS));
  for (size_t i = 0; i < silent.size(); ++i) {
    ASSERT_TRUE(begin_connection(static_cast<uint16_t>(site.port), i, silent[i]));
  }
  ASSERT_TRUE(wait_until([&] {
    pollfd event{silent.front().get(), POLLIN, 0};
    return poll(&event, 1, 0) > 0;
  })) << "the oldest silent caller was kept";

  send_raw(peer, answer.substr(1));
  check->feed(receive_exactly(peer, ipc::PeerCheck::PROOF_SIZE));
  EXPECT_TRUE(check->verdict() == ipc::PeerCheck::Verdict::TRUSTED) << "the listener has gone";
  EXPECT_NE(site.accept(), IPC_NO_HANDLE);
}

}  // namespace
