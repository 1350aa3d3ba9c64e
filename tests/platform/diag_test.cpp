/*
 * Checks the diagnostic log by what reaches the disk: a test writes settings into a temporary
 * home, opens the log with diag_init, writes with diag_trace or diag_alert and reads the files
 * back. The open log is state of the whole process, so the fixtures close it after each test.
 * Client logs lie in a directory open to all users, where names may already be taken; server logs
 * lie in a private one and keep lines that users cause in a second file. A full file system is
 * tried in a child process, and the message texts are checked without a log.
 */
#include "platform/diag.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/durable_file.h"
#include "records/codes.h"
#include "support/files.h"
#include "support/process.h"
#include "support/stepped_clock.h"

namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
constexpr uid_t ACCOUNT = 4321;  // a user who may make files in a client's directory
using testing::HasSubstr;
using testing::Not;

class DiagnosticLog : public testing::Test {
 protected:
  void TearDown() override { diag_term(); }

  void open(const std::string& settings) {
    write_file(home_ / "settings", settings);
    ASSERT_TRUE(diag_init(home_ / "settings", directory_, "first"));
  }

  // The order matters: the directory is derived from the home and the path from the directory. The
  // fixture does not create the directory, as the log has to do that itself.
  TempDir home_;
  const std::string directory_ = home_ / "log/host/client";
  const std::string path_ = directory_ + "/first.log";
};

TEST_F(DiagnosticLog, EachComponentWritesAtItsLevel) {
  // Level 4 lets 4 through and hides 5. "lots" is not a number, so the cache keeps its default,
  // which lets 1 through and hides 2, and the log names the setting it ignored.
  open(diag_default_settings() + "VUXSRV = 4\nVUXCAC = lots\n");
  diag_register_component(VUXSRV, "server");
  diag_register_component(VUXCAC, "cache");
  int evaluated = 0;
  diag_trace(VUXSRV, 4, "server detail");
  // The counter stays at 0 only if the level is tested before the arguments are evaluated, which a
  // plain function could not do.
  diag_trace(VUXSRV, 5, "hidden %d", ++evaluated);
  diag_trace(VUXCAC, 1, "cache warning");
  diag_trace(VUXCAC, 2, "hidden %d", ++evaluated);

  const std::string log = read_file(path_);
  EXPECT_THAT(log, HasSubstr("VUXSRV: server detail\n"));
  EXPECT_THAT(log, HasSubstr("VUXCAC: cache warning\n"));
  EXPECT_THAT(log, HasSubstr("VUXCAC = lots is ignored"));
  EXPECT_THAT(log, Not(HasSubstr("hidden")));
  EXPECT_EQ(evaluated, 0);
}

TEST_F(DiagnosticLog, WithoutSettingsOnlyErrorsAreWrittenAndNothingIsMadeBeforeThem) {
  // A missing settings file makes diag_init return false, yet errors are still logged. The
  // directory and the file come into being with the first line that is really written, so a
  // warning leaves the home empty.
  EXPECT_FALSE(diag_init(home_ / "absent", directory_, "first"));
  diag_trace(VUXAPI, 1, "warning");
  diag_flush();
  EXPECT_TRUE(fs::is_empty(home_.path()));

  // Control bytes in an argument are written as text, the line end as \x0a and the escape as \x1b,
  // so a value cannot begin a line of its own or steer a terminal.
  diag_trace(VUXAPI, 0, "key [%s]", "a\n2030-01-01 forged\x1b[2J");
  EXPECT_THAT(read_file(path_), EndsWith("key [a\\x0a2030-01-01 forged\\x1b[2J]\n"));
  // Mode 01777: any user can make files there, but the sticky bit keeps users from removing one
  // another's.
  EXPECT_EQ(fs::status(directory_).permissions(), fs::perms::all | fs::perms::sticky_bit);
}

