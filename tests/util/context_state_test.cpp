#include "util/context_state.h"

#include <gmock/gmock.h>

#include <csignal>
#include <future>

#include "support/files.h"
#include "support/process.h"

namespace {

TEST(ContextState, WaitersWakeOnReadyOrInvalidAndInvalidIsFinal) {
  qelix_ctx ctx;
  for (const qelix_state state : {qelix_state::READY, qelix_state::INVALID}) {
    a_set_state(&ctx, qelix_state::MASTER_CHANGING);
    auto waiter = std::async(std::launch::async, a_wait_ready, &ctx);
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
  EXPECT_EQ(Process([&]() -> int { qelix_ctx_set_invalid_no_abort(&ctx); }).wait(), 1);
  EXPECT_EQ(read_file(home / "log/alert.log"), "");
  EXPECT_EQ(Process([&]() -> int { qelix_ctx_abort(&ctx); }).wait(), ended_by(SIGABRT));
  EXPECT_THAT(read_file(home / "log/alert.log"), testing::ContainsRegex("ALERT-1019: .*alder"));
}

}  // namespace
