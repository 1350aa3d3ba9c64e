// Nodes come and go under load, on both membership providers.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <future>
#include <optional>

#include "cluster/peer.h"
#include "support/etcd.h"
#include "support/load.h"

namespace {

constexpr uint32_t MISSCOUNT = 4;
constexpr const char* KEY = "DATABASE.k";

enum class Provider { EMBEDDED, ETCD };

std::string name_of(Provider provider) { return provider == Provider::ETCD ? "Etcd" : "Embedded"; }

class OnProvider {
 protected:
  explicit OnProvider(Provider provider)
      : etcd(provider == Provider::ETCD ? std::make_unique<Etcd>() : nullptr),
        cluster({.nodes = 3,
                 .misscount = MISSCOUNT,
                 .setup = etcd ? Arguments{"-etcd", etcd->url_list()} : Arguments{}}) {}

  void send(uint32_t node, int signal) {
    signal == SIGSTOP ? cluster.server(node).pause() : cluster.server(node).signal(signal);
  }

  // For a node that the others have given up.
  void expect_end(uint32_t node, int signal) {
    Process& server = cluster.server(node);
    if (signal == SIGSTOP && server.running()) server.resume();
    const std::optional<int> status = server.wait();
    ASSERT_TRUE(status) << "node " << node << " goes on";
    EXPECT_EQ(status == 0, signal == SIGTERM) << "status " << *status;
  }

  std::unique_ptr<Etcd> etcd;
  Cluster cluster;
};

class NodeLoss : public testing::TestWithParam<std::tuple<Provider, int>>, public OnProvider {
 protected:
  NodeLoss() : OnProvider(std::get<Provider>(GetParam())) { cluster.start_all(); }

  const int signal = std::get<int>(GetParam());
};

TEST_P(NodeLoss, OfTheMasterLosesNothingAndTheNodeComesBack) {
  Load load(cluster);
  ASSERT_TRUE(load.advances_on({1, 2, 3}));
  send(1, signal);
  ASSERT_TRUE(comes_to_log(cluster, 2, "I AM THE NEW VUX MASTER"));
  load.forbid_answers(1, true);
  ASSERT_TRUE(load.advances_on({2, 3}));
  expect_end(1, signal);

  load.forbid_answers(1, false);
  cluster.start(1);
  ASSERT_TRUE(load.advances_on({1, 2, 3}));
  EXPECT_EQ(cluster.master(), 2U);
  load.finish();
}

TEST_P(NodeLoss, InMidInvalidationHoldsTheWriteOnlyUntilTheNodeHasLeft) {
  const Client writer(cluster.home(2));
  ASSERT_EQ(writer.put(KEY, "old"), QELIX_OK);
  ASSERT_EQ(Client(cluster.home(3)).get(KEY), "old");

  cluster.server(3).pause_between_changes();
  auto write = std::async(std::launch::async, [&] { return writer.set(KEY, "new"); });
  ASSERT_EQ(write.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  send(3, signal);
  if (signal == SIGTERM) cluster.server(3).resume();
  EXPECT_EQ(write.get(), QELIX_OK);
  expect_end(3, signal);

  cluster.start(3);
  const Client returned(cluster.home(3));
  EXPECT_EQ(returned.get(KEY), "new");
  ASSERT_EQ(writer.set(KEY, "newer"), QELIX_OK);
  EXPECT_EQ(returned.get(KEY), "newer");
}

std::string name_of_loss(const testing::TestParamInfo<NodeLoss::ParamType>& info) {
  return name_of(std::get<Provider>(info.param)) + sigabbrev_np(std::get<int>(info.param));
}

INSTANTIATE_TEST_SUITE_P(On, NodeLoss,
                         testing::Combine(testing::Values(Provider::EMBEDDED, Provider::ETCD),
                                          testing::Values(SIGKILL, SIGSTOP, SIGTERM)),
                         name_of_loss);

class Nodes : public testing::TestWithParam<Provider>, public OnProvider {
 protected:
  Nodes() : OnProvider(GetParam()) {}
};

TEST_P(Nodes, StartedAtOnceAgreeOnAMasterAndGoOnDownToTheLast) {
  std::vector<uint32_t> alive = {1, 2, 3};
  for (const uint32_t node : alive) cluster.launch(node);
  for (const uint32_t node : alive) cluster.await_ready(node);
  Load load(cluster);
  std::vector<uint32_t> lost;
  while (alive.size() > 1) {
    ASSERT_TRUE(load.advances_on(alive));
    lost.push_back(cluster.master());
    cluster.server(lost.back()).kill();
    std::erase(alive, lost.back());
  }
  ASSERT_TRUE(load.advances_on(alive));

  for (const uint32_t node : lost) cluster.launch(node);
  for (const uint32_t node : lost) cluster.await_ready(node);
  ASSERT_TRUE(load.advances_on(lost));
  load.finish();
}

TEST_P(Nodes, OneThatFreezesInsideAnExchangeDoesNotKeepTheMastersLock) {
  cluster.start_all();
  const Client client(cluster.home(1));
  ASSERT_EQ(client.put(KEY, "old"), QELIX_OK);
  req_msg upload = request_for(QELIX_OP_SET_VALUE, KEY);
  upload.value_dtype = QELIX_TYPE_BYTES;
  upload.value_size = QELM_INLINE_SIZE + 1;
  upload.num_msg = 1;
  Peer uploader(cluster, 2, Port::LOCAL);
  ASSERT_EQ(uploader.ask(upload), QELIX_OK);

  cluster.server(2).pause_between_changes();
  auto read = std::async(std::launch::async, [&] { return client.get(KEY); });
  EXPECT_EQ(read.wait_for(DEADLINE), std::future_status::ready);
  cluster.server(2).kill();
  EXPECT_EQ(read.get(), "old");
}

INSTANTIATE_TEST_SUITE_P(On, Nodes, testing::Values(Provider::EMBEDDED, Provider::ETCD),
                         [](const auto& test) { return name_of(test.param); });

}  // namespace
