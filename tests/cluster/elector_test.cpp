// Joining a cluster, and the orders of events that an elector meets only when it is slow.
#include <gtest/gtest.h>

#include <csignal>
#include <tuple>

#include "cluster/peer.h"
#include "platform/node_config.h"
#include "support/client.h"
#include "support/load.h"

namespace {

constexpr const char* KEY = "DATABASE.k";
constexpr int ABORTED = ended_by(SIGABRT);

// Changes a node's configuration file before the node is launched. The wrapper returns true so
// that the update goes ahead after the change.
void configure(const std::string& home, const std::function<void(NodeConfig&)>& change) {
  std::string error;
  const auto apply = [&](NodeConfig& config) {
    change(config);
    return true;
  };
  ASSERT_TRUE(node_config_update(home, apply, error)) << error;
}

// It is a member then, but cannot serve while the master is paused.
void launch_until_connecting(Cluster& cluster, uint32_t node) {
  // Launched without waiting for it to be ready, which it cannot become yet.
  cluster.launch(node);
  ASSERT_TRUE(comes_to_log(cluster, node, "could not yet connect to master"));
}

// Both sides read first, so that each may hold a copy of the old value. The write has to
// invalidate the reader's copy, or the last read would still return it.
void expect_to_follow(const Client& reader, const Client& writer, const std::string& value) {
  ASSERT_EQ(reader.get(KEY).code, QELIX_OK);
  ASSERT_EQ(writer.get(KEY).code, QELIX_OK);
  ASSERT_EQ(writer.set(KEY, value), QELIX_OK);
  EXPECT_EQ(reader.get(KEY), value);
}

struct Generation {
  const char* version;
  size_t published_bytes;
  const char* scheme;
};

class ActiveVersion : public testing::TestWithParam<Generation> {};

// The load must go forward on all three nodes, and again on the remaining two once node 1 is gone,
// so the chosen scheme has to carry a change of master as well.
TEST_P(ActiveVersion, DecidesHowNodesFindEachOther) {
  Cluster cluster({.nodes = 3, .devices = 2, .setup = {"-activeversion", GetParam().version}});
  cluster.start_all();
  EXPECT_EQ(Membership(cluster.home()).published_by(2).size(), GetParam().published_bytes);
  EXPECT_TRUE(contains(cluster.log(2), std::string("Decided to use ") + GetParam().scheme));
  Load load(cluster);
  ASSERT_TRUE(load.advances_on({1, 2, 3}));
  cluster.server(1).kill();
  ASSERT_TRUE(load.advances_on({2, 3}));
  cluster.start(1);
  load.finish();
}

// The size and the scheme change at different versions: 11.2.0.1.0 publishes 300 bytes but still
// uses HUXC, and only 11.2.0.2.0 moves on to ZORV.
INSTANTIATE_TEST_SUITE_P(At, ActiveVersion,
                         testing::Values(Generation{"10.2.0.1.0", 24, "HUXC"},
                                         Generation{"11.1.0.7.0", 32, "HUXC"},
                                         Generation{"11.2.0.1.0", 300, "HUXC"},
                                         Generation{"11.2.0.2.0", 300, "ZORV"}));

TEST(Joining, ANodeOfAnotherRegistryIsTurnedAway) {
  Cluster cluster({.nodes = 2});
  const Cluster other({.nodes = 2});
  // Node 2 now reads the registry of an unrelated cluster, whose identity differs from that of
  // node 1.
  configure(cluster.home(2), [&](NodeConfig& config) { config.devices[0] = other.device(); });
  cluster.start(1);
  Process& refused = cluster.launch(2);
  EXPECT_EQ(refused.wait(), ABORTED);
  EXPECT_TRUE(contains(cluster.log(2), "VUXIDs don't match"));
  EXPECT_TRUE(contains(cluster.alerts(2), "ALERT-1019"));
  EXPECT_TRUE(contains(refused.output(), "yebd: aborts with alert 1019: ") &&
              contains(refused.output(), "VUXIDs don't match"))
      << refused.output();
  // Turning the node away must not disturb the one that is running.
  EXPECT_EQ(Client(cluster.home(1)).put(KEY, "v"), QELIX_OK);
}

TEST(Joining, ANodeWithOtherDevicesEndsAndIsRepairedIfTheClusterIsNewEnough) {
  for (const auto& [version, repaired, told] :
       {std::tuple{"11.2.0.2.0", true, "now names the cluster's: start the server again"},
        {"11.1.0.7.0", false, "use qelix_repair_conf"}}) {
    SCOPED_TRACE(version);
    Cluster cluster({.nodes = 2, .devices = 2, .setup = {"-activeversion", version}});
    // Node 2 now names one device where the cluster has two.
    configure(cluster.home(2), [](NodeConfig& config) { config.devices[1].clear(); });
    cluster.start(1);
    Process& ending = cluster.launch(2);
    EXPECT_EQ(ending.wait(), 1);
    EXPECT_TRUE(contains(cluster.log(2), "Comparing device hash ids"));
    EXPECT_TRUE(contains(ending.output(), "yebd: exits with status 1: etc/node.ini nam") &&
                contains(ending.output(), told))
        << ending.output();
    // The second launch tells whether the first one corrected the file before it ended: with
    // 11.2.0.2.0 the node gets ready, with 11.1.0.7.0 it does not.
    EXPECT_EQ(cluster.launch(2).wait_for_output("ready"), repaired);
  }
}

TEST(Joining, ANodeWithAnotherClusterKeyGivesUpAndSaysWhy) {
  Cluster cluster({.nodes = 2, .misscount = 3});
  // The key has the right length, so only its content can give the node away.
  write_file(cluster_key_path(cluster.home(2)), std::string(CLUSTER_KEY_SIZE, 'x'));
  cluster.start(1);
  Process& refused = cluster.launch(2);
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_TRUE(contains(refused.output(), "QELC-23") && contains(refused.output(), "cluster key"))
      << refused.output();
}

TEST(Joining, LinksThatArePendingAtFirstAreWaitedFor) {
  Cluster cluster({.nodes = 2, .environment = {{"VUX_DEVELOPER_ENV", "TRUE"}}});
  cluster.start(1);
  cluster.start(2, {.environment = {{"VUX_FAILING_MAS_CONN", "TRUE"}}});
}

// Two nodes ask to join while the master is paused, and the first of them is dead by the time the
// master resumes. If the master stayed with node 2, node 3 would never become ready.
TEST(SlowElector, OfAMasterGoesOnPastAJoinerThatHasDied) {
  Cluster cluster({.nodes = 3});
  cluster.start(1);
  const Client on_master(cluster.home(1));
  ASSERT_EQ(on_master.put(KEY, "old"), QELIX_OK);
  cluster.server(1).pause_between_changes();
  launch_until_connecting(cluster, 2);
  launch_until_connecting(cluster, 3);
  cluster.server(2).kill();
  cluster.server(1).resume();
  cluster.await_ready(3);
  expect_to_follow(Client(cluster.home(3)), on_master, "new");
}

// Node 4 is paused through the death of node 1, the election of node 2 and the death of node 2.
// When it resumes, node 3 is already master, and node 4 has to end up there.
TEST(SlowElector, PassesOverANewMasterThatHasDiedAlready) {
  Cluster cluster({.nodes = 4});
  cluster.start_all();
  ASSERT_EQ(Client(cluster.home(1)).put(KEY, "old"), QELIX_OK);
  cluster.server(4).pause_between_changes();
  cluster.server(1).kill();
  ASSERT_TRUE(comes_to_log(cluster, 3, "NEW VUX MASTER IS 2"));
  cluster.server(2).kill();
  // Node 3 must have taken over before node 2 comes back, so that node 2 returns as an ordinary
  // member.
  ASSERT_EQ(cluster.master(), 3U);
  cluster.start(2);  // its new data is there to be mistaken for the dead master's
  cluster.server(4).resume();
  expect_to_follow(Client(cluster.home(4)), Client(cluster.home(2)), "new");
  EXPECT_TRUE(cluster.is_running(2));
}

// Node 2 is paused in the middle of joining while node 3 joins and reads the old value from the
// cluster of node 1. Node 2 then becomes master without having seen that read, and its first
// change must still reach the copy on node 3.
TEST(SlowElector, ThatBecomesMasterWhileJoiningInvalidatesItsPredecessorsCopies) {
  Cluster cluster({.nodes = 3});
  cluster.start(1);
  ASSERT_EQ(Client(cluster.home(1)).put(KEY, "old"), QELIX_OK);
  cluster.server(1).pause_between_changes();
  launch_until_connecting(cluster, 2);
  cluster.server(2).pause_between_changes();
  cluster.server(1).resume();
  cluster.start(3);
  const Client holder(cluster.home(3));
  // This read leaves node 3 with the copy that has to be invalidated later.
  ASSERT_EQ(holder.get(KEY), "old");

  cluster.server(1).kill();
  cluster.server(2).resume();
  cluster.await_ready(2);
  // Makes sure that node 2 really took over, since the check below would prove nothing about it
  // under another master.
  ASSERT_TRUE(contains(cluster.log(2), "th_master:12: I AM THE NEW VUX MASTER"));
  expect_to_follow(holder, Client(cluster.home(2)), "new");
}

}  // namespace
