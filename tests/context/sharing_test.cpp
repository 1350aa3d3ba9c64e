// The one context that a process has for each registry at the levels 1, 3 and 7.
#include <gmock/gmock.h>

#include <array>
#include <barrier>
#include <filesystem>
#include <thread>

#include "qelix.h"
#include "records/context.h"
#include "support/client.h"
#include "support/cluster.h"
#include "support/variable.h"

namespace {

size_t open_sockets() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (entry.is_socket(ignored)) ++count;
  }
  return count;
}

qelix_ctx* init(uint32_t level) {
  qelix_ctx* ctx = nullptr;
  EXPECT_EQ(qelix_init(&ctx, level), QELIX_OK);
  return ctx;
}

uint32_t open_system_key(qelix_ctx* ctx) {
  QELIXKEY* key = nullptr;
  const uint32_t rc = qelix_open_key(ctx, &key, "SYSTEM");
  return rc != QELIX_OK ? rc : qelix_close_key(ctx, key);
}

class SharedContext : public testing::Test {
 protected:
  size_t connections() const { return open_sockets() - sockets_before_; }

  Cluster cluster_;
  const ScopedVariable home_{"KYTREL_HOME", cluster_.home()};
  const size_t sockets_before_ = open_sockets();
};

TEST_F(SharedContext, EachRegistryHasOneWhichLastsUntilItsLastTerminate) {
  cluster_.start(1);
  cluster_.start_local();
  qelix_ctx* ctx = init(3);
  EXPECT_EQ(init(7), ctx);
  EXPECT_EQ(connections(), 1U);

  qelix_ctx* local = init(0x30000);
  qelix_ctx* unshared = init(0x30001);
  EXPECT_NE(local, ctx);
  EXPECT_NE(unshared, local);
  EXPECT_EQ(qelix_terminate(unshared), QELIX_OK);
  EXPECT_EQ(init(0x70000), local);  // the other's end has not emptied the slot

  for (qelix_ctx* each : {ctx, local, ctx, local}) {
    EXPECT_EQ(open_system_key(each), QELIX_OK);
    EXPECT_EQ(qelix_terminate(each), QELIX_OK);
  }
  EXPECT_EQ(connections(), 0U);
}

TEST_F(SharedContext, EachLevelSevenInitAddsAConnectionUpToFive) {
  cluster_.start(1);
  qelix_ctx* ctx = nullptr;
  for (size_t callers = 1; callers <= 6; ++callers) {
    ctx = init(7);
    EXPECT_EQ(connections(), std::min<size_t>(callers, QELIX_MAX_CONNECTIONS));
  }
  for (int callers = 6; callers > 0; --callers) EXPECT_EQ(qelix_terminate(ctx), QELIX_OK);
  EXPECT_EQ(connections(), 0U);
}

TEST_F(SharedContext, ACallerWhoseConnectionFailsHoldsItAllTheSame) {
  cluster_.start(1);
  qelix_ctx* first = init(7);
  cluster_.server(1).kill();
  qelix_ctx* second = nullptr;
  char text[2 * QELIX_ERROR_TEXT_SIZE];
  uint64_t size = sizeof text;
  EXPECT_EQ(qelix_init_ext(&second, 7, text, &size), QELIX_ERR_NO_SERVER);
  EXPECT_THAT(text, testing::StartsWith("QELC-32: "));
  ASSERT_EQ(second, first);
  EXPECT_EQ(first->qelix_ctx_ref_count, 2U);
  EXPECT_EQ(qelix_terminate(second), QELIX_OK);
  EXPECT_EQ(qelix_terminate(first), QELIX_OK);
}

TEST_F(SharedContext, ThreadsThatComeAndGoTogetherAllHoldTheSameOne) {
  cluster_.start(1);
  constexpr size_t THREADS = 6;
  std::array<qelix_ctx*, THREADS> held{};
  std::barrier together(THREADS);
  const auto come_and_go = [&](size_t index) {
    for (int round = 0; round < 30; ++round) {
      qelix_ctx* ctx = held[index] = init(7);
      together.arrive_and_wait();
      EXPECT_THAT(held, testing::Each(ctx));
      together.arrive_and_wait();
      EXPECT_EQ(open_system_key(ctx), QELIX_OK);
      EXPECT_EQ(qelix_terminate(ctx), QELIX_OK);
      if (round % 2 == 0) together.arrive_and_wait();  // else inits meet terminates
    }
  };
  {
    std::vector<std::jthread> threads;
    for (size_t index = 0; index < THREADS; ++index) threads.emplace_back(come_and_go, index);
  }
  EXPECT_EQ(connections(), 0U);
}

TEST_F(SharedContext, ATerminatedServerStopsServingAndMakesWayForAnother) {
  for (const uint32_t shift : {0, 16}) {
    qelix_ctx* server = init(QELIX_LEVEL_SERVER << shift);
    EXPECT_EQ(init(QELIX_LEVEL_CLIENT << shift), server);
    EXPECT_EQ(qelix_terminate(server), QELIX_OK);
    Client client(cluster_.home(), QELIX_LEVEL_CLIENT << shift);
    client.flags = QELIX_FLAG_FAIL_FAST;
    ASSERT_EQ(client.put("DATABASE.a", "one"), QELIX_OK);

    std::jthread load([&] {
      while (client.get("DATABASE.a") == "one") {
      }
    });
    EXPECT_EQ(qelix_terminate(server), QELIX_OK);
    load.join();
    EXPECT_EQ(open_system_key(server), QELIX_ERR_BAD_CONTEXT);
    EXPECT_EQ(qelix_terminate(server), QELIX_ERR_BAD_CONTEXT);

    shift == 0 ? cluster_.start(1) : cluster_.start_local();
    EXPECT_EQ(Client(cluster_.home(), QELIX_LEVEL_CLIENT << shift).get("DATABASE.a"), "one");
  }
}

TEST_F(SharedContext, ASecondServerOfANodeFailsAndLeavesTheFirstServing) {
  cluster_.start_local();
  qelix_ctx* ctx = nullptr;
  EXPECT_NE(qelix_init(&ctx, QELIX_LOCAL_LEVEL(QELIX_LEVEL_SERVER)), QELIX_OK);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(Client(cluster_.home(), QELIX_LOCAL_LEVEL(3)).put("DATABASE.a", "one"), QELIX_OK);
}

}  // namespace