TEST_F(DiagnosticLog, TheFirstUserNamesItAndTheLastClosesIt) {
  open("");
  // Openings are counted. The second one changes no name, the first diag_term leaves the log open,
  // and the second closes it and clears the name.
  diag_init(home_ / "settings", directory_, "second");
  diag_term();
  EXPECT_EQ(diag_get_log_name(), path_);
  EXPECT_TRUE(diag_enabled(VUXAPI, 0));
  diag_term();
  EXPECT_EQ(diag_get_log_name(), "");
  EXPECT_FALSE(diag_enabled(VUXAPI, 0));
}

TEST_F(DiagnosticLog, ItStaysWithinTwoFilesOfItsSize) {
  // At 1 KB the 200 lines need several rotations. The current file and the one before it remain,
  // and together they must still hold the last 21 lines without a gap.
  open("[log]\nmax_size_kb = 1\n");
  for (int line = 1; line <= 200; ++line) diag_trace(NO_COMP, 0, "line %d", line);
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), {}), 2);
  EXPECT_LE(fs::file_size(path_), 1024U);
  EXPECT_LE(fs::file_size(path_ + ".1"), 1024U);
  const std::string kept = read_file(path_ + ".1") + read_file(path_);
  for (int line = 180; line <= 200; ++line) {
    EXPECT_THAT(kept, HasSubstr("line " + std::to_string(line) + "\n"));
  }
}

// Every user may make files in a client's directory, and may take the name of the next process's
// log first: that process then logs under a name of its own.
TEST_F(DiagnosticLog, AFilePlantedUnderItsNameIsNotWrittenToAndAnotherOfItsOwnIsMade) {
  fs::create_directories(directory_);
  const std::string victim = home_ / "victim";
  // The first three traps put a link or a pipe under the log's name. A line written through either
  // link would show up in the victim.
  std::vector<std::function<void()>> traps = {
      [&] { fs::create_symlink(victim, path_); },
      [&] { fs::create_hard_link(victim, path_); },
      [&] { mkfifo(path_.c_str(), 0666); },
  };
  if (geteuid() == 0) {
    // Here the file under the log's name belongs to another user, and the victim becomes a link to
    // it, so reading the victim shows what was written there.
    traps.emplace_back([&] {
      fs::rename(victim, path_);
      fs::create_symlink(path_, victim);
      ASSERT_EQ(chown(path_.c_str(), ACCOUNT, ACCOUNT), 0);
    });
    traps.emplace_back([&] {
      write_file(path_, "");
      ASSERT_EQ(chown(path_.c_str(), ACCOUNT, ACCOUNT), 0);
    });
  }
  for (size_t trap = 0; trap < traps.size(); ++trap) {
    // Removing takes away a link itself, not its target. The victim is made again before the trap
    // is set, because some traps link to it or move it.
    fs::remove(path_);
    fs::remove(victim);
    write_file(victim, "");
    traps[trap]();
    open("");
    diag_trace(VUXAPI, 0, "secret");
    // The name has to be fetched before diag_term, which clears it.
    const std::string own = diag_get_log_name();
    diag_term();
    EXPECT_EQ(read_file(victim), "") << trap;
    // Looks at the name without following a link, and leaves out the pipe, which cannot be read
    // like a file.
    if (fs::is_regular_file(fs::symlink_status(path_))) {
      EXPECT_EQ(read_file(path_), "") << trap;
    }
    EXPECT_EQ(parent_directory(own), directory_) << trap;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(own))) << trap;
    EXPECT_THAT(read_file(own), HasSubstr("secret")) << trap;
    fs::remove(own);
  }
  open("");
}

// A client's directory is made below the home without following a link that stands in the place
// of one of its folders.
TEST_F(DiagnosticLog, NothingIsMadeWhereALinkInItsPathLeads) {
  const TempDir elsewhere;
  for (const char* replaced : {"log", "log/host", "log/host/client"}) {
    // Starts each round with real folders and then puts a link in place of one of them. Removing
    // the tree drops the last round's link but leaves its target alone.
    fs::remove_all(home_ / "log");
    fs::create_directories(directory_);
    fs::remove_all(home_ / replaced);
    fs::create_directory_symlink(elsewhere.path(), home_ / replaced);
    open("");
    diag_trace(VUXAPI, 0, "secret");
    diag_term();
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << replaced;
  }
  open("");
}

