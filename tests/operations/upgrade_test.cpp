/*
 * Raises the active version of a cluster from 11.1.0.7.0 to 11.2.0.4.0 and checks that its store
 * goes from format 2 to format 3 without losing a key. The fixture plants keys in the store before
 * a server runs and remembers them; the tests then start servers, ask for the upgrade through a
 * client and disturb it with kills, aborts and altered records. What the nodes serve is compared
 * with the remembered keys, so a key added under DATABASE must be remembered too. Logs, alerts and
 * a state word in the store show how far an attempt came.
 */
#include <gmock/gmock.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "operations/fixtures.h"
#include "platform/store.h"
#include "support/variable.h"

namespace {

using testing::HasSubstr;
using testing::Not;

constexpr const char* OLD_VERSION = "11.1.0.7.0";
constexpr const char* NEW_VERSION = "11.2.0.4.0";
constexpr const char* ACTIVE_VERSION = "SYSTEM.version.activeversion";
constexpr const char* FORCE_KEY = "SYSTEM.version.activeversion.force";
constexpr int ABORTED = ended_by(SIGABRT);

// Takes a function, not a text, because a log goes on growing and has to be read anew at each
// attempt.
bool comes_to_contain(const std::function<std::string()>& read, std::string_view text) {
  return wait_until([&] { return contains(read(), text); });
}

// Three nodes at the old version, with keys in a store of the old format.
class Upgrade : public testing::Test {
 protected:
  void SetUp() override {
    const Client store(cluster.home(), QELIX_LEVEL_STORAGE);
    plant_sample_keys(store);
    keys = read_tree(store, "DATABASE");
  }

  // The request's answer may be lost with the master, and a second request is not wanted.
  void request(uint32_t node, uint32_t flags = 0) {
    // The result is dropped, so the caller has to wait for a sign of its own, such as a server's
    // exit, a marker file or a line in a log.
    qelix_upgrade_cluster(Client(cluster.home(node)), NEW_VERSION, flags | QELIX_FLAG_FAIL_FAST);
  }

  // Waits first for the new version to be readable at the requesting node, then for the master's
  // log to reach state 9. A failed ASSERT leaves this helper but not the test that called it.
  void upgrade_through(uint32_t node, uint32_t flags = 0) {
    const Client client(cluster.home(node));
    ASSERT_EQ(qelix_upgrade_cluster(client, NEW_VERSION, flags), QELIX_OK);
    ASSERT_TRUE(wait_until([&] { return client.text(ACTIVE_VERSION) == NEW_VERSION; }));
    const uint32_t master = cluster.master();
    ASSERT_TRUE(comes_to_contain([&] { return cluster.log(master); }, "State [9]"));
  }

  // As a node that runs older software has them, by number and by name.
  void record_older_software(uint32_t node) {
    const Client store(cluster.home(), QELIX_LEVEL_STORAGE);
    const std::string number = std::to_string(node);
    for (const std::string& key : {"node_numbers.node" + number, "hostnames.node" + number}) {
      ASSERT_EQ(store.set("SYSTEM.version." + key, OLD_VERSION), QELIX_OK);
    }
  }

  void write_more(uint32_t node, const std::string& name) {
    const Client client(cluster.home(node));
    ASSERT_EQ(client.put(name, "acknowledged"), QELIX_OK);
    // The name has to lie under DATABASE: expect_every_key compares that whole subtree, and a
    // remembered key from elsewhere would never be found there.
    keys.merge(read_tree(client, name));
  }

  void expect_every_key(std::initializer_list<uint32_t> nodes = {1, 2, 3}) {
    for (const uint32_t node : nodes) {
      // Compares whole trees, so a surplus key fails as a lost one does. The nodes named must be
      // running; a test that leaves one down passes its own list.
      EXPECT_EQ(read_tree(Client(cluster.home(node)), "DATABASE"), keys) << "node " << node;
    }
  }

  std::string format() { return storage_status(cluster.home()).format_version; }

  qelix_state state_word() {
    const Client store(cluster.home(), QELIX_LEVEL_STORAGE_READ);
    qelix_state word = qelix_state::NONE;
    EXPECT_EQ(qelp_get_state(store.ctx()->backend_ctx, word), QELIX_OK);
    return word;
  }

  void set_state_word(qelix_state word) {
    const Client store(cluster.home(), QELIX_LEVEL_STORAGE);
    ASSERT_EQ(qelp_set_state(store.ctx()->backend_ctx, word, 0), QELIX_OK);
  }

