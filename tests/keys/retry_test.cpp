/*
 * Checks which failed attempts are repeated, how often, and what the caller gets in the end.
 * Scripted tests feed a fixed sequence of result codes to ApiCall::with_retry and count attempts
 * and pauses, with the sleeps skipped so that minutes of waiting take no time. Other tests kill
 * real servers and expect calls and open handles to work again under a restarted server or a new
 * master. The ServerLevel tests look at cached reads with and without a valid lease or a reachable
 * master, and at a move under an older active version.
 */
#include <gmock/gmock.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "api/api_call.h"
#include "keys/roads.h"
#include "platform/clock.h"
#include "platform/lease.h"
#include "platform/membership.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

constexpr uint32_t LOST = QELIX_ERR_CONNECTION_LOST;
constexpr uint32_t NOT_MASTER = QELIX_ERR_NOT_MASTER;
constexpr uint32_t NO_SERVER = QELIX_ERR_NO_SERVER;
constexpr uint32_t TRANSFER = QELIX_ERR_TRANSFER;

// Hands the sleeps of the test's thread to `instead`; a server's threads sleep as ever.
class SkippedSleeps {
 public:
  using Instead = std::function<void(std::chrono::microseconds)>;

  explicit SkippedSleeps(Instead instead) {
    static Clock* const clock = new PerThread;  // a server's threads outlive the test
    clock_install(clock);
    instead_ = std::move(instead);
  }
  SkippedSleeps(const SkippedSleeps&) = delete;
  SkippedSleeps& operator=(const SkippedSleeps&) = delete;
  // Clears the hook of the current thread while the clock stays installed; from then on this
  // thread really sleeps again. The object must therefore end on the thread that made it, and two
  // of them must not overlap there.
  ~SkippedSleeps() { instead_ = nullptr; }

 private:
  class PerThread : public Clock {
    // Time is not moved forward when a sleep is skipped, so a retry limit reached in these tests
    // has been counted in pauses and not read from the clock.
    Date now() override { return std::chrono::system_clock::now(); }
    void sleep(std::chrono::microseconds duration) override {
      instead_ ? instead_(duration) : std::this_thread::sleep_for(duration);
    }
  };

  static inline thread_local Instead instead_;
};

// Describes one call: the codes its attempts return and the outcome expected. A run without a
// count goes on practically forever, so the last run should have none.
struct Script {
  struct Run {
    uint32_t code;
    uint32_t times = UINT32_MAX;
  };
  std::vector<Run> results;  // of the attempts
  uint32_t final_code;
  uint32_t pauses;
  uint32_t flags = 0;
  FailFast fail_fast = FailFast::ON_ANY_RETRY;
};

void play(const Client& client, const std::vector<Script>& scripts) {
  for (const Script& script : scripts) {
    SCOPED_TRACE("script " + std::to_string(&script - scripts.data()));
    std::chrono::microseconds slept{};
    const SkippedSleeps skipped([&](auto duration) { slept += duration; });
    std::vector<Script::Run> runs = script.results;
    uint32_t attempts = 0;
    // Moves on to the next run when the current one is used up. {NO_SERVER, 2}, {TRANSFER, 1},
    // {QELIX_OK} yields four attempts with three pauses in between, 150 ms in total.
    const auto attempt = [&] {
      ++attempts;
      if (runs.front().times == 0) runs.erase(runs.begin());
      --runs.front().times;
      return runs.front().code;
    };
    EXPECT_EQ(ApiCall(client, "scripted").with_retry(script.flags, attempt, script.fail_fast),
              script.final_code);
    EXPECT_EQ(attempts, script.pauses + 1);
    EXPECT_EQ(slept, script.pauses * 50ms);
    // The error text must carry the final code, and after a success no such text may remain.
    EXPECT_EQ(contains(client.last_error(), "-" + std::to_string(script.final_code) + ": "),
              script.final_code != QELIX_OK);
  }
}

