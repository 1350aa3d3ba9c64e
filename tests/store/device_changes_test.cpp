// Adding, replacing, removing and giving up devices.
#include <gmock/gmock.h>

#include "store/disk.h"
#include "store/test_store.h"

using testing::Each;

namespace {

TEST(DeviceChange, KeysFollowAnAdditionAReplacementAndARemoval) {
  const Cluster cluster;
  Values expected;
  const std::pair<uint32_t, std::string> changes[] = {
      {1, cluster.device(2)}, {0, cluster.device(3)}, {1, ""}, {0, cluster.device(1)}};
  for (const auto& [slot, location] : changes) {
    // A new store in each round reads with whatever the last change left behind, so the values
    // compared here judge the change of the round before.
    const TestStore store(cluster);
    EXPECT_EQ(store.values(), expected);
    ASSERT_EQ(qelp_replace_dev(store.get(), slot, location, true), QELIX_OK) << qelp_last_error();
    EXPECT_THAT(store.states(), Each(QELIX_DEVICE_SOUND));
    // The name is taken before `expected` grows, which gives key0 to key3. The value is the
    // location, so key2, written after the removal, holds an empty string.
    const std::string name = "key" + std::to_string(expected.size());
    ASSERT_EQ(store.set(name, expected[name] = location), QELIX_OK);
  }
  EXPECT_EQ(TestStore(cluster).values(), expected);
  EXPECT_EQ(TestStore(cluster).states().size(), 1U);
}

TEST(DeviceChange, NothingOfAnybodyElsesIsTakenAndTheLastDeviceStays) {
  const Cluster cluster;
  const Cluster other;
  const std::string letter = cluster.scratch() / "letter";
  write_file(letter, "Dear reader, this is no database.");
  const TestStore store(cluster);
  // In turn: a file that is no database, another cluster's device, the device already in use, a
  // directory, a path in a directory that is not there, and names that are not accepted as
  // locations. Slot 1 is free, so each refusal is owed to the location alone.
  for (const std::string& location :
       {letter, other.device(), cluster.device(), cluster.root(), cluster.root() + "/no/device",
        cluster.root() + "/a>b", std::string("relative"), std::string("+UNKNOWN")}) {
    EXPECT_EQ(qelp_replace_dev(store.get(), 1, location, true), QELIX_ERR_DEVICE_LOCATION)
        << location;
  }
  // An empty location asks for a removal, and slot 0 holds the only device. The next call uses
  // QELIX_MAX_DEVICES, the first number past the last slot.
  EXPECT_EQ(qelp_replace_dev(store.get(), 0, "", true), QELIX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(qelp_replace_dev(store.get(), QELIX_MAX_DEVICES, "", true), QELIX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(read_file(letter), "Dear reader, this is no database.");
  EXPECT_EQ(store.states(), States{QELIX_DEVICE_SOUND});
}

TEST(DeviceChange, AStaleNodeOpensTheStoreButActsOnlyOnceItIsRepaired) {
  const Cluster cluster({.nodes = 2});
  const TestStore moved(cluster);
  ASSERT_EQ(qelp_replace_dev(moved.get(), 0, cluster.device(2), true), QELIX_OK);
  ASSERT_EQ(moved.set("key", "value"), QELIX_OK);
  const StoreKey key = moved.key("key");

  // Node 1 moved the store to device 2, while node 2's own configuration still names the device
  // that was left. Initialising therefore succeeds, and what follows is refused, even a write
  // through a key handle that node 1 opened.
  const pkg_ctx process{cluster.home(2)};
  qelp_ctx* stale = nullptr;
  ASSERT_EQ(qelp_init(&stale, &process, QELIX_KIND_VUX, QELIX_LEVEL_STORAGE), QELIX_OK);
  StoreKey opened;
  EXPECT_EQ(qelp_open(stale, "DATABASE", opened), QELIX_ERR_STALE_CONFIG);
  EXPECT_EQ(qelp_open(stale, "DATABASE.key", opened), QELIX_ERR_STALE_CONFIG);
  EXPECT_EQ(qelp_set_value(stale, key, {QELIX_TYPE_BYTES, "lost"}), QELIX_ERR_STALE_CONFIG);
  EXPECT_EQ(qelp_reinit(stale), QELIX_ERR_STALE_CONFIG);
  EXPECT_EQ(qelp_bkup(stale, cluster.scratch() / "backup"), QELIX_ERR_STALE_CONFIG);
  EXPECT_EQ(qelp_overwrite_conf(&process), QELIX_ERR_STALE_CONFIG);
  qelp_terminate(stale, 0);

  // Naming the new location for slot 0 is enough for node 2 to read and write again, with nothing
  // lost.
  ASSERT_EQ(qelp_repair_conf(&process, 0, cluster.device(2), QELIX_KIND_VUX), QELIX_OK);
  const TestStore repaired(cluster, QELIX_LEVEL_STORAGE, 2);
  EXPECT_EQ(repaired.values(), (Values{{"key", "value"}}));
  EXPECT_EQ(repaired.set("key", "kept"), QELIX_OK);
}

// Every commit meets a majority of the store's devices: where this node holds one, it reads.
TEST(DeviceChange, AStaleNodeReadsWhileItHoldsAMajorityOfTheStoresDevices) {
  const Cluster cluster({.nodes = 2, .devices = 3});
  const TestStore moved(cluster);
  // Node 2 still knows slots 0 and 1, two of the three current devices, so it can read. Once slot
  // 1 has moved as well it knows one of three, and opening fails.
  ASSERT_EQ(qelp_replace_dev(moved.get(), 2, cluster.scratch() / "fourth", true), QELIX_OK);
  ASSERT_EQ(moved.set("key", "value"), QELIX_OK);
  EXPECT_EQ(TestStore(cluster, QELIX_LEVEL_STORAGE, 2).values(), (Values{{"key", "value"}}));

  ASSERT_EQ(qelp_replace_dev(moved.get(), 1, cluster.scratch() / "fifth", true), QELIX_OK);
  ASSERT_EQ(moved.set("key", "newer"), QELIX_OK);
  const pkg_ctx process{cluster.home(2)};
  qelp_ctx* stale = nullptr;
  ASSERT_EQ(qelp_init(&stale, &process, QELIX_KIND_VUX, QELIX_LEVEL_STORAGE), QELIX_OK);
  StoreKey opened;
  EXPECT_EQ(qelp_open(stale, "DATABASE", opened), QELIX_ERR_STALE_CONFIG);
  qelp_terminate(stale, 0);
}

TEST(DeviceChange, AfterAPowerLossAtAnyStepItsNodeTakesOverWithEveryKey) {
  const Cluster cluster({.devices = 3});
  Disk disk;
  ASSERT_EQ(TestStore(cluster).set("key", "value"), QELIX_OK);
  // Saved after the key was written, so that each trial starts from the same devices with the key
  // on them.
  const SavedDevices saved(cluster);
  std::mt19937 random(testing::UnitTest::GetInstance()->random_seed());
  const std::pair<uint32_t, std::string> changes[] = {
      {3, cluster.device(4)}, {1, cluster.device(4)}, {1, ""}};
  for (const auto& [slot, location] : changes) {
    bool finished = false;
    // Each trial lets one step more pass than the last, until a change ends with the power still
    // on. A change of 7 steps is cut at 0 to 6 and runs through at 7.
    for (int steps = 0; !finished; ++steps) {
      SCOPED_TRACE(testing::Message() << "[" << location << "] in " << slot << ", step " << steps);
      saved.put_back();
      {
        // The store is opened before the countdown starts, so only the steps of the change are
        // counted. It closes with the block, as restart() needs every store closed.
        const TestStore store(cluster);
        disk.lose_power_after(steps);
        // The result is not looked at: a change that was cut short may have taken hold or not, and
        // the node must be able to take over either way.
        qelp_replace_dev(store.get(), slot, location, true);
        finished = disk.has_power();
      }
      disk.restart(0, random);
      const TestStore server(cluster, QELIX_LEVEL_SERVER);
      ASSERT_EQ(qelp_reinit(server.get()), QELIX_OK) << qelp_last_error();
      ASSERT_EQ(server.values(), (Values{{"key", "value"}}));
      ASSERT_THAT(server.states(), Each(QELIX_DEVICE_SOUND));
    }
  }
}

TEST(DeviceChange, OneThatOnlyAnAbsentDeviceTookLosesAgainstLaterWrites) {
  const Cluster cluster({.devices = 3});
  const SavedDevices saved(cluster);
  // The temporary store lives until the end of the full expression, so its handle is good for the
  // whole call.
  ASSERT_EQ(qelp_replace_dev(TestStore(cluster).get(), 0, cluster.scratch() / "new", true),
            QELIX_OK);
  // Device 1 as it stands after the change. With the saved devices put back and this image laid
  // over device 1, it alone knows of the change.
  const std::string told_first = read_file(cluster.device(1));
  saved.put_back();
  write_file(cluster.device(1), told_first);
  {
    // The other two devices are a majority and acknowledge a write without having heard of the
    // change. That write must outlive device 1's return.
    const Away away(cluster.device(1));
    ASSERT_EQ(TestStore(cluster).set("acknowledged", "value"), QELIX_OK);
  }
  const TestStore server(cluster, QELIX_LEVEL_SERVER);
  ASSERT_EQ(qelp_reinit(server.get()), QELIX_OK);
  EXPECT_EQ(server.values(), (Values{{"acknowledged", "value"}}));
}

TEST(OverwriteConf, TheDeviceThatIsKeptOverrulesThoseThatComeBack) {
  const Cluster cluster({.nodes = 2, .devices = 3});
  {
    // Devices 2 and 3 take three commits that device 1 misses. They are the majority and hold the
    // longer history, and still lose at the end.
    const Away away(cluster.device(1));
    for (const char* value : {"1", "2", "3"}) ASSERT_EQ(TestStore(cluster).set("a", value), 0U);
  }
  {
    const Away second(cluster.device(2));
    const Away third(cluster.device(3));
    // One device of three is no majority, so the store opens only after its configuration has been
    // overwritten to go on with device 1.
    EXPECT_EQ(open_code(cluster), QELIX_ERR_NO_QUORUM);
    const pkg_ctx process{cluster.home()};
    ASSERT_EQ(qelp_overwrite_conf(&process), QELIX_OK);
    ASSERT_EQ(TestStore(cluster).set("b", "value"), QELIX_OK);
  }
  // Node 2 was not told and still lists three devices. It may not write, but it reads what the
  // kept device says: "b" is there, and "a" is gone although two devices hold it.
  const TestStore stale(cluster, QELIX_LEVEL_STORAGE, 2);
  EXPECT_EQ(stale.set("a", "4"), QELIX_ERR_STALE_CONFIG);
  EXPECT_EQ(stale.values(), (Values{{"b", "value"}}));
}

}  // namespace