  Cluster cluster{
      {.nodes = 3, .devices = 2, .setup = {"-activeversion", OLD_VERSION, "-format", "2"}}};
  Tree keys;
};

TEST_F(Upgrade, RaisesVersionAndFormatUnderLoadWithEveryKeyKept) {
  cluster.start_all();
  const Client client(cluster.home(3));
  ASSERT_EQ(client.put("YEB.CUR.setting", "old"), QELIX_OK);
  EXPECT_EQ(qelix_upgrade_cluster(client, "no version", 0), QELIX_ERR_BAD_ARGUMENT);
  ASSERT_TRUE(comes_to_contain([&] { return cluster.log(1); }, "only proceed by external trigger"));
  expect_every_key();
  EXPECT_EQ(client.text(ACTIVE_VERSION), OLD_VERSION);
  EXPECT_EQ(format(), "2");

  // The loads write outside DATABASE, so they do not disturb the comparison of the remembered
  // keys.
  WriteLoad loads[] = {{cluster.home(1), "YEB.one"}, {cluster.home(2), "YEB.two"}};
  upgrade_through(2);
  for (WriteLoad& load : loads) {
    // Waiting for further writes before stopping shows that the writers still get through after
    // the upgrade. Node 3, which neither of them writes through, then looks for their keys.
    load.await_more_writes();
    load.stop();
    load.expect_nothing_lost(client);
  }
  expect_every_key();
  EXPECT_EQ(format(), "3");
  EXPECT_EQ(state_word(), qelix_state::UPGRADED);
  EXPECT_EQ(client.text(ACTIVE_VERSION), NEW_VERSION);
  // The upgrade moves the subtree: what was YEB.CUR.setting is now YEB.CUROLD.setting, and YEB.CUR
  // itself is gone.
  EXPECT_EQ(client.get("YEB.CUROLD.setting"), "old");
  EXPECT_EQ(client.get("YEB.CUR").code, QELIX_ERR_NO_KEY);
  // The states do not come in the order of their numbers: 1, 2, 5, 6, 3, 4. The dots around a
  // number match its brackets.
  EXPECT_THAT(cluster.log(1), testing::ContainsRegex("State .1.\\..*State .2.\\..*State .5.\\..*"
                                                     "State .6.\\..*State .3.\\..*State .4."));
  EXPECT_THAT(cluster.alerts(1), HasSubstr("upgraded to format 3"));
  EXPECT_THAT(cluster.alerts(1), HasSubstr("active version changed from 11.1.0.7.0"));

  // Nodes that started under the old version and under the new one work together.
  ASSERT_TRUE(comes_to_contain([&] { return cluster.log(2); }, "AV changed from"));
  cluster.server(1).kill();
  cluster.start(1);
  write_more(1, "DATABASE.afterwards");
  expect_every_key();
  const std::string spare = cluster.scratch() / "spare";
  EXPECT_EQ(qelix_replace_dev(client, "", spare.c_str(), 0), QELIX_OK) << "a third device";
}

TEST_F(Upgrade, ADamagedDeviceKeepsItFromBeginning) {
  damage_block(cluster.home(), "DATABASE.shared", 1);
  cluster.start(1);
  request(1);
  // The master aborts before it marks an export: the word is still NONE, whereas a failure during
  // the export leaves EXPORTING.
  EXPECT_EQ(cluster.server(1).wait(), ABORTED);
  EXPECT_EQ(state_word(), qelix_state::NONE);
  EXPECT_EQ(format(), "2");
}

TEST_F(Upgrade, AnImportWithoutItsFileRaisesAnAlert) {
  HostedServer server(cluster, 1);
  EXPECT_EQ(server.order("import 1"), QELIX_ERR_INTERNAL);
  EXPECT_THAT(cluster.alerts(1), HasSubstr("(:QELIX00004:)"));
}

TEST_F(Upgrade, TheNextMasterFinishesAnImportDuringWhichTheMasterWasKilled) {
  const std::string tool = cluster.home(1) + "/bin/vuxconfig";
  const std::string marker = cluster.scratch() / "importing";
  std::filesystem::remove(tool);
  // Node 1 runs this script in place of the tool. Called with -import it stops its parent, the
  // server, and makes the marker only if that signal was sent; then it runs the real tool with the
  // same arguments. A call with another first argument goes straight to the real tool. Once the
  // marker exists, the master is therefore held in the middle of its import and can be killed
  // there.
  write_file(tool, "#!/bin/sh\n[ $1 = -import ] && kill -STOP $PPID && : >" + marker + "\nexec " +
                       program_path("vuxconfig") + " \"$@\"\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  cluster.start_all();
  request(2);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); }));
  cluster.server(1).kill();

  // Node 3 loses its master during an import and ends with status 1, not by an abort. Format 3 is
  // reached without a new request; the version still needs one.
  EXPECT_EQ(cluster.server(3).wait(), 1);
  EXPECT_THAT(cluster.alerts(3), HasSubstr("(:QELIX00003:)"));
  cluster.start(1);
  cluster.start(3);
  EXPECT_EQ(format(), "3");
  expect_every_key();
  upgrade_through(3);
  expect_every_key();
}

