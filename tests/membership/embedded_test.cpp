/*
 * Stops or kills members of an embedded cluster at awkward moments and checks what the others make
 * of it, then tests the record files and the encoded state on their own. The victims are processes
 * started through Homes, while Node handles in the test process watch or make changes. Two tests
 * time their stops by the lock on the first byte of the sessions file. Such locks belong to the
 * process, so the order in which this process opens and closes handles matters.
 */
#include <fcntl.h>
#include <gmock/gmock.h>

#include <csignal>
#include <filesystem>

#include "membership/members.h"
#include "platform/membership/cluster_state.h"
#include "platform/membership/record_files.h"

namespace {

namespace fs = std::filesystem;

// Stops a churning member while it has the turn, which is the first byte of the roll call. No
// handle may be open in this process: closing the file here would drop its locks.
bool pause_in_mid_change(const Homes& homes, Process& member) {
  const Descriptor file(open((homes.config().directory + "/sessions").c_str(), O_RDWR));
  // The member is paused before the lock is looked at, so the answer cannot go stale. On success
  // it stays paused; after a miss it runs on and is tried again.
  return wait_until([&] {
    member.pause();
    struct flock turn = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1};
    // F_GETLK takes no lock but overwrites `turn` with the one in the way, or sets F_UNLCK, so the
    // struct is built anew on every try. Should the call fail, l_pid is still 0 and the try counts
    // as a miss.
    fcntl(file.get(), F_GETLK, &turn);
    if (turn.l_type != F_UNLCK && turn.l_pid == member.pid()) return true;
    member.resume();
    return false;
  });
}

TEST(Embedded, AMemberStoppedInMidChangeIsEvictedByANewcomer) {
  const Homes homes({}, SHORT_MISSCOUNT);
  const auto churner = homes.launch(1, {"join", "churn"});
  ASSERT_TRUE(churner->wait_for_output("join done"));
  ASSERT_TRUE(pause_in_mid_change(homes, *churner));

  // The churner cannot give the turn back while it is stopped, so this join succeeds only if the
  // newcomer gets past it. SIGKILL ends even a stopped process.
  EXPECT_EQ(Node(homes, 2).join(), "members 2, master 2");
  EXPECT_EQ(churner->wait(), ended_by(SIGKILL));
}

TEST(Embedded, MembersKilledInMidChangeLeaveASoundAndBoundedState) {
  const Homes homes({}, LONG_MISSCOUNT);
  Node witness(homes, 1);
  witness.join("witness", cm_join::QUIET);
  for (int round = 0; round < 30; ++round) {
    const std::string before = witness.public_data();
    const auto churner = homes.launch(2, {"join", "churn"});
    // A change in the public data proves that the churner is at work before it is killed.
    ASSERT_TRUE(wait_until([&] { return witness.public_data() != before; }));
    churner->kill();
    const std::string data = witness.public_data();
    // The data must be one character repeated. A mixture of two values fails, and so does an
    // "error" text.
    ASSERT_THAT(data, testing::Each(data.front()));
    // LONG_MISSCOUNT is far from over, so the dead member must have been noticed by other means
    // than its missing beats.
    ASSERT_EQ(witness.members(), "1");
  }
  // So many changes bring the record to its full size first. The 100 changes after the measurement
  // must then hardly add to it.
  for (int change = 0; change < 5000; ++change) cm_group_set_private(witness.group, "");
  const auto newest_size = [&] {
    membership::RecordFiles files;
    uint64_t version = 0;
    std::string record;
    EXPECT_EQ(files.open(homes.config().directory) + files.read(version, record), 0);
    return record.size();
  };
  const size_t full = newest_size();
  for (int change = 0; change < 100; ++change) cm_group_set_private(witness.group, "");
  EXPECT_LE(newest_size(), full + 4);  // two counters may have gained a digit

  const Node newcomer(homes, 3);
  // The witness and the newcomer are the only handles left open; the 30 killed churners must not
  // have left files of their own.
  const auto files = std::distance(fs::directory_iterator(homes.config().directory), {});
  EXPECT_EQ(files, 5) << "the roll call, two records and two bells";
}

