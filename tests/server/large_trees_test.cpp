// An account that moves and deletes a tree of its own, far larger than one request of a user may
// change, or that makes one in a batch of creates, holds up nobody: root's calls through every node
// stay quick, since each such request is refused before it changes anything, while the account's
// requests within the bound go through.
#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <vector>

#include "platform/node_config.h"
#include "server/attack.h"
#include "util/key_name.h"

using namespace wire;

namespace {

constexpr const char* ACCOUNT = "daemon";
constexpr size_t LARGE_TREE = 30 * QELIX_MAX_BATCH_OPERATIONS;  // keys below its top
constexpr size_t SMALL_TREE = 100;
// Each key of the large tree holds as long a value as a batch may set.
constexpr size_t LARGE_VALUE = QELIX_MAX_BATCH_VALUE_SIZE;
static_assert(LARGE_TREE > DEFAULT_USER_MAX_CHANGED_KEYS &&
              SMALL_TREE < DEFAULT_USER_MAX_CHANGED_KEYS);

class LargeTrees : public AttackedCluster {
 protected:
  // A key of the account's own with `keys` below it, each with a value of `value` bytes, made as
  // the account makes them: in batches.
  std::string own_tree(RawClient& account, const std::string& name, size_t keys, size_t value) {
    const std::string top = OPEN + "." + ACCOUNT + "." + name;
    EXPECT_EQ(account.call(request(CREATE, OPEN, std::string(ACCOUNT) + "." + name)).code(),
              QELIX_OK);
    std::vector<Message> creates;
    for (size_t i = 0; i < keys; ++i) {
      creates.push_back(
          request(CREATE_AND_SET, top, "k" + std::to_string(i)).with_value(long_value(value)));
      if (creates.size() == QELIX_MAX_BATCH_OPERATIONS || i + 1 == keys) {
        EXPECT_EQ(account.batch(creates).code(), QELIX_OK);
        creates.clear();
      }
    }
    return top;
  }

  // Creates of `top`'s keys k0, k1... each with a chain of missing ancestors below it as deep as
  // a key may lie, a batch's worth.
  std::vector<Message> deep_creates(const std::string& top) {
    std::vector<Message> creates;
    for (size_t i = 0; i < QELIX_MAX_BATCH_OPERATIONS; ++i) {
      std::string name = top + ".k" + std::to_string(i);
      for (uint32_t depth = u_get_depth(name); depth < QELIX_MAX_KEY_DEPTH; ++depth) name += ".c";
      creates.push_back(request(CREATE, OPEN, name.substr(OPEN.size() + 1)));
    }
    return creates;
  }

  // A connection of the account's to each node, the master's first.
  std::deque<RawClient> through_every_node() {
    std::deque<RawClient> through;
    for (uint32_t node = MASTER; node <= THIRD; ++node) {
      through.emplace_back(cluster.home(node), ACCOUNT);
    }
    return through;
  }

