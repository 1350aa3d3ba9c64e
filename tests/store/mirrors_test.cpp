// Quorums, fencing, damaged records, and one backend under many threads.
#include <gmock/gmock.h>

#include <filesystem>
#include <list>
#include <thread>

#include "store/disk.h"
#include "store/test_store.h"

using testing::AnyOf;
using testing::Each;

namespace {

constexpr uint32_t SOUND = QELIX_DEVICE_SOUND;

TEST(Quorum, AWriteNeedsHalfOfTheDevicesAndOpeningNeedsMore) {
  for (uint32_t devices = 2; devices <= QELIX_MAX_DEVICES; ++devices) {
    const Cluster cluster({.devices = devices});
    const TestStore store(cluster);
    // Each Away lasts until the list goes, so one more device is missing in every round.
    std::list<Away> away;
    for (uint32_t left = devices - 1; left > 0; --left) {
      SCOPED_TRACE(testing::Message() << left << " of " << devices);
      away.emplace_back(cluster.device(left + 1));
      // The store was opened with all devices present. Of 4 devices, 3 are enough for both; 2 let
      // it go on writing (4 >= 4) but let no new store open (4 > 4 fails); 1 is too few for
      // either.
      EXPECT_EQ(store.set("key", "value"), 2 * left >= devices ? QELIX_OK : QELIX_ERR_NO_QUORUM);
      EXPECT_EQ(open_code(cluster), 2 * left > devices ? QELIX_OK : QELIX_ERR_NO_QUORUM);
    }
  }
}

TEST(Quorum, TheHalfThatMissedACommitIsNotRead) {
  const Cluster cluster({.devices = 2});
  const TestStore store(cluster);
  ASSERT_EQ(store.set("key", "old"), QELIX_OK);
  const StoreKey key = store.key("key");
  {
    const Away away(cluster.device(1));
    ASSERT_EQ(store.set("key", "new"), QELIX_OK);
  }
  // Only device 1 is left, and it was away for "new". Half of the devices is not enough to read,
  // so the caller gets an error and not the outdated "old".
  const Away away(cluster.device(2));
  std::string value;
  EXPECT_EQ(store.read(key, value), QELIX_ERR_NO_QUORUM);
}

TEST(Quorum, ACommitThatOnlyAnAbsentDeviceTookLosesAgainstLaterOnes) {
  const Cluster cluster({.devices = 3});
  const std::string before = read_file(cluster.device(2));
  ASSERT_EQ(TestStore(cluster).set("unacknowledged", "value"), QELIX_OK);
  // Device 2's earlier image serves for both, and leaves device 1 as the only one with the commit.
  for (const uint32_t device : {2, 3}) write_file(cluster.device(device), before);
  {
    const Away away(cluster.device(1));
    ASSERT_EQ(TestStore(cluster).set("acknowledged", "value"), QELIX_OK);
  }
  const TestStore store(cluster);
  // Both sides are one write past the same start, so the length of their histories does not tell
  // them apart. Device 1 must still be the one found behind.
  EXPECT_EQ(store.states(), (States{QELIX_DEVICE_BEHIND, SOUND, SOUND}));
  ASSERT_EQ(qelp_recover(store.get()), QELIX_OK);
  // With device 2 away, device 1 is needed for the majority, which shows that recovery gave it the
  // right content.
  const Away away(cluster.device(2));
  EXPECT_EQ(store.values(), (Values{{"acknowledged", "value"}}));
}

// As while its writer undoes it, having lost the quorum. A reader that cannot rule out that the
// commit was acknowledged, while one device that took it is away, reads it.
TEST(Quorum, AReaderPassesOverACommitThatMostDevicesLack) {
  const Cluster cluster({.devices = 3});
  const std::string before = read_file(cluster.device(2));
  ASSERT_EQ(TestStore(cluster).set("unacknowledged", "value"), QELIX_OK);
  for (const uint32_t device : {2, 3}) write_file(cluster.device(device), before);
  // Two of the three devices lack the commit, so no majority can have taken it.
  EXPECT_EQ(TestStore(cluster).values(), Values{});
  const Away away(cluster.device(3));
  // One device has it and one lacks it; the third, now away, could have made it two of three.
  EXPECT_EQ(TestStore(cluster).values(), (Values{{"unacknowledged", "value"}}));
}

TEST(Recovery, RemakesAMissingDeviceAndLeavesAnotherRegistrysAlone) {
  const Cluster cluster({.devices = 5});
  ASSERT_EQ(TestStore(cluster).set("key", "value"), QELIX_OK);
  // The other cluster lives only for this statement; what remains is the content of a device that
  // belongs to a different store.
  const std::string stranger = read_file(Cluster().device());
  write_file(cluster.device(1), stranger);
  std::filesystem::remove(cluster.device(2));
  {
    const TestStore store(cluster);
    ASSERT_EQ(qelp_recover(store.get()), QELIX_OK);
    // Three of five devices are still good, enough to open. The missing file is made again, while
    // the foreign one is reported as failed and keeps its content.
    EXPECT_EQ(store.states(), (States{QELIX_DEVICE_FAILED, SOUND, SOUND, SOUND, SOUND}));
    EXPECT_EQ(store.values(), (Values{{"key", "value"}}));
  }
  EXPECT_TRUE(read_file(cluster.device(1)) == stranger);
}

TEST(Fencing, OnlyTheServerThatTookOverLastWrites) {
  const Cluster cluster({.nodes = 2, .devices = 3});
  const TestStore first(cluster, QELIX_LEVEL_SERVER, 1);
  const TestStore second(cluster, QELIX_LEVEL_SERVER, 2);
  // Opening at server level does not make a master; qelp_reinit() does.
  EXPECT_EQ(first.set("key", "never master"), QELIX_ERR_NOT_MASTER);
  ASSERT_EQ(qelp_reinit(first.get()), QELIX_OK);
  ASSERT_EQ(first.set("key", "1"), QELIX_OK);
  const StoreKey key = first.key("key");

  ASSERT_EQ(qelp_reinit(second.get()), QELIX_OK);
  ASSERT_EQ(second.set("key", "22"), QELIX_OK);
  EXPECT_EQ(first.set("key", "deposed"), QELIX_ERR_NOT_MASTER);
  EXPECT_EQ(qelp_replace_dev(first.get(), 2, "", true), QELIX_ERR_NOT_MASTER);
  qelp_key_info info;
  ASSERT_EQ(qelp_key_stat(first.get(), key, info), QELIX_OK);
  // The deposed server may still read, but not from memory: its own last value had 1 byte, the new
  // master's has 2.
  EXPECT_EQ(info.value_size, 2U);

  const pkg_ctx process{cluster.home(1)};
  qelp_ctx* reopened = first.get();
  // Closing with QELP_REOPEN and initialising through the same pointer gives the context back at
  // its old address, so `first` still holds a good handle.
  qelp_terminate(reopened, QELP_REOPEN);
  ASSERT_EQ(qelp_init(&reopened, &process, QELIX_KIND_VUX, QELIX_LEVEL_SERVER), QELIX_OK);
  EXPECT_EQ(reopened, first.get());
  // Opening again is no takeover, so the server stays deposed.
  EXPECT_EQ(first.set("key", "deposed"), QELIX_ERR_NOT_MASTER);
  EXPECT_EQ(second.values(), (Values{{"key", "22"}}));
}

TEST(Fencing, HalfOfTheDevicesAreTooFewToTakeOver) {
  const Cluster cluster({.devices = 2});
  const TestStore server(cluster, QELIX_LEVEL_SERVER);
  const Away away(cluster.device(1));
  // One of two devices is enough to go on writing, but taking over needs more than half.
  EXPECT_EQ(qelp_reinit(server.get()), QELIX_ERR_NO_QUORUM);
}

TEST(Damage, ARecordIsReadFromItsMirrorOrNotAtAll) {
  const Cluster cluster({.devices = 2});
  ASSERT_EQ(TestStore(cluster).set("key", "precious"), QELIX_OK);
  const StoreKey key = TestStore(cluster).key("key");
  const auto damage = [&](uint32_t device) {
    std::string bytes = read_file(cluster.device(device));
    // Changes one byte and keeps the length. If the text is not in the file, `at` throws and the
    // test fails instead of passing without any damage.
    bytes.at(bytes.find("precious")) = 'P';
    write_file(cluster.device(device), bytes);
  };
  std::string value;

  damage(1);
  EXPECT_EQ(TestStore(cluster).values(), (Values{{"key", "precious"}}));
  // The mirror answered the read above, yet the damaged device is still reported.
  EXPECT_EQ(TestStore(cluster).states(), (States{QELIX_DEVICE_CORRUPT, SOUND}));

  damage(2);
  const TestStore store(cluster);
  // With both copies damaged, reading and backing up give an error and never the altered value.
  EXPECT_EQ(store.read(key, value), QELIX_ERR_CORRUPT);
  EXPECT_EQ(qelp_bkup(store.get(), cluster.scratch() / "backup"), QELIX_ERR_CORRUPT);
  // The damaged records go with their key, after which both devices are sound again.
  EXPECT_EQ(qelp_delete_key(store.get(), key, false), QELIX_OK);
  EXPECT_THAT(store.states(), Each(SOUND));
}

// Writes `to` over `from` where the index of the keys holds it, and nowhere else.
void damage_index(const std::string& device, std::string_view from, std::string_view to) {
  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open_v2(device.c_str(), &database, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const auto number = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(database, sql, -1, &statement, nullptr);
    const int64_t found =
        sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_finalize(statement);
    return static_cast<size_t>(found);
  };
  const size_t page_size = number("PRAGMA page_size");
  // Pages count from 1. With pages of 4096 bytes, page 5 covers the offsets from 16384 up to
  // 20480.
  const size_t page = number("SELECT rootpage FROM sqlite_schema WHERE type = 'index'");
  sqlite3_close(database);
  std::string bytes = read_file(device);
  const size_t at = bytes.find(from, (page - 1) * page_size);
  // Also fails when the text is not found at all, since npos is larger than any offset.
  ASSERT_LT(at, page * page_size) << "the index is not one page";
  // `from` and `to` must be equally long, or everything behind them in the page would shift.
  bytes.replace(at, to.size(), to);
  write_file(device, bytes);
}

TEST(Damage, ANameThatTheIndexGetsWrongIsCaughtByItsRecord) {
  const Values keys{{"alpha", "1"}, {"bravo", "2"}, {"charlie", "3"}};
  // In the index, parent and leaf lie side by side.
  const std::pair<const char*, const char*> damages[] = {
      {"DATABASEbravo", "DATABASEaravo"},  // in its place
      {"DATABASEbravo", "DATABASExravo"},  // out of place
      {"DATABASEbravo", "DATABASXbravo"},  // ends a search for the subkeys early
      {"DATABASEbravo", "DATABASAbravo"},  // sorts before them
      {"DATABASEalpha", "DATABASEzlpha"}, {"DATABASEcharlie", "DATABASEaharlie"},
  };
  for (const uint32_t devices : {1U, 2U}) {
    for (const auto& [from, to] : damages) {
      SCOPED_TRACE(testing::Message() << devices << " devices, " << from << " as " << to);
      const Cluster cluster({.devices = devices});
      ASSERT_EQ(TestStore(cluster).set_in_batch(keys), QELIX_OK);
      damage_index(cluster.device(1), from, to);
      // Puts a dot between parent and leaf: "DATABASExravo" becomes "DATABASE.xravo", and
      // "DATABASXbravo" becomes "DATABASX.bravo".
      const std::string damaged_name =
          std::string(to, 8) + "." + std::string(to).substr(8);  // the parent has 8 bytes
      const std::string name = "DATABASE." + std::string(from).substr(8);

      const TestStore store(cluster);
      StoreKey key;
      // Without a mirror the damage must come out as an error, both in listing the subkeys and in
      // opening the key by its right name. With one, every answer is right and only the device's
      // state tells.
      if (devices == 1) {
        StoreKey database;
        SubkeyList subkeys;
        ASSERT_EQ(qelp_open(store.get(), "DATABASE", database), QELIX_OK);
        EXPECT_EQ(qelp_enum_subkey(store.get(), database, subkeys), QELIX_ERR_CORRUPT);
        EXPECT_EQ(qelp_open(store.get(), name, key), QELIX_ERR_CORRUPT);
        // A search for a name that is not there may miss the damage, and is right all the same.
        EXPECT_THAT(qelp_open(store.get(), damaged_name, key),
                    AnyOf(QELIX_ERR_CORRUPT, QELIX_ERR_NO_KEY));
      } else {
        EXPECT_EQ(store.values(), keys);
        EXPECT_EQ(qelp_open(store.get(), damaged_name, key), QELIX_ERR_NO_KEY);
        EXPECT_EQ(store.states(), (States{QELIX_DEVICE_CORRUPT, SOUND}));
      }
    }
  }
}

TEST(Threads, ShareABackendAndItsKeys) {
  constexpr size_t WRITES = 40;
  const Cluster cluster({.devices = 2});
  const TestStore store(cluster, QELIX_LEVEL_SERVER);
  ASSERT_EQ(qelp_reinit(store.get()), QELIX_OK);
  ASSERT_EQ(store.set("growing", ""), QELIX_OK);
  const StoreKey key = store.key("growing");
  std::atomic<size_t> acknowledged{0};
  std::atomic<bool> done{false};
  const auto watch = [&] {
    while (!done) {
      // Must be read before the size is asked for. Read afterwards, it could include a write made
      // since, and a correct answer would look too small.
      const size_t least = acknowledged;
      qelp_key_info info;
      EXPECT_EQ(qelp_key_stat(store.get(), StoreKey(key), info), QELIX_OK);
      EXPECT_GE(info.value_size, least);
      std::this_thread::yield();
    }
  };
  const std::jthread one(watch);
  const std::jthread another(watch);
  const std::jthread maintainer([&] {
    for (int round = 0; round < 10; ++round) {
      // The master takes over from itself while it writes. No write may be refused for that, nor
      // any reader see an older size.
      EXPECT_EQ(qelp_reinit(store.get()), QELIX_OK);
      EXPECT_EQ(qelp_bkup(store.get(), cluster.scratch() / "backup"), QELIX_OK);
      EXPECT_THAT(store.states(), Each(SOUND));
    }
  });
  for (size_t size = 1; size <= WRITES; ++size) {
    // A failed assertion would return here with `done` still false, and the watching threads,
    // joined on the way out, would never end. An expectation lets the loop go on.
    EXPECT_EQ(store.set("growing", std::string(size, 'x')), QELIX_OK);
    // Raised only after the write has returned, so the watchers hold the store to nothing that it
    // has not yet confirmed.
    acknowledged = size;
  }
  // The threads are joined when they leave scope, so this has to come first.
  done = true;
}

}  // namespace
