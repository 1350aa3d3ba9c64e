/*
 * Adds, replaces and removes the devices of test clusters, then checks the configuration saved in
 * the nodes' homes and the data that clients read back. Most changes go through qelix_replace_dev,
 * where an empty old device means an addition and an empty new one a removal. Other cases keep a
 * node down, put its settings back or make the server lose its store, so that configuration and
 * devices disagree. Two of them mend the configuration without a server, by qelix_repair_conf and
 * qelix_overwrite_conf. Files of retired devices are deleted before the last reads where a stale
 * copy could hide a loss.
 */
#include <gmock/gmock.h>

#include <filesystem>

#include "operations/crash_points.h"
#include "operations/fixtures.h"
#include "platform/resource_manager.h"
#include "support/variable.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// The client lives for this one call, so its error text is gone on return. Tests that look at
// last_error keep a client of their own and call qelix_replace_dev directly.
uint32_t replace(const std::string& home, const std::string& old_device,
                 const std::string& new_device) {
  return qelix_replace_dev(Client(home), old_device.c_str(), new_device.c_str(), 0);
}

uint32_t compare(const std::string& first, const std::string& second) {
  char error[QELIX_ERROR_TEXT_SIZE];
  uint32_t size = sizeof error;
  return qelix_compare_dev(first.c_str(), second.c_str(), error, &size, QELIX_KIND_VUX);
}

// The comparison includes the order of the slots: {third, second} and {second, third} are
// different results.
void expect_devices_everywhere(const Cluster& cluster, const Names& devices) {
  for (uint32_t node = 1; node <= cluster.size(); ++node) {
    EXPECT_EQ(configured_devices(cluster.home(node)), devices) << "node " << node;
  }
}

TEST(Devices, AMirrorIsAddedReplacedAndRemovedUnderLoadWithNothingLost) {
  Cluster cluster({.nodes = 3});
  cluster.start_all();
  const std::string first = cluster.device(1);
  const std::string second = cluster.scratch() / "second";
  const std::string third = cluster.scratch() / "third";
  // Both loads write from here on, through different nodes, so the changes below meet writes from
  // two sides.
  WriteLoad loads[] = {{cluster.home(1), "DATABASE.one"}, {cluster.home(3), "DATABASE.three"}};

  // The rows build on each other. The cluster starts with {first}; node 2 adds second, node 1 puts
  // third into the slot of first, and node 3 removes second, which leaves {third}.
  const struct {
    uint32_t asked_node;
    std::string old_device;
    std::string new_device;
    Names devices;
  } changes[] = {{2, "", second, {first, second}},
                 {1, first, third, {third, second}},
                 {3, second, "", {third}}};
  for (const auto& change : changes) {
    // Fresh acknowledged writes from both loads come before each change, so no change meets an
    // idle store.
    for (const WriteLoad& load : loads) load.await_more_writes();
    ASSERT_EQ(replace(cluster.home(change.asked_node), change.old_device, change.new_device),
              QELIX_OK);
    expect_devices_everywhere(cluster, change.devices);
  }
  EXPECT_NE(replace(cluster.home(2), third, ""), QELIX_OK) << "the last device";

  // What the next master knows, it has from the one device that is left.
  std::filesystem::remove(first);
  std::filesystem::remove(second);
  for (WriteLoad& load : loads) load.await_more_writes();
  // The loads end before the kill. A write under way when the server dies could fail, and
  // expect_nothing_lost accepts no failed write.
  for (WriteLoad& load : loads) load.stop();
  cluster.server(1).kill();
  cluster.start(1);
  for (const WriteLoad& load : loads) load.expect_nothing_lost(Client(cluster.home(1)));
}

