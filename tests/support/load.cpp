/*
 * Keeps a writer and a reader thread busy on each node and checks what they are told. The threads
 * meet in one Work record per node: the writer publishes the last acknowledged step there, and
 * readers on all nodes hold the counter they get against it. The constructor starts the load, and
 * finish joins the threads before it goes through the recorded keys.
 */
#include "support/load.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr uint64_t SEVERAL = 5;
// Leaves the processor to the servers and to etcd.
constexpr std::chrono::milliseconds WRITE_PAUSE(10);
constexpr std::chrono::milliseconds READ_PAUSE(2);

std::string step_key(uint32_t node, uint64_t step) {
  return "DATABASE.steps" + std::to_string(node) + ".s" + std::to_string(step);
}

}  // namespace

Load::Load(const Cluster& cluster) : cluster_(cluster), work_(cluster.size()) {
  // Every counter must exist before the first reader starts, because a missing key counts as a
  // failure.
  for (uint32_t node = 1; node <= cluster.size(); ++node) {
    EXPECT_EQ(Client(cluster.home(node)).put(counter(node), "0"), QELIX_OK);
  }
  for (uint32_t node = 1; node <= cluster.size(); ++node) {
    for (const auto job : {&Load::write, &Load::read}) {
      // A deque keeps references to its elements valid as it grows, so the threads started earlier
      // keep their clients.
      Client& client = clients_.emplace_back(cluster.home(node));
      client.flags = QELIX_FLAG_FAIL_FAST;
      threads_.emplace_back([this, job, &client, node](const std::stop_token& stop) {
        (this->*job)(stop, client, node);
      });
    }
  }
}

void Load::write(const std::stop_token& stop, const Client& client, uint32_t node) {
  Work& work = work_of(node);
  for (uint64_t step = 1; !stop.stop_requested(); ++step) {
    std::this_thread::sleep_for(WRITE_PAUSE);
    // Sampled before the call and checked again after it, so that a call during which the ban
    // began or ended is not blamed.
    const bool forbidden = work.forbidden;
    if (client.set(counter(node), std::to_string(step)) != QELIX_OK) continue;
    // Set only after the answer. If step 7 took effect but its answer was lost, this stays at 6,
    // and a reader that sees 7 still passes.
    work.acknowledged = step;
    ASSERT_FALSE(forbidden && work.forbidden) << "node " << node << " wrote after its departure";
    if (client.put(step_key(node, step), "made") != QELIX_OK) continue;
    work.steps.push_back(step_key(node, step));
    ++work.writes;
  }
}

void Load::read(const std::stop_token& stop, const Client& client, uint32_t node) {
  for (uint32_t owner = 1; !stop.stop_requested() && !testing::Test::HasFailure();
       owner = owner % cluster_.size() + 1) {
    std::this_thread::sleep_for(READ_PAUSE);
    if (read_counter(client, node, owner)) ++work_of(node).reads;
  }
}

bool Load::read_counter(const Client& client, uint32_t node, uint32_t owner) {
  const bool forbidden = work_of(node).forbidden;
  // Must be taken before the read: a write acknowledged while the read is under way need not show
  // in it.
  const uint64_t least = work_of(owner).acknowledged;
  const Read<std::string> value = client.get(counter(owner));
  EXPECT_NE(value.code, QELIX_ERR_NO_KEY);
  if (value.code != QELIX_OK) return false;
  EXPECT_FALSE(forbidden && work_of(node).forbidden)
      << "node " << node << " answered after its departure";
  EXPECT_GE(std::stoull(value.data), least) << "stale " << counter(owner) << " on node " << node;
  return true;
}

bool Load::advances_on(const std::vector<uint32_t>& nodes) {
  return std::ranges::all_of(nodes, [&](uint32_t node) {
    const Work& work = work_of(node);
    // Counted from the moment this node's turn comes: 40 writes so far means waiting for 45.
    const uint64_t writes = work.writes + SEVERAL;
    const uint64_t reads = work.reads + SEVERAL;
    return wait_until([&] { return work.writes >= writes && work.reads >= reads; });
  });
}

void Load::finish() {
  // Destroying a jthread asks it to stop and joins it; from then on the lists of steps can be read
  // without a lock.
  threads_.clear();
  for (uint32_t node = 1; node <= cluster_.size(); ++node) {
    const Client client(cluster_.home(node));
    for (uint32_t owner = 1; owner <= cluster_.size(); ++owner) {
      EXPECT_TRUE(read_counter(client, node, owner));
      for (const std::string& key : work_of(owner).steps) {
        ASSERT_EQ(client.get(key), "made") << key << " on node " << node;
      }
    }
  }
}
