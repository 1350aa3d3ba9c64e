/*
 * Takes backups on request, restores from them, and checks the list of recent backups and the
 * location where they go. A backup is asked for through a client and recorded below ITEMS with the
 * newest as item 0; the path for a restore is put together from that record. Restores work without
 * a client and need the servers down, so the tests read the record first, then stop or kill the
 * server, restore, and look at the keys again. The location tests check which nodes a refusal
 * names and that it changes nothing.
 */
#include <gmock/gmock.h>

#include <filesystem>

#include "operations/fixtures.h"
#include "platform/membership.h"
#include "server/administration.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

const std::string ITEMS = "SYSTEM.VUX.MANUALBACKUP.ITEMS";

BackupRecord item(const Client& client, int number) {
  return read_record(client, ITEMS + "." + std::to_string(number));
}

// This suits a location that is a directory. For a disk group the file name already begins with
// the group, as in "+DATA:" and the name of the file.
std::string path_of(const BackupRecord& record) { return record.location + "/" + record.filename; }

uint32_t restore(const std::string& home, const std::string& path, uint32_t kind = QELIX_KIND_VUX) {
  return qelix_restore(nullptr, process_context(home).get(), path.c_str(), kind);
}

TEST(ManualBackup, RestoresAClusterWhoseDevicesWereDestroyed) {
  Cluster cluster({.nodes = 3, .devices = 2});
  cluster.start_all();
  Tree backed_up;
  BackupRecord record;
  {
    const Client client(cluster.home(2));
    plant_sample_keys(client);
    backed_up = read_tree(client, "DATABASE");
    ASSERT_EQ(qelix_backup(client), QELIX_OK) << client.last_error();
    record = item(client, 0);
    // Node 2 asked, but the master on node 1 took the backup, so the record names node1 and its
    // location.
    EXPECT_EQ(record.nodename, "node1");
    EXPECT_THAT(record.filename, MatchesRegex("backup_[0-9]{8}_[0-9]{6}\\.vux"));
    EXPECT_EQ(record.location, backup_location(Client(cluster.home(1))));

    // One key is added, one subtree removed and one value changed after the backup; the restore
    // has to undo all three.
    ASSERT_EQ(client.put("DATABASE.later", "too late"), QELIX_OK);
    ASSERT_EQ(client.remove("DATABASE.a", true), QELIX_OK);
    ASSERT_EQ(client.set("DATABASE.shared", "changed"), QELIX_OK);
  }
  // While servers run, the restore is refused, even from a node that did not take the backup.
  EXPECT_EQ(restore(cluster.home(3), path_of(record)), QELIX_ERR_STORE_IN_USE);
  cluster.stop_all();
  // One device is missing and the other is filled with bytes that are no store, so the restore has
  // nothing on either to build on.
  std::filesystem::remove(cluster.device(1));
  write_file(cluster.device(2), std::string(20000, '#'));

  ASSERT_EQ(restore(cluster.home(3), path_of(record)), QELIX_OK);
  cluster.start_all();
  for (uint32_t node = 1; node <= cluster.size(); ++node) {
    EXPECT_EQ(read_tree(Client(cluster.home(node)), "DATABASE"), backed_up) << "node " << node;
  }
  // Reading alone would not show that the restored store also accepts changes.
  EXPECT_EQ(Client(cluster.home(2)).put("DATABASE.again", "writable"), QELIX_OK);
}