  // The tree at `name` moves to the other name of `names`, which it then bears.
  static uint32_t move(RawClient& client, std::array<std::string, 2>& names) {
    const uint32_t code = client.call(request(MOVE, names[0], names[1])).code();
    if (code == QELIX_OK) std::swap(names[0], names[1]);
    return code;
  }
};

TEST_F(LargeTrees, AnAccountMovingAndDeletingItsLargeTreeHoldsUpNobodyElse) {
  RawClient maker(cluster.home(MASTER), ACCOUNT);
  std::array<std::string, 2> large = {own_tree(maker, "large", LARGE_TREE, LARGE_VALUE), ""};
  large[1] = large[0] + "_moved";
  std::array<std::string, 2> small = {own_tree(maker, "small", SMALL_TREE, 0), ""};
  small[1] = small[0] + "_moved";

  std::map<uint32_t, size_t> codes;
  std::vector<Millis> took;
  const auto timed = [&](const std::function<uint32_t()>& call) {
    const auto began = std::chrono::steady_clock::now();
    const uint32_t code = call();
    took.emplace_back(std::chrono::steady_clock::now() - began);
    ++codes[code];
    return code;
  };
  withstand([&](const GoingOn& going_on) {
    std::deque<RawClient> through = through_every_node();
    try {
      for (size_t round = 0; going_on(); ++round) {
        RawClient& client = through[round % THIRD];
        timed([&] { return move(client, large); });
        if (timed([&] { return client.call(request(DELETE_TREE, large[0])).code(); }) == QELIX_OK) {
          // Only where nothing bounds the account: it makes its tree again.
          const std::string name = large[0].substr(large[0].rfind('.') + 1);
          large[0] = own_tree(maker, name, LARGE_TREE, LARGE_VALUE);
        }
        timed([&] { return move(client, small); });
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the account's connection broke off: " << error.what();
    }
    // The account's requests keep the locks busy within their bound, and each of root's calls that
    // takes them may wait out two: the one that its node relays, and the next, which has reached
    // the master first through another node. A cached read takes none.
    std::ranges::nth_element(took, took.begin() + static_cast<ptrdiff_t>(took.size() / 2));
    const Millis typical = took.empty() ? Millis{0} : took[took.size() / 2];
    std::cout << "the account's requests took " << typical.count() << " ms at the median\n";
    for (CallKind& kind : calls) {
      if (kind.name != "cached read") kind.waited_out = 2 * typical;
    }
  });
  for (const auto& [code, count] : codes) {
    std::cout << count << " of the account's requests gave " << code << "\n";
  }
  EXPECT_GT(codes[QELIX_OK], 0U);
  EXPECT_GT(codes[QELIX_ERR_TOO_MUCH_WORK], 0U);
  EXPECT_EQ(codes.size(), 2U);
  RawClient lister(cluster.home(OTHER), ACCOUNT);
  const auto asked = std::chrono::steady_clock::now();
  const Message list = lister.call(request(ENUMERATE, large[0]));
  std::cout << "a list of the large tree's " << list.number(res::LIST_COUNT) << " subkeys took "
            << Millis(std::chrono::steady_clock::now() - asked).count() << " ms\n";
  EXPECT_EQ(list.number(res::LIST_COUNT), LARGE_TREE);
}

}  // namespace

// Each create makes the missing keys on its way, and a batch of creates, each with a chain of them
// as deep as keys go, would make over a hundred thousand keys under the lock.
TEST_F(LargeTrees, AnAccountCreatingDeepChainsHoldsUpNobodyElse) {
  std::map<uint32_t, size_t> codes;
  const std::string top = OPEN + "." + ACCOUNT;
  withstand([&](const GoingOn& going_on) {
    std::deque<RawClient> through = through_every_node();
    try {
      for (size_t round = 0; going_on(); ++round) {
        // Straight to the master, whose lock the creates would hold: a node that forwards a batch
        // holds its own for the batch's way there and back, whatever the batch does.
        const std::string chains = top + ".deep" + std::to_string(round);
        ++codes[through.front().batch(deep_creates(chains)).code()];
        // A create that makes one key goes through as before.
        const std::string own = std::string(ACCOUNT) + ".own" + std::to_string(round);
        ++codes[through[round % THIRD].call(request(CREATE, OPEN, own)).code()];
      }
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the account's connection broke off: " << error.what();
    }
  });
  for (const auto& [code, count] : codes) {
    std::cout << count << " of the account's requests gave " << code << "\n";
  }
  EXPECT_GT(codes[QELIX_OK], 0U);
  EXPECT_EQ(codes[QELIX_ERR_TOO_MUCH_WORK], codes[QELIX_OK]);
  EXPECT_EQ(codes.size(), 2U);
  RawClient account(cluster.home(OTHER), ACCOUNT);
  EXPECT_EQ(account.call(request(wire::OPEN, top + ".deep0")).code(), QELIX_ERR_NO_KEY);
}
