// What is acknowledged stays and nothing is half done, whatever befalls the process or the disk.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "store/disk.h"
#include "store/test_store.h"

using testing::AnyOf;
using testing::Each;

namespace {

// Values that fill several pages, so that a commit takes several writes.
Values generation(int number) {
  // The number comes first and ends at a dot, so std::stoi gets it back from a stored value:
  // "12....." gives 12.
  const std::string value = std::to_string(number) + std::string(1500, '.');
  return {{"a", value}, {"b", value}, {"c", value}};
}

class Durability : public testing::TestWithParam<Layout> {
 protected:
  void SetUp() override { ASSERT_EQ(TestStore(cluster).set_in_batch(before), QELIX_OK); }

  // The store holds one of the two, and after a recovery every device holds the same.
  void expect_whole(bool acknowledged) {
    const TestStore store(cluster);
    const Values found = store.values();
    // An acknowledged change must be there. One that was not acknowledged may have taken hold or
    // not, but a mixture of the two fails in either case.
    EXPECT_TRUE(found == after || (found == before && !acknowledged));
    ASSERT_EQ(qelp_recover(store.get()), QELIX_OK) << qelp_last_error();
    EXPECT_THAT(store.states(), Each(QELIX_DEVICE_SOUND));
    // Recovery may make the devices equal, but may not change which of the two states the store
    // shows.
    EXPECT_TRUE(store.values() == found);
  }

  // `deed` leads from `before` to `after`. The power goes at each of its steps, and at its end.
  void lose_power_throughout(Disk& disk, const std::function<uint32_t()>& deed) {
    const SavedDevices saved(cluster);
    std::mt19937 random(testing::UnitTest::GetInstance()->random_seed());
    bool finished = false;
    int steps = 0;
    // Ends after the first count of steps that the deed gets through with power left, or at the
    // first failure, which keeps a broken deed from looping for ever.
    for (; !finished && !HasFailure(); ++steps) {
      // With 0.0 only synced writes remain. With 0.5 a random part of the unsynced ones does, so
      // later writes may be there without earlier ones.
      for (const double survival : {0.0, 0.5}) {
        SCOPED_TRACE(testing::Message() << "step " << steps << ", survival " << survival);
        saved.put_back();
        disk.lose_power_after(steps);
        const uint32_t rc = deed();
        finished = disk.has_power();
        // An error is excused only by a loss of power. The reverse is allowed: the power may go
        // after the change is acknowledged, while the store closes, and the change must then hold.
        EXPECT_TRUE(rc == QELIX_OK || !finished) << qelp_last_error();
        disk.restart(survival, random);
        expect_whole(rc == QELIX_OK);
      }
    }
    // Shows that the deed really went through the disk. One of 7 steps leaves the loop with 8; one
    // that never met the disk would leave it with 1.
    EXPECT_GT(steps, 5);
  }

  // Leaves the store with `before`.
  std::string back_up_after() {
    const TestStore store(cluster);
    std::string path = cluster.scratch() / "backup";
    // The backup is taken while the store holds `after`, and the store is then set back, so that
    // restoring or importing leads from `before` to `after` like any other deed.
    EXPECT_EQ(store.set_in_batch(after), QELIX_OK);
    EXPECT_EQ(qelp_bkup(store.get(), path), QELIX_OK);
    EXPECT_EQ(store.set_in_batch(before), QELIX_OK);
    return path;
  }