TEST(ManualBackup, ADamagedFileIsRefusedAndTheStoreLeftAlone) {
  Cluster cluster;
  cluster.start_all();
  std::string sound;
  Tree present;
  {
    const Client client(cluster.home());
    plant_sample_keys(client);
    ASSERT_EQ(qelix_backup(client), QELIX_OK);
    sound = read_file(path_of(item(client, 0)));
    // This key is newer than the backup. A restore that went through in spite of the damage would
    // remove it, and the last comparison would notice.
    ASSERT_EQ(client.put("DATABASE.later", "kept"), QELIX_OK);
    present = read_tree(client, "DATABASE");
  }
  cluster.stop_all();

  std::string altered = sound;
  // One changed bit in the middle leaves the length as it was, so only a check of the content can
  // find it.
  altered[altered.size() / 2] ^= 1;
  const std::string path = cluster.scratch() / "damaged.vux";
  EXPECT_EQ(restore(cluster.home(), path), QELIX_ERR_BAD_FILE) << "missing";
  // After the changed bit come a file that lacks its last byte, one cut to 40 bytes and an empty
  // one.
  for (const std::string& content :
       {altered, sound.substr(0, sound.size() - 1), sound.substr(0, 40), std::string()}) {
    write_file(path, content);
    EXPECT_EQ(restore(cluster.home(), path), QELIX_ERR_BAD_FILE) << content.size() << " bytes";
  }
  cluster.start_all();
  EXPECT_EQ(read_tree(Client(cluster.home()), "DATABASE"), present);
}

TEST(ManualBackup, TheFiveNewestAreOnRecordEachWithAFileOfItsOwn) {
  Cluster cluster({.nodes = 2});
  cluster.start_all();
  const Client clients[] = {Client(cluster.home(1)), Client(cluster.home(2))};
  {
    // The threads are joined where this block ends, so all eight backups are complete before the
    // files are counted.
    std::vector<std::jthread> requesters;
    for (const Client& client : clients) {
      requesters.emplace_back([&client] {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(qelix_backup(client), QELIX_OK);
      });
    }
  }
  const std::set<std::string> files = files_in(backup_location(clients[0]));
  // Two clients took four backups each, at the same time, and no file may overwrite another. Only
  // five stay on record, but the files of the older three remain.
  ASSERT_EQ(files.size(), 8U);
  EXPECT_EQ(clients[1].subkeys(ITEMS), (Names{"0", "1", "2", "3", "4"}));
  // The set is sorted by name and therefore by time. Walking it backwards pairs item 0 with the
  // newest file, item 1 with the one before, and so on.
  auto newest = files.rbegin();
  for (int number = 0; number < 5; ++number)
    EXPECT_EQ(item(clients[1], number).filename, *newest++);
}

TEST(ManualBackup, IsRecordedOverAnEmptyListAGapAndAHalfWrittenItem) {
  Cluster cluster({.setup = {"-activeversion", "11.1.0.7.0"}});
  cluster.start_all();
  const Client client(cluster.home());
  // The list exists but has no items, so the first backup must cope with that as well as with a
  // list that has some.
  ASSERT_EQ(client.create(ITEMS), QELIX_OK);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(qelix_backup(client), QELIX_OK) << client.last_error();
  const BackupRecord survivor = item(client, 2);
  // Of items 0 to 3, the first is now gone, 1 has no file name and 3 has no location. Only item 2
  // is complete.
  ASSERT_EQ(client.remove(ITEMS + ".0", true), QELIX_OK);
  ASSERT_EQ(client.remove(ITEMS + ".1.FILENAME"), QELIX_OK);
  ASSERT_EQ(client.remove(ITEMS + ".3.LOC"), QELIX_OK);

  ASSERT_EQ(qelix_backup(client), QELIX_OK);
  // The new backup becomes item 0 and the survivor moves from 2 to 1. The two incomplete items are
  // dropped and the gap is closed.
  EXPECT_EQ(client.subkeys(ITEMS), (Names{"0", "1"}));
  EXPECT_EQ(item(client, 0).filename, *files_in(survivor.location).rbegin());
  EXPECT_EQ(item(client, 1), survivor);
}

