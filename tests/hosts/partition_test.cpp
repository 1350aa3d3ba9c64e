// Three hosts, each with a node and a member of etcd, under load from every node.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <optional>

#include "hosts/network.h"
#include "platform/membership.h"
#include "platform/process.h"
#include "support/etcd.h"
#include "support/load.h"
#include "util/scope_exit.h"

namespace {

constexpr uint32_t HOSTS = 3;
constexpr uint32_t MISSCOUNT = 6;  // outlasts an election of etcd's on a busy machine
using Nodes = std::vector<uint32_t>;
const Nodes ALL = {1, 2, 3};

Nodes all_but(uint32_t node) {
  Nodes others = ALL;
  std::erase(others, node);
  return others;
}

class Hosts : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string obstacle = Network::obstacle(); !obstacle.empty()) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe)
      ASSERT_EQ(getenv("QELIX_REQUIRE_NAMESPACES"), nullptr) << obstacle;
      GTEST_SKIP() << obstacle;
    }
    network_.emplace(HOSTS);
    const std::vector<std::string> addresses = {Network::address(1), Network::address(2),
                                                Network::address(3)};
    etcd_.emplace(EtcdOptions{.members = HOSTS,
                              .addresses = addresses,
                              .launcher = [&](uint32_t host) { return network_->on(host); }});
    cluster_.emplace(
        ClusterOptions{.nodes = HOSTS,
                       .misscount = MISSCOUNT,
                       .setup = {"-etcd", etcd_->url_list(), "-addresses",
                                 addresses[0] + "," + addresses[1] + "," + addresses[2]}});
    // The master shares its host with etcd's leader, so that a cut deposes both.
    master_ = etcd_->leader();
    start(master_);
    for (const uint32_t node : all_but(master_)) start(node);
    load_.emplace(*cluster_);
    ASSERT_TRUE(load_->advances_on(ALL));
  }

  void TearDown() override {
    if (!load_) return;
    if (!HasFailure()) {
      EXPECT_TRUE(load_->advances_on(ALL));
      load_->finish();
    }
    // No client may be left waiting for an answer.
    for (const uint32_t node : ALL) cluster_->server(node).kill();
  }

  void start(uint32_t node) {
    cluster_->start(node, {.command = network_->on(node, {program_path("yebd")})});
  }

  // As etcd has it.
  bool has_departed(uint32_t node) {
    const pkg_ctx process{cluster_->home(node)};
    os_status status;
    cm_handle* handle = nullptr;
    if (cm_init(status, &process, &handle) != CM_OK) return false;
    const ScopeExit close([&] { cm_term(handle); });
    NodeMap active;
    return cm_node_list(status, handle, cm_nodes::ACTIVE, active) == CM_OK && !active.test(node);
  }

  void expect_the_others_to_go_on_without(uint32_t node) {
    ASSERT_TRUE(wait_until([&] { return has_departed(node); }));
    load_->forbid_answers(node, true);
    ASSERT_TRUE(load_->advances_on(all_but(node)));
  }

  void expect_to_end_and_rejoin(uint32_t node) {
    ASSERT_TRUE(cluster_->server(node).wait()) << "node " << node << " lives on";
    network_->heal();
    load_->forbid_answers(node, false);
    start(node);
  }

  bool pause_master(bool with_device_locked) {
    Process& master = cluster_->server(master_);
    const Descriptor device(open(cluster_->device().c_str(), O_RDWR | O_CLOEXEC));
    return wait_until([&] {
      master.pause();
      struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
      fcntl(device.get(), F_GETLK, &lock);
      if ((lock.l_type != F_UNLCK) == with_device_locked) return true;
      master.resume();
      return false;
    });
  }

  [[nodiscard]] uint32_t another_node() const { return all_but(master_).front(); }

  std::optional<Network> network_;
  std::optional<Etcd> etcd_;
  std::optional<Cluster> cluster_;
  std::optional<Load> load_;
  uint32_t master_ = 0;
};

TEST_F(Hosts, TheMasterIsCutOffFromEveryone) {
  network_->isolate(master_);
  ASSERT_NO_FATAL_FAILURE(expect_the_others_to_go_on_without(master_));
  expect_to_end_and_rejoin(master_);
}

TEST_F(Hosts, AnotherNodeIsCutOffFromEveryone) {
  network_->isolate(another_node());
  ASSERT_NO_FATAL_FAILURE(expect_the_others_to_go_on_without(another_node()));
  expect_to_end_and_rejoin(another_node());
  EXPECT_EQ(cluster_->master(), master_);
}

TEST_F(Hosts, ANodeIsCutOffFromTheMasterButNotFromEtcd) {
  network_->cut(another_node(), master_, etcd_->all_ports());
  ASSERT_NO_FATAL_FAILURE(expect_the_others_to_go_on_without(another_node()));
  expect_to_end_and_rejoin(another_node());
  EXPECT_EQ(cluster_->master(), master_);
}

TEST_F(Hosts, TheMasterWakesAfterItsLease) {
  const std::string name = "DATABASE.cached";
  Client reader(cluster_->home(master_));
  Client writer(cluster_->home(master_));
  reader.flags = writer.flags = QELIX_FLAG_FAIL_FAST;
  ASSERT_EQ(writer.put(name, "old"), QELIX_OK);
  const Client::Key key = reader.open(name);
  ASSERT_EQ(read_value(reader, key), "old");

  ASSERT_TRUE(pause_master(false));
  ASSERT_NO_FATAL_FAILURE(expect_the_others_to_go_on_without(master_));
  const Client elsewhere(cluster_->home(another_node()));
  ASSERT_EQ(elsewhere.set(name, "new"), QELIX_OK);

  // These lie in its sockets when it wakes.
  auto read = std::async(std::launch::async, [&] { return read_value(reader, key, reader.flags); });
  auto write = std::async(std::launch::async, [&] { return writer.set(name, "deposed"); });
  EXPECT_TRUE(load_->advances_on(all_but(master_)));
  cluster_->server(master_).resume();
  EXPECT_NE(read.get().code, QELIX_OK);
  EXPECT_NE(write.get(), QELIX_OK);
  expect_to_end_and_rejoin(master_);
  EXPECT_EQ(Client(cluster_->home(master_)).get(name), "new");
}

TEST_F(Hosts, AMasterPausedInMidWriteDoesNotKeepTheDevicesLocked) {
  ASSERT_TRUE(pause_master(true));
  ASSERT_NO_FATAL_FAILURE(expect_the_others_to_go_on_without(master_));
  EXPECT_EQ(cluster_->server(master_).wait(), ended_by(SIGKILL));
  expect_to_end_and_rejoin(master_);
}

TEST_F(Hosts, TheDeathOfOneEtcdMemberDisturbsNoNode) {
  const auto any_node_ended = [&] {
    return !std::ranges::all_of(ALL, [&](uint32_t node) { return cluster_->is_running(node); });
  };
  etcd_->process(etcd_->leader()).kill();
  EXPECT_FALSE(wait_until(any_node_ended, std::chrono::seconds(MISSCOUNT + 2)));
}

TEST_F(Hosts, AllOfEtcdIsStoppedAndStartedAgain) {
  etcd_->kill_all();
  for (const uint32_t node : ALL) ASSERT_TRUE(cluster_->server(node).wait());
  etcd_->start_all();
  for (const uint32_t node : ALL) start(node);
}

}  // namespace
