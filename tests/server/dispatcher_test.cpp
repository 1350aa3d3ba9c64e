// What a request has to pass before it meets its handler.
#include <unistd.h>

#include "server/served_cluster.h"

namespace {

using wire::request;

constexpr uint32_t BACKUP = 17;
constexpr uint32_t FORCED_UPGRADE = 26;
constexpr uint32_t CHECK_STORAGE = 27;

TEST(Dispatcher, RefusesUnknownOperationsAndChecksALocation) {
  ServedCluster cluster(1);
  RawClient raw(cluster.home());
  // Covers gaps between the known numbers as well as 0 and the largest value, none of which may
  // reach a handler.
  for (const uint32_t op : {0U, 5U, 9U, 18U, 20U, 21U, 22U, 28U, 0xFFFFFFFFU}) {
    EXPECT_EQ(raw.call(request(op, "DATABASE")).code(), QELIX_ERR_UNKNOWN_OPERATION) << op;
  }
  EXPECT_EQ(raw.call(request(CHECK_STORAGE, cluster.scratch() / "device")).code(), QELIX_OK);
  EXPECT_NE(raw.call(request(CHECK_STORAGE, cluster.scratch() / "no/where")).code(), QELIX_OK);
}

TEST(Dispatcher, HoldsAnOperationBackUntilTheActiveVersionAllowsIt) {
  // Pairs a request with the first active version that allows it. The requests needn't succeed, as
  // only a refusal for the version counts.
  const std::vector<std::pair<const char*, wire::Message>> first_allowed = {
      {"10.1.0.2.0", request(wire::OPEN, "DATABASE")},
      {"10.2.0.0.0", request(wire::MOVE, "DATABASE.a", "DATABASE.b")},
      {"10.2.0.0.0", request(wire::REPLACE_DEVICE)},
      {"11.1.0.1.0", request(BACKUP)},
      {"11.2.0.0.0", request(wire::BATCH).with(wire::req::COUNT, 0xFFFFFFFFU)},
      {"11.2.0.3.0", request(wire::BACKUP_LOCATION, "+NOWHERE")},
      {"11.2.0.4.0", request(CHECK_STORAGE, "/no/where")}};
  // Tries each version with each request, 7 by 7. With 10.2.0.0.0 active, OPEN, MOVE and
  // REPLACE_DEVICE pass and the other four are refused.
  for (const auto& [active, unused] : first_allowed) {
    Cluster cluster({.setup = {"-activeversion", active}});
    cluster.start_all();
    RawClient raw(cluster.home());
    for (const auto& [required, message] : first_allowed) {
      // Comparing as text gives the right order because the parts have equal widths throughout the
      // list. An equal version is allowed.
      EXPECT_EQ(raw.call(message).code() == QELIX_ERR_VERSION, std::string_view(active) < required)
          << "operation " << message.number(wire::req::OP) << " at " << active;
    }
  }
}

class Requester : public OnEitherRoad {
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  }
};

TEST_P(Requester, NeedsPrivilegeToAdminister) {
  RawClient stranger(home(), STRANGER);
  for (const uint32_t op :
       std::initializer_list<uint32_t>{wire::REPLACE_DEVICE, BACKUP, wire::UPGRADE,
                                       wire::BACKUP_LOCATION, FORCED_UPGRADE, CHECK_STORAGE}) {
    // The same path goes with each operation, whether it takes one or not, since the refusal has
    // to come before the argument matters.
    EXPECT_EQ(stranger.call(request(op, cluster.scratch().path())).code(), QELIX_ERR_PERMISSION)
        << op;
  }
}

TEST_P(Requester, CannotTakeAnotherNameAtFirstOrLater) {
  ASSERT_EQ(cluster.on(MASTER).put("DATABASE.k", "v"), QELIX_OK);
  // Overrides the user name in the request, while the connection still belongs to the stranger.
  const wire::Message as_root =
      request(wire::DELETE_KEY, "DATABASE.k").with(wire::req::USER, "root");
  RawClient stranger(home(), STRANGER);
  EXPECT_EQ(stranger.call(as_root).code(), QELIX_ERR_PERMISSION);
  // An accepted request under the stranger's own name comes in between, so the second attempt
  // meets a connection already in use.
  ASSERT_EQ(stranger.call(request(wire::OPEN, "SYSTEM.version")).code(), QELIX_OK);
  EXPECT_EQ(stranger.call(as_root).code(), QELIX_ERR_PERMISSION);
  EXPECT_EQ(cluster.get("DATABASE.k"), "v");
}

INSTANTIATE_ON_EITHER_ROAD(Requester);

}  // namespace
