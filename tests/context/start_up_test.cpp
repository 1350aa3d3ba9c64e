#include <gmock/gmock.h>

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "qelix.h"
#include "records/context.h"
#include "support/client.h"
#include "support/cluster.h"
#include "support/process.h"
#include "support/variable.h"
#include "util/errors.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// The text that an init leaves which fails with `code`.
std::string failure_text(const std::string& home, uint32_t level, uint32_t code) {
  const ScopedVariable variable("KYTREL_HOME", home);
  qelix_ctx unrelated;
  qelix_ctx* ctx = &unrelated;
  char text[2 * QELIX_ERROR_TEXT_SIZE];
  uint64_t size = sizeof text;
  EXPECT_EQ(qelix_init_ext(&ctx, level, text, &size), code) << "level " << level << ": " << text;
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(size, std::strlen(text) + 1);
  return text;
}

TEST(StartUp, AFailureSaysWhy) {
  const Cluster cluster;
  const std::string home = cluster.home();
  EXPECT_THAT(failure_text("", 0, QELIX_ERR_NO_HOME), StartsWith("QELC-20: KYTREL_HOME is not"));
  EXPECT_THAT(failure_text("", 0x30000, QELIX_ERR_NO_HOME), StartsWith("QELCL-20: "));
  for (const size_t length : {250, 260, 261}) {
    failure_text("/" + std::string(length - 1, 'x'), 0, QELIX_ERR_NO_HOME);
  }
  failure_text(home, 9, QELIX_ERR_BAD_LEVEL);
  failure_text(home, 0x90000, QELIX_ERR_BAD_LEVEL);
  EXPECT_THAT(failure_text(home, 3, QELIX_ERR_NO_SERVER), HasSubstr("Start yebd"));

  write_file(home + "/etc/node.ini", read_file(home + "/etc/node.ini") + "colour = red\n");
  EXPECT_THAT(failure_text(home, 0, QELIX_ERR_NOT_CONFIGURED), HasSubstr("colour"));
  EXPECT_THAT(failure_text(home, 0x10000, QELIX_ERR_NOT_CONFIGURED), HasSubstr("colour"));
  EXPECT_THAT(failure_text(home, 1, QELIX_ERR_CLUSTER), HasSubstr("colour"));

  failure_text(cluster.scratch() / "absent", 0, QELIX_ERR_NOT_CONFIGURED);
  EXPECT_FALSE(fs::exists(cluster.scratch() / "absent"));
}

