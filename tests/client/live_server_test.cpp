// The client against a real server.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "client/connection_pool.h"
#include "platform/node_config.h"
#include "support/client.h"
#include "support/cluster.h"
#include "support/messaging.h"
#include "support/variable.h"

namespace {

// Sizes on both sides of the inline part and of a bulk message.
std::string value_for(int thread, int round) {
  // Thread and round together pick the size. The sizes number six, as do a thread's rounds, so a
  // thread goes through all of them: thread 31 takes 36 % 6 = 0 in round 5, one byte long.
  constexpr size_t SIZES[] = {1, 4096, 4097, 12288, 12289, 65536};
  std::string value = patterned(SIZES[(thread + round) % std::size(SIZES)]);
  // Marked at both ends with the thread's own character, so that an answer which reached the wrong
  // thread differs from the expected one even at the smallest size, where front and back are the
  // same byte.
  value.front() = value.back() = static_cast<char>('A' + thread);
  return value;
}

// The threads share one client but not one key, so a mismatch can only come from the client or the
// server mixing up answers. The thread vector is declared last and is therefore joined before the
// client and the cluster go away.
TEST(LiveServer, ThirtyTwoThreadsOnOneContextEachGetTheirOwnAnswers) {
  constexpr int THREADS = 32;
  Cluster cluster;
  cluster.start_all();
  const Client client(cluster.home(), QELIX_LEVEL_POOLED_CLIENT);

  std::vector<std::jthread> threads;
  for (int thread = 0; thread < THREADS; ++thread) {
    threads.emplace_back([&client, thread] {
      // As each further user of the shared context does.
      EXPECT_EQ(qelac_con_init(client.ctx()->qelacctx), QELIX_OK);
      const std::string name = "DATABASE.t" + std::to_string(thread);
      for (int round = 0; round < 6; ++round) {
        const std::string value = value_for(thread, round);
        // The first round creates the key and later rounds change it. A failing ASSERT here leaves
        // only this thread's lambda; the other threads run on.
        ASSERT_EQ(round == 0 ? client.put(name, value) : client.set(name, value), QELIX_OK);
        for (int read = 0; read < 10; ++read) ASSERT_TRUE(client.get(name) == value);
      }
    });
  }
}

// The key is opened before the kill and used again after the restart, so the test also shows that
// an open key survives the loss of the connection under it.
TEST(LiveServer, ACallOutlastsARestartUnlessItIsToFailFast) {
  Cluster cluster;
  cluster.start_all();
  const Client client(cluster.home());
  const std::string value = patterned(20000);
  ASSERT_EQ(client.put("DATABASE.a", value), QELIX_OK);
  const Client::Key key = client.open("DATABASE.a");

  cluster.server(1).kill();
  EXPECT_EQ(read_value(client, key, QELIX_FLAG_FAIL_FAST).code, QELIX_ERR_FAIL_FAST);
  EXPECT_THROW(Client{cluster.home()}, std::exception);

  // Launched as async because a deferred read would start only in get(), after the restart, and
  // would show nothing about waiting.
  auto patient = std::async(std::launch::async, [&] { return read_value(client, key); });
  cluster.start(1);
  EXPECT_TRUE(patient.get() == value);
  EXPECT_TRUE(read_value(client, key, QELIX_FLAG_FAIL_FAST) == value);
}

// On a connection that both used, each could be handed the other's answers.
TEST(LiveServer, AForkedChildGetsAContextOfItsOwnAndCannotUseItsParents) {
  // Parent and child both read this often, so that their reads overlap for a good while.
  constexpr int READS = 2000;
  Cluster cluster;
  cluster.start_all();
  // qelix_init is given no home, so the environment has to name this cluster. The forked child
  // inherits the setting for its own context.
  const ScopedVariable home("KYTREL_HOME", cluster.home());
  // Fail-fast, so that a context without a server yields false instead of waiting for one.
  const auto is_served = [](qelix_ctx* ctx) {
    QELIXKEY* key = nullptr;
    return qelix_open_key_ext(ctx, &key, "DATABASE", QELIX_FLAG_FAIL_FAST) == QELIX_OK &&
           qelix_close_key(ctx, key) == QELIX_OK;
  };
  // Each key holds its own name as its value, so an answer meant for the other key is recognised
  // at once.
  for (const char* name : {"DATABASE.parent", "DATABASE.child"}) {
    ASSERT_EQ(Client(cluster.home()).put(name, name), QELIX_OK);
  }
  qelix_ctx* parents = nullptr;
  ASSERT_EQ(qelix_init(&parents, QELIX_LEVEL_CLIENT), QELIX_OK);
  QELIXKEY* parent_key = nullptr;
  QELIXKEY* child_key = nullptr;
  ASSERT_EQ(qelix_open_key(parents, &parent_key, "DATABASE.parent"), QELIX_OK);
  ASSERT_EQ(qelix_open_key(parents, &child_key, "DATABASE.child"), QELIX_OK);

  // Expectations that fail in the child would not reach the parent's test result, so the child
  // reports by exit status: 0 for success, 1 to 4 for the step that went wrong.
  Process child([&] {
    for (int i = 0; i < READS; ++i) {
      if (read_value(parents, child_key).code != QELIX_ERR_BAD_CONTEXT) return 1;
    }
    QELIXKEY* opened = nullptr;
    uint32_t code = 0;
    char text[QELIX_ERROR_TEXT_SIZE];
    uint32_t size = sizeof text;
    // The braces make all six calls, in the order written, before the loop looks at the first
    // code. Terminating therefore comes last.
    for (const uint32_t refused :
         {qelix_open_key(parents, &opened, "DATABASE"),
          qelix_set_value(parents, child_key, QELIX_TYPE_BYTES, "x", 1),
          qelix_delete_key(parents, child_key, 0), qelix_close_key(parents, child_key),
          qelix_get_last_error(parents, &code, text, &size), qelix_terminate(parents)}) {
      if (refused != QELIX_ERR_BAD_CONTEXT) return 2;
    }
    qelix_ctx* own = nullptr;
    if (qelix_init(&own, QELIX_LEVEL_CLIENT) != QELIX_OK || own == parents) return 3;
    return is_served(own) ? 0 : 4;
  });
  for (int i = 0; i < READS; ++i) ASSERT_EQ(read_value(parents, parent_key), "DATABASE.parent");
  EXPECT_EQ(child.wait(), 0) << child.output();
  // The child tried to set, delete and close this very key and to terminate the context. The
  // parent can still read and close it, so none of those calls had an effect here.
  EXPECT_EQ(read_value(parents, child_key), "DATABASE.child");
  EXPECT_EQ(qelix_close_key(parents, child_key), QELIX_OK);
  EXPECT_EQ(qelix_close_key(parents, parent_key), QELIX_OK);
  EXPECT_TRUE(is_served(parents));
  EXPECT_EQ(qelix_terminate(parents), QELIX_OK);
}

// Its one device is the node's own: no server of the cluster takes part in a change of it.
TEST(LiveServer, TheNodeLocalServerReplacesNoDevice) {
  Cluster cluster;
  cluster.start_local();
  const ScopedVariable home("KYTREL_HOME", cluster.home());
  const std::unique_ptr<pkg_ctx, void (*)(pkg_ctx*)> process(pkg_process_init(), pkg_process_term);
  const auto devices = [&] {
    uint32_t configured = 0;
    char home_directory[QELIX_PATH_SIZE];
    // Zeroed, so that rows which the call does not fill read as empty strings and two results can
    // be compared row by row.
    char locations[QELIX_MAX_DEVICES][QELIX_PATH_SIZE]{};
    char error[QELIX_ERROR_TEXT_SIZE];
    uint32_t error_size = sizeof error;
    EXPECT_EQ(qelix_get_conf(process.get(), &configured, nullptr, home_directory, locations[0],
                             error, &error_size, QELIX_KIND_NAX),
              QELIX_OK)
        << error;
    return std::vector<std::string>(std::begin(locations), std::end(locations));
  };
  const std::vector<std::string> before = devices();
  // An empty first device would make both passes of the loop below the same case.
  ASSERT_FALSE(before.front().empty());
  const std::string spare = cluster.scratch() / "spare";

  const Client local(cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_CLIENT));
  // Once without an old device and once with the one in use; both must be refused in the same way.
  for (const std::string& old_device : {std::string(), before.front()}) {
    SCOPED_TRACE(old_device);
    EXPECT_EQ(qelix_replace_dev(local, old_device.c_str(), spare.c_str(), 0),
              QELIX_ERR_UNKNOWN_OPERATION);
    EXPECT_EQ(local.last_error().substr(0, 8), "QELCL-17") << local.last_error();
  }
  EXPECT_EQ(devices(), before);
}

