// The small services: versions, paths, dates, threads, identities and child processes.
#include <gmock/gmock.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <filesystem>

#include "platform/clock.h"
#include "platform/cluster_utils.h"
#include "platform/os.h"
#include "platform/path.h"
#include "platform/threads.h"
#include "platform/version.h"
#include "support/files.h"
#include "support/variable.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Versions, OnlyFiveNumbersThatFitTheirFieldsArePacked) {
  EXPECT_EQ(ver_from_text("10.2.0.2.0"), 0x0A200200U);
  EXPECT_EQ(ver_from_text("255.15.254.14.253"), 0xFFFFEEFDU);
  EXPECT_EQ(ver_to_text(0xFFFFEEFD), "255.15.254.14.253");
  for (const char* text : {"", "abc", "11.2.0.4", "11.2.0.4.", "11.2.0.4.0.1", "11.2.0.4.0 ",
                           "11.16.0.0.0", "256.1.0.0.0", "11.-2.0.0.0", "11..2.0.0"}) {
    EXPECT_EQ(ver_from_text(text), 0U) << text;
  }
}

TEST(Paths, AreJoinedOnceAndNeverCut) {
  EXPECT_EQ(path_compose("/home/", "vuxlog", "ini"), "/home/vuxlog.ini");
  EXPECT_EQ(path_compose("/home/bin", "vuxconfig", "exe"), "/home/bin/vuxconfig");
  EXPECT_EQ(path_compose("", "name"), "name");
  EXPECT_TRUE(path_compose("/", std::string(259, 'x')));
  EXPECT_FALSE(path_compose("/", std::string(260, 'x')));
}

// A tree in which another user, ACCOUNT, owns or may write some of the directories.
class TrustedPaths : public testing::Test {
 protected:
  static constexpr uid_t ACCOUNT = 4321;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give directories to another user";
    for (const char* directory : {"home", "account/home", "open/home", "sticky/home",
                                  "sticky/theirs", "everyones", "theirs/home"}) {
      fs::create_directories(root_ / directory);
    }
    give("account");
    give("sticky/theirs");
    give("theirs");
    give("theirs/home");
    fs::permissions(root_ / "open", fs::perms::all);
    fs::permissions(root_ / "sticky", fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(root_ / "everyones", fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory_symlink(root_ / "home", root_ / "link");
    fs::create_directory_symlink(root_ / "home", root_ / "account/link");
    fs::create_directory_symlink(root_ / "account/home", root_ / "into_account");
    fs::create_directory_symlink("../" + fs::path(root_.path()).filename().string() + "/home",
                                 root_ / "relative");
    fs::create_directory_symlink(root_ / "home", root_ / "sticky/their_link");
    ASSERT_EQ(lchown((root_ / "sticky/their_link").c_str(), ACCOUNT, ACCOUNT), 0);
    fs::create_directory_symlink(root_ / "loop", root_ / "loop");
  }

  void give(const char* name) const {
    ASSERT_EQ(chown((root_ / name).c_str(), ACCOUNT, ACCOUNT), 0) << name;
  }

  TempDir root_;
};

TEST_F(TrustedPaths, EveryDirectoryFromTheTopDownBelongsToTheTrustedAndOnlyTheyMayWriteIt) {
  struct Case {
    std::string path;
    uid_t trusted;
    std::string untrusted;  // "" when the path is sound
  };
  const Case cases[] = {
      {"home", 0, ""},
      {"link", 0, ""},
      {"relative", 0, ""},
      {"sticky/home", 0, ""},
      {"home/not/made/yet", 0, ""},
      {"theirs/home", ACCOUNT, ""},
      {"account/home", 0, "account"},
      {"account/link", 0, "account"},
      {"account/not/made/yet", 0, "account"},
      {"into_account", 0, "account"},
      {"open/home", 0, "open"},
      {"sticky/theirs", 0, "sticky/theirs"},
      {"sticky/their_link", 0, "sticky/their_link"},
      {"everyones", 0, "everyones"},
      {"theirs/home", 0, "theirs"},
      {"loop", 0, "loop"},
  };
  for (const Case& test : cases) {
    const std::optional<std::string> found =
        path_untrusted_directory(root_ / test.path, test.trusted);
    EXPECT_EQ(found.value_or(""), test.untrusted.empty() ? "" : root_ / test.untrusted)
        << test.path;
  }
  const fs::path here = fs::current_path();
  fs::current_path(root_.path());
  EXPECT_EQ(path_untrusted_directory("home", 0), std::nullopt);
  EXPECT_EQ(path_untrusted_directory("./account/../account/home", 0), root_ / "account");
  fs::current_path(here);
}

TEST(Dates, AreLocalAndCountDaysAcrossAChangeToSummerTime) {
  const ScopedVariable zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  tzset();
  constexpr const char* FORMAT = "YYYY/MM/DD HH24:MI:SS";
  const Date midnight = date_from_text("2024/03/31 00:00:00", FORMAT).value();
  EXPECT_EQ(std::chrono::system_clock::to_time_t(midnight), 1711839600);
  EXPECT_EQ(date_to_text(midnight + 23h + 61s, "YYYYMMDD_HH24MISS"), "20240401_000101");
  EXPECT_EQ(date_to_days(midnight - 1s).day + 1, date_to_days(midnight).day);
  EXPECT_EQ(date_to_days(midnight - 1s).seconds, 86399U);
  EXPECT_EQ(date_to_days(midnight + 23h).day, date_to_days(midnight).day + 1);
  for (const char* text : {"", "2023/02/29 00:00:00", "2024/03/31 24:00:00", "2024/03/31 00:00:0",
                           "2024-03-31 00:00:00", "2024/03/31 00:00:00x", "9999/01/01 00:00:00"}) {
    EXPECT_FALSE(date_from_text(text, FORMAT)) << text;
  }
}

TEST(Threads, AContextOutlivesItsThreadsWhichTakeNoSignals) {
  thr_ctx* threads = thr_context_create();
  Semaphore looked;
  Semaphore may_end;
  thr_id given = 0;
  thr_id seen = 0;
  sigset_t mask;
  const auto body = [&] {
    seen = thr_self_id();
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    looked.post();
    may_end.wait();
  };
  ASSERT_EQ(thr_spawn(threads, "a name too long for the kernel", body, &given), 0);
  ASSERT_TRUE(looked.wait_for(std::chrono::nanoseconds::max()));
  EXPECT_FALSE(looked.wait_for(1ms));
  EXPECT_EQ(seen, given);
  EXPECT_NE(seen, thr_self_id());
  EXPECT_TRUE(sigismember(&mask, SIGTERM));
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGTERM));

  ASSERT_FALSE(thr_context_destroy(threads));
  may_end.post();
  EXPECT_TRUE(wait_until([&] { return thr_context_destroy(threads); }));
}