TEST(Embedded, AHalfWrittenRecordGivesWayToTheOneBefore) {
  const TempDir directory;
  membership::RecordFiles files;
  ASSERT_EQ(files.open(directory.path()), 0);
  ASSERT_EQ(files.write(1, "first") + files.write(2, "second"), 0);
  const auto newest = [&] {
    uint64_t version = 0;
    std::string record;
    EXPECT_EQ(files.read(version, record), 0);
    return std::to_string(version) + ":" + record;
  };
  EXPECT_EQ(newest(), "2:second");
  // Version 2 lies in record.0 and version 1 in record.1, so a byte cut off here brings version 1
  // back.
  fs::resize_file(directory / "record.0", fs::file_size(directory / "record.0") - 1);
  EXPECT_EQ(newest(), "1:first");
  write_file(directory / "record.1", std::string(100, '\xFF'));  // as a power failure may
  // With both records unusable the read still succeeds, giving version 0 and an empty record.
  EXPECT_EQ(newest(), "0:");
}

TEST(Embedded, MembersThatWereStoppedTogetherSpareEachOther) {
  constexpr std::chrono::milliseconds TWO_BEATS(500);
  constexpr std::chrono::seconds MISSCOUNT(SHORT_MISSCOUNT);
  const Homes homes({}, SHORT_MISSCOUNT);
  const auto first = homes.start(1);
  const auto second = homes.start(2);
  // Serves as a sleep and a check in one: a false result means that the whole time has passed and
  // both members still run.
  const auto any_ends_within = [&](std::chrono::milliseconds time) {
    return wait_until([&] { return !first->running() || !second->running(); }, time);
  };
  // The first sees the second's last beat before it sleeps, and no newer one when it wakes.
  second->pause();
  ASSERT_FALSE(any_ends_within(TWO_BEATS));
  first->pause();
  ASSERT_FALSE(any_ends_within(MISSCOUNT));
  first->resume();
  ASSERT_FALSE(any_ends_within(TWO_BEATS));
  second->resume();
  EXPECT_FALSE(any_ends_within(MISSCOUNT));
}

TEST(Embedded, AMemberThatFellTooFarBehindEndsInsteadOfSkippingEvents) {
  const Homes homes({}, LONG_MISSCOUNT);
  const auto sleeper = homes.start(1);
  // This temporary Node is gone at the end of the statement. Were it closed later, the lock taken
  // below would be dropped with it.
  ASSERT_EQ(Node(homes, 3).members(), "1");
  // lockf counts from the file offset, which is 0 after opening, so one byte from here is the
  // turn.
  const Descriptor file(open((homes.config().directory + "/sessions").c_str(), O_RDWR));
  // While the turn is held here, the sleeper cannot be stopped with it.
  ASSERT_EQ(lockf(file.get(), F_LOCK, 1), 0);
  sleeper->pause();
  ASSERT_EQ(lockf(file.get(), F_ULOCK, 1), 0);

  Node writer(homes, 2);
  writer.join("", cm_join::QUIET);
  // The sleeper misses all of these. The long miss count keeps it from being evicted first, so its
  // end must come from the gap in its events.
  for (int change = 0; change < 4200; ++change) ASSERT_EQ(cm_group_set_public(writer.group, ""), 0);
  sleeper->resume();
  EXPECT_TRUE(sleeper->wait_for_output("ended with 8:"));
}

TEST(SharedRecord, ADamagedOneIsRefused) {
  membership::ClusterState state;
  ASSERT_EQ(state.join("g", {.ticket = {1, 1}, .number = QELIX_MAX_NODES - 1, .data = "d"}), CM_OK);
  state.request_lock("l", {{1, 2}, true});
  const std::string record = encode_state(state);
  // The round trip shows that the whole record is accepted, so the refusals below come from the
  // damage alone.
  EXPECT_EQ(encode_state(membership::decode_state(record).value()), record);
  // Tries every cut from one byte to all but the last; the empty record is left out.
  for (size_t size = 1; size < record.size(); ++size) {
    EXPECT_FALSE(membership::decode_state(record.substr(0, size))) << size;
  }
  EXPECT_FALSE(membership::decode_state("\x02" + record.substr(1))) << "a later format";
}

}  // namespace
