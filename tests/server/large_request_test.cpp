// A request that uses much of a server's memory gives it back once it is done, whoever made it, and
// while its connection stays open: no connection or exchange has to end first.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "server/served_cluster.h"
#include "support/wait.h"

using namespace wire;

namespace {

constexpr size_t TREE_KEYS = 30 * QELIX_MAX_BATCH_OPERATIONS;
constexpr size_t VALUE_BYTES = 1000;  // of each key; cached, as values up to 4096 bytes are
constexpr size_t MEGABYTE = size_t{1} << 20;
// Under a sanitizer its allocator holds the memory, not the system's: the address sanitizer keeps
// freed blocks in quarantine, and the thread sanitizer gives memory back by a schedule of its own.
constexpr bool SANITIZED = !std::string_view(QELIX_SANITIZERS).empty();
// Of what the request took, what may stay with the server: it keeps the moved keys in its cache.
constexpr double KEPT_SHARE = 0.5;
constexpr auto SETTLE_TIME = std::chrono::seconds(5);
constexpr auto SAMPLE = std::chrono::milliseconds(20);

size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string field; status >> field;) {
    if (field == "VmRSS:") {
      size_t kilobytes = 0;
      status >> kilobytes;
      return kilobytes * 1024;
    }
  }
  return 0;
}

TEST(LargeRequest, GivesItsMemoryBackOnceDone) {
  if (SANITIZED) GTEST_SKIP() << "a sanitizer's allocator holds the memory";
  ServedCluster cluster{THIRD};
  RawClient root(cluster.home(MASTER));
  ASSERT_EQ(root.call(request(CREATE, "DATABASE", "tree")).code(), QELIX_OK);
  const std::string value(VALUE_BYTES, 'v');
  std::vector<Message> creates;
  for (size_t i = 0; i < TREE_KEYS; ++i) {
    const std::string name = "k" + std::to_string(i);
    creates.push_back(request(CREATE_AND_SET, "DATABASE.tree", name).with_value(value));
    if (creates.size() == QELIX_MAX_BATCH_OPERATIONS) {
      ASSERT_EQ(root.batch(creates).code(), QELIX_OK);
      creates.clear();
    }
  }
  const pid_t server = cluster.server(MASTER).pid();
  const size_t before = resident_bytes(server);

  std::atomic<size_t> peak = before;
  std::atomic<bool> moving = true;
  std::jthread sampler([&] {
    while (moving) {
      peak = std::max(peak.load(), resident_bytes(server));
      std::this_thread::sleep_for(SAMPLE);
    }
  });
  ASSERT_EQ(root.call(request(MOVE, "DATABASE.tree", "DATABASE.moved")).code(), QELIX_OK);
  moving = false;
  sampler.join();
  const size_t took = peak - before;
  const auto bound = before + static_cast<size_t>(KEPT_SHARE * static_cast<double>(took));
  const bool settled = wait_until([&] { return resident_bytes(server) <= bound; }, SETTLE_TIME);
  std::cout << "server: " << before / MEGABYTE << " MB before the move, " << peak / MEGABYTE
            << " MB at most during it, " << resident_bytes(server) / MEGABYTE << " MB after (bound "
            << bound / MEGABYTE << " MB)\n";
  EXPECT_GT(took, 0U);
  EXPECT_TRUE(settled);
}

}  // namespace
