#include <gmock/gmock.h>

#include <filesystem>

#include "operations/fixtures.h"
#include "platform/node_config.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr auto START_DELAY = 15min;
constexpr auto INTERVAL = 4h;
const std::string BACKUP_KEY = "SYSTEM.VUX.BACKUP.";

using Slots = std::map<std::string, std::string>;  // the occupied ones: "time stamp file"

class AutomaticBackup : public testing::Test {
 protected:
  AutomaticBackup() { server.advance(START_DELAY); }

  // Each backup differs from the others, and is known by its content from then on.
  void take_backup() {
    ASSERT_EQ(client.put("DATABASE.round", std::to_string(contents.size())), QELIX_OK);
    server.advance(INTERVAL);
    const BackupRecord newest = read_record(client, BACKUP_KEY + "0");
    ASSERT_TRUE(contents.emplace(newest.timestamp, content_of(newest)).second) << "no new backup";
  }

  static std::string content_of(const BackupRecord& record) {
    return read_file(record.location + "/" + record.filename);
  }

  // Expects every record to name the file of the backup that it describes.
  Slots slots() {
    Slots occupied;
    for (const char* slot : {"0", "1", "2", "DAY", "DAY_", "WEEK", "WEEK_"}) {
      const BackupRecord record = read_record(client, BACKUP_KEY + slot);
      if (record == BackupRecord{}) continue;
      EXPECT_EQ(record.nodename, "node1");
      const std::string content = content_of(record);
      EXPECT_TRUE(!content.empty() && content == contents.at(record.timestamp))
          << "slot " << slot << " of " << record.timestamp << " names " << record.filename;
      occupied[slot] = record.timestamp.substr(std::size("2031/03"), std::size("DD HH:M")) + " " +
                       record.filename;
    }
    return occupied;
  }

  Cluster cluster;
  HostedServer server{cluster, 1};
  Client client{cluster.home()};
  std::string location = backup_location(client);
  std::map<std::string, std::string> contents;  // by time stamp
};

TEST_F(AutomaticBackup, RotatesThroughThreeWeeks) {
  const std::map<int, Slots> expected_after = {
      {1,
       {{"0", "01 04:15 backup00.vux"},
        {"DAY", "01 04:15 day.vux"},
        {"WEEK", "01 04:15 week.vux"}}},
      {48,  // the next day backup has waited too long, and is dropped
       {{"0", "09 00:15 backup00.vux"},
        {"1", "08 20:15 backup01.vux"},
        {"2", "08 16:15 backup02.vux"},
        {"DAY", "09 00:15 day.vux"},
        {"WEEK", "01 04:15 week.vux"},
        {"WEEK_", "08 00:15 week_.vux"}}},
      {126,
       {{"0", "22 00:15 backup00.vux"},
        {"1", "21 20:15 backup01.vux"},
        {"2", "21 16:15 backup02.vux"},
        {"DAY", "20 08:15 day.vux"},
        {"DAY_", "21 12:15 day_.vux"},
        {"WEEK", "08 00:15 week.vux"},
        {"WEEK_", "15 04:15 week_.vux"}}}};
  for (int backup = 1; backup <= 126 && !HasFailure(); ++backup) {
    take_backup();
    const Slots found = slots();
    EXPECT_EQ(files_in(location).size(), found.size()) << "backup " << backup;
    if (expected_after.contains(backup)) {
      EXPECT_EQ(found, expected_after.at(backup));
    }
  }
}

TEST_F(AutomaticBackup, AFileThatCannotBeRenamedStaysOnRecordAndIsNotOverwritten) {
  for (const char* obstacle : {"/backup01.vux", "/day.vux"}) {
    std::filesystem::create_directories(location + obstacle + "/occupied");
  }
  take_backup();
  take_backup();
  Slots found = slots();
  EXPECT_EQ(found["1"], "01 04:15 backup00.vux");
  EXPECT_THAT(found["0"], testing::MatchesRegex("01 08:15 [0-9]+\\.vux"));
  EXPECT_THAT(found["DAY"], testing::StartsWith("01 04:15"));

  std::filesystem::remove_all(location + "/backup01.vux");
  take_backup();
  found = slots();
  EXPECT_EQ(found["0"], "01 12:15 backup00.vux");
  EXPECT_EQ(found["1"], "01 08:15 backup01.vux");
  EXPECT_EQ(found["2"], "01 04:15 backup02.vux");
}

TEST_F(AutomaticBackup, ALostFileLeavesTheRecordsAndDisplacesNoOlderBackup) {
  for (int i = 0; i < 3; ++i) take_backup();
  std::filesystem::remove(location + "/backup01.vux");
  take_backup();
  Slots found = slots();
  EXPECT_EQ(found["1"], "01 12:15 backup01.vux");
  EXPECT_EQ(found["2"], "01 04:15 backup02.vux");
}

