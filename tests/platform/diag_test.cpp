#include "platform/diag.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "records/codes.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

class DiagnosticLog : public testing::Test {
 protected:
  void TearDown() override { diag_term(); }

  void open(const std::string& settings) {
    write_file(home_ / "settings", settings);
    ASSERT_TRUE(diag_init(home_ / "settings", directory_, "first"));
  }

  TempDir home_;
  const std::string directory_ = home_ / "log/host/client";
  const std::string path_ = directory_ + "/first.log";
};

TEST_F(DiagnosticLog, EachComponentWritesAtItsLevel) {
  open(diag_default_settings() + "VUXSRV = 4\nVUXCAC = lots\n");
  diag_register_component(VUXSRV, "server");
  diag_register_component(VUXCAC, "cache");
  int evaluated = 0;
  diag_trace(VUXSRV, 4, "server detail");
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
  EXPECT_FALSE(diag_init(home_ / "absent", directory_, "first"));
  diag_trace(VUXAPI, 1, "warning");
  diag_flush();
  EXPECT_TRUE(fs::is_empty(home_.path()));

  diag_trace(VUXAPI, 0, "key [%s]", "a\n2030-01-01 forged\x1b[2J");
  EXPECT_THAT(read_file(path_), EndsWith("key [a\\x0a2030-01-01 forged\\x1b[2J]\n"));
  EXPECT_EQ(fs::status(directory_).permissions(), fs::perms::all | fs::perms::sticky_bit);
}

TEST_F(DiagnosticLog, TheFirstUserNamesItAndTheLastClosesIt) {
  open("");
  diag_init(home_ / "settings", directory_, "second");
  diag_term();
  EXPECT_EQ(diag_get_log_name(), path_);
  EXPECT_TRUE(diag_enabled(VUXAPI, 0));
  diag_term();
  EXPECT_EQ(diag_get_log_name(), "");
  EXPECT_FALSE(diag_enabled(VUXAPI, 0));
}

TEST_F(DiagnosticLog, ItStaysWithinTwoFilesOfItsSize) {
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

TEST_F(DiagnosticLog, AFilePlantedUnderItsNameIsNotWrittenTo) {
  fs::create_directories(directory_);
  const std::string victim = home_ / "victim";
  write_file(victim, "");
  std::vector<std::function<void()>> traps = {
      [&] { fs::create_symlink(victim, path_); },
      [&] { fs::create_hard_link(victim, path_); },
      [&] { mkfifo(path_.c_str(), 0666); },
  };
  if (geteuid() == 0) {
    traps.emplace_back([&] {
      fs::rename(victim, path_);
      fs::create_symlink(path_, victim);
      ASSERT_EQ(chown(path_.c_str(), 4321, 4321), 0);
    });
  }
  open("");
  for (const auto& plant : traps) {
    fs::remove(path_);
    plant();
    diag_trace(VUXAPI, 0, "secret");
    EXPECT_EQ(read_file(victim), "");
  }
}

TEST_F(DiagnosticLog, AnAlertGoesToTheLogAndToTheHomesBoundedAlertLog) {
  const std::string alerts = home_ / "log/alert.log";
  fs::create_directory(home_ / "log");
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
      EXPECT_THAT(fmt_print_typed(msgfile_get_text(file, number), {}),
                  Not(testing::ContainsRegex("[%{}]|  | [.,:]|\\(\\)")));
    }
  }
}

TEST(Messages, ArgumentsAreDataAndOptionalPartsNeedAllOfTheirs) {
  EXPECT_EQ(fmt_print_typed("%2 at %1{ (%3)}", {"{%2}", "%s%n"}), "%s%n at {%2}");
  EXPECT_EQ(fmt_print_typed("a{ %1-%2}{ %1} 5%", {"x", ""}), "a x 5%");
}

}  // namespace
