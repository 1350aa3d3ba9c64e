// What one request of a user other than root and the home's owner may move, delete or create is
// bounded by etc/node.ini: up to the bound it is done, past it refused with a clear code and
// nothing changed, through the master and through a node that forwards alike. Root and the owner
// have no bound.
#include <gmock/gmock.h>
#include <unistd.h>

#include <iostream>
#include <optional>

#include "platform/node_config.h"
#include "platform/store.h"
#include "server/attack.h"
#include "support/process.h"

using namespace wire;
using testing::HasSubstr;

namespace {

constexpr uint32_t BOUND = 10;
constexpr const char* ACCOUNT = "daemon";
constexpr const char* OWNER = "sync";  // of every home

void set_bound(const std::string& home) {
  std::string error;
  ASSERT_TRUE(node_config_update(
      home,
      [](NodeConfig& config) {
        config.user_max_changed_keys = BOUND;
        return true;
      },
      error))
      << error;
}

// `sizes` are of the trees that the request names: the source and a target, or those it deletes;
// or of the keys that each create makes.
struct Row {
  const char* what;
  const char* who;
  std::vector<uint32_t> sizes;
  uint32_t code;
  size_t value = 0;  // of the keys below each tree's top, or of each created key
};

// A name `levels` below `above`.
std::string chain(const std::string& above, uint32_t levels) {
  std::string name = above;
  for (uint32_t level = 0; level < levels; ++level) name += ".c";
  return name;
}

// A create names a key whose ancestors are missing from `top` down, which it makes on its way.
// `sizes` are of the keys that each create makes: one create, or a batch of them below `top`,
// which is then shared. The value is for the caller to add.
std::vector<Message> creates_of(const Row& row, const std::string& top) {
  const bool single = std::string(row.what) == "deep create";
  std::vector<Message> creates;
  for (size_t i = 0; i < row.sizes.size(); ++i) {
    const std::string name = single ? chain(top, row.sizes[i] - 1)
                                    : chain(top + ".t" + std::to_string(i), row.sizes[i] - 1);
    const std::string parent = top.substr(0, top.rfind('.'));
    creates.push_back(
        request(row.value == 0 ? CREATE : CREATE_AND_SET, parent, name.substr(parent.size() + 1)));
  }
  return creates;
}

class ChangeBound : public testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    for (uint32_t node = MASTER; node <= OTHER; ++node) {
      ASSERT_NO_FATAL_FAILURE(set_bound(cluster.home(node)));
    }
    give_tree(cluster.root(), OWNER);  // a server that root starts runs as the owner
    cluster.start_all();
    const Client root(cluster.home(MASTER));
    ASSERT_EQ(root.create(TOP, attribute(ACCOUNT, "", QELIX_PERM_ALL, 0, 0)), QELIX_OK);
  }

  // A key of the account's and those below it, `keys` in all; those below have a value of `value`
  // bytes.
  std::string tree(const std::string& name, uint32_t keys, size_t value) {
    RawClient account(cluster.home(MASTER), ACCOUNT);
    EXPECT_EQ(account.call(request(CREATE, TOP, name)).code(), QELIX_OK);
    std::vector<Message> below;
    for (uint32_t i = 1; i < keys; ++i) {
      const Message create =
          request(value == 0 ? CREATE : CREATE_AND_SET, TOP + "." + name, "k" + std::to_string(i));
      below.push_back(value == 0 ? create : create.with_value(long_value(value)));
    }
    if (!below.empty()) {
      EXPECT_EQ(account.batch(below).code(), QELIX_OK);
    }
    return TOP + "." + name;
  }

  // How many keys the tree at `name` holds, as the master reads it; 0 when it is not there.
  uint32_t keys_at(const std::string& name) {
    RawClient account(cluster.home(MASTER), ACCOUNT);
    if (account.call(request(OPEN, name)).code() != QELIX_OK) return 0;
    const Message list = account.call(request(ENUMERATE, name));
    return 1 + (list.code() == QELIX_OK ? list.number(res::LIST_COUNT) : 0);
  }

  // Makes what the row's creates name below `top`, which is missing, or refuses and makes nothing.
  void check_creates(const Row& row, const std::string& top) {
    std::vector<Message> creates = creates_of(row, top);
    RawClient client(cluster.home(GetParam()), row.who);
    const std::string value = long_value(row.value);
    Message reply;
    if (creates.size() == 1) {
      reply = row.value == 0 ? client.call(creates[0]) : client.upload(creates[0], value);
    } else {
      if (row.value != 0) {
        for (Message& create : creates) create = create.with_value(value);
      }
      reply = client.batch(creates);
    }
    EXPECT_EQ(reply.code(), row.code);
    RawClient root(cluster.home(MASTER), "root");
    if (row.code == QELIX_ERR_TOO_MUCH_WORK) {
      EXPECT_EQ(root.call(request(OPEN, top)).code(), QELIX_ERR_NO_KEY);
      return;
    }
    for (const Message& create : creates) {
      const std::string name = create.text(req::KEY) + "." + create.text(req::SUBKEY);
      EXPECT_EQ(root.call(request(OPEN, name)).code(), QELIX_OK) << name;
    }
  }

  const std::string TOP = "DATABASE.account";
  Cluster cluster{{.nodes = OTHER}};
};

