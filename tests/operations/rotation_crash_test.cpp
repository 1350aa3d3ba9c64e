// A master killed after any durable step of a backup and its rotation.
#include <gmock/gmock.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include "operations/crash_points.h"
#include "operations/fixtures.h"
#include "support/stepped_clock.h"

namespace {

using namespace std::chrono_literals;

constexpr auto START_DELAY = 15min;
constexpr auto INTERVAL = 4h;
const std::string BACKUP_KEY = "SYSTEM.VUX.BACKUP.";
struct Slot {
  const char* name;
  const char* file;  // the name that a file takes in the slot
};
constexpr Slot SLOTS[] = {{"0", "backup00.vux"}, {"1", "backup01.vux"}, {"2", "backup02.vux"},
                          {"DAY", "day.vux"},    {"DAY_", "day_.vux"},  {"WEEK", "week.vux"},
                          {"WEEK_", "week_.vux"}};
constexpr const char* FORMAT = "YYYY/MM/DD HH24:MI:SS";

std::string text_of(Date date) { return date_to_text(date, FORMAT); }

// Runs the master in a copy of this process on a clock that starts at `start`, until it has taken
// `backups` backups; while it takes the last, it counts the steps and dies after step `last`. The
// exit status is the number of steps.
int run_master(const Cluster& cluster, Date start, int backups, int last) {
  Process master([&]() -> int {
    // The copy has no other thread yet.
    setenv("KYTREL_HOME", cluster.home().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    setenv("TZ", "UTC", 1);                            // NOLINT(concurrency-mt-unsafe)
    tzset();
    auto* clock = new SteppedClock(start);  // the server's threads use it until the end
    clock_install(clock);
    crash_points::install();
    qelix_ctx* ctx = nullptr;
    if (qelix_init(&ctx, QELIX_LEVEL_SERVER) != QELIX_OK) std::_Exit(EXIT_FAILURE);
    clock->await_sleepers(2);  // backups and node-local copies
    for (int backup = 1; backup <= backups; ++backup) {
      if (backup == backups) crash_points::count_below(cluster.root(), last);
      clock->advance(backup == 1 ? START_DELAY + INTERVAL : INTERVAL);
    }
    std::_Exit(crash_points::steps());
  });
  return master.wait().value_or(-1);
}

// Expects each record to name the file of the backup that it describes, and gives the occupied
// slots with their records. The backup taken at times[i] holds the records of the one before, and
// not its own; the first holds none. A backup past `known` is known by its time stamp alone. Where
// the rotation was `cut_short`, a record may still give the name that its file had before it took
// the slot's: the next rotation records the slot's.
std::map<std::string, BackupRecord> expect_sound(const Cluster& cluster,
                                                 const std::vector<Date>& times, size_t known,
                                                 bool cut_short) {
  const Client store(cluster.home(), QELIX_LEVEL_STORAGE_READ);
  std::map<std::string, BackupRecord> occupied;
  for (const auto [slot, file] : SLOTS) {
    const BackupRecord record = read_record(store, BACKUP_KEY + slot);
    if (record.timestamp.empty()) {
      EXPECT_EQ(record, BackupRecord{}) << "slot " << slot;
      continue;
    }
    occupied[slot] = record;
    std::string path = record.location + "/" + record.filename;
    if (cut_short && !std::filesystem::exists(path)) path = record.location + "/" + file;
    const std::string content = read_file(path);
    EXPECT_FALSE(content.empty()) << "slot " << slot << " names " << record.filename;
    const auto taken = std::ranges::find(times, record.timestamp, text_of);
    if (taken == times.end()) {
      ADD_FAILURE() << "slot " << slot << " holds a backup of " << record.timestamp;
      continue;
    }
    const auto index = static_cast<size_t>(taken - times.begin());
    if (index >= known) continue;
    EXPECT_THAT(content, testing::Not(testing::HasSubstr(record.timestamp))) << "slot " << slot;
    if (index == 0) {
      EXPECT_THAT(content, testing::Not(testing::HasSubstr("2031/03/"))) << "slot " << slot;
    } else {
      EXPECT_THAT(content, testing::HasSubstr(text_of(times[index - 1]))) << "slot " << slot;
    }
  }
  return occupied;
}

// The backups on record, by their time stamps.
std::set<std::string> on_record(const std::map<std::string, BackupRecord>& occupied) {
  std::set<std::string> taken;
  for (const auto& [slot, record] : occupied) taken.insert(record.timestamp);
  return taken;
}

void expect_kept(const std::set<std::string>& kept, const std::set<std::string>& found) {
  for (const std::string& backup : kept) EXPECT_TRUE(found.contains(backup)) << "lost " << backup;
}

struct Case {
  const char* name;
  const char* start;
  int backups;  // the last of them is the one whose rotation is cut short
};

TEST(RotationCrash, AKillAfterAnyStepLeavesNoWrongRecordAndTheNextRotationSound) {
  for (const Case& each : {
           Case{"the first backup of a registry", "2031/03/01 00:00:00", 1},
           Case{"the fourth, which also starts a next day backup", "2031/03/01 08:00:00", 4},
       }) {
    SCOPED_TRACE(each.name);
    const Date start = date_from_text(each.start, FORMAT).value();
    std::vector<Date> times;
    times.reserve(each.backups + 1);
    for (int backup = 0; backup < each.backups; ++backup) {
      times.push_back(start + START_DELAY + (backup + 1) * INTERVAL);
    }
    const Date next = times.back() + START_DELAY + INTERVAL;
    std::vector<Date> all = times;
    all.push_back(next);
    // Uncut, the rotation keeps these backups, and the next one those.
    int steps = 0;
    std::set<std::string> kept;
    std::set<std::string> kept_next;
    {
      const Cluster cluster;
      steps = run_master(cluster, start, each.backups, 0);
      ASSERT_GT(steps, 0);
      ASSERT_LT(steps, 128);
      kept = on_record(expect_sound(cluster, times, times.size(), false));
      ASSERT_TRUE(kept.contains(text_of(times.back())));
      const int rc = run_master(cluster, times.back(), 1, 0);
      ASSERT_TRUE(rc >= 0 && rc < 128) << rc;
      kept_next = on_record(expect_sound(cluster, all, times.size(), false));
    }
    // Once the new backup is on record, no later step may lose it.
    const std::string newest = text_of(times.back());
    kept.erase(newest);
    for (int last = 1; last <= steps && !testing::Test::HasFailure(); ++last) {
      SCOPED_TRACE("killed after step " + std::to_string(last) + " of " + std::to_string(steps));
      const Cluster cluster;
      ASSERT_EQ(run_master(cluster, start, each.backups, last), ended_by(SIGKILL));
      const std::set<std::string> found =
          on_record(expect_sound(cluster, times, times.size(), true));
      expect_kept(kept, found);
      if (found.contains(newest)) kept.insert(newest);

      // Started again, the master takes its next backup 4 hours and 15 minutes later.
      const int rc = run_master(cluster, times.back(), 1, 0);
      ASSERT_TRUE(rc >= 0 && rc < 128) << rc;
      const auto occupied = expect_sound(cluster, all, times.size(), false);
      std::set<std::string> kept_after = kept_next;
      if (!found.contains(newest)) kept_after.erase(newest);
      expect_kept(kept_after, on_record(occupied));
      EXPECT_EQ(occupied.at("0").timestamp, text_of(next));
      EXPECT_EQ(occupied.at("0").filename, "backup00.vux");
    }
  }
}

}  // namespace
