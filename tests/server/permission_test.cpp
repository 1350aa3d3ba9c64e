// What the server lets an unprivileged user do.
#include <unistd.h>

#include <optional>

#include "server/served_cluster.h"

using namespace wire;

namespace {

// Two identities meet in each test: root, through `cluster`, lays out keys with chosen levels, and
// `stranger` then sends the requests that are judged against them. Root reads the keys back, so a
// refusal is checked by its code and often by the state it leaves as well.
class Permissions : public OnEitherRoad {
 protected:
  // The skip returns before the connection is made and keeps the test body from running, so the
  // tests may use `stranger` unchecked.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
    stranger.emplace(home(), STRANGER);
  }

  // Root owns the key and the group gets nothing, so what the stranger may do rests on `level`
  // alone.
  static qelix_security for_others(uint32_t level) { return attribute("root", "", 63, 0, level); }
  // Every node caches the key.
  void make(const std::string& name, uint32_t level) {
    ASSERT_EQ(cluster.on(THIRD).put(name, "old", for_others(level)), QELIX_OK);
    // Set on its own too, so that the level holds whether the put made the key or found it there.
    ASSERT_EQ(cluster.on(THIRD).set_security(name, for_others(level)), QELIX_OK);
    ASSERT_EQ(cluster.get(name), "old");
  }
  // Sent alone and then as a batch of one, since both ways must judge alike.
  void expect_refused(const Message& change) {
    EXPECT_EQ(stranger->call(change).code(), QELIX_ERR_PERMISSION);
    EXPECT_EQ(stranger->batch({change}).code(), QELIX_ERR_PERMISSION);
  }

  std::optional<RawClient> stranger;
};

TEST_P(Permissions, EachOperationNeedsExactlyItsLevel) {
  // Open to all, so that in the MOVE below only the level of the moved key decides.
  make("DATABASE.open", QELIX_PERM_ALL);
  const std::string key = "DATABASE.k";
  const std::pair<Message, uint32_t> needs[] = {
      {request(OPEN, key), 1},
      {request(GET_VALUE, key), 1},
      {request(GET_SECURITY, key), 1},
      {request(ENUMERATE, key), 2},
      {request(SET_VALUE, key).with_value("new"), 4},
      {request(DELETE_VALUE, key), 4},
      {request(SET_SECURITY, key), 4},
      {request(CREATE, key, "x.y"), 32},
      {request(CREATE_AND_SET, key, "z").with_value("new"), 32},
      {request(DELETE_KEY, key), 40},
      {request(DELETE_TREE, key), 40},
      {request(MOVE, key, "DATABASE.open.k"), 52},
  };
  for (const auto& [operation, level] : needs) {
    const uint32_t op = operation.number(req::OP);
    SCOPED_TRACE(op);
    // The last round may have left the key deleted, moved or with subkeys; on the first there is
    // nothing to remove, so the result is not checked.
    cluster.on(THIRD).remove(key, true);
    // One less clears the lowest bit of the level and sets those below it: 40 (101000) becomes 39
    // (100111), which lacks 8 but still has 32.
    make(key, level - 1);
    const Message refusal = stranger->call(operation);
    EXPECT_EQ(refusal.code(), QELIX_ERR_PERMISSION);
    EXPECT_EQ(refusal.text(res::VALUE) + refusal.text(res::ATTRIBUTE + attr::USER), "");
    if (op > ENUMERATE) expect_refused(operation);
    EXPECT_EQ(cluster.get(key), "old");

    make(key, level);
    // ENUMERATE gets past the permission check and then finds that the key has no subkeys.
    EXPECT_EQ(stranger->call(operation).code(), op == ENUMERATE ? QELIX_ERR_NO_MORE_SUBKEYS : 0);
  }
}

TEST_P(Permissions, DeletesAndMovesAskEveryKeyThatTheyTouch) {
  for (const char* name : {"DATABASE.open", "DATABASE.open.free", "DATABASE.open.tree"}) {
    make(name, QELIX_PERM_ALL);
  }
  // One short of the 40 that a delete needs, so this one key must stop whatever would remove the
  // tree around it.
  make("DATABASE.open.tree.held", 39);
  // One short of the 32 that a create needs, so nothing may be moved to below it.
  make("DATABASE.closed", 31);
  expect_refused(request(DELETE_TREE, "DATABASE.open.tree"));
  expect_refused(request(MOVE, "DATABASE.open.tree", "DATABASE.open.new"));
  expect_refused(request(MOVE, "DATABASE.open.free", "DATABASE.closed.new"));
  expect_refused(request(MOVE, "DATABASE.open.free", "DATABASE.open.tree.held"));
  expect_refused(request(MOVE_OVER_TREE, "DATABASE.open.free", "DATABASE.open.tree"));
  // A plain MOVE does not replace a key with subkeys, so it fails for that reason, not for the
  // level of `held`.
  EXPECT_EQ(stranger->call(request(MOVE, "DATABASE.open.free", "DATABASE.open.tree")).code(),
            QELIX_ERR_HAS_SUBKEYS);
  EXPECT_EQ(cluster.subkeys("DATABASE.open"), (Names{"free", "tree"}));
  EXPECT_EQ(cluster.get("DATABASE.open.tree.held"), "old");
}