TEST_F(AutomaticBackup, RecordsOfFilesOnAnEarlierMastersOwnDiskCostNoNewBackup) {
  for (int i = 0; i < 3; ++i) take_backup();
  for (const std::string slot : {"0", "1", "2"}) {
    ASSERT_EQ(client.set(BACKUP_KEY + slot + ".NODENAME", "node2"), QELIX_OK);
    ASSERT_TRUE(std::filesystem::remove(location + "/backup0" + slot + ".vux"));
  }
  for (int i = 0; i < 3; ++i) take_backup();
  Slots found = slots();
  EXPECT_EQ(found["0"], "02 00:15 backup00.vux");
  EXPECT_EQ(found["1"], "01 20:15 backup01.vux");
  EXPECT_EQ(found["2"], "01 16:15 backup02.vux");
}

TEST_F(AutomaticBackup, ARecordCannotDirectItAtAFileOutsideTheLocation) {
  for (int i = 0; i < 3; ++i) take_backup();
  write_file(location + "/../precious", "kept");
  ASSERT_EQ(client.set(BACKUP_KEY + "2.FILENAME", "../precious"), QELIX_OK);
  take_backup();
  EXPECT_EQ(read_file(location + "/../precious"), "kept");
  EXPECT_EQ(slots()["2"], "01 08:15 backup02.vux");
}

TEST_F(AutomaticBackup, OlderBackupsAgeWhereTheyLieAfterTheLocationHasChanged) {
  take_backup();
  const std::string elsewhere = cluster.scratch() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ASSERT_EQ(qelix_backup_loc(client, elsewhere.c_str(), 0), QELIX_OK);
  take_backup();
  EXPECT_EQ(slots().size(), 4U);
  EXPECT_EQ(files_in(elsewhere), (std::set<std::string>{"backup00.vux"}));
  EXPECT_EQ(files_in(location), (std::set<std::string>{"backup01.vux", "day.vux", "week.vux"}));
}

TEST(AutomaticBackups, OneIsTakenCopiedToTheNodeLocalRegistryAndRestored) {
  Cluster cluster({.nodes = 2, .setup = {"-activeversion", "11.2.0.3.0"}});
  cluster.start_local();
  HostedServer server(cluster, 1);
  cluster.start(2);
  const Client local(cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_CLIENT));
  ASSERT_EQ(local.put("SYSTEM.VUX.obsolete", "gone from the cluster registry"), QELIX_OK);
  Tree backed_up;
  BackupRecord record;
  {
    const Client client(cluster.home(2));
    plant_sample_keys(client);
    backed_up = read_tree(client, "DATABASE");
    server.advance(START_DELAY + INTERVAL - 1min);
    EXPECT_EQ(read_record(client, BACKUP_KEY + "0"), BackupRecord{});
    server.advance(1min);
    record = read_record(client, BACKUP_KEY + "0");
    EXPECT_EQ(record.timestamp, "2031/03/01 04:15:00");
    EXPECT_THAT(cluster.alerts(1), Not(HasSubstr("above the active version")));

    server.advance(5min);
    EXPECT_EQ(read_tree(local, "SYSTEM.VUX"), read_tree(client, "SYSTEM.VUX"));
    EXPECT_EQ(local.text("SYSTEM.version.activeversion"), "11.2.0.3.0");
    EXPECT_THAT(cluster.alerts(1), HasSubstr("(11.2.0.4.0) above the active version (11.2.0.3.0)"));
    ASSERT_EQ(client.remove("DATABASE.a", true), QELIX_OK);
  }
  cluster.stop_all();
  const std::string path = record.location + "/" + record.filename;
  ASSERT_EQ(
      qelix_restore(nullptr, process_context(cluster.home()).get(), path.c_str(), QELIX_KIND_VUX),
      QELIX_OK);
  EXPECT_EQ(read_tree(Client(cluster.home(), QELIX_LEVEL_STORAGE_READ), "DATABASE"), backed_up);
}

TEST(AutomaticBackups, ADamagedBlockShowsInTheStatusStopsThemAndIsReadFromTheMirror) {
  Cluster cluster({.devices = 2});
  ASSERT_EQ(Client(cluster.home(), QELIX_LEVEL_STORAGE).put("DATABASE.key", "mirrored"), QELIX_OK);
  damage_block(cluster.home(), "DATABASE.key", 0);
  const qelix_status status = storage_status(cluster.home());
  EXPECT_EQ(status.device_states[0], QELIX_DEVICE_CORRUPT);
  EXPECT_EQ(status.device_states[1], QELIX_DEVICE_SOUND);

  HostedServer server(cluster, 1);
  const Client client(cluster.home());
  EXPECT_EQ(client.get("DATABASE.key"), "mirrored");
  server.advance(START_DELAY + INTERVAL);
  EXPECT_THAT(files_in(backup_location(client)), testing::IsEmpty());
  EXPECT_THAT(cluster.alerts(1), HasSubstr("A device (" + cluster.device(1) + ")"));
  EXPECT_THAT(cluster.alerts(1), Not(HasSubstr(cluster.device(2))));

  const std::string spare = cluster.scratch() / "spare";
  ASSERT_EQ(qelix_replace_dev(client, cluster.device(1).c_str(), spare.c_str(), 0), QELIX_OK)
      << client.last_error();
  server.advance(INTERVAL);
  EXPECT_TRUE(files_in(backup_location(client)).contains("backup00.vux"));
}

