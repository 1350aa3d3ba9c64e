// One local user's connections are bounded, with a clear code beyond the bound; root's are not.
#include <gmock/gmock.h>
#include <sys/resource.h>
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

// The servers started meanwhile get the limit of open files, hard and soft.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &usual_);
    const rlimit lower{.rlim_cur = limit, .rlim_max = limit};
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &usual_); }  // root may raise it again

 private:
  rlimit usual_{};
};

// Under a hard limit of 1,024 open files, two users at their bound fill the room that all users
// share. The refusals say which bound was met, and the server says at its start that it has room
// for few users.
TEST(SharedRoom, ARefusalNamesTheBoundThatWasMet) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  constexpr rlim_t LIMIT = 1024;
  constexpr std::array<const char*, 2> FILLING = {STRANGER, "daemon"};
  Cluster cluster;
  {
    const DescriptorLimit limit(LIMIT);
    cluster.start_all();
  }
  EXPECT_THAT(cluster.log(MASTER),
              testing::HasSubstr("leaves room for [512] connections of users"));

  std::deque<RawClient> held;
  for (const char* user : FILLING) {
    for (uint32_t i = 0; i < QELATH_USER_MAX_CONNECTIONS; ++i) {
      RawClient& client = held.emplace_back(cluster.home(MASTER), user);
      ASSERT_EQ(client.call(request(GET_VALUE, "DATABASE.missing")).code(), QELIX_ERR_NO_KEY);
    }
  }
  const auto refusal = [&](const char* user) {
    const Message reply =
        RawClient(cluster.home(MASTER), user).call(request(GET_VALUE, "DATABASE.missing"));
    EXPECT_EQ(reply.code(), QELIX_ERR_TOO_MANY_CONNECTIONS) << user;
    return reply.text(res::ERROR_TEXT);
  };
  const std::string own = refusal(STRANGER);
  const std::string shared = refusal("bin");
  EXPECT_THAT(own, StartsWith("QELC-52: "));
  EXPECT_THAT(own, testing::HasSubstr("as a user may"));
  EXPECT_THAT(shared, StartsWith("QELC-52: "));
  EXPECT_THAT(shared, testing::HasSubstr("limit of open files"));

  // A program is told what the server said, not the library's words for the code.
  Process program([&] {
    if (!become_user("sys")) return 2;
    const Client client(cluster.home(MASTER));
    const uint32_t code = client.get("DATABASE.missing").code;
    std::cout << client.last_error() << std::flush;
    return static_cast<int>(code);
  });
  EXPECT_EQ(program.wait().value_or(-1), static_cast<int>(QELIX_ERR_TOO_MANY_CONNECTIONS));
  EXPECT_THAT(program.output(), StartsWith("QELC-52: "));
  EXPECT_THAT(program.output(), testing::HasSubstr("limit of open files"));
  EXPECT_THAT(program.output(), testing::Not(testing::HasSubstr("as a user may")));
  EXPECT_EQ(Client(cluster.home(MASTER)).get("DATABASE.missing").code, QELIX_ERR_NO_KEY);
}

// A user at its own bound is told of that, even when the room of all users is full too.
TEST(SharedRoom, IsNamedOnlyWhenTheUserIsWithinItsOwnBound) {
  constexpr uint64_t ROOM = 1000;
  constexpr uint64_t UNKNOWN = UINT64_MAX;  // the room when the limit cannot be read
  constexpr uint32_t OWN = QELATH_USER_MAX_CONNECTIONS;
  const struct {
    uint32_t user;
    uint64_t all;
    uint64_t room;
    qelath_bound met;
  } rows[] = {
      {0, 0, ROOM, qelath_bound::NONE},       {OWN - 1, ROOM - 1, ROOM, qelath_bound::NONE},
      {OWN, OWN, ROOM, qelath_bound::OWN},    {1, ROOM, ROOM, qelath_bound::SHARED},
      {OWN, ROOM, ROOM, qelath_bound::OWN},   {0, ROOM * ROOM, UNKNOWN, qelath_bound::NONE},
      {OWN, OWN, UNKNOWN, qelath_bound::OWN},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(th_bound_met(row.user, row.all, row.room), row.met)
        << row.user << " of " << row.all << " in " << row.room;
  }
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
