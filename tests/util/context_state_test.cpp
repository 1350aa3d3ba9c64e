/*
 * Exercises the state, the sequence numbers and the two fatal ends of a context. Waiting is tested
 * with a second thread. The fatal ends finish the process that calls them, so they run in forked
 * children, and the test judges them by exit status, collected output and the files left in a
 * temporary home.
 */
#include "util/context_state.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <thread>
#include <tuple>

#include "platform/diag.h"
#include "support/files.h"
#include "support/process.h"

namespace {

TEST(ContextState, WaitersWakeOnReadyOrInvalidAndInvalidIsFinal) {
  qelix_ctx ctx;
  // INVALID has to come last, since no later call moves the context out of it.
  for (const qelix_state state : {qelix_state::READY, qelix_state::INVALID}) {
    a_set_state(&ctx, qelix_state::MASTER_CHANGING);
    auto waiter = std::async(std::launch::async, a_wait_ready, &ctx);
    // The context is not in the expected state VALID, so nothing is replaced; the timed wait below
    // still finds MASTER_CHANGING when its 5 ms are over.
    EXPECT_FALSE(a_replace_state(&ctx, qelix_state::VALID, qelix_state::READY));
    EXPECT_EQ(a_wait_state_change(&ctx, qelix_state::MASTER_CHANGING, std::chrono::milliseconds(5)),
              qelix_state::MASTER_CHANGING);
    a_set_state(&ctx, state);
    EXPECT_EQ(waiter.get(), state == qelix_state::READY);
  }
  a_set_state(&ctx, qelix_state::READY);
  EXPECT_EQ(a_get_state(&ctx), qelix_state::INVALID);
}

TEST(ContextState, SequenceNumbersPassOverTheTwoReservedOnes) {
  qelix_ctx ctx;
  ctx.qelix_ctx_seqid = 0xFFFFFFFE;
  // 0xFFFFFFFE is still handed out; 0xFFFFFFFF and 0 are passed over, so 1 follows. Peeking uses
  // up no number.
  EXPECT_EQ(a_next_seq_id(&ctx), 0xFFFFFFFE);
  EXPECT_EQ(a_peek_seq_id(&ctx), 1U);
  EXPECT_EQ(a_next_seq_id(&ctx), 1U);
  EXPECT_EQ(a_next_seq_id(&ctx), 2U);
}

TEST(ContextState, OnlyTheAbortingEndRaisesAnAlert) {
  const TempDir home;
  qelix_ctx ctx;
  ctx.qelix_ctx_khome_loc = home.path();
  ctx.hostname = "alder";
  // The bodies return no value because neither call comes back. Each child changes only its own
  // copy of `ctx`.
  EXPECT_EQ(Process([&]() -> int { qelix_ctx_set_invalid_no_abort(&ctx); }).wait(), 1);
  EXPECT_EQ(read_file(home / "log/alert.log"), "");
  EXPECT_EQ(Process([&]() -> int { qelix_ctx_abort(&ctx); }).wait(), ended_by(SIGABRT));
  EXPECT_THAT(read_file(home / "log/alert.log"), testing::ContainsRegex("ALERT-1019: .*alder"));
}

// The reason is the thread's last error in the log, however many lines of less weight follow.
TEST(ContextState, BothEndsTellTheirReasonInOneLine) {
  const TempDir home;
  qelix_ctx ctx;
  ctx.qelix_ctx_khome_loc = home.path();
  const auto ending = [&](bool aborting) {
    // `aborting` is copied, as the parameter is gone by the time the returned function runs.
    return [&, aborting]() -> int {
      diag_init("", home.path(), "server");
      diag_trace(VUXSRV, 0, "an older complaint");
      diag_trace(VUXMAS, 0, "device1: database or\ndisk is full");
      diag_trace(VUXMAS, 1, "a detail");
      aborting ? qelix_ctx_abort(&ctx) : qelix_ctx_set_invalid_no_abort(&ctx);
    };
  };
  // The line break inside the message comes out as the four characters \x0a, which keeps the
  // report to one line.
  const std::string reason =
      ": device1: database or\\x0adisk is full; see " + home.path() + "/server.log\n";
  for (const auto& [aborting, status, how] :
       {std::tuple{true, ended_by(SIGABRT), "aborts with alert 1019"},
        {false, 1, "exits with status 1"}}) {
    Process process(ending(aborting));
    EXPECT_EQ(process.wait(), status);
    EXPECT_THAT(process.output(), testing::EndsWith(std::string(how) + reason));
    EXPECT_EQ(std::ranges::count(process.output(), '\n'), 1) << process.output();
  }
  // Where the log could not be made, the line names none.
  const TempDir unmade;
  // A regular file stands where the log's directory would have to be, so no log can be created
  // below it.
  write_file(unmade / "file", "");
  Process unlogged([&]() -> int {
    diag_init("", unmade / "file", "server");
    diag_trace(VUXMAS, 0, "device1: database or\ndisk is full");
    qelix_ctx_set_invalid_no_abort(&ctx);
  });
  EXPECT_EQ(unlogged.wait(), 1);
  EXPECT_THAT(unlogged.output(),
              testing::EndsWith("exits with status 1: device1: database or\\x0adisk is full\n"));
  // A thread of its own, which has logged nothing, whatever the tests before did in this process.
  Process silent([&]() -> int {
    // The call ends the whole process from this second thread, with status 1, so the 0 below is
    // never returned.
    std::thread([&] { qelix_ctx_set_invalid_no_abort(&ctx); }).join();
    return 0;
  });
  EXPECT_EQ(silent.wait(), 1);
  EXPECT_THAT(silent.output(), testing::HasSubstr(": exits with status 1: no reason was logged\n"));
}

}  // namespace