TEST(BackupLocation, IsTakenOnlyWhenEveryNodeCanUseIt) {
  Cluster cluster({.nodes = 3});
  const std::string directory = cluster.scratch() / "group";
  // Only node 2 knows the group, so its own check passes and the refusals come from the other two.
  add_disk_group(cluster.home(2), "DATA", directory);
  cluster.start_all();
  const Client client(cluster.home(2));
  const std::string before = backup_location(client);

  // A node that is not the master checks first; the master asks the others before itself.
  const struct {
    uint32_t asked;
    const char* location;
    const char* named;
  } refusals[] = {{2, "+DATA", "node1, node3"},
                  {2, "/no/such/directory", "node2"},
                  {1, "/no/such/directory", "node1, node2, node3"}};
  // For the missing directory, node 2 refuses by itself and the others are not asked. When node 1,
  // the master, is asked, all three are named.
  for (const auto& [asked, location, named] : refusals) {
    const Client asker(cluster.home(asked));
    EXPECT_EQ(qelix_backup_loc(asker, location, 0), QELIX_ERR_BACKUP_LOCATION);
    EXPECT_THAT(asker.last_error(), HasSubstr("nodes: " + std::string(named) + "."));
  }
  EXPECT_EQ(backup_location(client), before);

  // The remaining nodes learn of the group while their servers run; the same request then
  // succeeds.
  add_disk_group(cluster.home(1), "DATA", directory);
  add_disk_group(cluster.home(3), "DATA", directory);
  ASSERT_EQ(qelix_backup_loc(client, "+DATA", 0), QELIX_OK) << client.last_error();
  EXPECT_EQ(backup_location(Client(cluster.home(3))), "+DATA");
  ASSERT_EQ(qelix_backup(client), QELIX_OK);
  ASSERT_EQ(files_in(directory).size(), 1U);
  EXPECT_EQ(item(client, 0).location, "+DATA");
  EXPECT_EQ(item(client, 0).filename, "+DATA:" + *files_in(directory).begin());

  std::filesystem::remove_all(directory);
  // The location was accepted earlier, but its directory is gone when the backup is written. Only
  // node1 is named, because the master writes the file.
  EXPECT_EQ(qelix_backup(client), QELIX_ERR_BACKUP_LOCATION);
  EXPECT_THAT(client.last_error(), HasSubstr("nodes: node1."));
}

TEST(BackupLocation, ARefusalCountsEvenWhenItsNodeCannotBeNamed) {
  const Cluster cluster({.nodes = 2});
  qelath_ctx threads;
  threads.jatctx = u_new<qelath_jatctx>();
  os_status status;
  ASSERT_EQ(cm_init(status, process_context(cluster.home()).get(), &threads.jatctx->huxctx), CM_OK);
  qelas_node_results results{};
  // The index is the node number. Node 2 is in the cluster and gets its name, node2; node 7 is
  // not, so it appears by number as "node 7".
  results[2] = results[7] = QELIX_ERR_BACKUP_LOCATION;
  EXPECT_EQ(qelas_get_failed_nodelist(&threads, results), "node2, node 7");
  cm_term(threads.jatctx->huxctx);
}

TEST(ManualBackup, TheNodeLocalRegistryKeepsItsOwn) {
  Cluster cluster;
  cluster.start_local();
  BackupRecord record;
  {
    const Client client(cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_CLIENT));
    // The local registry refuses an unusable directory too, and goes on using the one under its
    // home that is checked below.
    EXPECT_EQ(qelix_backup_loc(client, "/no/such/directory", 0), QELIX_ERR_BACKUP_LOCATION);
    ASSERT_EQ(client.put("DATABASE.key", "before"), QELIX_OK);
    ASSERT_EQ(qelix_backup(client), QELIX_OK) << client.last_error();
    ASSERT_EQ(client.put("DATABASE.key", "after"), QELIX_OK);
    record = read_record(client, "SYSTEM.NAX.MANUALBACKUP.ITEMS.0");
    EXPECT_EQ(record.location, cluster.home() + "/cdata/node1");
    EXPECT_EQ(record.location, backup_location(client, QELIX_KIND_NAX));
    EXPECT_THAT(record.filename, testing::EndsWith(".nax"));
  }
  // The restore needs the store free, so the local server is ended first. The record was read
  // while it still ran.
  cluster.local_server().kill();
  ASSERT_EQ(restore(cluster.home(), path_of(record), QELIX_KIND_NAX), QELIX_OK);
  // The value is read at storage level, since no server runs now. "before" shows that the later
  // put was undone.
  EXPECT_EQ(Client(cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_STORAGE_READ)).get("DATABASE.key"),
            "before");
}

}  // namespace