  Cluster cluster{GetParam().options()};
  const Values before = generation(0);
  const Values after = generation(1);
};
INSTANTIATE_TEST_SUITE_P(, Durability, every_layout(), testing::PrintToStringParamName());

TEST_P(Durability, AKilledWriterLosesNothingAcknowledgedAndLeavesNoHalfBatch) {
  constexpr int KILLS = 20;
  std::mt19937 random(std::random_device{}());
  int stored = 0;
  for (int kill = 0; kill < KILLS; ++kill) {
    // The child commits one generation after another and prints a plus for each that was
    // acknowledged. It writes straight to the descriptor, so no plus waits in a buffer when the
    // kill comes.
    Process writer([&] {
      const TestStore store(cluster);
      for (int next = stored + 1; store.set_in_batch(generation(next)) == QELIX_OK; ++next) {
        if (::write(STDOUT_FILENO, "+", 1) != 1) break;
      }
      return 1;
    });
    // At least one commit is acknowledged before the random pause of under 10 ms, which lets the
    // kill fall anywhere in a later one.
    ASSERT_TRUE(writer.wait_for_output("+")) << writer.output();
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
    ASSERT_TRUE(writer.running()) << writer.output();
    writer.kill();
    const int acknowledged = stored + static_cast<int>(std::ranges::count(writer.output(), '+'));

    const Values found = TestStore(cluster).values();
    stored = std::stoi(found.at("a"));
    // The kill may fall between a commit and its plus, so one more than was acknowledged is right
    // too. With 4 stored before and 3 pluses, 7 or 8 must be found.
    ASSERT_THAT(stored, AnyOf(acknowledged, acknowledged + 1));
    ASSERT_TRUE(found == generation(stored));
  }
}

TEST_P(Durability, PowerIsLostDuringACommit) {
  Disk disk;
  // The store is opened and closed within the deed, so the power is also cut during those steps.
  lose_power_throughout(disk, [&] { return TestStore(cluster).set_in_batch(after); });
}

TEST_P(Durability, PowerIsLostDuringARestore) {
  Disk disk;
  const std::string backup = back_up_after();
  lose_power_throughout(disk, [&] { return restore(cluster, backup); });
}

TEST_P(Durability, PowerIsLostDuringAnImport) {
  Disk disk;
  const std::string backup = back_up_after();
  lose_power_throughout(disk, [&] {
    const TestStore store(cluster);
    return qelp_import(store.get(), backup, store.id());
  });
}

TEST_P(Durability, OneFailingStepGivesAnErrorAndNoChangeOrIsMadeUpForByTheMirrors) {
  Disk disk;
  const SavedDevices saved(cluster);
  for (const int fault : {SQLITE_IOERR_WRITE, SQLITE_FULL}) {
    bool struck = true;
    for (int victim = 0; struck && !HasFailure(); ++victim) {
      SCOPED_TRACE(testing::Message() << "fault " << fault << " at step " << victim);
      saved.put_back();
      const TestStore store(cluster);
      int steps = 0;
      // Set after the store was opened, so the count covers the batch alone. Exactly one step
      // fails, and those after it pass again.
      disk.follow([&](Disk::Act, const std::string&) { return steps++ == victim ? fault : 0; });
      const uint32_t rc = store.set_in_batch(after);
      disk.heal();
      // False once the batch takes no more steps than `victim`. With 7 steps, 0 to 6 are struck;
      // round 7 runs undisturbed, must succeed and is the last.
      struck = steps > victim;

      const uint32_t error = fault == SQLITE_FULL ? QELIX_ERR_DISK_FULL : QELIX_ERR_STORAGE;
      // A single device has nothing to fall back on and reports the fault. With mirrors, the
      // others carry the commit and the caller sees no error.
      EXPECT_EQ(rc, struck && GetParam().devices == 1 ? error : QELIX_OK);
      EXPECT_TRUE(store.values() == (rc == QELIX_OK ? after : before));
      EXPECT_EQ(qelp_recover(store.get()), QELIX_OK);
      EXPECT_THAT(store.states(), Each(QELIX_DEVICE_SOUND));
    }
  }
}

TEST_P(Durability, AFullDiskRefusesWritesUntilThereIsRoomAgain) {
  Disk disk;
  const TestStore store(cluster);
  // The root lies above the devices' paths, so all mirrors are full at once and none can make up
  // for another. The same open store must write again after the disk heals.
  disk.break_devices({cluster.root()}, SQLITE_FULL);
  EXPECT_EQ(store.set_in_batch(after), QELIX_ERR_DISK_FULL);
  EXPECT_TRUE(store.values() == before);
  disk.heal();
  EXPECT_EQ(store.set_in_batch(after), QELIX_OK);
  expect_whole(true);
}

using MirroredDurability = Durability;
INSTANTIATE_TEST_SUITE_P(, MirroredDurability, testing::Values(Layout{3, false}, Layout{3, true}),
                         testing::PrintToStringParamName());

TEST_P(MirroredDurability, PowerIsLostDuringARecovery) {
  Disk disk;
  {
    // Device 1 misses `after`, which gives the recovery something to copy. The devices are saved
    // in this state and put back before each cut.
    const Away away(cluster.device(1));
    ASSERT_EQ(TestStore(cluster).set_in_batch(after), QELIX_OK);
  }
  lose_power_throughout(disk, [&] {
    qelp_recover(TestStore(cluster).get());
    // Reporting success at every cut makes expect_whole() insist on `after`, never `before`.
    return QELIX_OK;  // the change was acknowledged before
  });
}

TEST_P(MirroredDurability, ACommitThatOneDeviceOfThreeTookIsUndone) {
  Disk disk;
  for (uint32_t survivor = 1; survivor <= 3; ++survivor) {
    {
      const TestStore store(cluster);
      std::vector devices{cluster.device(1), cluster.device(2), cluster.device(3)};
      std::erase(devices, cluster.device(survivor));
      disk.follow([&](Disk::Act act, const std::string& path) {
        const bool hit = path.starts_with(devices[0]) || path.starts_with(devices[1]);
        // Writes still reach the two failing devices and only their syncs fail. One device of
        // three has the commit for certain, which is too few.
        return hit && act == Disk::Act::SYNC ? SQLITE_IOERR_FSYNC : SQLITE_OK;
      });
      EXPECT_EQ(store.set_in_batch({{"a", "changed"}, {"new", "made"}}), QELIX_ERR_NO_QUORUM);
      disk.heal();
    }
    EXPECT_TRUE(TestStore(cluster).values() == before);
    // That `before` holds was checked above; this adds that a recovery leaves all devices sound
    // and the values as they were.
    expect_whole(false);
  }
}

TEST_P(MirroredDurability, AnUndoneCommitLosesAgainstOneThatItsDeviceMissed) {
  Disk disk;
  const TestStore store(cluster);
  ASSERT_EQ(store.set_in_batch(generation(2)), QELIX_OK);
  // Device 1 alone syncs generation 3, which is then undone. It is away for the next commit, and
  // on its return must not bring generation 3 or 2 back.
  disk.follow([&](Disk::Act act, const std::string& path) {
    const bool hit = act == Disk::Act::SYNC && !path.starts_with(cluster.device(1));
    return hit ? SQLITE_IOERR_FSYNC : SQLITE_OK;
  });
  ASSERT_EQ(store.set_in_batch(generation(3)), QELIX_ERR_NO_QUORUM);
  disk.heal();
  {
    const Away away(cluster.device(1));
    ASSERT_EQ(store.set_in_batch(after), QELIX_OK);
  }
  expect_whole(true);
}

// SQLite leaves the frames of a commit whose sync failed in the log, whole, as long as another
// connection keeps the log; a crash would revive it.
TEST(Syncs, ACommitWhoseSyncFailedStaysUndoneThroughACrash) {
  const Cluster cluster;
  Disk disk;
  std::mt19937 random(testing::UnitTest::GetInstance()->random_seed());
  const Values before = generation(0);
  {
    const TestStore store(cluster);
    const TestStore keeps_the_log(cluster);
    ASSERT_EQ(store.set_in_batch(before), QELIX_OK);
    bool failed = false;
    disk.follow([&](Disk::Act act, const std::string& path) {
      // Strikes the first sync of a log and no other, so whatever the store does to undo the
      // commit can reach the disk.
      const bool strikes = !failed && act == Disk::Act::SYNC && path.ends_with("-wal");
      failed = failed || strikes;
      return strikes ? SQLITE_IOERR_FSYNC : SQLITE_OK;
    });
    ASSERT_EQ(store.set_in_batch(generation(1)), QELIX_ERR_STORAGE);
    ASSERT_TRUE(failed);
    // Forgets the record of unsynced writes, so everything written so far stays, and refuses all
    // steps from here on. The two stores thus close without tidying the log, as in a crash.
    disk.lose_power_after(0);
  }
  disk.restart(1, random);
  EXPECT_TRUE(TestStore(cluster).values() == before);
}

TEST(Syncs, AWriteCostsOneForEachDeviceAndSoDoesABatch) {
  const Cluster cluster({.devices = 3});
  Disk disk;
  const TestStore store(cluster);
  // Starting a log takes syncs of its own, which would spoil the count below.
  ASSERT_EQ(store.set("first", "starts the logs"), QELIX_OK);
  std::vector<std::string> synced;
  disk.follow([&](Disk::Act act, const std::string& path) {
    if (act == Disk::Act::SYNC) synced.push_back(std::filesystem::path(path).filename());
    return SQLITE_OK;
  });
  const std::vector<std::string> once_each{"device1-wal", "device2-wal", "device3-wal"};

  ASSERT_EQ(store.set("one", "value"), QELIX_OK);
  // Taking the list out also empties it for the batch, which must then cost the same three syncs
  // for 50 keys as one key did.
  EXPECT_EQ(std::exchange(synced, {}), once_each);
  Values many;
  for (int i = 0; i < 50; ++i) many["key" + std::to_string(i)] = "value";
  ASSERT_EQ(store.set_in_batch(many), QELIX_OK);
  // The 50 keys of the batch, "first" and "one".
  EXPECT_EQ(store.values().size(), many.size() + 2);
  EXPECT_EQ(synced, once_each);
  // The rule writes to `synced`, which is destroyed before the store. Without this, the syncs of
  // the closing store would reach a dead vector.
  disk.heal();
}

}  // namespace
