// The master's own changes, made through its server's context, when another node cannot be told.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "records/context.h"
#include "records/thread_layer.h"
#include "server/invalidation_endpoint.h"
#include "support/client.h"
#include "support/cluster.h"

namespace {

constexpr uint32_t MASTER = 1;
constexpr uint32_t OTHER = 2;

// Every key at and below `name`: its value, attribute and subkeys as one text.
using Tree = std::map<std::string, std::string>;

void read_tree(const Client& client, const std::string& name, Tree& tree) {
  const Read<std::string> value = client.get(name);
  qelix_security security{};
  const uint32_t found = client.get_security(name, security);
  const Read<Names> subkeys = client.subkeys(name);
  std::ostringstream seen;
  seen << value.code << " " << value.data << " | " << found << " " << security.user_name << " "
       << security.user_perm << " " << security.group_perm << " " << security.other_perm << " | "
       << subkeys.code;
  for (const std::string& subkey : subkeys.data) seen << " " << subkey;
  tree[name] = seen.str();
  for (const std::string& subkey : subkeys.data) read_tree(client, name + "." + subkey, tree);
}

Tree read_tree(const Client& client, const std::string& name) {
  Tree tree;
  read_tree(client, name, tree);
  return tree;
}

// While it lives, the node's receiver of invalidations has no address that the master can use, as
// when it published a broken one. The master's connection to it is closed first.
class UnreachableNode {
 public:
  UnreachableNode(const Client& master, uint32_t node)
      : threads_(*master.ctx()->qelathctx), node_(node) {
    {
      const std::lock_guard lock(cluster().qelath_jatctx_rwlock);
      qelm_pubdata& data = *cluster().qelath_jatctx_pubdata_table[node_];
      published_ = data;
      data.qelm_pubdata_priv_nodename[0] = '\0';
    }
    qelas_endpt_reset(&threads_, node_);
  }
  UnreachableNode(const UnreachableNode&) = delete;
  UnreachableNode& operator=(const UnreachableNode&) = delete;
  ~UnreachableNode() {
    const std::lock_guard lock(cluster().qelath_jatctx_rwlock);
    *cluster().qelath_jatctx_pubdata_table[node_] = published_;
  }

 private:
  qelath_jatctx& cluster() { return *threads_.jatctx; }

  qelath_ctx& threads_;
  uint32_t node_;
  qelm_pubdata published_{};
};

qelix_security open_to_all() {
  return attribute(getpwuid(geteuid())->pw_name, getgrgid(getegid())->gr_name, QELIX_PERM_ALL,
                   QELIX_PERM_ALL, QELIX_PERM_ALL);
}

struct OwnChange {
  const char* name;
  // Below `top`, which holds "a" = "old" with the subkey "leaf".
  std::function<uint32_t(const Client&, const std::string& top)> make;
};

// The server's own context is the master here, and the other node holds a copy of every key,
// value and subkey list. A change that cannot reach that node must not reach the store either:
// the node would go on serving its copy of the old state.
TEST(OwnChanges, ThatTheOtherNodesCannotAllBeToldFailAndLeaveTheStoreAsItWas) {
  Cluster cluster({.nodes = 2});
  const Client master(cluster.home(MASTER), QELIX_LEVEL_SERVER);
  cluster.start(OTHER);
  const Client other(cluster.home(OTHER));
  const Client store(cluster.home(MASTER), QELIX_LEVEL_STORAGE_READ);

  const OwnChange changes[] = {
      {"create", [](auto& by, auto& top) { return by.create(top + ".a.new"); }},
      {"create_and_set", [](auto& by, auto& top) { return by.put(top + ".a.new", "new"); }},
      {"set_value", [](auto& by, auto& top) { return by.set(top + ".a", "new"); }},
      {"set_security",
       [](auto& by, auto& top) { return by.set_security(top + ".a", open_to_all()); }},
      {"delete_value", [](auto& by, auto& top) { return by.delete_value(top + ".a"); }},
      {"delete_key", [](auto& by, auto& top) { return by.remove(top + ".a.leaf"); }},
      {"delete_tree", [](auto& by, auto& top) { return by.remove(top + ".a", true); }},
      {"move", [](auto& by, auto& top) { return by.move(top + ".a.leaf", top + ".b"); }},
  };
  for (const OwnChange& change : changes) {
    SCOPED_TRACE(change.name);
    const std::string top = std::string("DATABASE.") + change.name;
    ASSERT_EQ(master.put(top + ".a", "old"), QELIX_OK);
    ASSERT_EQ(master.create(top + ".a.leaf"), QELIX_OK);
    const Tree before = read_tree(store, top);
    ASSERT_EQ(read_tree(other, top), before);
    ASSERT_EQ(read_tree(master, top), before);

    {
      const UnreachableNode unreachable(master, OTHER);
      EXPECT_EQ(change.make(master, top), QELIX_ERR_INTERNAL);
    }
    EXPECT_EQ(read_tree(store, top), before);
    EXPECT_EQ(read_tree(master, top), before);
    EXPECT_EQ(read_tree(other, top), before);

    // Once the node can be told, the same change goes through, and every node sees it.
    if (change.make(master, top) != QELIX_OK) {
      ADD_FAILURE() << "the change fails when the node can be told";
      continue;
    }
    const Tree after = read_tree(store, top);
    EXPECT_NE(after, before);
    EXPECT_EQ(read_tree(master, top), after);
    EXPECT_EQ(read_tree(other, top), after);
  }
}

}  // namespace
