// One local user's connections are bounded, with a clear code beyond the bound; root's are not.
#include <gmock/gmock.h>
#include <unistd.h>

#include <deque>
#include <iostream>

#include "server/served_cluster.h"
#include "support/process.h"
#include "threads/user_bounds.h"

using namespace wire;
using testing::StartsWith;

namespace {

class UserBounds : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  }

  // What a call of the library made as the user gives, and its error's text.
  Outcome call_as_stranger() const {
    Process user([&] {
      if (!become_user(STRANGER)) return 2;
      const Client client(cluster.home(MASTER));
      const uint32_t code = client.get("DATABASE.missing").code;
      std::cout << client.last_error() << std::flush;
      return static_cast<int>(code);
    });
    return {user.wait().value_or(-1), user.output()};
  }

  ServedCluster cluster{MASTER};
};

TEST_F(UserBounds, ConnectionsPastTheBoundAreTurnedAwayWithACodeAndRootIsStillServed) {
  std::deque<RawClient> held;
  for (uint32_t i = 0; i < QELATH_USER_MAX_CONNECTIONS; ++i) {
    RawClient& client = held.emplace_back(cluster.home(MASTER), STRANGER);
    ASSERT_EQ(client.call(request(GET_VALUE, "DATABASE.missing")).code(), QELIX_ERR_NO_KEY) << i;
  }

  RawClient beyond(cluster.home(MASTER), STRANGER);
  EXPECT_EQ(beyond.call(request(GET_VALUE, "DATABASE.missing")).code(),
            QELIX_ERR_TOO_MANY_CONNECTIONS);
  const Outcome refused = call_as_stranger();
  EXPECT_EQ(refused.status, static_cast<int>(QELIX_ERR_TOO_MANY_CONNECTIONS));
  EXPECT_THAT(refused.output, testing::HasSubstr("QELC-52: "));
  for (int i = 0; i < 3; ++i) {
    const Client root(cluster.home(MASTER));
    EXPECT_EQ(root.get("DATABASE.missing").code, QELIX_ERR_NO_KEY);
  }

  held.pop_back();
  EXPECT_TRUE(
      wait_until([&] { return call_as_stranger().status == static_cast<int>(QELIX_ERR_NO_KEY); }));
}

// However many descriptors a server has, users' connections leave some for root and the server.
TEST(UsersRoom, LeavesTheReservedDescriptorsOrHalfOfASmallLimit) {
  const std::pair<uint64_t, uint64_t> rows[] = {
      {20000, 20000 - QELATH_RESERVED_DESCRIPTORS},
      {2 * QELATH_RESERVED_DESCRIPTORS, QELATH_RESERVED_DESCRIPTORS},
      {1024, 512},
      {1, 1},
      {0, UINT64_MAX},  // not known
  };
  for (const auto& [descriptors, room] : rows) {
    EXPECT_EQ(th_room_for_users(descriptors), room) << descriptors;
  }
}

}  // namespace
