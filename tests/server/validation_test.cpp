// A client that speaks the protocol itself gains nothing over one that uses the library.
#include <unistd.h>

#include "server/served_cluster.h"

using namespace std::string_literals;
using namespace wire;

namespace {

struct Refusal {
  const char* mistake;
  Message request;
  uint32_t code = QELIX_ERR_BAD_ARGUMENT;
};

std::vector<Refusal> bad_changes() {
  const Message set = request(SET_VALUE, "DATABASE.a");
  const Message good_set = set.with_value("new");
  const std::string field(1024, 'x');
  const std::string wide = "." + std::string(255, 'w');
  const size_t owner = req::ATTRIBUTE + attr::USER;
  const size_t owning_group = req::ATTRIBUTE + attr::GROUP;
  return {
      {"endless key name", good_set.with(req::KEY, field)},
      {"endless subkey name", request(CREATE, "DATABASE.a", field)},
      {"endless user", good_set.with(req::USER, field.substr(0, QELIX_USER_NAME_SIZE))},
      {"endless group", good_set.with(req::GROUP, field.substr(0, QELIX_USER_NAME_SIZE))},
      {"endless owner",
       request(SET_SECURITY, "DATABASE.a").with(owner, field.substr(0, QELIX_USER_NAME_SIZE))},
      {"endless owning group", request(CREATE, "DATABASE.a", "n")
                                   .with(owning_group, field.substr(0, QELIX_USER_NAME_SIZE))},
      {"no name", request(DELETE_TREE, "")},
      {"empty component", request(DELETE_VALUE, "DATABASE..a")},
      {"trailing dot", request(DELETE_TREE, "DATABASE.a.")},
      {"long component", request(DELETE_KEY, "DATABASE" + wide + "w")},
      {"deep name", request(DELETE_KEY, nested("DATABASE", 127)), QELIX_ERR_TOO_DEEP},
      {"no subkey", request(CREATE, "DATABASE.a", "")},
      {"subkey with an empty component", request(CREATE, "DATABASE.a", ".n")},
      {"new name of 1024",
       request(CREATE, "DATABASE.a", std::string(245, 'n') + wide + wide + wide)},
      {"new key at depth 128", request(CREATE_AND_SET, "DATABASE.a", nested("n", 125)),
       QELIX_ERR_TOO_DEEP},
      {"move without a target", request(MOVE, "DATABASE.a", "")},
      {"move onto itself", request(MOVE_OVER_TREE, "DATABASE.a", "DATABASE.a")},
      {"move below itself", request(MOVE, "DATABASE.a", "DATABASE.a.b.c")},
      {"move onto its parent", request(MOVE, "DATABASE.a.b", "DATABASE.a"), QELIX_ERR_HAS_SUBKEYS},
      {"move over its parent", request(MOVE_OVER_TREE, "DATABASE.a.b", "DATABASE.a")},
      {"move to depth 128", request(MOVE, "DATABASE.a", nested("DATABASE", 127)),
       QELIX_ERR_TOO_DEEP},
      {"move to the top", request(MOVE, "DATABASE.a", "TOP"), QELIX_ERR_NO_KEY},
      {"empty type with bytes", set.with_value("x", QELIX_TYPE_EMPTY)},
      {"short number", set.with_value("xyz", QELIX_TYPE_U32)},
      {"long number", set.with_value(long_value(5000), QELIX_TYPE_U64)},
      {"text without an end", set.with_value("text", QELIX_TYPE_TEXT)},
      {"list with one end", set.with_value("text\0"s, QELIX_TYPE_TEXT_LIST)},
      {"unknown type", request(CREATE_AND_SET, "DATABASE.a", "n").with_value("x", 6)},
      {"unknown owner", request(SET_SECURITY, "DATABASE.a").with(owner, "no-such-user"),
       QELIX_ERR_OS},
  };
}

class Validation : public OnEitherRoad {
 protected:
  void SetUp() override {
    ASSERT_EQ(cluster.on(MASTER).put("DATABASE.a", "old"), QELIX_OK);
    ASSERT_EQ(cluster.on(MASTER).create("DATABASE.a.b"), QELIX_OK);
    expect_unchanged();
  }
  void expect_unchanged() {
    EXPECT_EQ(cluster.get("DATABASE.a"), "old");
    EXPECT_EQ(cluster.subkeys("DATABASE.a"), Names{"b"});
  }
};

TEST_P(Validation, RefusesBadChangesAloneAndInABatch) {
  const Message harmless = request(SET_VALUE, "DATABASE.a").with_value("from the batch");
  for (const auto& [mistake, change, code] : bad_changes()) {
    EXPECT_EQ(raw.call(change).code(), code) << mistake;
    EXPECT_EQ(raw.batch({harmless, change}).code(), code) << mistake << " in a batch";
  }
  for (const uint32_t op : {0, 1, 9, 19, 21}) {
    EXPECT_EQ(raw.batch({harmless, request(op, "DATABASE.a")}).code(), QELIX_ERR_BAD_ARGUMENT)
        << op;
  }
  EXPECT_EQ(raw.batch({harmless.with_value(long_value(QELIX_MAX_BATCH_VALUE_SIZE + 1))}).code(),
            QELIX_ERR_BAD_ARGUMENT);
  expect_unchanged();
}

TEST_P(Validation, RefusesBadCountsAndTextsBeforeAnyGoAhead) {
  const Message set = request(SET_VALUE, "DATABASE.a");
  const Refusal refusals[] = {
      {"value beyond the limit", set.with_value(long_value(QELIX_MAX_VALUE_SIZE + 1)),
       QELIX_ERR_VALUE_TOO_BIG},
      {"absurd size", set.with_value("x").with(req::VALUE_SIZE, 0xFFFFFFFF),
       QELIX_ERR_VALUE_TOO_BIG},
      {"chunks for a short value", set.with_value("x").with(req::COUNT, 1)},
      {"no chunks for a long value", set.with_value(long_value(5000)).with(req::COUNT, 0U)},
      {"a chunk too many", set.with_value(long_value(5000)).with(req::COUNT, 2)},
      {"1025 operations", request(BATCH).with(req::COUNT, QELIX_MAX_BATCH_OPERATIONS + 1)},
      {"absurd batch", request(BATCH).with(req::COUNT, 0xFFFFFFFF)},
      {"empty batch", request(BATCH),
       GetParam() == MASTER ? QELIX_ERR_BATCH_EMPTY : QELIX_ERR_BAD_ARGUMENT},
      {"bad name in a read", request(GET_VALUE, ".DATABASE.a")},
      {"open of a name too deep to exist", request(OPEN, nested("DATABASE", 127)),
       QELIX_ERR_NO_KEY},
      {"long device", request(REPLACE_DEVICE, "/" + std::string(260, 'x'))},
      {"sixth device", request(REPLACE_DEVICE, home() + "/new").with(req::VALUE_TYPE, 5)},
      {"long backup location", request(BACKUP_LOCATION, "/" + std::string(260, 'x'))},
      {"long version", request(UPGRADE, "11.2.0.4." + std::string(51, '0'))},
      {"unknown operation", request(9, "DATABASE.a"), QELIX_ERR_UNKNOWN_OPERATION},
  };
  for (const auto& [mistake, bad, code] : refusals) {
    EXPECT_EQ(raw.call(bad).code(), code) << mistake;
  }
  expect_unchanged();
}

TEST_P(Validation, RefusesALongTextWithoutAnEndOnceItHasArrived) {
  const std::string text = long_value(13000);
  for (const Message& change :
       {request(SET_VALUE, "DATABASE.a"), request(CREATE_AND_SET, "DATABASE.a", "n")}) {
    EXPECT_EQ(raw.upload(change, text, QELIX_TYPE_TEXT).code(), QELIX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(raw.upload(change, text + '\0', QELIX_TYPE_TEXT_LIST).code(), QELIX_ERR_BAD_ARGUMENT);
  }
  expect_unchanged();
  EXPECT_EQ(raw.upload(request(SET_VALUE, "DATABASE.a"), text + '\0', QELIX_TYPE_TEXT).code(),
            QELIX_OK);
}

TEST_P(Validation, AFalseDepthOrSourceSparesNoNodeItsInvalidation) {
  const Message set = request(SET_VALUE, "DATABASE.a").with(req::DEPTH, 7).with(req::SOURCE, THIRD);
  ASSERT_EQ(raw.call(set.with_value("alone")).code(), QELIX_OK);
  EXPECT_EQ(cluster.get("DATABASE.a"), "alone");
  ASSERT_EQ(raw.batch({set.with_value("in a batch")}).code(), QELIX_OK);
  EXPECT_EQ(cluster.get("DATABASE.a"), "in a batch");
}

TEST_P(Validation, ASubkeyIsRelativeEvenWhenItLooksLikeAFullName) {
  ASSERT_EQ(raw.call(request(CREATE, "DATABASE.a", "DATABASE.a.x")).code(), QELIX_OK);
  ASSERT_EQ(raw.batch({request(CREATE, "DATABASE.a", "DATABASE.a.y"),
                       request(CREATE, "DATABASE.a", "DATABASE.z")})
                .code(),
            QELIX_OK);
  EXPECT_EQ(cluster.subkeys("DATABASE.a"), (Names{"DATABASE", "b"}));
  EXPECT_EQ(cluster.subkeys("DATABASE.a.DATABASE"), (Names{"a", "z"}));
  EXPECT_EQ(cluster.subkeys("DATABASE.a.DATABASE.a"), (Names{"x", "y"}));
}

INSTANTIATE_ON_EITHER_ROAD(Validation);

TEST(ValueTrace, EndsWhereTheValueEnds) {
  Cluster cluster;
  cluster.set_log_level(5);
  cluster.start_all();
  RawClient raw(cluster.home());
  const Message set =
      request(SET_VALUE, "DATABASE").with_value("abc").with(req::VALUE, "abcBEYOND");
  ASSERT_EQ(raw.call(set).code(), QELIX_OK);
  ASSERT_EQ(raw.call(request(OPEN, "DATABASE")).code(), QELIX_OK);
  EXPECT_TRUE(wait_until([&] { return contains(cluster.log(MASTER), "value = [abc]"); }));
  EXPECT_FALSE(contains(cluster.log(MASTER), "BEYOND"));
}

}  // namespace