// The user ids that /proc gives for the process: real, effective, saved and of the file system.
std::string user_ids_of(pid_t process) {
  std::istringstream status(read_file("/proc/" + std::to_string(process) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The search starts behind the four characters of "Uid:", so "Uid:\t0\t0\t0\t0" gives
    // "0\t0\t0\t0" with its inner tabs kept. Without such a line the result is empty.
    if (line.starts_with("Uid:")) return line.substr(line.find_first_not_of(" \t", 4));
  }
  return {};
}

// The account owns every home and may replace the tool that the servers run; root starts them.
TEST_F(Upgrade, OfHomesThatAnAccountOwnsRunsTheirToolAsThatAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can start a server for another user's home";
  constexpr const char* ACCOUNT = "daemon";
  const std::string account_id = std::to_string(getpwnam(ACCOUNT)->pw_uid);
  const std::string users = cluster.scratch() / "tool_users";
  write_file(users, "");
  ASSERT_EQ(chmod(users.c_str(), 0666), 0);
  for (uint32_t node = 1; node <= cluster.size(); ++node) {
    const std::string tool = cluster.home(node) + "/bin/vuxconfig";
    std::filesystem::remove(tool);
    write_file(tool,
               "#!/bin/sh\nid -u >>" + users + "\nexec " + program_path("vuxconfig") + " \"$@\"\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  }
  // Comes after the scripts are written and before the servers start, so that the servers find
  // homes and tools that already belong to the account.
  give_tree(cluster.root(), ACCOUNT);
  cluster.start_all();
  for (uint32_t node = 1; node <= cluster.size(); ++node) {
    EXPECT_EQ(user_ids_of(cluster.server(node).pid()),
              account_id + "\t" + account_id + "\t" + account_id + "\t" + account_id);
  }
  upgrade_through(1);
  expect_every_key();
  const std::string ran_as = read_file(users);
  // An empty file would pass the next check, which looks for the first character that is neither a
  // digit of the id nor a line end. With the id 1, "1\n1\n" passes and "0\n" fails at its start.
  EXPECT_FALSE(ran_as.empty());
  EXPECT_EQ(ran_as.find_first_not_of(account_id + "\n"), std::string::npos) << ran_as;
}

TEST_F(Upgrade, AnImportThatNoOtherNodeHadHeardOfIsFinishedToo) {
  cluster.start_all();
  // The word is put into the store behind the server's back, so the server is paused at a point
  // between two changes. Nodes 2 and 3 are told nothing of an import.
  cluster.server(1).pause_between_changes();
  set_state_word(qelix_state::IMPORTING);
  cluster.server(1).kill();
  write_more(3, "DATABASE.meanwhile");
  cluster.start(1);
  EXPECT_EQ(state_word(), qelix_state::UPGRADED);
  EXPECT_EQ(format(), "3");
  expect_every_key();
}

// As after a master that died between storing the new version and publishing it.
TEST_F(Upgrade, AVersionThatIsStoredAlreadyIsStillPublished) {
  cluster.start_all();
  const Client client(cluster.home(2));
  // The stored value includes an ending zero byte, eleven bytes in all. Because the version can be
  // read at once, the first wait in upgrade_through proves little here; state 9 and the line in
  // node 3's log show that it was published.
  ASSERT_EQ(client.set(ACTIVE_VERSION, std::string(NEW_VERSION) + '\0'), QELIX_OK);
  upgrade_through(2);
  EXPECT_TRUE(comes_to_contain([&] { return cluster.log(3); }, "AV changed from"));
  EXPECT_TRUE(cluster.is_running(1));
}

TEST_F(Upgrade, ANodeWithOlderSoftwareHoldsItBackUnlessItIsDownAndForceIsUsed) {
  record_older_software(3);
  cluster.start(1);
  cluster.start(2);
  request(2);
  ASSERT_TRUE(wait_until([&] {
    const std::string log = cluster.log(1);
    // Only a state 11 after the request counts. While the request is not yet in the log, the inner
    // find gives npos, the outer one then finds nothing, and the wait goes on.
    return log.find("State [11]", log.find("Requested AV")) != std::string::npos;
  }));
  EXPECT_EQ(format(), "2");

  upgrade_through(2, QELIX_FLAG_FORCE);
  const Client client(cluster.home(2));
  EXPECT_EQ(client.text(FORCE_KEY), NEW_VERSION);
  EXPECT_THAT(cluster.alerts(1), HasSubstr("run other software: node3."));
  cluster.start(3);
  expect_every_key();
}

// The force key alone keeps the older version of a node that was left out from counting, until
// that node joins with the new software. Deleted sooner, it must not cost the cluster its masters.
TEST_F(Upgrade, ANodeLeftOutOfAForcedRaiseHoldsTheNextOneBackAndEndsNoMaster) {
  record_older_software(3);
  cluster.start(1);
  cluster.start(2);
  upgrade_through(2, QELIX_FLAG_FORCE);
  const Client client(cluster.home(2));
  // Without the force key, node 3's old record counts again, and the same request that was forced
  // through is now refused.
  ASSERT_EQ(client.remove(FORCE_KEY), QELIX_OK);

  EXPECT_EQ(qelix_upgrade_cluster(client, NEW_VERSION, 0), QELIX_ERR_VERSION);
  EXPECT_THAT(client.last_error(), HasSubstr("Finish upgrading"));
  // A new master's upgrade thread wakes as it takes over, and meets the same record.
  cluster.server(1).kill();
  ASSERT_TRUE(comes_to_contain([&] { return cluster.log(2); }, "until that node has joined"));
  cluster.start(1);
  write_more(1, "DATABASE.meanwhile");
  EXPECT_TRUE(cluster.is_running(2));

  cluster.start(3);
  const std::string record = "SYSTEM.version.hostnames.node3";
  ASSERT_TRUE(wait_until([&] { return client.text(record) == NEW_VERSION; }));
  EXPECT_EQ(qelix_upgrade_cluster(client, NEW_VERSION, 0), QELIX_OK);
  ASSERT_TRUE(wait_until([&] {
    const std::string log = cluster.log(2);
    // Searches from the last request, as earlier ones may stand in the same log.
    return log.find("State [11]", log.rfind("Requested AV")) != std::string::npos;
  }));
  EXPECT_EQ(client.text(ACTIVE_VERSION), NEW_VERSION);
  expect_every_key();
}

TEST(RecordedVersions, AJoinersVersionReachesEveryCacheAndIsNeverLowered) {
  Cluster cluster({.nodes = 4, .setup = {"-activeversion", "11.2.0.2.0"}});
  const std::string hosts = "SYSTEM.version.hostnames";
  {
    const Client store(cluster.home(), QELIX_LEVEL_STORAGE);
    // Node 2 is recorded above the version that joiners bring, node 3 below it and node 4 not at
    // all. After the joins node 2 must keep 11.2.0.9.0, node 3 must rise to 11.2.0.4.0 and node 4
    // must appear.
    ASSERT_EQ(store.set(hosts + ".node2", "11.2.0.9.0"), QELIX_OK);
    ASSERT_EQ(store.set(hosts + ".node3", "11.2.0.3.0"), QELIX_OK);
    ASSERT_EQ(store.remove(hosts + ".node4"), QELIX_OK);
  }
  cluster.start(1);
  cluster.start(2);
  const Client clients[] = {Client(cluster.home(1)), Client(cluster.home(2))};
  for (const Client& client : clients) {
    // These reads bring the old values into the caches of nodes 1 and 2, so a change that did not
    // reach them would show later.
    ASSERT_EQ(client.get(hosts + ".node3"), "11.2.0.3.0");
    ASSERT_EQ(client.subkeys(hosts), (Names{"node1", "node2", "node3"}));
  }
  cluster.start(3);
  cluster.start(4);
  for (const Client& client : clients) {
    EXPECT_TRUE(wait_until([&] { return client.subkeys(hosts).data.size() == 4; }));
    EXPECT_EQ(client.text(hosts + ".node3"), NEW_VERSION);
    EXPECT_EQ(client.get(hosts + ".node2"), "11.2.0.9.0");
  }
}

// The failure points need developer mode, in the servers and in their clients.
struct DeveloperMode {
  ScopedVariable mode{"VUX_DEVELOPER_ENV", "TRUE"};
};

// DeveloperMode is the first base, so the variable is set before the cluster is made and lasts
// until after it is gone.
class InterruptedUpgrade : DeveloperMode, public Upgrade {
 protected:
  void fail_at(const char* point, std::initializer_list<uint32_t> other_nodes) {
    // Only node 1 gets the failure point, and it starts first; the others run without it and
    // survive its abort.
    cluster.start(1, {{{"VUX_UPGRADE_TEST", point}}});
    for (const uint32_t node : other_nodes) cluster.start(node);
    request(1);
    ASSERT_EQ(cluster.server(1).wait(), ABORTED);
  }
};

struct FailurePoint {
  const char* name;
  qelix_state word;       // as the failed master leaves it
  const char* format;     // once a node serves again
  bool third_node_stays;  // it ends when it loses its master during an import
};
// The suite also takes its test names from this output, so a name may hold only letters, digits
// and underscores.
void PrintTo(const FailurePoint& point, std::ostream* out) { *out << point.name; }

class UpgradeFailurePoint : public InterruptedUpgrade,
                            public testing::WithParamInterface<FailurePoint> {};

TEST_P(UpgradeFailurePoint, TheClusterGoesOnAndALaterRequestCompletesIt) {
  fail_at(GetParam().name, {2, 3});
  write_more(2, "DATABASE.after_the_failure");
  EXPECT_EQ(format(), GetParam().format);
  // A node that ended with its master has to be started again, since the comparison below reads
  // from all three.
  if (!GetParam().third_node_stays) {
    EXPECT_EQ(cluster.server(3).wait(), 1);
    cluster.start(3);
  }
  cluster.start(1);
  EXPECT_EQ(Client(cluster.home(3)).text(ACTIVE_VERSION), OLD_VERSION);
  expect_every_key();

  upgrade_through(1);
  expect_every_key();
  EXPECT_EQ(format(), "3");
  EXPECT_EQ(state_word(), qelix_state::UPGRADED);
}

TEST_P(UpgradeFailurePoint, TheFirstNodeToStartAgainFindsEveryKey) {
  fail_at(GetParam().name, {});
  EXPECT_EQ(state_word(), GetParam().word);
  cluster.start(3);  // which has made no export
  EXPECT_EQ(format(), GetParam().format);
  cluster.start(1);
  write_more(1, "DATABASE.after_the_failure");
  upgrade_through(1);
  expect_every_key({1, 3});
  EXPECT_EQ(state_word(), qelix_state::UPGRADED);
}

// The word decides what the next master does: after EXPORTING the store stays at format 2, while
// from IMPORTING on the step is carried through to format 3. The active version stays old in all
// four cases.
INSTANTIATE_TEST_SUITE_P(
    Each, UpgradeFailurePoint,
    testing::Values(FailurePoint{"upgrade_exporting_fail", qelix_state::EXPORTING, "2", true},
                    FailurePoint{"upgrade_exported_fail", qelix_state::EXPORTING, "2", true},
                    FailurePoint{"upgrade_importing_fail", qelix_state::IMPORTING, "3", false},
                    FailurePoint{"upgrade_imported_fail", qelix_state::IMPORTED, "3", false}),
    testing::PrintToStringParamName());

TEST_F(InterruptedUpgrade, AnExportOfAnEarlierAttemptIsNotImportedOverNewerKeys) {
  fail_at("upgrade_exported_fail", {2, 3});
  write_more(2, "DATABASE.newer_than_the_export");
  cluster.stop_all();
  // The export left by the first attempt lacks the key written after it. Were it imported now,
  // that key would be missing from what node 3 serves.
  set_state_word(qelix_state::IMPORTING);  // by a later attempt, which node 3 had no part in
  cluster.start(3);
  EXPECT_EQ(format(), "3");
  expect_every_key({3});
}

TEST_F(InterruptedUpgrade, AnAbortAfterTheFormatStepLeavesTheVersionWhereItWas) {
  cluster.start(1, {{{"VUX_UPGRADEINTG_TEST", "abort_after_vux_upgrade"}}});
  request(1);
  // The format step is complete and stays so, while the version is neither changed nor announced.
  ASSERT_TRUE(comes_to_contain([&] { return cluster.log(1); }, "State [10]"));
  EXPECT_EQ(format(), "3");
  EXPECT_EQ(Client(cluster.home()).text(ACTIVE_VERSION), OLD_VERSION);
  EXPECT_THAT(cluster.alerts(1), Not(HasSubstr("active version changed")));
}

}  // namespace