// The developer switch shortens the wait before the first backup and between two, and reports each
// rotation's choices; only in developer mode, and only for the exact word.
TEST(AutomaticBackups, TheTestSwitchTakesOneEveryMinuteInDeveloperModeOnly) {
  struct Case {
    const char* developer;
    const char* test;
    bool each_minute;
  };
  for (const Case& each : {Case{"TRUE", "TRUE", true}, Case{"TRUE", "true", true},
                           Case{"FALSE", "TRUE", false}, Case{"TRUE", "True", false}}) {
    SCOPED_TRACE(std::string(each.developer) + " " + each.test);
    setenv("VUX_DEVELOPER_ENV", each.developer, 1);  // for the client, which must find the server
    Cluster cluster(
        {.environment = {{"VUX_DEVELOPER_ENV", each.developer}, {"VUX_BACKUP_TEST", each.test}}});
    HostedServer server(cluster, 1);
    const Client client(cluster.home());
    server.advance(1min);
    const BackupRecord first = read_record(client, BACKUP_KEY + "0");
    if (!each.each_minute) {
      EXPECT_EQ(first, BackupRecord{});
      EXPECT_THAT(server.process().output(), Not(HasSubstr("Day/Week update")));
      continue;
    }
    EXPECT_EQ(first.timestamp, "2031/03/01 00:01:00");
    EXPECT_EQ(first.filename, "backup00.vux");
    server.advance(1min);
    EXPECT_EQ(read_record(client, BACKUP_KEY + "0").timestamp, "2031/03/01 00:02:00");
    EXPECT_EQ(read_record(client, BACKUP_KEY + "1").timestamp, "2031/03/01 00:01:00");
    const std::string output = server.process().output();
    EXPECT_THAT(output, HasSubstr("\n Day/Week update = [1]\n Day/Week update = [1]"));
    EXPECT_THAT(output, HasSubstr("\n Day/Week update = [0]\n Day/Week update = [0]"));
  }
}

TEST(AutomaticBackups, GoIntoADiskGroupAndRotateThereWhileItIsKnown) {
  Cluster cluster;
  HostedServer server(cluster, 1);
  const Client client(cluster.home());
  const std::string default_location = backup_location(client);
  const std::string directory = cluster.scratch() / "group";
  add_disk_group(cluster.home(), "BACKUPS", directory);
  ASSERT_EQ(qelix_backup_loc(client, "+BACKUPS", 0), QELIX_OK) << client.last_error();

  server.advance(START_DELAY + INTERVAL);
  BackupRecord newest = read_record(client, BACKUP_KEY + "0");
  EXPECT_EQ(newest.location, "+BACKUPS");
  EXPECT_EQ(newest.filename, "backup00.vux");
  EXPECT_EQ(read_record(client, BACKUP_KEY + "DAY").filename, "day.vux");
  EXPECT_EQ(files_in(directory), (std::set<std::string>{"backup00.vux", "day.vux", "week.vux"}));
  const std::string first = read_file(directory + "/backup00.vux");
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(read_file(directory + "/day.vux"), first);

  server.advance(INTERVAL);
  EXPECT_EQ(read_record(client, BACKUP_KEY + "1").filename, "backup01.vux");
  EXPECT_EQ(read_file(directory + "/backup01.vux"), first);
  EXPECT_EQ(files_in(directory),
            (std::set<std::string>{"backup00.vux", "backup01.vux", "day.vux", "week.vux"}));

  // A group that this node no longer knows is an unusable location: no backup, no rotation, and
  // nothing goes to the default location instead.
  std::string error;
  ASSERT_TRUE(node_config_update(
      cluster.home(), [](NodeConfig& config) { return config.disk_groups.erase("BACKUPS") == 1; },
      error))
      << error;
  const BackupRecord before = read_record(client, BACKUP_KEY + "0");
  server.advance(INTERVAL);
  EXPECT_EQ(read_record(client, BACKUP_KEY + "0"), before);
  EXPECT_EQ(files_in(directory).size(), 4U);
  EXPECT_THAT(files_in(default_location), testing::IsEmpty());
  EXPECT_EQ(qelix_backup(client), QELIX_ERR_BACKUP_LOCATION);
  EXPECT_THAT(client.last_error(), HasSubstr("node1"));

  add_disk_group(cluster.home(), "BACKUPS", directory);
  server.advance(INTERVAL);
  EXPECT_EQ(read_record(client, BACKUP_KEY + "0").timestamp, "2031/03/01 16:15:00");
  EXPECT_EQ(read_record(client, BACKUP_KEY + "2").filename, "backup02.vux");
  EXPECT_EQ(read_file(directory + "/backup02.vux"), first);
}

}  // namespace
