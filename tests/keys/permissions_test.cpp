/*
 * Checks what an ordinary user may do with keys that root has set up. Root first prepares keys and
 * attributes directly in the storage through owner(), then as_user starts the servers the road
 * needs and runs the test's body in a child process that has switched to the other user. Failures
 * inside the child come back through its exit status and output. Changes are tried as single calls
 * and in batches, where a refusal appears on execute. Some tests finally read as root or list the
 * keys to see that refused operations left no trace.
 */
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "keys/roads.h"

using namespace std::string_literals;
using testing::HasSubstr;

namespace {

// A user and a group that every Debian system has.
constexpr const char* USER = "daemon";
constexpr const char* GROUP = "daemon";

// Root holds the key with full rights and its group has none, so for the test's user the outcome
// depends on `level` alone.
qelix_security for_others(uint32_t level) { return attribute("root", "root", 63, 0, level); }

// Does without RoadTest because client and servers run under different users here, and the servers
// must not start before root has prepared the keys.
class Permissions : public testing::TestWithParam<TestedRoad> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  }

  // The storage level needs no running server, so root can prepare keys before as_user starts one
  // and check them afterwards.
  [[nodiscard]] Client owner() const {
    return Client(cluster_.home(), GetParam().in_registry(QELIX_LEVEL_STORAGE));
  }

  // Runs `body` in a process of USER that takes the road, at `level` when one is given.
  void as_user(const std::function<void(const Client&)>& body, std::optional<uint32_t> level = {}) {
    const TestedRoad& road = GetParam();
    // Below the client level the user's process opens the storage files itself. They are opened up
    // before the first start and again after each one, since a server may create new files. A
    // client goes through its server and needs no such access.
    if (road.level != QELIX_LEVEL_CLIENT) share_all_files();
    for (uint32_t node = 1; node <= road.node; ++node) {
      // On the road's own node the child process takes the place of the server, so none is started
      // there. For node 2 at the server level just node 1 runs; for a client on node 2 both do.
      if (node == road.node && road.level != QELIX_LEVEL_CLIENT) break;
      road.node_local ? cluster_.start_local(node) : cluster_.start(node);
      if (road.level != QELIX_LEVEL_CLIENT) share_all_files();
    }
    // Switching the user happens in the child, so the test itself stays root. Status 2 means that
    // the switch failed and 1 that an expectation failed; the parent would not notice the latter
    // otherwise, as the child counts failures in its own memory.
    Process user([&] {
      if (!become_user(USER)) return 2;
      body(Client(cluster_.home(road.node), road.in_registry(level.value_or(road.level))));
      return HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(user.wait(), 0) << user.output();
  }

 private:
  // Without making the user the home's owner, who would be privileged, and without opening the
  // homes themselves to the user, since root would then no longer trust them.
  void share_all_files() const {
    namespace fs = std::filesystem;
    // Servers may already be running and can delete a file between the listing and this call.
    // Passing an error code keeps the call from throwing in that case, and the result is ignored
    // on purpose.
    std::error_code gone_meanwhile;
    for (const auto& entry : fs::recursive_directory_iterator(cluster_.root())) {
      // Changing permissions follows symbolic links, so a link could lead the call to a file
      // outside the cluster's directory or to a home that has to stay closed.
      if (entry.is_symlink() || is_home(entry.path())) continue;
      fs::permissions(entry, fs::perms::all, gone_meanwhile);
    }
  }
  [[nodiscard]] bool is_home(const std::filesystem::path& path) const {
    for (uint32_t node = 1; node <= cluster_.size(); ++node) {
      if (path == cluster_.home(node)) return true;
    }
    return false;
  }

  Cluster cluster_{{.nodes = GetParam().node}};
};
ON_ALL_ROADS(Permissions);

// Every operation gets two keys of its own, one that grants exactly the level it needs and one
// that grants one less. It must succeed on the first and fail on the second, which pins the
// required level from both sides.
TEST_P(Permissions, EachOperationNeedsItsLevel) {
  using Operation = std::function<uint32_t(const Client&, const std::string&)>;
  // Wraps a change so that it is queued and then executed. A refusal while queueing is returned as
  // it is, otherwise the result of the execution counts. The inner lambda copies `queue`, because
  // it outlives this call.
  const auto in_batch = [](auto queue) -> Operation {
    return [=](const Client& user, const std::string& key) {
      Batch batch(user);
      const uint32_t code = queue(batch, key);
      return code != QELIX_OK ? code : batch.execute();
    };
  };
  const auto single = [](auto change) -> Operation { return change; };
  std::vector<std::pair<uint32_t, Operation>> needs = {
      {QELIX_PERM_READ, [](auto& user, auto& key) { return user.get(key).code; }},
      {QELIX_PERM_ENUMERATE, [](auto& user, auto& key) { return user.subkeys(key).code; }},
  };
  // The changes are generic lambdas, so the same one compiles for a Client and for a Batch and
  // enters the table twice. The two reads above are tried as single calls.
  const auto add = [&](uint32_t level, auto change) {
    needs.emplace_back(level, single(change));
    needs.emplace_back(level, in_batch(change));
  };
  add(QELIX_PERM_WRITE, [](auto& user, auto& key) { return user.set(key, "changed"); });
  add(QELIX_PERM_WRITE, [](auto& user, auto& key) { return user.put(key, "changed"); });
  add(QELIX_PERM_WRITE, [](auto& user, auto& key) { return user.delete_value(key); });
  add(QELIX_PERM_WRITE, [](auto& user, auto& key) { return user.set_security(key, {}); });
  add(QELIX_PERM_CREATE, [](auto& user, auto& key) { return user.create(key + ".a.b"); });
  add(QELIX_PERM_CREATE, [](auto& user, auto& key) { return user.put(key + ".a", "new"); });
  add(QELIX_PERM_DELETE, [](auto& user, auto& key) { return user.remove(key); });
  add(QELIX_PERM_DELETE, [](auto& user, auto& key) { return user.remove(key, true); });

  // The index gives each operation its own key, so a granted deletion cannot disturb the
  // operations after it.
  const auto key = [](const char* kind, size_t i) {
    return "DATABASE."s + kind + std::to_string(i);
  };
  {
    const Client root = owner();
    // The top key grants everything, which leaves the key itself as the reason for a refusal.
    ASSERT_EQ(root.set_security("DATABASE", for_others(QELIX_PERM_ALL)), QELIX_OK);
    for (size_t i = 0; i < needs.size(); ++i) {
      ASSERT_EQ(root.put(key("granted", i), "old", for_others(needs[i].first)), QELIX_OK);
      // One below the needed level: for QELIX_PERM_READ, which is 1, the key grants 0.
      ASSERT_EQ(root.put(key("refused", i), "old", for_others(needs[i].first - 1)), QELIX_OK);
    }
  }
  as_user([&](const Client& user) {
    for (size_t i = 0; i < needs.size(); ++i) {
      EXPECT_EQ(needs[i].second(user, key("granted", i)), QELIX_OK) << i;
      // The second time the attribute is cached.
      EXPECT_EQ(needs[i].second(user, key("refused", i)), QELIX_ERR_PERMISSION) << i;
      EXPECT_EQ(needs[i].second(user, key("refused", i)), QELIX_ERR_PERMISSION) << i;
    }
  });
  const Client root = owner();
  for (size_t i = 0; i < needs.size(); ++i) {
    // The refused operations, batched ones included, must have changed neither the value nor the
    // list of subkeys.
    EXPECT_EQ(root.get(key("refused", i)), "old");
    EXPECT_EQ(root.subkeys(key("refused", i)), Names{});
  }
}

TEST_P(Permissions, OneOfTheThreeLevelsDecidesAlone) {
  {
    const Client root = owner();
    ASSERT_EQ(root.set_security("DATABASE", for_others(QELIX_PERM_ALL)), QELIX_OK);
    // The user matches the owner, and the group and the others would grant 63. The first match
    // decides alone, so the owner's level 1 allows the read and forbids the write. The next key
    // does the same for the group.
    ASSERT_EQ(root.put("DATABASE.owner", "x", attribute(USER, GROUP, 1, 63, 63)), QELIX_OK);
    ASSERT_EQ(root.put("DATABASE.group", "x", attribute("root", GROUP, 63, 1, 63)), QELIX_OK);
    ASSERT_EQ(root.put("DATABASE.others", "x", attribute("root", "", 63, 63, 1)), QELIX_OK);
    ASSERT_EQ(root.put("DATABASE.secret", "x", for_others(QELIX_PERM_NONE)), QELIX_OK);
  }
  as_user([&](const Client& user) {
    for (const std::string name : {"owner", "group", "others"}) {
      EXPECT_EQ(user.get("DATABASE." + name), "x");
      EXPECT_EQ(user.set("DATABASE." + name, "y"), QELIX_ERR_PERMISSION);
      // The refusal names the user or the group that decided, and both are spelled alike here.
      // When the level for others decided, neither may appear in the text.
      EXPECT_EQ(contains(user.last_error(), USER), name != "others") << user.last_error();
    }
    // A create hands out a handle to a key that exists, but no rights with it.
    QELIXKEY* made = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(qelix_create_key(user, user.open("DATABASE"), "secret", {}, &made, &disposition),
              QELIX_OK);
    const Client::Key secret(user, made);
    qelix_security attribute{};
    // The handle came from a successful create on an existing key, yet the rights are checked
    // again on each use, so reading, listing and asking for the attribute are all refused.
    EXPECT_EQ(read_value(user, secret).code, QELIX_ERR_PERMISSION);
    EXPECT_EQ(read_subkeys(user, secret).code, QELIX_ERR_PERMISSION);
    EXPECT_EQ(qelix_get_key_security(user, secret, &attribute), QELIX_ERR_PERMISSION);
    EXPECT_STREQ(attribute.user_name, "");
  });
}

TEST_P(Permissions, DeletesAndMovesAnswerToEveryKeyThatTheyRemove) {
  {
    const Client root = owner();
    ASSERT_EQ(root.set_security("DATABASE", for_others(QELIX_PERM_ALL)), QELIX_OK);
    ASSERT_EQ(root.create("DATABASE.free", for_others(QELIX_PERM_ALL)), QELIX_OK);
    ASSERT_EQ(root.create("DATABASE.tree.middle", for_others(QELIX_PERM_ALL)), QELIX_OK);
    // The key lies two levels below the one to be removed, so looking at the top of the tree is
    // not enough. Its 39 still lets the user create below it, as the last move shows, while the 31
    // of "closed" does not.
    ASSERT_EQ(root.create("DATABASE.tree.middle.kept", for_others(39)), QELIX_OK);
    ASSERT_EQ(root.create("DATABASE.closed", for_others(31)), QELIX_OK);
  }
  as_user([&](const Client& user) {
    // Applies the same change directly and through a batch. The batch takes it without complaint
    // and reports the refusal when it runs.
    const auto expect_refused = [&](const auto& change) {
      EXPECT_EQ(change(user), QELIX_ERR_PERMISSION);
      Batch batch(user);
      EXPECT_EQ(change(batch), QELIX_OK);
      EXPECT_EQ(batch.execute(), QELIX_ERR_PERMISSION);
    };
    expect_refused([](auto& by) { return by.remove("DATABASE.tree", true); });
    expect_refused([](auto& by) { return by.move("DATABASE.tree", "DATABASE.new"); });
    // The user may take "free" away, but the target's parent does not let it create a subkey. In
    // the next change the target itself would be replaced and thus deleted.
    expect_refused([](auto& by) { return by.move("DATABASE.free", "DATABASE.closed.free"); });
    expect_refused([](auto& by) { return by.move("DATABASE.free", "DATABASE.closed"); });
    expect_refused([](auto& by) {
      return by.move("DATABASE.free", "DATABASE.tree", QELIX_FLAG_MOVE_OVER_TREE);
    });
    // Shows that the refusals above were not caused by the source: the same key moves without
    // trouble once the new parent allows it.
    EXPECT_EQ(user.move("DATABASE.free", "DATABASE.tree.middle.kept.free"), QELIX_OK);
    EXPECT_EQ(user.subkeys("DATABASE"), (Names{"closed", "tree"}));
  });
}

TEST_P(Permissions, AUserGivesKeysOnlyToItselfAndItsGroups) {
  ASSERT_EQ(owner().set_security("DATABASE", for_others(QELIX_PERM_ALL)), QELIX_OK);
  as_user([&](const Client& user) {
    // Each row holds an attribute, the code it must lead to and a piece of the error text. Names
    // the system does not know fail with QELIX_ERR_OS; known names that are not the user's own
    // fail with QELIX_ERR_PERMISSION.
    const struct {
      qelix_security security;
      uint32_t code;
      const char* told;
    } attributes[] = {
        {attribute("root", "", 63, 0, 63), QELIX_ERR_PERMISSION, "root"},
        {attribute(USER, "root", 63, 0, 0), QELIX_ERR_PERMISSION, "root"},
        {attribute(USER, "", 63, 3, 0), QELIX_ERR_PERMISSION, "group"},
        {attribute("no such user", "", 63, 0, 0), QELIX_ERR_OS, "no such user"},
        {attribute(USER, "no such group", 63, 0, 0), QELIX_ERR_OS, "no such group"},
        {attribute("", GROUP, 63, 0, 0), QELIX_ERR_OS, ""},
        {attribute(USER, "", 63, 0, 63), QELIX_OK, ""},
        {attribute(USER, GROUP, 63, 63, 0), QELIX_OK, ""},
    };
    ASSERT_EQ(user.create("DATABASE.own"), QELIX_OK);
    qelix_security given{};
    EXPECT_EQ(user.get_security("DATABASE.own", given), QELIX_OK);
    // Without an attribute a new key belongs to its creator and the creator's group, with full
    // rights for the owner alone.
    EXPECT_EQ(describe(given), USER + ":"s + GROUP + " 63 0 0");
    for (const auto& [security, code, told] : attributes) {
      SCOPED_TRACE(describe(security));
      EXPECT_EQ(user.create("DATABASE.new", security), code);
      // The same attribute must fare alike when it creates a key, changes one and arrives in a
      // batch. The error text below belongs to this call, the latest one.
      EXPECT_EQ(user.set_security("DATABASE.own", security), code);
      EXPECT_THAT(user.last_error(), HasSubstr(told));
      Batch batch(user);
      EXPECT_EQ(batch.put("DATABASE.new", "x", security), QELIX_OK);
      EXPECT_EQ(batch.execute(), code);
    }
    // The user may own the new key, but level 3 does not let even the owner write. As put also has
    // to store a value, the whole call is refused.
    EXPECT_EQ(user.put("DATABASE.unwritable", "x", attribute(USER, "", 3, 0, 0)),
              QELIX_ERR_PERMISSION);
  });
}

// Takes over the fixture but runs on the storage road alone, because the levels tested here open
// the storage without a server.
class UncheckedLevels : public Permissions {};
INSTANTIATE_TEST_SUITE_P(Roads, UncheckedLevels, testing::Values(STORAGE_ROAD));

TEST_P(UncheckedLevels, GrantAllButTheDeletionOfATree) {
  ASSERT_EQ(owner().put("DATABASE.a.b", "x", for_others(QELIX_PERM_NONE)), QELIX_OK);
  // The key grants others nothing, so this read succeeds just because the level skips the check.
  // The ordinary storage level for reading, tried next, is refused on the same key.
  as_user([](const Client& user) { EXPECT_EQ(user.get("DATABASE.a.b"), "x"); },
          QELIX_LEVEL_UNCHECKED_READ);
  as_user(
      [](const Client& user) { EXPECT_EQ(user.get("DATABASE.a.b").code, QELIX_ERR_PERMISSION); },
      QELIX_LEVEL_STORAGE_READ);
  as_user(
      [](const Client& user) {
        EXPECT_EQ(user.put("DATABASE.a.b", "y"), QELIX_OK);
        // Even the unchecked level may not remove a whole tree. The refusal leaves DATABASE.a.b in
        // place, so the single deletion after it still finds its key.
        EXPECT_EQ(user.remove("DATABASE.a", true), QELIX_ERR_PERMISSION);
        EXPECT_EQ(user.remove("DATABASE.a.b"), QELIX_OK);
      },
      QELIX_LEVEL_UNCHECKED_WRITE);
}

}  // namespace
