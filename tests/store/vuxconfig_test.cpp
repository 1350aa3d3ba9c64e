/*
 * Runs vuxconfig as a program of its own and judges it by exit status, output and what it leaves
 * on disk. What a command did to a registry is read back through TestStore and the node's
 * configuration, not taken from what the program says. Around a second setup, an export or an
 * import, the stores are temporaries that close at the end of their statement, so the test holds
 * none open while the program works on the same devices.
 */
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "store/test_store.h"

namespace fs = std::filesystem;

namespace {

// Takes the arguments by value, since the program's path is put in front of them. Leaving out the
// home is how a test runs the program without one.
Outcome vuxconfig(Arguments arguments, const std::string& home = "") {
  arguments.insert(arguments.begin(), program_path("vuxconfig"));
  return run(arguments, {{"KYTREL_HOME", home}});
}

std::string format_of(const Cluster& cluster) {
  // The status starts zeroed and the check is an EXPECT, as GoogleTest's ASSERT macros need a
  // function that returns void. After a failure the caller still gets a value to compare.
  qelix_status status{};
  EXPECT_EQ(qelp_get_status(TestStore(cluster).get(), status), QELIX_OK);
  return status.format_version;
}

TEST(Vuxconfig, SetupFollowsItsOptionsAndKeepsSecretsPrivate) {
  const Cluster cluster({.nodes = 2,
                         .devices = 2,
                         .misscount = 7,
                         .setup = {"-activeversion", "11.1.0.7.0", "-format", "2", "-addresses",
                                   "10.0.0.1,10.0.0.2", "-etcd", "http://a:1,http://b:2"}});
  std::string error;
  // Loads the second node's home, so the checks below show that the options reach more than the
  // first node. A failed load gives a default configuration, and the check of the error then ends
  // the test.
  const NodeConfig config = node_config_load(cluster.home(2), error).value_or(NodeConfig{});
  ASSERT_EQ(error, "");
  EXPECT_EQ(config.self(), (ClusterNode{2, "node2", "10.0.0.2"}));
  EXPECT_EQ(config.devices, (DeviceLocations{cluster.device(1), cluster.device(2)}));
  EXPECT_EQ(config.membership.misscount, 7U);
  EXPECT_EQ(config.membership.endpoints, (Arguments{"http://a:1", "http://b:2"}));
  EXPECT_EQ(format_of(cluster), "2");

  const TestStore store(cluster);
  StoreKey key;
  std::string version;
  ASSERT_EQ(qelp_open(store.get(), "SYSTEM.version.activeversion", key), QELIX_OK);
  ASSERT_EQ(store.read(key, version), QELIX_OK);
  // Compares up to the first NUL, so it makes no difference whether the stored value includes its
  // terminator.
  EXPECT_STREQ(version.c_str(), "11.1.0.7.0");

  const std::string cluster_key = cluster_key_path(cluster.home(1));
  EXPECT_EQ(read_file(cluster_key), read_file(cluster_key_path(cluster.home(2))));
  // The permissions must be exactly read and write for the owner. A file that is missing fails
  // too, as its status carries no such permissions. The journal is there to check because -etcd
  // makes the store use a rollback journal.
  for (const std::string& secret :
       {cluster_key, cluster.device(2), cluster.device(2) + "-journal", config.local_devices[0]}) {
    EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << secret;
  }
}

TEST(Vuxconfig, ARefusedSetupSaysWhyAndLeavesNothing) {
  const TempDir scratch;
  // The cases change one thing each and leave the rest to the defaults. Two addresses are too many
  // without -nodes, which shows that the default is a single node.
  const std::pair<Arguments, const char*> cases[] = {
      {{"-nodes", "0"}, "from 1 to"},
      {{"-nodes", "2x"}, "from 1 to"},
      {{"-devices", "6"}, "from 1 to 5"},
      {{"-format", "4"}, "from 2 to 3"},
      {{"-misscount"}, "needs a value"},
      {{"-nodes", "1", "-nodes", "2"}, "given twice"},
      {{"-online"}, "not an option"},
      {{"-activeversion", "12.1.0.1.0"}, "up to 11.2.0.4.0"},
      {{"-addresses", "10.0.0.1,10.0.0.2"}, "more addresses than nodes"},
      {{"-addresses", "nonsense"}, "address"},
  };
  // A copy of each row, because the setup arguments are put in front of it.
  for (auto [arguments, reason] : cases) {
    arguments.insert(arguments.begin(), {"-setup", scratch / "cluster"});
    const Outcome outcome = vuxconfig(arguments);
    EXPECT_NE(outcome.status, 0) << reason;
    EXPECT_TRUE(contains(outcome.output, reason)) << outcome.output;
    // The target directory does not exist beforehand, so an empty scratch directory shows that a
    // refusal did not even create it.
    EXPECT_TRUE(fs::is_empty(scratch.path())) << reason;
  }
}

// Root's programs go wherever a home's path leads: an account that could change it could lead them
// into a home of its own.
TEST(Vuxconfig, RootSetsUpNowhereThatAnotherUserCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  const passwd* account = getpwnam("nobody");
  ASSERT_NE(account, nullptr);
  const TempDir scratch;
  fs::create_directories(scratch / "accounts");
  fs::create_directories(scratch / "open");
  fs::create_directories(scratch / "elsewhere");
  ASSERT_EQ(chown((scratch / "accounts").c_str(), account->pw_uid, account->pw_gid), 0);
  fs::permissions(scratch / "open", fs::perms::all);
  // Bait for the first case: a setup in accounts that followed this link for its shared directory
  // would write into elsewhere.
  fs::create_directory_symlink(scratch / "elsewhere", scratch / "accounts/shared");

  // The second name is the directory that the message must blame. For accounts/below/cluster that
  // is accounts, the part of the path that exists. The directory open still belongs to root, and
  // is refused because everyone may write to it.
  const std::pair<const char*, const char*> cases[] = {
      {"accounts", "accounts"},
      {"accounts/below/cluster", "accounts"},
      {"open/cluster", "open"},
  };
  for (const auto& [directory, untrusted] : cases) {
    const Outcome outcome = vuxconfig({"-setup", scratch / directory});
    EXPECT_EQ(outcome.status, 1) << directory;
    EXPECT_TRUE(contains(outcome.output, "will not set up in " + scratch / directory + ": " +
                                             scratch / untrusted + " belongs to another user"))
        << outcome.output;
  }
  // The one entry is the link made above, so below was not created either.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "accounts"), {}), 1);
  EXPECT_TRUE(fs::is_empty(scratch / "open"));
  EXPECT_TRUE(fs::is_empty(scratch / "elsewhere"));
}

TEST(Vuxconfig, SetupSparesARegistryThatIsThere) {
  const Cluster cluster;
  // Marks the registry: one made afresh would hold no values, and the last check would fail.
  ASSERT_EQ(TestStore(cluster).set("key", "value"), QELIX_OK);
  const Outcome again = vuxconfig({"-setup", cluster.root(), "-nodes", "2"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.output, "already holds a registry")) << again.output;
  EXPECT_EQ(TestStore(cluster).values(), (Values{{"key", "value"}}));
}

TEST(Vuxconfig, AnImportNeedsTheIdAndRaisesTheFormat) {
  const Cluster cluster({.setup = {"-format", "2"}});
  const std::string file = cluster.scratch() / "export";
  const uint32_t id = TestStore(cluster).id();
  EXPECT_EQ(vuxconfig({"-export", file}).status, 1) << "without a home";
  ASSERT_EQ(vuxconfig({"-export", file}, cluster.home()).status, 0);
  // Set after the export, so the import has to make it disappear again.
  ASSERT_EQ(TestStore(cluster).set("later", "value"), QELIX_OK);

  EXPECT_EQ(vuxconfig({"-import", file}, cluster.home()).status, 2);
  // One more than the real id is sure to be a wrong one. It gives status 1, where leaving the id
  // out gives 2.
  EXPECT_EQ(vuxconfig({"-import", file, "-vuxid", std::to_string(id + 1)}, cluster.home()).status,
            1);
  // Neither refused import may have raised the format, which the accepted one below takes from 2
  // to 3.
  EXPECT_EQ(format_of(cluster), "2");
  EXPECT_EQ(vuxconfig({"-import", file, "-vuxid", std::to_string(id)}, cluster.home()).status, 0);
  EXPECT_EQ(format_of(cluster), "3");
  EXPECT_EQ(TestStore(cluster).values(), Values{});
}

}  // namespace