TEST(Retry, AClientPollsWithinItsBudgets) {
  Cluster cluster;
  cluster.start_local();
  constexpr uint32_t FAST = QELIX_FLAG_FAIL_FAST;
  // With 50 ms a pause, 300 pauses are 15 seconds and 3600 are three minutes. Ten lost connections
  // followed by a missing server give 310, so the 300 for a missing server are counted separately.
  // A single NOT_MASTER, however, limits the lost connections after it to 300. Used-up retries
  // after a lost connection end in QELIX_ERR_CLUSTER, while a missing server keeps its own code.
  play(Client(cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_CLIENT)),
       {
           {{{QELIX_ERR_COMMUNICATION}}, QELIX_ERR_COMMUNICATION, 0},
           {{{NO_SERVER, 2}, {TRANSFER, 1}, {QELIX_OK}}, QELIX_OK, 3},
           {{{LOST, 1}, {QELIX_ERR_NO_KEY}}, QELIX_ERR_NO_KEY, 1},
           {{{NO_SERVER}}, NO_SERVER, 300},
           {{{NOT_MASTER, 1}, {LOST}}, QELIX_ERR_CLUSTER, 300},
           {{{LOST}}, QELIX_ERR_CLUSTER, 3600},
           {{{TRANSFER}}, TRANSFER, 3600},
           {{{LOST, 10}, {NO_SERVER}}, NO_SERVER, 310},
           {{{LOST}}, QELIX_ERR_FAIL_FAST, 0, FAST},
           {{{QELIX_ERR_NO_KEY}}, QELIX_ERR_NO_KEY, 0, FAST},
           {{{LOST, 5}, {NO_SERVER}}, NO_SERVER, 5, FAST, FailFast::ONLY_WITHOUT_SERVER},
       });
}

TEST(Retry, TheMasterRepeatsOnlyWhatAReconfigurationCanCure) {
  const Cluster cluster;
  // Unlike a client, this level returns at once when no server is found or a transfer fails.
  play(Client(cluster.home(), QELIX_LEVEL_SERVER),
       {
           {{{NO_SERVER}}, NO_SERVER, 0},
           {{{TRANSFER}}, TRANSFER, 0},
           {{{NOT_MASTER, 4}, {QELIX_OK}}, QELIX_OK, 4},
           {{{NOT_MASTER}}, QELIX_ERR_CLUSTER, 300},
           {{{LOST}}, QELIX_ERR_FAIL_FAST, 0, QELIX_FLAG_FAIL_FAST},
       });
}

TEST(Retry, NeitherTheNodeLocalServerNorAStorageLevelRepeats) {
  const Cluster cluster;
  for (const uint32_t level : {QELIX_LEVEL_STORAGE, QELIX_LOCAL_LEVEL(QELIX_LEVEL_SERVER)}) {
    play(Client(cluster.home(), level), {{{{LOST}}, QELIX_ERR_CLUSTER, 0}});
  }
}

TEST(Retry, AClientsReadsAndBatchesOutliveARestartOfTheServer) {
  Cluster cluster;
  cluster.start_local();
  const Client client(cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_CLIENT));
  ASSERT_EQ(client.put("DATABASE.a.b", "one"), QELIX_OK);
  const Client::Key key = client.open("DATABASE.a");
  Batch batch(client);
  ASSERT_EQ(batch.put("DATABASE.a.c", "two"), QELIX_OK);
  ASSERT_EQ(batch.move("DATABASE.a.b", "DATABASE.a.d"), QELIX_OK);
  // The first pause of a retry brings the server back, so the next attempt can succeed. The check
  // keeps later pauses from starting a second one.
  const SkippedSleeps restart([&](auto) {
    if (!cluster.local_server().running()) cluster.start_local();
  });

  cluster.local_server().kill();
  // Has to come before the batch: a call that fails fast never pauses, so the server is still down
  // when the batch begins.
  EXPECT_EQ(read_value(client, key, QELIX_FLAG_FAIL_FAST).code, QELIX_ERR_FAIL_FAST);
  // The operations were queued before the server died and are not lost with it. The handle opened
  // back then also survives both restarts.
  EXPECT_EQ(batch.execute(), QELIX_OK);
  cluster.local_server().kill();
  EXPECT_EQ(read_subkeys(client, key), (Names{"c", "d"}));
}

