#include "threads/workers.h"

#include <gtest/gtest.h>

#include <deque>
#include <latch>
#include <thread>

#include "support/client.h"
#include "support/cluster.h"

namespace {

TEST(Workers, GrowWithTheLoadUpToTheLimit) {
  struct Case {
    uint32_t workers;
    PoolLoad load;
    uint32_t wanted;
  };
  for (const auto& [workers, load, wanted] : {Case{4, {4, 5}, 9},
                                              {4, {4, 0}, 4},
                                              {4, {3, 2}, 4},
                                              {4, {3, 13}, 12},
                                              {4, {3, 14}, 11},
                                              {4, {3, 247}, 100},
                                              {4, {3, 498}, 65},
                                              {4, {3, 748}, 75},
                                              {90, {90, 50}, 100},
                                              {100, {100, 1}, 100}}) {
    EXPECT_EQ(th_wanted_workers(workers, load), wanted)
        << workers << " workers, " << load.busy << " busy, " << load.queued << " queued";
  }
}

TEST(Workers, ThatAllWaitForTheMasterHoldUpNoCachedRead) {
  constexpr int WRITERS = 20;
  Cluster cluster({.nodes = 2});
  cluster.start_all();
  const Client reader(cluster.home(2));
  ASSERT_EQ(reader.put("DATABASE.cached", "v"), QELIX_OK);
  ASSERT_EQ(reader.get("DATABASE.cached"), "v");
  std::deque<Client> writers;
  for (int i = 0; i < WRITERS; ++i) writers.emplace_back(cluster.home(2));

  cluster.server(1).pause_between_changes();
  std::vector<std::jthread> threads;
  for (const Client& writer : writers) {
    threads.emplace_back([&] { EXPECT_EQ(writer.put("DATABASE.other", "w"), QELIX_OK); });
    EXPECT_EQ(reader.get("DATABASE.cached"), "v");
  }
  cluster.server(1).resume();
  threads.clear();
  EXPECT_EQ(cluster.master(), 1U);  // the reads did not wait for its eviction
  EXPECT_TRUE(cluster.is_running(1));
}

TEST(Workers, GiveTwoHundredClientsAtOnceTheirOwnAnswers) {
  constexpr int CLIENTS = 200;
  constexpr size_t LONG_VALUE = 13000;
  Cluster cluster({.nodes = 2});
  cluster.start_all();
  ASSERT_EQ(Client(cluster.home(2)).create("DATABASE.clients"), QELIX_OK);
  const size_t descriptors = cluster.server(2).descriptor_count();

  std::latch connected(CLIENTS);
  std::vector<std::jthread> threads;
  threads.reserve(CLIENTS);
  for (int i = 0; i < CLIENTS; ++i) {
    threads.emplace_back([&, i] {
      const Client client(cluster.home(i % 4 == 0 ? 1 : 2));
      connected.arrive_and_wait();
      const std::string name = "DATABASE.clients.c" + std::to_string(i);
      for (const std::string& value : {name, std::string(LONG_VALUE, 'x') + name}) {
        EXPECT_EQ(client.put(name, value), QELIX_OK);
        EXPECT_TRUE(client.get(name) == value) << name;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(Client(cluster.home(1)).subkeys("DATABASE.clients").data.size(), size_t{CLIENTS});
  // The master's connection for invalidations may be new.
  EXPECT_TRUE(wait_until([&] { return cluster.server(2).descriptor_count() <= descriptors + 1; }));
}

}  // namespace
