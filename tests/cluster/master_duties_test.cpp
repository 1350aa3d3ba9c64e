// What a node does when it cannot take up the master's duties.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "cluster/peer.h"
#include "platform/node_config.h"
#include "support/client.h"

namespace {

constexpr const char* KEY = "DATABASE.k";
constexpr int ABORTED = ended_by(SIGABRT);

// Overwrites a device where it lies, so that the servers that hold it open read the damage too: the
// file and its journal become noise, and the shared index of the journal is cleared, which makes
// every reader rebuild it from the journal.
void wreck(const std::string& device) {
  for (const auto& [suffix, fill] : {std::pair{"", 'x'}, {"-wal", 'x'}, {"-shm", '\0'}}) {
    const std::string path = device + suffix;
    if (!std::filesystem::exists(path)) continue;
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::string noise(std::filesystem::file_size(path), fill);
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    ASSERT_TRUE(file.flush()) << path;
  }
}

struct Damage {
  const char* name;
  uint32_t wrecked;  // of three mirrors
};

class MasterChange : public testing::TestWithParam<Damage> {};

// The next in line re-opens the store as its master. Without a majority of the mirrors it cannot,
// and ends by the abort path; nor can the node after it. With a majority it serves.
TEST_P(MasterChange, ReopensTheStoreOnlyWithAMajorityOfItsMirrors) {
  Cluster cluster({.nodes = 3, .devices = 3});
  cluster.start_all();
  const Client second(cluster.home(2));
  ASSERT_EQ(Client(cluster.home(1)).put(KEY, "before"), QELIX_OK);
  ASSERT_EQ(second.get(KEY), "before");

  for (uint32_t device = 1; device <= GetParam().wrecked; ++device) wreck(cluster.device(device));
  cluster.server(1).kill();
  ASSERT_TRUE(comes_to_log(cluster, 2, "I AM THE NEW VUX MASTER"));

  if (2 * GetParam().wrecked < 3) {
    ASSERT_TRUE(comes_to_log(cluster, 2, "Changing context state back to ready"));
    EXPECT_EQ(second.set(KEY, "after"), QELIX_OK);
    EXPECT_EQ(Client(cluster.home(3)).get(KEY), "after");
    EXPECT_TRUE(cluster.is_running(2));
    EXPECT_FALSE(contains(cluster.alerts(2), "ALERT-1019"));
    return;
  }
  for (const uint32_t node : {2U, 3U}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(cluster.server(node).wait(), ABORTED);
    EXPECT_TRUE(contains(cluster.log(node), "New Master failed to open backend handle"));
    // As when the disk is full: the store's own words, on the terminal.
    EXPECT_TRUE(contains(cluster.server(node).output(),
                         "yebd: aborts with alert 1019: th_master: " + cluster.device(1)))
        << cluster.server(node).output();
    EXPECT_FALSE(contains(cluster.log(node), "Changing context state back to ready"));
    EXPECT_TRUE(contains(cluster.alerts(node), "ALERT-1019"));
  }
}

INSTANTIATE_TEST_SUITE_P(With, MasterChange,
                         testing::Values(Damage{"OneMirrorWrecked", 1},
                                         Damage{"TwoMirrorsWrecked", 2}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// Its configuration names the device that was replaced, as if it had missed the change. It takes
// the store over as it had it open, and then follows its configuration to the old device: recovery,
// which needs the store's own devices, fails, and the node ends by abort. The next node serves.
TEST(MasterChangeToANodeThatMissedADeviceChange, EndsItAtRecoveryAndTheNextServes) {
  Cluster cluster({.nodes = 3});
  cluster.start_all();
  const std::string missed = read_file(node_config_path(cluster.home(2)));
  const std::string replacement = cluster.scratch() / "replacement";
  const Client first(cluster.home(1));
  ASSERT_EQ(qelix_replace_dev(first, cluster.device().c_str(), replacement.c_str(), 0), QELIX_OK);
  ASSERT_EQ(first.put(KEY, "on the new device"), QELIX_OK);
  write_file(node_config_path(cluster.home(2)), missed);

  cluster.server(1).kill();
  EXPECT_EQ(cluster.server(2).wait(), ABORTED);
  EXPECT_TRUE(contains(cluster.log(2), "th_master:14': Master failed storage recovery"));
  EXPECT_FALSE(contains(cluster.log(2), "Changing context state back to ready"));
  EXPECT_TRUE(contains(cluster.alerts(2), "ALERT-1019"));

  EXPECT_EQ(cluster.master(), 3U);
  const Client third(cluster.home(3));
  EXPECT_EQ(third.get(KEY), "on the new device");
  EXPECT_EQ(third.set(KEY, "after"), QELIX_OK);
  EXPECT_EQ(third.get(KEY), "after");
}

}  // namespace