TEST(Retry, AServersOwnChangeOutlivesItsMaster) {
  Cluster cluster({.nodes = 3});
  cluster.start(1);
  cluster.start(2);
  const Client server(cluster.home(3), QELIX_LEVEL_SERVER);
  ASSERT_EQ(server.put("DATABASE.a", "under 1"), QELIX_OK);
  const Client::Key key = server.open("DATABASE.a");
  // The second time it is the new master itself.
  for (const uint32_t master : {1, 2}) {
    cluster.server(master).signal(SIGKILL);
    const std::string text = "after " + std::to_string(master);
    // The handle was opened under the first master and must keep working under its successors.
    // Reading the text back shows that the change really arrived.
    EXPECT_EQ(qelix_set_value(server, key, QELIX_TYPE_BYTES, text.data(), text.size()), QELIX_OK);
    EXPECT_EQ(read_value(server, key), text);
  }
}

TEST(Retry, AServerWhoseMasterIsNeverReplacedEnds) {
  const Cluster cluster({.misscount = 1});  // it waits three times as long, in real time
  // Runs in a process of its own because the retry does not return an error here but aborts the
  // process.
  Process server([&] {
    const Client client(cluster.home(), QELIX_LEVEL_SERVER);
    return static_cast<int>(ApiCall(client, "scripted").with_retry(0, [] { return LOST; }));
  });
  EXPECT_EQ(server.wait(), ended_by(SIGABRT)) << server.output();
  EXPECT_THAT(cluster.alerts(1), HasSubstr("1019"));
}

// The server's threads end the process as soon as they notice, so the reads race with them: each
// may be refused or never return, but none may be answered.
TEST(ServerLevel, CachedReadsEndWithTheLease) {
  const Cluster cluster;
  Process server([&] {
    const Client client(cluster.home(), QELIX_LEVEL_SERVER);
    if (client.put("DATABASE.a", "one") != QELIX_OK) return 1;
    const Client::Key key = client.open("DATABASE.a");
    // Counts how many of four calls get a proper answer, so 4 shows that they all worked before
    // the lease was revoked and 0 that none did afterwards.
    const auto answered = [&] {
      qelix_security security{};
      return (client.create("DATABASE.a") == QELIX_OK) + (read_value(client, key) == "one") +
             (read_subkeys(client, key) == Names{}) +
             (qelix_get_key_security(client, key, &security) == QELIX_OK);
    };
    // std::endl flushes, so this line gets out even if the process is ended right after the lease
    // is revoked.
    std::cout << answered() << " before" << std::endl;
    const_cast<Lease&>(*cm_lease(client.ctx()->qelix_huxctx)).revoke();
    if (answered() != 0) std::cout << "some after" << std::endl;
    return 0;
  });
  EXPECT_TRUE(server.wait());
  EXPECT_THAT(server.output(), AllOf(HasSubstr("4 before"), Not(HasSubstr("some after"))));
}

TEST(ServerLevel, CachedReadsNeedNoMaster) {
  // The large misscount keeps the paused master from being declared dead while the test runs.
  Cluster cluster({.nodes = 2, .misscount = 600});
  cluster.start(1);
  const Client server(cluster.home(2), QELIX_LEVEL_SERVER);
  ASSERT_EQ(Client(cluster.home(1)).put("DATABASE.a", "read"), QELIX_OK);
  ASSERT_EQ(server.put("DATABASE.b", "written"), QELIX_OK);
  // These reads fill the cache. With the master paused afterwards, the same reads and the create
  // of an existing key can be answered only from there.
  ASSERT_EQ(server.get("DATABASE.a"), "read");
  ASSERT_EQ(server.subkeys("DATABASE"), (Names{"a", "b"}));
  cluster.server(1).pause_between_changes();
  EXPECT_EQ(server.get("DATABASE.a"), "read");
  EXPECT_EQ(server.get("DATABASE.b"), "written");
  EXPECT_EQ(server.subkeys("DATABASE"), (Names{"a", "b"}));
  EXPECT_EQ(server.create("DATABASE.a"), QELIX_OK);
  cluster.server(1).resume();
}

TEST(ServerLevel, MovesNeedAnActiveVersionThatKnowsThem) {
  // The cluster is set up with an active version that lacks moves. Creating a key still works, so
  // the refusal concerns the move and not the server as a whole.
  const Cluster cluster({.setup = {"-activeversion", "10.1.0.2.0"}});
  const Client server(cluster.home(), QELIX_LEVEL_SERVER);
  ASSERT_EQ(server.create("DATABASE.a"), QELIX_OK);
  EXPECT_EQ(server.move("DATABASE.a", "DATABASE.b"), QELIX_ERR_VERSION);
}

}  // namespace