TEST(Devices, ALocationThatOneNodeRefusesIsTakenByNone) {
  Cluster cluster({.nodes = 3});
  const std::string directory = cluster.scratch() / "group";
  // Nodes 1 and 2 know the group and node 3 does not, so node 3 is the one named whichever node is
  // asked.
  add_disk_group(cluster.home(1), "DATA", directory);
  add_disk_group(cluster.home(2), "DATA", directory);
  cluster.start_all();
  for (uint32_t node = 1; node <= cluster.size(); ++node) {
    const Client client(cluster.home(node));
    EXPECT_EQ(qelix_replace_dev(client, "", "+DATA", 0), QELIX_ERR_DEVICE_LOCATION);
    EXPECT_THAT(client.last_error(), HasSubstr("nodes: node3."));
  }
  // One that no node can use: the master asks the others before itself.
  const std::string nowhere = cluster.scratch() / "no such directory/device";
  // Asked on node 2, the request fails in that node's own check and goes no further, so only node2
  // is named. Node 1 is the master and collects the refusals of all three.
  for (const auto& [asked, named] : {std::pair{1, "node1, node2, node3"}, {2, "node2"}}) {
    const Client client(cluster.home(asked));
    EXPECT_EQ(qelix_replace_dev(client, "", nowhere.c_str(), 0), QELIX_ERR_DEVICE_LOCATION);
    EXPECT_THAT(client.last_error(), HasSubstr("nodes: " + std::string(named) + "."));
  }
  // A refused request must leave no trace, not even on the nodes that could have used the
  // location.
  expect_devices_everywhere(cluster, {cluster.device(1)});

  // Node 3 learns of the group while its server runs, and the next request has to succeed without
  // a restart.
  add_disk_group(cluster.home(3), "DATA", directory);
  ASSERT_EQ(replace(cluster.home(2), "", "+DATA"), QELIX_OK);
  for (uint32_t node = 1; node <= cluster.size(); ++node) {
    EXPECT_THAT(read_file(res_file_path(cluster.home(node))), HasSubstr("pullup(kyt.qim,"));
  }
  // The group was added as +DATA and is removed as +data: the case of its name does not matter.
  ASSERT_EQ(replace(cluster.home(3), "+data", ""), QELIX_OK);
  EXPECT_THAT(read_file(res_file_path(cluster.home(1))),
              testing::AllOf(HasSubstr("pullup(kyt.jatd,"), Not(HasSubstr("kyt.qim"))));
}

TEST(Devices, ANodeThatMissedTheChangeRepairsItselfEndsAndThenJoins) {
  Cluster cluster({.nodes = 3});
  // Node 3 stays down during the change, so its configuration still names the old device.
  cluster.start(1);
  cluster.start(2);
  const std::string replacement = cluster.scratch() / "replacement";
  ASSERT_EQ(replace(cluster.home(2), cluster.device(1), replacement), QELIX_OK);
  ASSERT_EQ(Client(cluster.home(2)).put("DATABASE.key", "on the new device"), QELIX_OK);

  // The first launch corrects the configuration and exits with 1 instead of serving. Only the
  // second start, which reads the corrected configuration, joins the cluster and sees the key.
  EXPECT_EQ(cluster.launch(3).wait(), 1);
  expect_devices_everywhere(cluster, {replacement});
  cluster.start(3);
  EXPECT_EQ(Client(cluster.home(3)).get("DATABASE.key"), "on the new device");
}

TEST(Devices, ANodeThatMissedTheChangeDoesNotServeTheOldDeviceAlone) {
  Cluster cluster({.nodes = 2});
  cluster.start(1);
  const std::string replacement = cluster.scratch() / "replacement";
  ASSERT_EQ(replace(cluster.home(1), cluster.device(1), replacement), QELIX_OK);
  ASSERT_EQ(Client(cluster.home(1)).put("DATABASE.key", "on the new device"), QELIX_OK);
  // With node 1 stopped as well, nobody is left to tell node 2 about the replacement.
  cluster.stop_all();

  // Serving from the old device would bring back a store without the key, so the server must never
  // report that it is ready.
  EXPECT_FALSE(cluster.launch(2).wait_for_output("ready\n"));
  // The repair is made by hand in node 2's home, with no server running, and names both the old
  // device and its replacement.
  ASSERT_EQ(qelix_repair_conf(process_context(cluster.home(2)).get(), cluster.device(1).c_str(),
                              replacement.c_str(), QELIX_KIND_VUX),
            QELIX_OK);
  cluster.start(2);
  EXPECT_EQ(Client(cluster.home(2)).get("DATABASE.key"), "on the new device");
}