TEST_P(Permissions, CreateAndSetOverwritesOnlyWhatMayBeWritten) {
  make("DATABASE.open", QELIX_PERM_CREATE);
  // The parent allows creating, but `k` exists already and lacks the write level that a new value
  // needs.
  make("DATABASE.open.k", QELIX_PERM_BROWSE);
  const Message overwrite = request(CREATE_AND_SET, "DATABASE.open", "k");
  expect_refused(overwrite.with_value("new"));
  EXPECT_EQ(stranger->upload(overwrite, long_value(13000)).code(), QELIX_ERR_PERMISSION);
  EXPECT_EQ(cluster.get("DATABASE.open.k"), "old");

  make("DATABASE.open.k", QELIX_PERM_WRITE);
  EXPECT_EQ(stranger->call(overwrite.with_value("new")).number(res::DISPOSITION), 51);
  EXPECT_EQ(cluster.get("DATABASE.open.k"), "new");
  // Overwriting changes the value, not the owner: the key stays root's though the stranger wrote
  // it.
  EXPECT_EQ(raw.call(request(GET_SECURITY, "DATABASE.open.k")).text(res::ATTRIBUTE + attr::USER),
            "root");
}

TEST_P(Permissions, ACreateDoesNotRevealAKeyThatMayNotBeRead) {
  make("DATABASE.closed", QELIX_PERM_READ);
  make("DATABASE.closed.secret", QELIX_PERM_NONE);
  const Message answer = stranger->call(request(CREATE, "DATABASE.closed", "secret"));
  EXPECT_EQ(answer.code(), QELIX_ERR_PERMISSION);
  // The refusal must not name the owner of the key that exists there.
  EXPECT_EQ(answer.text(res::ATTRIBUTE + attr::USER), "");
}

TEST_P(Permissions, AttributesAreJudgedAndDefaultedForTheRequester) {
  make("DATABASE.open", QELIX_PERM_ALL);
  const Message changes[] = {request(CREATE, "DATABASE.open", "a"),
                             request(CREATE_AND_SET, "DATABASE.open", "b"),
                             request(SET_SECURITY, "DATABASE.open")};
  for (const Message& change : changes) {
    // Refused in turn: root as owner, root as group, and a group level without a group.
    expect_refused(change.with(req::ATTRIBUTE, for_others(QELIX_PERM_ALL)));
    expect_refused(change.with(req::ATTRIBUTE, attribute(STRANGER, "root", 63, 1, 0)));
    expect_refused(change.with(req::ATTRIBUTE, attribute(STRANGER, "", 63, 1, 0)));
  }
  // Level 3 lacks the 4 that SET_VALUE needs, so the new owner could not write the very value this
  // request sets.
  expect_refused(changes[1].with(req::ATTRIBUTE, attribute(STRANGER, "", 3, 0, 0)));
  // An operation acts for the requester of its batch, whomever it names.
  const Message as_root = changes[0].with(req::USER, "root");
  EXPECT_EQ(stranger->batch({as_root.with(req::ATTRIBUTE, for_others(QELIX_PERM_NONE))}).code(),
            QELIX_ERR_PERMISSION);

  // Without an attribute the same request passes, and the key goes to the stranger, not to the
  // root it names.
  ASSERT_EQ(stranger->batch({as_root}).code(), QELIX_OK);
  ASSERT_EQ(stranger->call(changes[1]).code(), QELIX_OK);
  ASSERT_EQ(stranger->call(changes[2]).code(), QELIX_OK);
  for (const char* name : {"DATABASE.open.a", "DATABASE.open.b", "DATABASE.open"}) {
    for (const uint32_t node : {MASTER, OTHER, THIRD}) {
      qelix_security stored{};
      ASSERT_EQ(cluster.on(node).get_security(name, stored), QELIX_OK);
      EXPECT_STREQ(stored.user_name, STRANGER) << name;
      // The default gives the owner everything and others nothing; on DATABASE.open it replaces
      // the attribute that root had set.
      EXPECT_EQ(std::tuple(stored.user_perm, stored.group_perm, stored.other_perm),
                std::tuple(63, 0, 0));
    }
  }
}

INSTANTIATE_ON_EITHER_ROAD(Permissions);

}  // namespace