TEST(LiveServer, LongTransfersSurviveKillsAtAnyMoment) {
  Cluster cluster;
  cluster.start_all();
  const Client client(cluster.home());
  ASSERT_EQ(client.create("DATABASE.a"), QELIX_OK);

  std::atomic<int> rounds = 0;
  // The destructor of a jthread requests a stop and joins, so the worker ends before the client
  // does, even when an ASSERT below returns early.
  const std::jthread worker([&](const std::stop_token& stop) {
    for (; !stop.stop_requested(); ++rounds) {
      // The round number in front makes successive values differ: a read in round 12 that returned
      // the value of round 11 would not match.
      const std::string value = std::to_string(rounds) + patterned(65000);
      EXPECT_EQ(client.set("DATABASE.a", value), QELIX_OK);
      for (int read = 0; read < 5; ++read) EXPECT_TRUE(client.get("DATABASE.a") == value);
    }
  });
  for (int restart = 0; restart < 5; ++restart) {
    const int before = rounds;
    // Waits for two more rounds, say from 4 to 6. The first may have begun before the last
    // restart, but the second ran wholly on the restarted server.
    ASSERT_TRUE(wait_until([&] { return rounds > before + 1; }));
    cluster.server(1).kill();
    cluster.start(1);
  }
}

TEST(LiveServer, IsReachedOverLoopbackTcpWhenTheHomeSaysSo) {
  uint16_t port = 0;
  // Held until the test ends, so that the port stays set aside while the server starts.
  const Descriptor reservation = reserve_loopback_port(port);

  Cluster cluster;
  std::string error;
  // The configuration takes a base, and the server listens 50 above it: a reserved port of 40050
  // is stored as 40000. The comma expression sets the base and then returns true for the update to
  // go ahead.
  ASSERT_TRUE(node_config_update(
      cluster.home(), [&](NodeConfig& config) { return (config.tcp_base_port = port - 50, true); },
      error));
  cluster.start_all();
  EXPECT_TRUE(raw_tcp_socket(port));

  const Client client(cluster.home());
  EXPECT_EQ(client.put("DATABASE.a", patterned(65536)), QELIX_OK);
  EXPECT_TRUE(client.get("DATABASE.a") == patterned(65536));
}

}  // namespace