// As when the answer to its first request was lost: the master has the device, the source has not.
TEST(Devices, ARepeatedRequestBringsItsSourceUpToDateAndLosesNothing) {
  Cluster cluster({.nodes = 2});
  cluster.start_all();
  const std::string mirror = cluster.scratch() / "mirror";
  const std::string settings = cluster.home(2) + "/etc/node.ini";
  const std::string before = read_file(settings);
  ASSERT_EQ(replace(cluster.home(2), "", mirror), QELIX_OK);
  // Putting the old settings back makes node 2 forget the mirror, while the master goes on using
  // it.
  write_file(settings, before);
  const Client client(cluster.home(2));
  // This write comes after the mirror was added. If the repeated request filled the mirror from an
  // outdated copy, the key could be lost.
  ASSERT_EQ(client.put("DATABASE.key", "between the two"), QELIX_OK);

  EXPECT_EQ(qelix_replace_dev(client, "", mirror.c_str(), 0), QELIX_OK) << client.last_error();
  expect_devices_everywhere(cluster, {cluster.device(1), mirror});
  // The same call now fails: both nodes know the mirror, so it would be a real second addition.
  EXPECT_NE(qelix_replace_dev(client, "", mirror.c_str(), 0), QELIX_OK) << "one device, two slots";
  // Node 2 has to take over with the configuration that the repeated request mended. The
  // comparison at the end shows that it wrote to both devices.
  cluster.server(1).kill();
  EXPECT_EQ(client.put("DATABASE.other", "under the new master"), QELIX_OK);
  EXPECT_EQ(client.get("DATABASE.key"), "between the two");
  EXPECT_EQ(compare(cluster.device(1), mirror), QELIX_OK);
}

// The master's configuration names the new device, and its store cannot follow: no reply could
// be true, so the server ends. The next one starts from the configuration that was saved.
TEST(Devices, AMasterThatLosesItsStoreAfterTheChangeEndsAndIsServedTheNewDeviceAfterARestart) {
  Cluster cluster;
  const std::string replacement = cluster.scratch() / "replacement";
  // The server runs in a child process, so the crash point and the abort stay out of the test
  // process. The child reports ready only once its server client exists, and then pauses to keep
  // that client alive.
  Process server([&]() -> int {
    crash_points::install();
    crash_points::lose_devices_after_config_change(cluster.root());
    const Client own(cluster.home(), QELIX_LEVEL_SERVER);
    std::cout << "ready" << std::endl;
    for (;;) pause();
  });
  ASSERT_TRUE(server.wait_for_output("ready\n")) << server.output();
  const Client client(cluster.home());
  ASSERT_EQ(client.put("DATABASE.key", "before the change"), QELIX_OK);

  // The client gets no answer about the change, only that the server is gone, although the
  // configuration checked below already names the replacement.
  EXPECT_EQ(qelix_replace_dev(client, cluster.device(1).c_str(), replacement.c_str(), 0),
            QELIX_ERR_NO_SERVER)
      << client.last_error();
  ASSERT_EQ(server.wait(), ended_by(SIGABRT)) << server.output();
  EXPECT_THAT(cluster.alerts(1), HasSubstr("1019"));
  EXPECT_EQ(configured_devices(cluster.home()), Names{replacement});

  cluster.start(1);
  const Client restarted(cluster.home());
  EXPECT_EQ(restarted.get("DATABASE.key"), "before the change");
  ASSERT_EQ(restarted.put("DATABASE.other", "after the restart"), QELIX_OK);
  cluster.stop_all();
  // Without the old device, the value can come only from the replacement. The read is made at
  // storage level, with the server stopped.
  std::filesystem::remove(cluster.device(1));
  EXPECT_EQ(Client(cluster.home(), QELIX_LEVEL_STORAGE_READ).get("DATABASE.other"),
            "after the restart");
}