TEST(Identities, MembershipAndUnknownNames) {
  os_status status;
  bool member = false;
  EXPECT_EQ(os_user_in_group_by_name(status, "root", "root", member), OS_OK);
  EXPECT_TRUE(member);
  EXPECT_EQ(os_user_in_group_by_name(status, "nobody", "root", member), OS_OK);
  EXPECT_FALSE(member);
  member = true;
  EXPECT_EQ(os_user_in_group_by_name(status, "root", "no such group", member), OS_NOT_FOUND);
  EXPECT_FALSE(member);
  EXPECT_THAT(cu_format_os_status(status), testing::HasSubstr("no such group"));
}

TEST(Identities, RootAndTheHomesOwnerArePrivileged) {
  const TempDir home;
  const uid_t owner = geteuid() == 0 ? 4321 : geteuid();
  ASSERT_EQ(chown(home.path().c_str(), owner, -1), 0);
  os_ctx* os = os_context_init(home.path());
  EXPECT_TRUE(os_user_is_privileged(os, 0));
  EXPECT_TRUE(os_user_is_privileged(os, owner));
  EXPECT_FALSE(os_user_is_privileged(os, owner + 1));
  os_context_destroy(os);
}

std::pair<int, std::string> run_child(const std::vector<std::string>& arguments,
                                      const std::string& home) {
  os_status status;
  ChildProcess child;
  EXPECT_EQ(os_child_spawn(status, "/bin/sh", arguments, home, child), OS_OK);
  std::string output;
  for (std::string piece; os_child_read(status, child.get(), 4, piece) == OS_OK;) output += piece;
  int exit_code = -1;
  EXPECT_EQ(os_child_wait(status, child.get(), exit_code), OS_OK);
  return {exit_code, output};
}

TEST(ChildProcesses, GetTheirHomeAndArgumentsAsTheyStandAndReportTheirEnd) {
  const ScopedVariable home("KYTREL_HOME", "/the/parents");
  const TempDir its;
  EXPECT_EQ(
      run_child({"-c", "echo $KYTREL_HOME; echo \"$0\" >&2; exit 3", "a b; $(c)"}, its.path()),
      std::pair(3, its.path() + "\na b; $(c)\n"));
  EXPECT_NE(run_child({"-c", "kill -9 $$"}, its.path()).first, 0);

  os_status status;
  ChildProcess child;
  EXPECT_EQ(os_child_spawn(status, "/no/such/program", {}, "/", child), OS_FAILED);
  EXPECT_EQ(status.error_number, ENOENT);
  EXPECT_EQ(os_child_spawn(status, "/bin/true", {}, its / "gone", child), OS_FAILED);
}

// The owner may replace the programs of its home: as root's child, one runs with the owner's
// rights alone. An owner whom the user database does not know keeps the home's group.
TEST(ChildProcesses, OfAHomeThatAnotherUserOwnsRunAsThatUserUnderRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run a child as another user";
  struct Row {
    const char* who;
    uid_t owner;
    gid_t group;
    std::string ids;  // user, group and groups, as the child tells them
  };
  for (const Row& row : {Row{"daemon", 1, 0, "1:1:1"},
                         Row{"a user without a name", 54321, 54322, "54321:54322:54322"}}) {
    SCOPED_TRACE(row.who);
    const TempDir home;
    ASSERT_EQ(chown(home.path().c_str(), row.owner, row.group), 0);
    EXPECT_EQ(run_child({"-c", "echo $(id -u):$(id -g):$(id -G)"}, home.path()),
              std::pair(0, row.ids + "\n"));
  }
  const TempDir roots;
  EXPECT_THAT(run_child({"-c", "id -u"}, roots.path()).second, testing::StartsWith("0\n"));
}

TEST(ChildProcesses, OneThatIsDroppedIsGone) {
  os_status status;
  ChildProcess child;
  ASSERT_EQ(os_child_spawn(status, "/bin/sh", {"-c", "echo $$; exec sleep 1000"}, "/", child),
            OS_OK);
  std::string pid;
  ASSERT_EQ(os_child_read(status, child.get(), 100, pid), OS_OK);
  child.reset();
  EXPECT_EQ(kill(std::stoi(pid), 0), -1);
}

}  // namespace