Message change_of(const Row& row, const std::vector<std::string>& trees) {
  const std::string what = row.what;
  if (what == "delete") return request(DELETE_TREE, trees[0]);
  if (what == "move") return request(MOVE, trees[0], trees[0] + "_moved");
  return request(MOVE_OVER_TREE, trees[0], trees[1]);  // "move over"
}

std::vector<Message> batch_of(const std::vector<std::string>& trees) {
  return {request(MOVE, trees[0], trees[0] + "_moved"), request(DELETE_TREE, trees[1]),
          request(DELETE_KEY, trees[2])};
}

TEST_P(ChangeBound, HoldsEachRequestAndBatchOfAUserButNotRootOrTheOwner) {
  const Row rows[] = {
      {"move", ACCOUNT, {BOUND}, QELIX_OK},
      {"move", ACCOUNT, {BOUND + 1}, QELIX_ERR_TOO_MUCH_WORK},
      {"move", ACCOUNT, {BOUND / 2}, QELIX_OK, QELP_WEIGHED_BYTES},  // 1 + 4 keys of weight 2
      {"move", ACCOUNT, {BOUND / 2 + 1}, QELIX_ERR_TOO_MUCH_WORK, QELP_WEIGHED_BYTES},
      {"delete", ACCOUNT, {BOUND}, QELIX_OK},
      {"delete", ACCOUNT, {BOUND + 1}, QELIX_ERR_TOO_MUCH_WORK},
      {"move over", ACCOUNT, {BOUND / 2, BOUND / 2}, QELIX_OK},
      {"move over", ACCOUNT, {BOUND / 2, BOUND / 2 + 1}, QELIX_ERR_TOO_MUCH_WORK},
      {"batch", ACCOUNT, {BOUND / 2, BOUND / 2 - 1, 1}, QELIX_OK},
      {"batch", ACCOUNT, {BOUND / 2, BOUND / 2, 1}, QELIX_ERR_TOO_MUCH_WORK},
      {"deep create", ACCOUNT, {BOUND}, QELIX_OK},
      {"deep create", ACCOUNT, {BOUND + 1}, QELIX_ERR_TOO_MUCH_WORK},
      // The key weighs 1 + 5 with its value, its 4 ancestors 1 each.
      {"deep create", ACCOUNT, {BOUND / 2}, QELIX_OK, BOUND / 2 * QELP_WEIGHED_BYTES},
      {"deep create",
       ACCOUNT,
       {BOUND / 2},
       QELIX_ERR_TOO_MUCH_WORK,
       (BOUND / 2 + 1) * QELP_WEIGHED_BYTES},
      // With the top that they share: 1 + 5 + 4, and one more.
      {"creates", ACCOUNT, {BOUND / 2, BOUND / 2 - 1}, QELIX_OK},
      {"creates", ACCOUNT, {BOUND / 2, BOUND / 2}, QELIX_ERR_TOO_MUCH_WORK},
      {"deep create", "root", {BOUND + 1}, QELIX_OK},
      {"creates", OWNER, {BOUND, BOUND}, QELIX_OK},
      {"move", "root", {BOUND + 1}, QELIX_OK},
      {"delete", "root", {BOUND + 1}, QELIX_OK},
      {"batch", "root", {BOUND, BOUND, 1}, QELIX_OK},
      {"move over", OWNER, {BOUND, BOUND}, QELIX_OK},
      {"delete", OWNER, {BOUND + 1}, QELIX_OK},
  };
  for (size_t index = 0; index < std::size(rows); ++index) {
    const Row& row = rows[index];
    SCOPED_TRACE(std::string(row.what) + " by " + row.who + " of " +
                 testing::PrintToString(row.sizes));
    if (std::string(row.what).ends_with("create") || std::string(row.what) == "creates") {
      check_creates(row, TOP + ".r" + std::to_string(index));
      continue;
    }
    std::vector<std::string> trees;
    for (size_t i = 0; i < row.sizes.size(); ++i) {
      trees.push_back(
          tree("r" + std::to_string(index) + "t" + std::to_string(i), row.sizes[i], row.value));
    }
    RawClient client(cluster.home(GetParam()), row.who);
    const bool is_batch = std::string(row.what) == "batch";
    const Message reply =
        is_batch ? client.batch(batch_of(trees)) : client.call(change_of(row, trees));
    EXPECT_EQ(reply.code(), row.code);
    if (row.code == QELIX_ERR_TOO_MUCH_WORK) {
      if (!is_batch) {
        EXPECT_THAT(reply.text(res::ERROR_TEXT), HasSubstr(std::to_string(BOUND) + " at most"));
      }
      for (size_t i = 0; i < trees.size(); ++i) EXPECT_EQ(keys_at(trees[i]), row.sizes[i]) << i;
      EXPECT_EQ(keys_at(trees[0] + "_moved"), 0U);
    } else if (std::string(row.what) == "move over") {
      EXPECT_EQ(keys_at(trees[0]), 0U);
      EXPECT_EQ(keys_at(trees[1]), row.sizes[0]);
    } else {
      for (const std::string& gone : trees) EXPECT_EQ(keys_at(gone), 0U) << gone;
      if (std::string(row.what) != "delete") {
        EXPECT_EQ(keys_at(trees[0] + "_moved"), row.sizes[0]);
      }
    }
  }
}