TEST(Devices, AThirdSlotNeedsTheActiveVersionForIt) {
  // At this active version two devices are the limit. Adding a third is refused, but replacing the
  // second keeps the number at two and is allowed.
  Cluster cluster({.devices = 2, .setup = {"-activeversion", "11.1.0.7.0"}});
  cluster.start_all();
  const std::string spare = cluster.scratch() / "spare";
  EXPECT_EQ(replace(cluster.home(), "", spare), QELIX_ERR_VERSION);
  EXPECT_EQ(replace(cluster.home(), cluster.device(2), spare), QELIX_OK);
}

TEST(Devices, LostOnesAreGivenUpSoThatTheRestAreAMajority) {
  Cluster cluster({.devices = 3});
  ASSERT_EQ(Client(cluster.home(), QELIX_LEVEL_STORAGE).put("DATABASE.key", "kept"), QELIX_OK);
  std::filesystem::remove(cluster.device(1));
  std::filesystem::remove(cluster.device(3));
  // One device of three is no majority, so the server exits with 1.
  EXPECT_EQ(cluster.launch(1).wait(), 1);

  // The overwrite drops the two lost devices from the configuration. The one that remains is then
  // one of one, a majority, and the server can start.
  ASSERT_EQ(qelix_overwrite_conf(nullptr, process_context(cluster.home()).get(), 0), QELIX_OK);
  EXPECT_EQ(configured_devices(cluster.home()), Names{cluster.device(2)});
  cluster.start(1);
  EXPECT_EQ(Client(cluster.home()).get("DATABASE.key"), "kept");
}

TEST(Devices, EveryWayOfAskingGivesTheSameIds) {
  Cluster cluster({.devices = 2});
  // qelix_get_dev takes neither a client nor a context, so it has to find the home through the
  // environment.
  const ScopedVariable home("KYTREL_HOME", cluster.home());
  cluster.start_all();
  uint32_t id = 0;
  ASSERT_EQ(qelix_get_devid(process_context(cluster.home()).get(), cluster.device(2).c_str(), &id,
                            QELIX_KIND_VUX),
            QELIX_OK);
  DeviceIds devices{};
  char error[QELIX_ERROR_TEXT_SIZE];
  uint32_t size = sizeof error;
  ASSERT_EQ(qelix_get_dev(devices.data(), error, &size, QELIX_KIND_VUX), QELIX_OK);
  // Two of the five slots are occupied, and the free ones have the id 0.
  EXPECT_EQ(std::ranges::count(devices, 0U), 3);

  // The first level asks the running server and the second reads the devices directly; both must
  // agree with the calls above.
  for (const uint32_t level : {QELIX_LEVEL_CLIENT, QELIX_LEVEL_STORAGE_READ}) {
    uint32_t found_id = 0;
    DeviceIds found{};
    ASSERT_EQ(qelix_get_id(Client(cluster.home(), level), &found_id, found.data()), QELIX_OK);
    EXPECT_EQ(found_id, id);
    EXPECT_EQ(found, devices);
  }
  // The node-local registry has a single device, so four slots stay 0.
  cluster.start_local();
  DeviceIds local{};
  ASSERT_EQ(qelix_get_id(Client(cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_CLIENT)), &id,
                         local.data()),
            QELIX_OK);
  EXPECT_EQ(std::ranges::count(local, 0U), 4);
}

}  // namespace
