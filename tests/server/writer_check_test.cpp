/*
 * Tests two calls that block: one finds out whether this node is the master, the other waits until
 * the old master has been replaced. To see them wait, they are run through std::async while the
 * test's thread changes the context's state and the master's number, which both sides share. A
 * future that is not ready within 120 ms counts as waiting.
 */
#include "server/writer_check.h"

#include <gtest/gtest.h>

#include <future>

#include "util/context_state.h"

namespace {

constexpr uint32_t OWN_NODE = 1;
constexpr uint32_t OLD_MASTER = 2;
constexpr std::chrono::milliseconds A_WHILE{120};

class WriterCheck : public testing::Test {
 protected:
  WriterCheck() {
    jatctx.qelath_jatctx_vuxctx = &ctx;
    jatctx.nodenum = OWN_NODE;
    jatctx.master = OLD_MASTER;
  }
  void name_master(uint32_t node) {
    const std::lock_guard lock(jatctx.qelath_jatctx_rwlock);
    jatctx.master = node;
  }
  // A future from std::async blocks in its destructor until the call returns, so a test must bring
  // about the state that ends it.
  auto start_check() {
    return std::async([this] { return qelas_amiwriter(&jatctx, is_writer); });
  }
  auto start_master_wait() {
    return std::async([this] { return qelas_writerchanged(&ctx, &jatctx, OLD_MASTER); });
  }
  static bool waits(const auto& result) {
    return result.wait_for(A_WHILE) == std::future_status::timeout;
  }

  qelix_ctx ctx;
  qelath_jatctx jatctx;
  // Written by the checking thread, so read only once its future has been taken.
  bool is_writer = false;
};

TEST_F(WriterCheck, ANewMasterActsOnlyOnceItIsReady) {
  for (const qelix_state state : {qelix_state::MASTER_CHANGING, qelix_state::CONNECTING,
                                  qelix_state::IMPORTING, qelix_state::VALID}) {
    name_master(OLD_MASTER);
    a_set_state(&ctx, state);
    auto check = start_check();
    name_master(OWN_NODE);
    EXPECT_TRUE(waits(check)) << static_cast<int>(state);
    a_set_state(&ctx, qelix_state::READY);
    EXPECT_EQ(check.get(), QELIX_OK);
    EXPECT_TRUE(is_writer);
  }
}

TEST_F(WriterCheck, TheMasterWaitEndsOnlyUnderAnotherMaster) {
  a_set_state(&ctx, qelix_state::READY);
  auto wait = start_master_wait();
  EXPECT_TRUE(waits(wait));
  a_set_state(&ctx, qelix_state::MASTER_CHANGING);
  // The new master alone does not end the wait; the state must be READY as well.
  name_master(3);
  EXPECT_TRUE(waits(wait));
  a_set_state(&ctx, qelix_state::READY);
  EXPECT_TRUE(wait.get());
}

TEST_F(WriterCheck, AnInvalidContextEndsBothWaits) {
  a_set_state(&ctx, qelix_state::MASTER_CHANGING);
  auto check = start_check();
  auto wait = start_master_wait();
  a_set_state(&ctx, qelix_state::INVALID);
  EXPECT_EQ(check.get(), QELIX_ERR_BAD_CONTEXT);
  EXPECT_FALSE(wait.get());
}

TEST_F(WriterCheck, AStartUpThatNeverEndsIsUnusableButAMasterChangeIsNot) {
  jatctx.qelath_jatctx_misscount = 1;
  a_set_state(&ctx, qelix_state::STARTING_ELECTOR);
  // Called on the test's own thread: nothing here changes the state meanwhile, so the call has to
  // give up by itself.
  EXPECT_EQ(qelas_amiwriter(&jatctx, is_writer), QELIX_ERR_BAD_CONTEXT);
  a_set_state(&ctx, qelix_state::MASTER_CHANGING);
  EXPECT_EQ(qelas_amiwriter(&jatctx, is_writer), QELIX_OK);
  EXPECT_FALSE(is_writer);
}

}  // namespace