TEST_F(DiagnosticLog, AnAlertGoesToTheLogAndToTheHomesBoundedAlertLog) {
  const std::string alerts = home_ / "log/alert.log";
  fs::create_directory(home_ / "log");
  // The alert log starts with 1,048,576 dots. After two alerts it must be shorter than 1000 bytes,
  // so the full file has to make way for a new one.
  write_file(alerts, std::string(1 << 20, '.'));
  open("");
  diag_alert(home_.path(), 1012, {"alder"});
  diag_alert(home_.path(), 2112, {"alder"});
  for (const std::string& text : {read_file(alerts), read_file(path_)}) {
    EXPECT_THAT(text,
                HasSubstr("ALERT-1012: The server of the cluster registry started on node al"));
    EXPECT_THAT(text, HasSubstr("ALERT-2112: The server of the node-local registry started"));
    EXPECT_LT(text.size(), 1000U);
  }
}

// A server's log, and what others cause beside it, on a clock that moves only when told.
class ServerDiagnosticLog : public testing::Test {
 protected:
  void SetUp() override {
    // The clock is put in place before the log opens and taken away after it closes, so the log
    // never works by two clocks.
    clock_install(&clock());
    write_file(home_ / "settings", "[log]\nlevel = 2\n");
    ASSERT_TRUE(diag_init(home_ / "settings", directory_, "server", DiagDirectory::PRIVATE));
  }
  void TearDown() override {
    diag_term();
    clock_install(nullptr);
  }

  // Never destroyed: the thread that writes the summaries may still read it.
  static SteppedClock& clock() {
    static auto* const stepped =
        new SteppedClock(date_from_text("2031/03/01", "YYYY/MM/DD").value());
    return *stepped;
  }
  // Past the summaries' second.
  static void next_second() { clock().advance(std::chrono::minutes(1)); }

  static void refuse(std::string_view user, int times) {
    // Lines traced while this object lives count as caused by the user; the mark ends with the
    // function.
    const DiagCause cause(user);
    for (int i = 0; i < times; ++i) diag_trace(VUXSRV, 1, "%s: refused request %d", "handler", i);
  }

  [[nodiscard]] std::string own() const { return read_file(directory_ + "/server.log"); }
  [[nodiscard]] std::string caused() const { return read_file(directory_ + "/server.users.log"); }

  TempDir home_;
  const std::string directory_ = home_ / "log/host/server";
};

TEST_F(ServerDiagnosticLog, WhatAUserCausesIsWrittenOnceASecondWithTheCountOfTheRest) {
  diag_trace(VUXSRV, 1, "the server's own");
  // Request 0 is written at once and requests 1 to 4 are counted, which gives the "4 more lines"
  // below. Bob has nothing left over, so he gets no summary.
  refuse("alice", 5);
  refuse("bob", 1);
  {
    const DiagCause cause("alice");
    diag_trace(VUXSRV, 2, "detail of alice's request");  // asked for, so written in full
  }
  next_second();
  diag_flush();
  refuse("alice", 1);  // counted: a summary has just been written for her

  EXPECT_THAT(own(), HasSubstr("VUXSRV: the server's own\n"));
  EXPECT_THAT(own(), Not(HasSubstr("refused")));
  const std::string text = caused();
  EXPECT_THAT(text, HasSubstr(", user alice] VUXSRV: handler: refused request 0\n"));
  EXPECT_THAT(text, HasSubstr(", user bob] VUXSRV: handler: refused request 0\n"));
  EXPECT_THAT(text, Not(HasSubstr("request 1\n")));
  // They quote the line written, and the second in which the others came.
  EXPECT_THAT(text, HasSubstr("VUXSRV: handler: user [alice] caused 4 more lines like \"handler: "
                              "refused request 0\" in the last 1000 ms\n"));
  EXPECT_THAT(text, Not(HasSubstr("user [bob] caused")));
  EXPECT_THAT(text, HasSubstr("detail of alice's request"));

  // Once a second has passed without any, the next is written at once again.
  next_second();
  diag_flush();
  next_second();
  diag_flush();
  refuse("alice", 1);
  EXPECT_THAT(caused(), HasSubstr("user [alice] caused 1 more line like"));
  const std::string all = caused();
  // The six are two first refusals, the detail, the summaries of 4 and of 1, and the last refusal.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 6) << all;
}

