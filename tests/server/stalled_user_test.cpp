// A user who keeps many exchanges stalled on every node holds up only itself.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <thread>

#include "server/attack.h"
#include "threads/user_bounds.h"

using namespace wire;

namespace {

constexpr size_t STALLS_OF_EACH_KIND = 40;  // on each node

class StalledUser : public AttackedCluster {};

TEST_F(StalledUser, HoldsUpNoCallOfAnotherUser) {
  std::deque<Staller> attackers;
  for (uint32_t node = MASTER; node <= THIRD; ++node) {
    attackers.emplace_back(cluster.home(node), STRANGER, OPEN, STALLS_OF_EACH_KIND);
  }
  Staller::AllCounts stalled{};
  withstand([&](const GoingOn& going_on) { stalled = stall_together(attackers, going_on); });
  show(stalled);
  size_t answered = 0;
  for (const Staller::Counts& of_kind : stalled) {
    EXPECT_EQ(of_kind.refused, 0U);
    answered += of_kind.answered;
  }
  EXPECT_GT(answered, 0U) << "the servers never began an exchange of the attacker's";
}

// Whether the server has closed any of the clients, without waiting.
bool any_closed(std::deque<RawClient>& clients) {
  return std::ranges::any_of(clients, [](RawClient& client) {
    pollfd event{client.socket(), POLLIN, 0};
    return poll(&event, 1, 0) > 0;
  });
}

// The user's exchanges beyond its bound of bytes are served, once the server has dropped one that
// stalled, while the calls of others go on at once.
TEST_F(StalledUser, IsServedBeyondItsBoundOnceAStalledExchangeEnds) {
  const Message upload = request(SET_VALUE, OPEN + ".upload");
  const std::string longest = long_value(QELIX_MAX_VALUE_SIZE);
  const size_t within_bound = QELATH_USER_MAX_BYTES / (sizeof(res_msg) + longest.size());
  const std::string stalled_value = Staller::stalled_value();
  for (const uint32_t node : {MASTER, OTHER}) {
    SCOPED_TRACE(testing::Message() << "node " << node);
    std::deque<RawClient> stalled;
    for (size_t i = 0; i < within_bound; ++i) {
      RawClient& client = stalled.emplace_back(cluster.home(node), STRANGER);
      ASSERT_EQ(client.call(upload.with_value(longest)).code(), QELIX_OK);
    }
    std::vector<std::jthread> beyond;
    beyond.emplace_back([&] {
      RawClient client(cluster.home(node), STRANGER);
      EXPECT_EQ(client.upload(upload, longest).code(), QELIX_OK);
      EXPECT_TRUE(any_closed(stalled));
    });
    beyond.emplace_back([&] {
      RawClient client(cluster.home(node), STRANGER);
      EXPECT_TRUE(download(client, OPEN + ".long") == stalled_value);
      EXPECT_TRUE(any_closed(stalled));
    });
    EXPECT_EQ(cluster.on(node).put(OPEN + ".upload", stalled_value), QELIX_OK);
    EXPECT_TRUE(cluster.on(node).get(OPEN + ".long") == stalled_value);
    EXPECT_FALSE(any_closed(stalled));
  }
}

}  // namespace