// A program is given the bound with the code, through the master and through a node that forwards.
TEST_P(ChangeBound, ARefusalThroughTheLibraryNamesTheBound) {
  const std::string big = tree("big", BOUND + 1, 0);
  Process program([&] {
    if (!become_user(ACCOUNT)) return -1;
    const Client client(cluster.home(GetParam()));
    const uint32_t code = client.move(big, big + "_moved");
    std::cout << client.last_error() << std::flush;
    return static_cast<int>(code);
  });
  EXPECT_EQ(program.wait().value_or(-1), static_cast<int>(QELIX_ERR_TOO_MUCH_WORK));
  EXPECT_THAT(program.output(), testing::StartsWith("QELC-54: "));
  EXPECT_THAT(program.output(), HasSubstr("(" + std::to_string(BOUND) + " at most)"));
  EXPECT_EQ(keys_at(big), BOUND + 1);
}

INSTANTIATE_TEST_SUITE_P(On, ChangeBound, testing::Values(MASTER, OTHER), OnEitherRoad::name);

// The server of the node-local registry has the same handlers, and the same bound.
TEST(NodeLocalChangeBound, RefusesAUsersMoveOfATreePastTheBound) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  Cluster cluster;
  ASSERT_NO_FATAL_FAILURE(set_bound(cluster.home()));
  cluster.start_local();
  const std::string tree = "DATABASE.account.tree";  // the account's, as all on its way
  {
    const Client root(cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_CLIENT));
    const qelix_security own = attribute(ACCOUNT, "", QELIX_PERM_ALL, 0, 0);
    for (uint32_t i = 1; i <= BOUND; ++i) {
      ASSERT_EQ(root.create(tree + ".k" + std::to_string(i), own), QELIX_OK);
    }
  }
  const auto move_as = [&](const char* user) {
    Process mover([&] {
      if (!become_user(user)) return -1;
      const Client client(cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_CLIENT));
      return static_cast<int>(client.move(tree, tree + "_moved"));
    });
    return mover.wait().value_or(-1);
  };
  EXPECT_EQ(move_as(ACCOUNT), static_cast<int>(QELIX_ERR_TOO_MUCH_WORK));
  const Client root(cluster.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_CLIENT));
  EXPECT_EQ(root.subkeys(tree).data.size(), BOUND);
  EXPECT_EQ(move_as("root"), static_cast<int>(QELIX_OK));
}

}  // namespace
