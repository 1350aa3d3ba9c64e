#include <gmock/gmock.h>

#include <csignal>

#include "operations/fixtures.h"

namespace {

using testing::HasSubstr;

TEST(KillPeer, TheMasterEvictsAnotherNodeAndNobodyElseDoes) {
  Cluster cluster({.nodes = 3});
  HostedServer master(cluster, 1);
  HostedServer other(cluster, 2);
  cluster.start(3);
  EXPECT_EQ(other.order("kill node3"), QELIX_ERR_NOT_AT_LEVEL);
  EXPECT_EQ(master.order("kill node1"), QELIX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(master.order("kill stranger"), QELIX_ERR_CLUSTER);
  EXPECT_EQ(Client(cluster.home(3)).put("DATABASE.key", "with three"), QELIX_OK);

  EXPECT_EQ(master.order("kill node3"), QELIX_OK);
  EXPECT_EQ(cluster.server(3).wait(), ended_by(SIGKILL));
  EXPECT_THAT(cluster.alerts(1), HasSubstr("(node3) was requested (by the test)"));
  EXPECT_EQ(Client(cluster.home(2)).put("DATABASE.key", "with two"), QELIX_OK);
}

TEST(MasterChangeCallback, IsCalledAtOnceAndAtEveryFailover) {
  Cluster cluster({.nodes = 3});
  cluster.start(1);
  cluster.start(2);
  HostedServer watcher(cluster, 3);
  EXPECT_EQ(watcher.order("watch"), QELIX_OK);
  EXPECT_THAT(watcher.process().output(), HasSubstr("master is 1"));
  EXPECT_EQ(watcher.order("watch"), QELIX_ERR_PERMISSION);
  cluster.server(1).kill();
  EXPECT_TRUE(watcher.process().wait_for_output("master is 2"));
  cluster.server(2).kill();
  EXPECT_TRUE(watcher.process().wait_for_output("master is 3"));
}

TEST(ServerDump, RunsBesideRequestsAndChangesOfMembership) {
  Cluster cluster({.nodes = 3});
  HostedServer servers[] = {{cluster, 1}, {cluster, 2}};
  WriteLoad loads[] = {{cluster.home(1), "DATABASE.one"}, {cluster.home(2), "DATABASE.two"}};
  for (int round = 0; round < 4; ++round) {
    if (round % 2 == 0) cluster.launch(3);  // in place of the last
    for (HostedServer& server : servers) ASSERT_EQ(server.order("dump"), QELIX_OK);
    for (const WriteLoad& load : loads) load.await_more_writes();
  }
  for (WriteLoad& load : loads) {
    load.stop();
    load.expect_nothing_lost(Client(cluster.home(2)));
  }
  EXPECT_THAT(cluster.log(1), HasSubstr("end dumping vuxctx->qelchctx"));
}

TEST(Administration, EachCallRefusesBadArgumentsAndTheWrongLevel) {
  Cluster cluster({.devices = 5});
  cluster.start_all();
  const Client client(cluster.home());
  const Client reader(cluster.home(), QELIX_LEVEL_STORAGE_READ);
  const Client unchecked(cluster.home(), QELIX_LEVEL_UNCHECKED_READ);
  const Client local(cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_STORAGE_READ));
  const ProcessContext process = process_context(cluster.home());
  const std::string device = cluster.device(1);
  const std::string too_long = "/" + std::string(QELIX_PATH_SIZE - 1, 'x');
  const uint32_t both_kinds = QELIX_KIND_VUX | QELIX_KIND_NAX;
  char buffer[QELIX_ERROR_TEXT_SIZE]{};
  uint32_t size = sizeof buffer;
  uint64_t wide_size = sizeof buffer;
  uint32_t no_room = 0;
  uint32_t number = 0;
  qelix_status status;
  const auto get_block = [&](qelix_ctx* ctx, const void* key, uint32_t location, uint32_t flags) {
    return qelix_get_block(ctx, key, location, &number, buffer, &size, flags);
  };

  const std::map<uint32_t, std::vector<uint32_t>> results_by_code = {
      {QELIX_ERR_NOT_AT_LEVEL,
       {qelix_backup(reader), qelix_backup_loc(reader, "/tmp", 0),
        qelix_upgrade_cluster(reader, "11.2.0.4.0", 0),
        qelix_replace_dev(reader, device.c_str(), "", 0), qelix_kill_peer(client, "node1", "", 0),
        qelix_register_master_change(
            client, [](uint32_t, uint32_t) {}, 0),
        qelix_get_id(unchecked, &number, nullptr), qelix_get_status(client, &status, 0),
        get_block(client, "SYSTEM", 0, QELIX_BLOCK_BY_NAME),
        qelix_set_block(reader, "SYSTEM", 0, buffer, &size, QELIX_BLOCK_BY_NAME)}},
      {QELIX_ERR_BAD_CONTEXT,
       {qelix_backup(nullptr), qelix_upgrade_cluster(local, "11.2.0.4.0", 0),
        qelix_kill_peer(local, nullptr, nullptr, 0)}},
      {QELIX_ERR_NO_KEY, {get_block(reader, "SYSTEM.absent", 0, QELIX_BLOCK_BY_NAME)}},
      {QELIX_ERR_BAD_HANDLE, {get_block(reader, buffer, 0, QELIX_BLOCK_BY_HANDLE)}},
      {QELIX_ERR_BAD_ARGUMENT,
       {qelix_backup_loc(client, "", 0), qelix_backup_loc(client, too_long.c_str(), 0),
        qelix_upgrade_cluster(client, too_long.c_str(), 0),
        qelix_replace_dev(client, device.c_str(), too_long.c_str(), 0),
        qelix_replace_dev(client, "/unknown", "", 0), qelix_replace_dev(client, "", "/sixth", 0),
        qelix_repair_conf(process.get(), device.c_str(), too_long.c_str(), QELIX_KIND_VUX),
        qelix_repair_conf(process.get(), "", "/second", QELIX_KIND_NAX),
        qelix_get_backup_loc(client, buffer, &wide_size, QELIX_KIND_NAX),
        qelix_get_backup_loc(client, buffer, &wide_size, both_kinds),
        qelix_restore(nullptr, process.get(), "/file", 0),
        qelix_check_storage(process.get(), "/tmp", buffer, &no_room, QELIX_KIND_VUX),
        get_block(reader, "SYSTEM", 0, QELIX_BLOCK_BY_NAME | QELIX_BLOCK_BY_HANDLE),
        get_block(reader, "SYSTEM..x", 0, QELIX_BLOCK_BY_NAME),
        get_block(reader, "SYSTEM", QELIX_MAX_DEVICES, QELIX_BLOCK_BY_NAME)}},
      {QELIX_ERR_NULL_POINTER,
       {qelix_backup_loc(nullptr, "/tmp", 0), qelix_upgrade_cluster(client, nullptr, 0),
        qelix_replace_dev(client, nullptr, "", 0), qelix_kill_peer(client, "node1", nullptr, 0),
        qelix_get_conf(process.get(), &number, &number, nullptr, nullptr, buffer, &size,
                       QELIX_KIND_NAX)}}};
  for (const auto& [code, results] : results_by_code) EXPECT_THAT(results, testing::Each(code));
}

TEST(Administration, NoCallWritesPastTheCallersBuffer) {
  const Cluster cluster;
  const Client store(cluster.home(), QELIX_LEVEL_STORAGE);
  const std::string location = backup_location(store);
  EXPECT_THAT(location, testing::StartsWith(cluster.home() + "/cdata/"));

  const std::string untouched(QELIX_PATH_SIZE, '#');
  std::string buffer = untouched;
  uint64_t wide_size = location.size();
  EXPECT_EQ(qelix_get_backup_loc(store, buffer.data(), &wide_size, QELIX_KIND_VUX),
            QELIX_ERR_BUF_TOO_SMALL);
  EXPECT_EQ(wide_size, location.size() + 1);
  EXPECT_EQ(buffer, untouched);

  uint32_t size = 8;
  EXPECT_NE(qelix_check_storage(process_context(cluster.home()).get(), "/no/such/directory/device",
                                buffer.data(), &size, QELIX_KIND_VUX),
            QELIX_OK);
  EXPECT_EQ(buffer.find('\0'), 7U);
  EXPECT_EQ(buffer.substr(8), untouched.substr(8));
}

TEST(RawBlocks, AreFoundByNameHandleOrNumberAndRenderedAsText) {
  const Cluster cluster;
  const Client store(cluster.home(), QELIX_LEVEL_STORAGE);
  ASSERT_EQ(store.put("DATABASE.inspected", "value"), QELIX_OK);
  uint32_t number = 0;
  const auto block_of = [&](const void* key, uint32_t flags) {
    char block[1024];
    uint32_t size = sizeof block;
    EXPECT_EQ(qelix_get_block(store, key, QELIX_BLOCK_IN_USE, &number, block, &size, flags),
              QELIX_OK);
    return std::string(block, size);
  };
  const std::string block = block_of("DATABASE.inspected", QELIX_BLOCK_BY_NAME);
  EXPECT_EQ(block_of(store.open("DATABASE.inspected"), QELIX_BLOCK_BY_HANDLE), block);
  EXPECT_EQ(block_of(&number, QELIX_BLOCK_BY_NUMBER), block);

  char text[4096];
  uint32_t text_size = sizeof text;
  const auto block_size = static_cast<uint32_t>(block.size());
  ASSERT_EQ(qelix_interpret_block(store, number, block.data(), &block_size, text, &text_size, 0),
            QELIX_OK);
  EXPECT_THAT(text, HasSubstr("inspected"));
}

TEST(DiskGroupPath, SplitsIntoGroupAndFile) {
  const struct {
    const char* path;
    size_t group_room, file_room;
    uint32_t code;
    const char *group, *file;
    size_t group_size, file_size;
  } cases[] = {{"+DG:day", 4, 4, QELIX_OK, "+DG", "day", 4, 4},
               {"+DG:day", 3, 9, QELU_SPLIT_TOO_SMALL, "", "", 4, 9},
               {"+DG:day", 9, 3, QELU_SPLIT_TOO_SMALL, "+DG", "", 4, 4},
               {"DG:day", 9, 9, QELU_SPLIT_INVALID, "", "", 9, 9},
               {"day:+DG", 9, 9, QELU_SPLIT_INVALID, "", "", 9, 9}};
  for (auto row : cases) {
    char group[9]{};
    char file[9]{};
    EXPECT_EQ(qelu_split_qimbkpfname(row.path, group, &row.group_room, file, &row.file_room),
              row.code);
    EXPECT_STREQ(group, row.group);
    EXPECT_STREQ(file, row.file);
    EXPECT_EQ(std::pair(row.group_room, row.file_room), std::pair(row.group_size, row.file_size));
  }
}

}  // namespace
