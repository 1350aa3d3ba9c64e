// Ten accounts whose requests each hold the master's lock for long, all relayed through one node,
// hold up nobody else there: the node charges each turn with how long the request held the
// master's lock, so another account's small requests wait for about the one under way, and root's
// go first. Each bound is a few times what the same run measures of one heavy request alone and
// one quiet call, and no less than an idle machine needs.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "platform/node_config.h"
#include "server/attack.h"

using namespace wire;
using std::chrono::steady_clock;

namespace {

constexpr uint32_t RELAY = OTHER;
constexpr std::array<const char*, 10> HEAVY_USERS = {"daemon", "bin",  "sys",  "games", "man",
                                                     "lp",     "mail", "news", "uucp",  "proxy"};
constexpr const char* LIGHT_USER = "www-data";
// Below the top of a tree that moves whole, within what one request of a user may change.
constexpr size_t MOVED_KEYS = 8000;
static_assert(MOVED_KEYS + 1 <= DEFAULT_USER_MAX_CHANGED_KEYS);
// Long names, which a move rewrites.
constexpr size_t MOVED_NAME = 200;
constexpr size_t LISTED_KEYS = 30 * QELIX_MAX_BATCH_OPERATIONS;
// As long a value as a batch may set, which the store reads past as it lists.
constexpr size_t LISTED_VALUE = QELIX_MAX_BATCH_VALUE_SIZE;
constexpr size_t LIST_CONNECTIONS = 3;  // of each account
// A create and a delete in the listed tree this often keep its list out of the node's cache.
constexpr std::chrono::milliseconds CHURN_PAUSE{50};
// What an idle machine gives root's calls and the light account's, the least that they may take.
constexpr Millis ROOT_FLOOR{1000 * SLOWDOWN};
constexpr Millis LIGHT_FLOOR{1500 * SLOWDOWN};
// How many heavy requests, and quiet calls, a call may wait out in the bound: root's waits at its
// node for about the one under way, and the light account's write and read for about two each.
// Each leaves room for one more, since the slowest runs came near those, under a sanitizer too.
constexpr double ROOT_WAITS = 3;
constexpr double LIGHT_WAITS = 6;
constexpr std::chrono::milliseconds JOIN_POLL{1};

Millis since(steady_clock::time_point began) { return steady_clock::now() - began; }

// The longest of `times` runs of `call`, which must succeed.
Millis longest_of(size_t times, const std::function<uint32_t()>& call) {
  Millis longest{0};
  for (size_t i = 0; i < times; ++i) {
    const auto began = steady_clock::now();
    EXPECT_EQ(call(), QELIX_OK);
    longest = std::max(longest, since(began));
  }
  return longest;
}

// A whole list, each chunk acknowledged: WRONG_ANSWER when it broke off or lacks keys.
uint32_t list_whole(RawClient& client, const std::string& key) {
  const Message first = client.call(request(ENUMERATE, key));
  if (first.code() != QELIX_OK) return first.code();
  for (size_t i = 0; i < chunk_count(first.number(res::LIST_SIZE)); ++i) {
    if (client.receive().number(bulk::CODE) != CONTINUE) return WRONG_ANSWER;
    client.send(acknowledgement(CONTINUE));
  }
  return first.number(res::LIST_COUNT) >= LISTED_KEYS ? QELIX_OK : WRONG_ANSWER;
}

class RelayedWork : public AttackedCluster {
 protected:
  void SetUp() override {
    AttackedCluster::SetUp();
    if (IsSkipped()) return;
    light_ = own_key(LIGHT_USER, LIGHT_USER);
    calls.push_back(small_writes_and_reads("light account's small write and read", LIGHT_USER,
                                           light_, LIGHT_FLOOR));
  }

  // A key that `user` makes below OPEN, and so owns, with `keys` below it, each with a value of
  // `value` bytes. Any user may list one whose keys have values.
  std::string own_key(const std::string& user, const std::string& name, size_t keys = 0,
                      size_t value = 0, size_t name_size = 0) {
    RawClient owner(cluster.home(MASTER), user);
    Message create = request(CREATE, OPEN, name);
    if (value != 0) {
      create = create.with(req::ATTRIBUTE, attribute(user.c_str(), "", 63, 0, QELIX_PERM_ALL));
    }
    EXPECT_EQ(owner.call(create).code(), QELIX_OK);
    const std::string top = OPEN + "." + name;
    std::vector<Message> creates;
    for (size_t i = 0; i < keys; ++i) {
      std::string subkey = "k" + std::to_string(i);
      subkey.resize(std::max(subkey.size(), name_size), 'n');
      creates.push_back(value == 0
                            ? request(CREATE, top, subkey)
                            : request(CREATE_AND_SET, top, subkey).with_value(long_value(value)));
      if (creates.size() == QELIX_MAX_BATCH_OPERATIONS || i + 1 == keys) {
        EXPECT_EQ(owner.batch(creates).code(), QELIX_OK);
        creates.clear();
      }
    }
    return top;
  }