TEST_F(ServerDiagnosticLog, CallersTurnedAwayAreSummedUpInTheWordingOfTheirKind) {
  // Static, because the summary is worded after the causes that point to it have ended.
  static constexpr DiagSummed TURNED_AWAY{[](uint64_t count, uint32_t milliseconds) {
    return "ipc: turned away " + std::to_string(count) + " more callers in the last " +
           std::to_string(milliseconds) + " ms";
  }};
  // The reasons differ but all three count as one kind: the first line is written and the other
  // two are summed up.
  for (const char* reason : {"too slow", "a wrong proof", "too slow"}) {
    const DiagCause stranger("", &TURNED_AWAY);
    diag_trace(VUXMSG, 1, "ipc: turned away: %s", reason);
  }
  next_second();
  diag_flush();
  EXPECT_THAT(caused(), HasSubstr(", a caller] VUXMSG: ipc: turned away: too slow\n"));
  EXPECT_THAT(caused(), HasSubstr("VUXMSG: ipc: turned away 2 more callers in the last 1000 ms\n"));
}

// Only root and the home's owner can make a file in its directory: whatever holds the name is
// theirs, and a new file is made all the same.
TEST_F(ServerDiagnosticLog, IsMadeAnewWhereverTheNameIsTaken) {
  fs::create_directories(directory_);
  const std::string victim = home_ / "victim";
  write_file(victim, "");
  fs::create_hard_link(victim, directory_ + "/server.log");
  diag_trace(VUXAPI, 0, "first");
  EXPECT_EQ(read_file(victim), "");
  EXPECT_THAT(own(), HasSubstr("first"));
  // A count of 1 shows that the name now belongs to a new file. In a shared directory the log
  // would have taken another name instead.
  EXPECT_EQ(fs::hard_link_count(directory_ + "/server.log"), 1U);
}

TEST(PrivateLog, IsNotWrittenInADirectoryThatOthersMayWriteAndSaysSo) {
  const TempDir home;
  write_file(home / "settings", "");
  // Write permission for all on the directory itself or on its parent is enough to refuse the log.
  for (const char* open_to_all : {"log/host/server", "log/host"}) {
    fs::remove_all(home / "log");
    fs::create_directories(home / "log/host/server");
    fs::permissions(home / open_to_all, fs::perms::all);
    testing::internal::CaptureStderr();
    diag_init(home / "settings", home / "log/host/server", "server", DiagDirectory::PRIVATE);
    diag_trace(VUXAPI, 0, "secret");
    diag_trace(VUXAPI, 0, "secret");
    diag_term();
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_empty(home / "log/host/server")) << open_to_all;
    EXPECT_THAT(told, HasSubstr("cannot log in " + home / "log/host/server")) << open_to_all;
    // The first and the last place of the message are the same, so two lines led to one complaint.
    EXPECT_EQ(told.find("cannot log"), told.rfind("cannot log")) << "told once";
  }
}

