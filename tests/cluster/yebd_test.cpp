#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "cluster/peer.h"
#include "support/client.h"
#include "support/files.h"

namespace {

void expect_refusal(const Environment& environment, const char* reason, const char* option = "") {
  Arguments command = {program_path("yebd")};
  if (*option != '\0') command.emplace_back(option);
  const Outcome outcome = run(command, environment);
  EXPECT_EQ(outcome.status, 1) << reason;
  EXPECT_TRUE(contains(outcome.output, reason)) << outcome.output;
  EXPECT_FALSE(contains(outcome.output, "ready\n"));
}

TEST(Yebd, ExplainsItsUse) {
  const Outcome help = run({program_path("yebd"), "-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.output, "-local"));
  EXPECT_EQ(run({program_path("yebd"), "-lokal"}).status, 2);
}

TEST(Yebd, SaysWhyItCannotStart) {
  const Cluster cluster;
  expect_refusal({{"KYTREL_HOME", ""}}, "QELC-20");
  expect_refusal({{"KYTREL_HOME", cluster.scratch().path()}}, "QELC-23");
  const Environment older_software = {
      {"KYTREL_HOME", cluster.home()}, {"VUX_DEVELOPER_ENV", "TRUE"}, {"VUX_VERSION_TEST", "TRUE"}};
  expect_refusal(older_software, "QELC-35");
  expect_refusal(older_software, "QELCL-35", "-local");
  std::filesystem::remove(cluster.device());
  expect_refusal({{"KYTREL_HOME", cluster.home()}}, "QELC-22");

  const std::string settings = cluster.home() + "/etc/node.ini";
  write_file(settings, read_file(settings) + "a line of no meaning\n");
  expect_refusal({{"KYTREL_HOME", cluster.home()}}, "QELC-23");
  expect_refusal({{"KYTREL_HOME", cluster.home()}}, "QELCL-39", "-local");
}

TEST(Yebd, ASecondOneLeavesTheFirstServing) {
  Cluster cluster;
  cluster.start(1);
  cluster.start_local();
  for (const auto& [option, level] :
       {std::pair{"", QELIX_LEVEL_CLIENT}, {"-local", QELIX_LOCAL_LEVEL(QELIX_LEVEL_CLIENT)}}) {
    expect_refusal({{"KYTREL_HOME", cluster.home()}}, "another server", option);
    EXPECT_EQ(Client(cluster.home(), level).put("DATABASE.k", "v"), QELIX_OK);
  }
}

TEST(Yebd, ExitsWithZeroWhenToldToStopEvenWhileItStarts) {
  Cluster cluster({.nodes = 2});
  cluster.start(1).pause_between_changes();
  Process& starting = cluster.launch(2);
  ASSERT_TRUE(comes_to_log(cluster, 2, "could not yet connect to master"));
  cluster.start_local();
  for (Process* server : {&starting, &cluster.local_server(), &cluster.server(1)}) {
    server->signal(SIGINT);
    server->resume();
    EXPECT_EQ(server->wait(), 0);
  }
  EXPECT_FALSE(contains(cluster.alerts(1) + cluster.alerts(2), "ALERT-1019"));
  for (const auto& entry : std::filesystem::directory_iterator(cluster.home(1) + "/run")) {
    EXPECT_FALSE(entry.is_socket()) << entry.path();
  }
}

// The continue after a stop interrupts every wait of the server's threads, which go on waiting.
TEST(Yebd, ServesOnAfterAPauseRightAfterItIsReady) {
  constexpr int ROUNDS = 20;
  constexpr auto PAUSE = std::chrono::milliseconds(1400);
  Cluster cluster({.nodes = 3});
  cluster.start_all();
  const Client client(cluster.home(3));
  for (int round = 0; round < ROUNDS; ++round) {
    Process& server = cluster.start(3);
    server.pause();
    std::this_thread::sleep_for(PAUSE);
    server.signal(SIGCONT);
    const std::string value = "round " + std::to_string(round);
    ASSERT_EQ(client.put("DATABASE.paused", value), QELIX_OK) << "round " << round;
    ASSERT_EQ(client.get("DATABASE.paused"), value) << "round " << round;
    ASSERT_TRUE(cluster.is_running(3)) << "round " << round;
  }
}

}  // namespace