  // Bounds every call by a few heavy requests and quiet calls, as measured before the attack.
  void bound_calls(Millis heavy) {
    RawClient light(cluster.home(RELAY), LIGHT_USER);
    uint32_t round = 0;
    const Millis quiet =
        longest_of(3, [&] { return write_and_read_back(light, light_, RELAY, round++); });
    const Millis for_root = std::max(ROOT_FLOOR, ROOT_WAITS * (heavy + quiet));
    const Millis for_light = std::max(LIGHT_FLOOR, LIGHT_WAITS * (heavy + quiet));
    std::cout << "one heavy request alone took " << heavy.count() << " ms, a quiet small write and "
              << "read " << quiet.count() << " ms: root's calls are bounded by " << for_root.count()
              << " ms, the light account's by " << for_light.count() << " ms\n";
    for (CallKind& kind : calls) {
      kind.slowest = kind.name == calls.back().name ? for_light : for_root;
      // Any call may wait out a heavy request, so the median is bounded alike.
      kind.median = kind.slowest;
    }
  }

  // Runs `heavy` in a thread for each connection of each heavy account until the attack is over,
  // and expects all of its requests to succeed. The accounts join one by one, each once another
  // heavy request has been served: requests whose cost nobody knows before they run, which come
  // at once, take turns as equals the first time.
  void attack_with(size_t connections,
                   const std::function<uint32_t(size_t user, RawClient& client)>& heavy) {
    std::atomic<size_t> done = 0;
    std::atomic<size_t> failed = 0;
    withstand([&](const GoingOn& going_on) {
      std::vector<std::jthread> loops;
      for (size_t user = 0; user < HEAVY_USERS.size(); ++user) {
        for (size_t connection = 0; connection < connections; ++connection) {
          loops.emplace_back([&, user] {
            while (done + failed < user && going_on()) std::this_thread::sleep_for(JOIN_POLL);
            std::optional<RawClient> client;
            while (going_on()) {
              try {
                if (!client) client.emplace(cluster.home(RELAY), HEAVY_USERS.at(user));
                ++(heavy(user, *client) == QELIX_OK ? done : failed);
              } catch (const std::exception&) {
                client.reset();
                ++failed;
              }
            }
          });
        }
      }
    });
    std::cout << done << " heavy requests done, " << failed << " failed\n";
    EXPECT_GE(done, HEAVY_USERS.size());
    EXPECT_EQ(failed, 0U);
  }

  std::string light_;
};

// The tree at `names[0]` moves to `names[1]`, and the names change places.
uint32_t move(RawClient& client, std::array<std::string, 2>& names) {
  const uint32_t code = client.call(request(MOVE, names[0], names[1])).code();
  if (code == QELIX_OK) std::swap(names[0], names[1]);
  return code;
}

TEST_F(RelayedWork, TenAccountsMovingTreesThroughOneNodeHoldUpNobodyElse) {
  std::vector<std::array<std::string, 2>> trees;
  for (const char* user : HEAVY_USERS) {
    const std::string top = own_key(user, user, MOVED_KEYS, 0, MOVED_NAME);
    trees.push_back({top, top + "_moved"});
  }
  RawClient mover(cluster.home(RELAY), HEAVY_USERS[0]);
  bound_calls(longest_of(2, [&] { return move(mover, trees[0]); }));
  attack_with(1, [&](size_t user, RawClient& client) { return move(client, trees[user]); });
}

// Every heavy account lists one tree, which holds long values as a store of many such trees
// would: each list costs the master what a list of a tree of its own would, and a churn of it keeps
// each out of the node's cache. The master lists the names alone, never holding the values, so its
// memory stays within the attack's bound.
TEST_F(RelayedWork, TenAccountsListingLargeTreesThroughOneNodeHoldUpNobodyElse) {
  const std::string tree = own_key(HEAVY_USERS[0], "listed", LISTED_KEYS, LISTED_VALUE);
  RawClient churner(cluster.home(MASTER), HEAVY_USERS[0]);
  const auto churn = [&] {
    const uint32_t created = churner.call(request(CREATE, tree, "churn")).code();
    const uint32_t deleted = churner.call(request(DELETE_KEY, tree + ".churn")).code();
    return created == QELIX_OK ? deleted : created;
  };
  RawClient lister(cluster.home(RELAY), HEAVY_USERS[1]);
  bound_calls(longest_of(2, [&] {
    EXPECT_EQ(churn(), QELIX_OK);
    return list_whole(lister, tree);
  }));
  std::atomic<bool> churning = true;
  size_t churn_failures = 0;
  std::jthread churns([&] {
    while (churning) {
      if (churn() != QELIX_OK) ++churn_failures;
      std::this_thread::sleep_for(CHURN_PAUSE);
    }
  });
  attack_with(LIST_CONNECTIONS,
              [&](size_t, RawClient& client) { return list_whole(client, tree); });
  churning = false;
  churns.join();
  EXPECT_EQ(churn_failures, 0U);
}

}  // namespace