// Root goes wherever a home's path leads, so it takes no home whose path another user could change:
// the home of an account's own could be put in its place.
TEST(StartUp, RootRefusesAHomeWhosePathAnotherUserCanChangeAndSendsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  const passwd* account = getpwnam("nobody");
  ASSERT_NE(account, nullptr);
  Cluster cluster;
  cluster.set_log_level(3);
  cluster.start(1);
  const auto connections = [&] {
    const std::string log = cluster.log(1);
    size_t count = 0;
    for (size_t at = 0; (at = log.find("Received a conn request", at)) != std::string::npos; ++at) {
      ++count;
    }
    return count;
  };
  const auto connect = [&] { EXPECT_EQ(Client(cluster.home()).put("DATABASE.a", "b"), QELIX_OK); };
  const std::string accounts = cluster.scratch() / "accounts";
  fs::create_directory(accounts);
  ASSERT_EQ(chown(accounts.c_str(), account->pw_uid, account->pw_gid), 0);
  fs::create_directory_symlink(cluster.home(), accounts + "/node1");

  const size_t before = connections();
  connect();
  const size_t each = connections() - before;
  ASSERT_GT(each, 0U);
  EXPECT_THAT(failure_text(accounts + "/node1", QELIX_LEVEL_CLIENT, QELIX_ERR_UNTRUSTED_HOME),
              HasSubstr(accounts));
  {
    // Nor do the calls that open the home's configuration and devices without a context.
    const ScopedVariable variable("KYTREL_HOME", accounts + "/node1");
    pkg_ctx* process = pkg_process_init();
    ASSERT_NE(process, nullptr);
    uint32_t configured = 0;
    uint32_t local_only = 0;
    char error[256];
    uint32_t error_size = sizeof error;
    EXPECT_EQ(qelix_get_conf(process, &configured, &local_only, nullptr, nullptr, error,
                             &error_size, QELIX_KIND_VUX),
              QELIX_ERR_UNTRUSTED_HOME);
    EXPECT_EQ(qelix_overwrite_conf(nullptr, process, 0), QELIX_ERR_UNTRUSTED_HOME);
    pkg_process_term(process);
  }
  fs::permissions(cluster.root(), fs::perms::all);
  EXPECT_THAT(failure_text(cluster.home(), QELIX_LEVEL_CLIENT, QELIX_ERR_UNTRUSTED_HOME),
              HasSubstr(cluster.root()));
  fs::permissions(cluster.root(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  connect();
  EXPECT_EQ(connections(), before + 2 * each) << "a refused context reached the server";
}

// Only root is held back: another user led into a home is one more client there, as any may be.
TEST(StartUp, AnotherUserIsAClientWhateverThePathOfTheHome) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  const passwd* account = getpwnam("nobody");
  ASSERT_NE(account, nullptr);
  Cluster cluster;
  cluster.start(1);
  const std::string accounts = cluster.scratch() / "accounts";
  fs::create_directory(accounts);
  ASSERT_EQ(chown(accounts.c_str(), account->pw_uid, account->pw_gid), 0);
  fs::create_directory_symlink(cluster.home(), accounts + "/node1");
  Process user([&] {
    if (!become_user("nobody")) return 2;
    const Client client(accounts + "/node1");  // connected, or it throws
    return 0;
  });
  EXPECT_EQ(user.wait(), 0) << user.output();
}

TEST(StartUp, AnErrorBufferThatIsTooSmallGetsOnlyTheSizeNeeded) {
  const size_t needed = failure_text("", 0, QELIX_ERR_NO_HOME).size() + 1;
  const ScopedVariable home("KYTREL_HOME", nullptr);
  qelix_ctx* ctx = nullptr;
  for (const uint64_t capacity : {0, 3}) {
    char text[] = "???";
    uint64_t size = capacity;
    EXPECT_EQ(qelix_init_ext(&ctx, 0, text, &size), QELIX_ERR_NO_HOME);
    EXPECT_STREQ(text, capacity == 0 ? "???" : "");
    EXPECT_EQ(size, needed);
  }
  EXPECT_EQ(qelix_init(nullptr, 0), QELIX_ERR_NULL_POINTER);
}

TEST(StartUp, TheArgumentChoosesTheRegistryAndTheLevel) {
  const Cluster cluster;
  const std::tuple<uint32_t, uint32_t, uint32_t> cases[] = {
      {0, QELIX_KIND_VUX, 0},          {8, QELIX_KIND_VUX, 8},       {0xFFFF, QELIX_KIND_NAX, 0},
      {0x70000000, QELIX_KIND_NAX, 0}, {0x50001, QELIX_KIND_NAX, 5},
  };
  for (const auto& [argument, kind, level] : cases) {
    const Client client(cluster.home(), argument);
    uint32_t found_kind = 0;
    uint32_t found_level = 99;
    EXPECT_EQ(qelix_get_ctx(client, &found_kind, &found_level), QELIX_OK);
    EXPECT_EQ(std::pair(found_kind, found_level), std::pair(kind, level));
    EXPECT_EQ(qelix_get_ctx(client, &found_kind, nullptr), QELIX_ERR_NULL_POINTER);
    EXPECT_EQ(client.ctx()->hostname, kind == QELIX_KIND_NAX ? "node1" : "");
    EXPECT_EQ(client.ctx()->qelix_ctx_active_version, kind == QELIX_KIND_NAX ? "11.2.0.4.0" : "");
  }
}

TEST(StartUp, OnlyTheWritingLevelsSetAStoreUpAndOnlyLevelFourErasesOne) {
  const Cluster cluster;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(cluster.device() + suffix);
  for (const uint32_t level : {1, 2, 5, 8}) {
    failure_text(cluster.home(), level, QELIX_ERR_NOT_SET_UP);
  }
  {
    const Client client(cluster.home(), QELIX_LEVEL_STORAGE);
    qelix_security root{};
    ASSERT_EQ(client.get_security("DATABASE", root), QELIX_OK);
    EXPECT_EQ(std::tuple(root.user_perm, root.group_perm, root.other_perm), std::tuple(63, 52, 0));
    ASSERT_EQ(client.put("DATABASE.kept", "yes"), QELIX_OK);
  }
  EXPECT_EQ(Client(cluster.home(), QELIX_LEVEL_UNCHECKED_WRITE).get("DATABASE.kept"), "yes");
  EXPECT_EQ(Client(cluster.home(), QELIX_LEVEL_FORMAT).get("DATABASE.kept").code, QELIX_ERR_NO_KEY);
}

TEST(StartUp, LevelTwoNeitherOpensALogNorClosesAnothers) {
  Cluster cluster;
  cluster.set_log_level(2);
  const std::string logs = cluster.home() + "/log/node1/client";
  fs::remove_all(logs);
  { const Client reader(cluster.home(), QELIX_LEVEL_STORAGE_REREAD); }
  EXPECT_FALSE(fs::exists(logs));

  const Client client(cluster.home(), QELIX_LEVEL_STORAGE);
  { const Client reader(cluster.home(), QELIX_LEVEL_STORAGE_REREAD); }
  qelix_get_ctx(nullptr, nullptr, nullptr);
  EXPECT_THAT(read_file(logs + "/vux_" + std::to_string(getpid()) + "_0.log"),
              HasSubstr("qelix_get_ctx: vuxctx is NULL"));
}

TEST(StartUp, DeveloperModeMovesTheSettingsBelowTheLogs) {
  const Cluster cluster;
  for (const auto& [value, place] : {std::pair("True", ""), std::pair("true", "/log")}) {
    const ScopedVariable developer("VUX_DEVELOPER_ENV", value);
    EXPECT_EQ(Client(cluster.home(), QELIX_LEVEL_STORAGE).ctx()->qelix_ctx_loginifile,
              cluster.home() + place + "/fesk/admin/vuxlog.ini");
  }
}

TEST(ErrorTexts, AreGivenForThePublicCodesAndLeaveTheLastErrorAlone) {
  const Cluster cluster;
  const Client client(cluster.home(), QELIX_LEVEL_STORAGE);
  ASSERT_EQ(client.get("DATABASE.absent").code, QELIX_ERR_NO_KEY);
  char text[QELIX_ERROR_TEXT_SIZE];
  EXPECT_EQ(qelix_get_error_message(nullptr, 5, text, sizeof text), QELIX_ERR_BAD_CONTEXT);
  EXPECT_EQ(qelix_get_error_message(client, 0, nullptr, 0), QELIX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(qelix_get_error_message(client, QELIX_LAST_PUBLIC_CODE + 1, nullptr, 0),
            QELIX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(qelix_get_error_message(client, 5, nullptr, 0), QELIX_ERR_NULL_POINTER);
  ASSERT_EQ(qelix_get_error_message(client, 4, text, sizeof text), QELIX_OK);
  const std::string whole = text;
  EXPECT_EQ(qelix_get_error_message(client, 4, text, whole.size() + 1), QELIX_OK);
  EXPECT_EQ(qelix_get_error_message(client, 4, text, whole.size()), QELIX_ERR_BUF_TOO_SMALL);
  EXPECT_THAT(whole, StartsWith("QELC-4: "));
  EXPECT_THAT(client.last_error(), StartsWith(whole));
}

TEST(Interfaces, TheFirstRuleThatAppliesGivesTheClass) {
  const std::pair<qelix_if_rec, std::string> cases[] = {
      {{1, "8.8.8.0", "1.1.1.1", "1.1.1.1"}, "PRIVATE"},
      {{0, "8.8.8.0", "255.255.255.255", "1.1.1.1"}, "PRIVATE"},
      {{0, "10.0.0.0", "1.1.1.1", "1.1.1.1"}, "PUBLIC"},
      {{0, "10.200.0.0", "1.1.1.1", "UNKNOWN"}, "PRIVATE"},
      {{0, "172.31.0.0", "1.1.1.1", "0.0.0.0"}, "PRIVATE"},
      {{0, "172.32.0.0", "1.1.1.1", "0.0.0.0"}, "UNKNOWN"},
      {{0, "192.168.1.0", nullptr, nullptr}, "PRIVATE"},
      {{0, "192", nullptr, nullptr}, "UNKNOWN"},
      {{0, nullptr, nullptr, nullptr}, "UNKNOWN"},
  };
  for (const auto& [record, name] : cases) {
    EXPECT_EQ(qelix_if_class_name(qelix_get_if_class(&record)), name) << record.if_net;
  }
}

}  // namespace