// In a copy of this process, whose mounts are its own: logs `where` on a small file system, all
// of whose inodes are then taken. Says what went wrong, and exits 0 when nothing did.
int log_without_inodes(const std::string& home, DiagDirectory where) {
  constexpr const char* OPTIONS = "nr_inodes=16,size=1m";
  // The mounts are made private before the new one is added; otherwise it could spread to the
  // system outside this process.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", home.c_str(), "tmpfs", 0, OPTIONS) != 0) {
    std::perror("cannot mount a file system of its own");
    return 2;
  }
  write_file(home + "/settings", "[log]\nmax_size_kb = 1\n");
  const std::string directory = home + "/log/host/here";
  const std::string path = directory + "/first.log";
  diag_init(home + "/settings", directory, "first", where);
  diag_trace(NO_COMP, 0, "the start");
  for (int filler = 0;; ++filler) {
    // Each file is closed at the end of its round, so it is the inodes that run out and not the
    // descriptors.
    const Descriptor taken(
        open((home + "/" + std::to_string(filler)).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600));
    if (!taken) break;
  }
  // A hundred lines exceed the 1 KB bound, but a rotation needs a new file. The log must go on in
  // the one it has.
  for (int line = 1; line <= 100; ++line) diag_trace(NO_COMP, 0, "line %d", line);
  const std::string kept = read_file(path);
  int faults = 0;
  // Prints and counts instead of using test macros, whose failures would stay in the child. The
  // count becomes its exit status.
  const auto expect = [&](bool holds, const char* what) {
    if (!holds) std::printf("%s\n", what);
    faults += holds ? 0 : 1;
  };
  expect(contains(kept, "the start") && contains(kept, "line 100\n"), "the log lost lines");
  expect(contains(kept, "cannot be rotated"), "the log did not say that it could not rotate");
  expect(kept.find("cannot be rotated") == kept.rfind("cannot be rotated"), "it said so twice");
  expect(!fs::exists(path + ".1"), "a file was moved");

  // Gives one inode back, after which some line up to number 110 has to bring the rotation.
  fs::remove(home + "/0");
  for (int line = 101; line <= 110 && !fs::exists(path + ".1"); ++line) {
    diag_trace(NO_COMP, 0, "line %d", line);
  }
  expect(contains(read_file(path + ".1"), "the start"), "the log was not rotated once it could");
  for (int line = 111; line <= 200; ++line) diag_trace(NO_COMP, 0, "line %d", line);
  expect(fs::file_size(path) <= 1024, "the log outgrew its bound once it could rotate");
  diag_term();
  return faults;
}

TEST(FullFileSystem, ALogThatCannotMakeItsNextFileKeepsWhatItHasAndSaysSoOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can mount a file system";
  const TempDir home;
  for (const DiagDirectory where : {DiagDirectory::SHARED, DiagDirectory::PRIVATE}) {
    Process child([&] { return log_without_inodes(home.path(), where); });
    EXPECT_EQ(child.wait(), 0) << child.output();
  }
}

TEST(Messages, EveryCodeComponentAndAlertHasATextThatReadsWithoutArguments) {
  std::vector<uint32_t> numbers = {102, 103, 104, 109, 201, 202, 203, 205, 206, 207, 208};
  for (uint32_t code = 1; code <= 50; ++code) numbers.push_back(code);
  for (const uint32_t offset : {1, 5, 6, 8, 12, 15, 16, 17, 19, 22, 25}) {
    numbers.insert(numbers.end(), {QELIX_ALERT_BASE_VUX + offset, QELIX_ALERT_BASE_NAX + offset});
  }
  for (const char* facility : {"QELC", "QELCL"}) {
    const msgfile* file = msgfile_open(facility);
    for (const uint32_t number : numbers) {
      EXPECT_NE(msgfile_get_text(file, number), msgfile_get_text(file, MSG_GENERAL)) << number;
      // Without arguments a text may show no placeholder or brace, no doubled blank, no blank
      // before punctuation and no empty parentheses.
      EXPECT_THAT(fmt_print_typed(msgfile_get_text(file, number), {}),
                  Not(testing::ContainsRegex("[%{}]|  | [.,:]|\\(\\)")));
    }
  }
}

TEST(Messages, ArgumentsAreDataAndOptionalPartsNeedAllOfTheirs) {
  // Inserted text is not searched for placeholders again, so "{%2}" stays as it is. The part in
  // braces is dropped because there is no third argument.
  EXPECT_EQ(fmt_print_typed("%2 at %1{ (%3)}", {"{%2}", "%s%n"}), "%s%n at {%2}");
  // The second argument is empty, which drops the first part; the second part needs only "x" and
  // stays. The percent sign at the end is plain text.
  EXPECT_EQ(fmt_print_typed("a{ %1-%2}{ %1} 5%", {"x", ""}), "a x 5%");
}

}  // namespace
