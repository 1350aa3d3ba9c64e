// A node whose first attempts to reach a new master are dropped on the way links as soon as an
// attempt can go through, rather than when the kernel next sends its handshake again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cluster/peer.h"
#include "support/client.h"
#include "support/wait.h"

using std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

namespace {

constexpr const char* KEY = "DATABASE.redialled";
constexpr uint32_t MASTER = 1;
constexpr uint32_t SUCCESSOR = 2;
constexpr uint32_t THIRD = 3;

constexpr double SLOWDOWN = std::string_view(QELIX_SANITIZERS).empty() ? 1 : 4;
constexpr Millis LINK_BOUND{1000 * SLOWDOWN};
// Long enough that the kernel, left to itself, repeats a dropped handshake only after more than a
// second: it waits a second, or twice as long as the last time, for each of its tries.
constexpr auto DROPPED_FOR = std::chrono::milliseconds(4500);
constexpr auto FIRST_DROP_PATIENCE = std::chrono::seconds(20);

// The test's own network namespace, so that its rules touch no other test's loopback; the servers
// started from this thread live in it too. Empty, or why there can be none.
std::string enter_own_network() {
  if (unshare(CLONE_NEWNET) != 0)
    return "no network namespace of its own: " + std::to_string(errno);
  for (const Arguments& command :
       {Arguments{"ip", "link", "set", "lo", "up"}, Arguments{"nft", "add table ip probe"}}) {
    const Outcome outcome = run(command);
    if (outcome.status != 0) return command.front() + " is missing or refused: " + outcome.output;
  }
  return "";
}

// Drops, and counts, the first packet of every handshake to a port.
class HandshakeDrop {
 public:
  explicit HandshakeDrop(uint32_t port) {
    must(
        "add table ip drops; add counter ip drops handshakes; "
        "add chain ip drops in { type filter hook input priority 0; }; "
        "add rule ip drops in tcp dport " +
        std::to_string(port) + " tcp flags & (syn | ack) == syn counter name handshakes drop");
  }
  HandshakeDrop(const HandshakeDrop&) = delete;
  HandshakeDrop& operator=(const HandshakeDrop&) = delete;
  ~HandshakeDrop() { lift(); }

  [[nodiscard]] uint64_t dropped() const {
    const Outcome outcome = run({"nft", "list counter ip drops handshakes"});
    const size_t at = outcome.output.find("packets ");
    return at == std::string::npos ? 0 : std::stoull(outcome.output.substr(at + 8));
  }
  void lift() {
    if (std::exchange(lifted_, true)) return;
    must("delete table ip drops");
  }

 private:
  static void must(const std::string& rules) {
    const Outcome outcome = run({"nft", rules});
    if (outcome.status != 0) throw std::runtime_error("nft: " + outcome.output);
  }

  bool lifted_ = false;
};

// The third node's links to the successor, which takes over once the master is killed, are lost on
// the way until the test lifts the drop. Only the third node dials that port then.
class LostDial : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string obstacle = enter_own_network(); !obstacle.empty()) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe)
      ASSERT_EQ(getenv("QELIX_REQUIRE_NAMESPACES"), nullptr) << obstacle;
      GTEST_SKIP() << obstacle;
    }
  }

  void fail_over(uint32_t misscount) {
    cluster.emplace(ClusterOptions{.nodes = 3, .misscount = misscount});
    cluster->start_all();
    third.emplace(cluster->home(THIRD));
    ASSERT_EQ(third->put(KEY, "before"), QELIX_OK);
    drop.emplace(port_of(*cluster, SUCCESSOR, Port::REMOTE));
    cluster->server(MASTER).kill();
    ASSERT_TRUE(wait_until([&] { return drop->dropped() > 0; }, FIRST_DROP_PATIENCE))
        << "the third node never dialled the new master";
  }

  std::optional<Cluster> cluster;
  std::optional<Client> third;
  std::optional<HandshakeDrop> drop;
};

TEST_F(LostDial, CostsOneShortWaitOnceAnAttemptCanGoThrough) {
  fail_over(ClusterOptions{}.misscount);
  std::this_thread::sleep_for(DROPPED_FOR);
  // Lifted just after a drop, so that the one attempt that went before it counts for nothing.
  const uint64_t dropped_before = drop->dropped();
  ASSERT_TRUE(wait_until([&] { return drop->dropped() > dropped_before; }, FIRST_DROP_PATIENCE));
  const uint64_t dropped = drop->dropped();
  drop->lift();

  const auto lifted = steady_clock::now();
  const uint32_t rc = third->set(KEY, "after");
  const Millis took = steady_clock::now() - lifted;
  std::cout << dropped << " handshakes dropped; the write through the third node took "
            << took.count() << " ms once the next could go through (bound " << LINK_BOUND.count()
            << " ms)\n";
  EXPECT_EQ(rc, QELIX_OK);
  EXPECT_LE(took, LINK_BOUND);
  EXPECT_EQ(Client(cluster->home(SUCCESSOR)).get(KEY), "after");
}

// It tells why, and the others go on without it.
TEST_F(LostDial, ForTheMisscountMakesTheNodeLeave) {
  constexpr uint32_t MISSCOUNT = 4;
  fail_over(MISSCOUNT);
  const std::optional<int> status =
      cluster->server(THIRD).wait(std::chrono::seconds(MISSCOUNT * 3 * static_cast<int>(SLOWDOWN)));
  ASSERT_TRUE(status) << "the third node stays without its links";
  EXPECT_EQ(*status, EXIT_FAILURE);
  EXPECT_THAT(cluster->alerts(THIRD), testing::HasSubstr("could not reach the master"));
  EXPECT_EQ(Client(cluster->home(SUCCESSOR)).set(KEY, "after"), QELIX_OK);
}

}  // namespace
