/*
 * Drives the key cache directly through its functions, with no server running. The fixture gives
 * each test a fresh cache and turns answers into strings and booleans that are easy to compare.
 * Changes reach the cache in three ways: plain, pushed with a sequence number, or as a copy that
 * carries the number of its answer and a ticket. The ticket has to be taken before the changes
 * that the copy is to be checked against, and the last two tests build on that order, one step by
 * step and one with two threads.
 */
#include "cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "cache/key_tables.h"

namespace {

// These two have the same hash key.
constexpr const char* COLLIDER = "DATABASE.n48751.x";
constexpr const char* OTHER_COLLIDER = "DATABASE.n51494.x";

const qelch_access PLAIN = qelch_access::plain();
// The length of 2 takes the terminating zero into the string as well; the 1 beside it is the
// number of names.
const SubkeyList ONE_SUBKEY = {std::string("x", 2), 1};

NodeMap nodes(std::initializer_list<uint32_t> numbers) {
  NodeMap map;
  for (const uint32_t number : numbers) map.set(number);
  return map;
}

class Cache : public testing::Test {
 protected:
  Cache() { ch_init(&cache_, nullptr); }
  ~Cache() override { ch_terminate(cache_); }

  uint32_t set(std::string_view name, std::string_view value, qelch_access access = PLAIN) {
    return ch_set_value(cache_, name, {QELIX_TYPE_BYTES, value}, access);
  }
  // The value, or the code in angle brackets.
  std::string get(std::string_view name) {
    char buffer[QELCH_MAX_VALUE_SIZE];
    uint32_t type = 0;
    // This is an output only: it goes in as 0 even when the longest value is read.
    uint32_t size = 0;
    const uint32_t rc = ch_get_value(cache_, name, type, buffer, size);
    return rc == QELIX_OK ? std::string(buffer, size) : "<" + std::to_string(rc) + ">";
  }
  bool has_list(std::string_view name) {
    SubkeyList list;
    return ch_get_enum_info(cache_, name, list) == QELIX_OK;
  }
  NodeMap sharers(std::string_view name, const NodeMap& default_map = {}) {
    NodeMap map;
    EXPECT_EQ(qelch_get_sharing_map(cache_, name, default_map, map), QELIX_OK);
    return map;
  }

  qelch_ctx* cache_ = nullptr;
};

TEST(HashKeys, AreTheLastComponentAndAHashOfTheRest) {
  const auto of = [](const char* name) {
    return std::string(HashKey(qelu_get_keydepth(name)).text());
  };
  EXPECT_EQ(of("SYSTEM"), "SYSTEM_@@1468800997");
  EXPECT_EQ(of("SYSTEM.version"), "version_@@1466215387");
  EXPECT_EQ(of(COLLIDER), of(OTHER_COLLIDER));
}

TEST_F(Cache, KeepsValuesUpToTheLimitAndNeverAnOlderOne) {
  EXPECT_EQ(set("A.b.c", ""), QELIX_OK);
  EXPECT_EQ(get("A.b.c"), "");
  // A.b is known as the parent of A.b.c but has no value, while A.c is not known at all. The two
  // codes keep these cases apart.
  EXPECT_EQ(get("A.b"), "<84>");
  EXPECT_EQ(get("A.c"), "<81>");

  const std::string longest(QELCH_MAX_VALUE_SIZE, 'v');
  set("A.b.c", longest);
  EXPECT_EQ(get("A.b.c"), longest);

  char small[10] = "untouched";
  uint32_t type = 0;
  uint32_t size = 0;
  EXPECT_EQ(ch_get_value(cache_, "A.b.c", type, small, size), QELIX_ERR_BUF_TOO_SMALL);
  EXPECT_EQ(size, longest.size());
  EXPECT_STREQ(small, "untouched");

  set("A.b.c", longest + "v");
  // A value one byte over the limit is not kept, and the older one goes as well: A.b.c now answers
  // as A.b did, a known key without a value.
  EXPECT_EQ(get("A.b.c"), "<84>");
}

TEST_F(Cache, TellsAKeyWithoutSubkeysFromOneWhoseListIsUnknown) {
  ch_set_enum_info(cache_, "A.b", {}, PLAIN);
  EXPECT_TRUE(has_list("A.b"));
  EXPECT_FALSE(has_list("A"));
  ch_reset_enum_info(cache_, "A.b", PLAIN);
  EXPECT_FALSE(has_list("A.b"));
}

TEST_F(Cache, DeletesASubtreeAndItsParentsList) {
  for (int i = 0; i < 50; ++i) set("A.b.k" + std::to_string(i) + ".leaf", "v");
  set("A.bc", "neighbour");
  // One of the 50 is taken out so that the next two keys are added after a removal. Deleting A.b
  // later must reach them wherever they were linked in.
  ch_delete(cache_, "A.b.k3", true, PLAIN);
  set("A.b.in_the_freed_slot", "v");
  set("A.b.behind_the_others", "v");
  ch_set_enum_info(cache_, "A", ONE_SUBKEY, PLAIN);

  EXPECT_EQ(ch_delete(cache_, "A.b", false, PLAIN), QELIX_ERR_INTERNAL);
  EXPECT_EQ(ch_delete(cache_, "A.b", true, PLAIN), QELIX_OK);
  for (const char* name :
       {"A.b", "A.b.k49.leaf", "A.b.in_the_freed_slot", "A.b.behind_the_others"}) {
    EXPECT_EQ(get(name), "<81>") << name;
  }
  EXPECT_EQ(get("A.bc"), "neighbour");
  EXPECT_FALSE(has_list("A"));
}

TEST_F(Cache, DropsTheListAboveADeletedKeyThatIsTooDeepToBeCached) {
  std::string deepest = "A";
  // This gives QELCH_HASHTABLE_MAX components in all; were the limit 3, the name would be A.d.d.
  // One more component is too deep.
  for (uint32_t depth = 1; depth < QELCH_HASHTABLE_MAX; ++depth) deepest += ".d";
  EXPECT_EQ(ch_set_enum_info(cache_, deepest, ONE_SUBKEY, PLAIN), QELIX_OK);
  EXPECT_NE(set(deepest + ".x", "v"), QELIX_OK);
  EXPECT_EQ(ch_delete(cache_, deepest + ".x", false, PLAIN), QELCH_NOT_CACHED);
  EXPECT_FALSE(has_list(deepest));
}

TEST_F(Cache, ACollisionDisplacesAKeyWithItsSubtreeAndUnlinksIt) {
  set(COLLIDER, "first");
  set(std::string(COLLIDER) + ".below", "v");
  EXPECT_EQ(get(OTHER_COLLIDER), "<81>");
  set(OTHER_COLLIDER, "second");
  EXPECT_EQ(get(COLLIDER), "<81>");
  EXPECT_EQ(get(std::string(COLLIDER) + ".below"), "<81>");

  // Without the subtree flag, a key that still has children is refused. So this succeeds only if
  // the displaced key was unlinked from its parent.
  EXPECT_EQ(ch_delete(cache_, "DATABASE.n48751", false, PLAIN), QELIX_OK);
  EXPECT_EQ(get(OTHER_COLLIDER), "second");
}

TEST_F(Cache, SharingMapsStartFromTheDefaultAndFollowReadsWritesAndDepartures) {
  set("A.k", "v");
  qelch_set_sharing_map(cache_, "A.k", 9, nodes({2}));
  EXPECT_EQ(sharers("A.k"), nodes({2, 9}));
  qelch_reset_sharing_map(cache_, "A.k", 1, 3);
  // The default {2} has no effect here, since the key has a map of its own by now.
  EXPECT_EQ(sharers("A.k", nodes({2})), nodes({1, 3}));
  ch_cleanup_sharing_map(cache_, 3);
  EXPECT_EQ(sharers("A.k"), nodes({1}));
}

TEST_F(Cache, RemembersWhoHoldsAKeyThatItHasLost) {
  set(COLLIDER, "v");
  qelch_set_sharing_map(cache_, COLLIDER, 3, {});
  set(OTHER_COLLIDER, "v");
  set(COLLIDER, "v");
  EXPECT_TRUE(sharers(COLLIDER).test(3));
}

TEST_F(Cache, RefusesACopyExactlyWhenAPushedChangeMayHaveOvertakenIt) {
  const auto drop_value = [&](const char* name, uint32_t seq) {
    return [=, this] { ch_delete_value(cache_, name, qelch_access::pushed(seq)); };
  };
  const auto drop_key = [&](const char* name) {
    return [=, this] { ch_delete(cache_, name, true, qelch_access::pushed(101)); };
  };
  const struct {
    const char* what;
    // Numbers are compared around the wrap of 32 bits: 1 comes 3 steps after 0xFFFFFFFE and so
    // counts as later, not earlier.
    uint32_t answer;
    // Runs after the copy was asked for and before it is stored. Value and list are then judged
    // apart, as a change may outdate one and not the other.
    std::function<void()> meanwhile;
    bool value_cached;
    bool list_cached;
  } cases[] = {
      {"nothing", 100, [] {}, true, true},
      {"an earlier write", 100, drop_value("A.k", 99), true, true},
      {"a later write of another key", 100, drop_value("A.other", 101), true, true},
      {"a later write", 100, drop_value("A.k", 101), false, true},
      {"a much later write", 100, drop_value("A.k", 300000), false, true},
      {"a later write beyond the wrap", 0xFFFFFFFE, drop_value("A.k", 1), false, true},
      {"an earlier write before the wrap", 1, drop_value("A.k", 0xFFFFFFFE), true, true},
      {"a delete above", 100, drop_key("A"), false, false},
      {"a delete below", 100, drop_key("A.k.x"), true, false},
      {"a create below", 100, [&] { ch_reset_enum_info(cache_, "A.k", qelch_access::pushed(101)); },
       true, false},
      {"a write that five others pushed out", 100,
       [&] {
         // The write of A.k is followed by five of another key, numbered 102 to 106, which push
         // its record out. The cache can no longer tell what the copy missed, so it refuses both
         // value and list.
         drop_value("A.k", 101)();
         for (uint32_t seq = 102; seq < 107; ++seq) drop_value("A.other", seq)();
       },
       false, false},
      {"the master's departure", 100, [&] { ch_clear_actiontable(cache_); }, false, false},
      {"nothing, under the next master", 1, [] {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ch_delete(cache_, "A", true, PLAIN);
    // Only changes pushed after the ticket count against the copy. That is why records left by
    // earlier cases, such as number 300000, do not spoil later ones, and why the ticket comes
    // before `meanwhile`.
    const qelch_access copy = qelch_access::copy(c.answer, ch_take_ticket(cache_));
    c.meanwhile();
    set("A.k", "v", copy);
    ch_set_enum_info(cache_, "A.k", ONE_SUBKEY, copy);
    EXPECT_EQ(get("A.k") == "v", c.value_cached);
    EXPECT_EQ(has_list("A.k"), c.list_cached);
  }
}

TEST_F(Cache, ACopyThatRacesItsInvalidationNeverSurvives) {
  constexpr uint32_t ROUNDS = 5000;
  std::atomic<uint32_t> asked = 0;
  std::atomic<uint32_t> invalidated = 0;
  const std::jthread receiver([&] {
    for (uint32_t round = 1; round <= ROUNDS; ++round) {
      while (asked != round) std::this_thread::yield();
      // The push is always newer than the copy: round 1 sets the answer 2 against the push 3. If
      // the copy is stored first, this removes it; if this comes first, the copy must be refused.
      ch_delete_value(cache_, "A.k", qelch_access::pushed(2 * round + 1));
      invalidated = round;
    }
  });
  uint32_t survivors = 0;
  for (uint32_t round = 1; round <= ROUNDS; ++round) {
    const qelch_access copy = qelch_access::copy(2 * round, ch_take_ticket(cache_));
    asked = round;
    set("A.k", "stale", copy);
    while (invalidated != round) std::this_thread::yield();
    // The round's invalidation is over by now, so a stale value found here would stay.
    if (get("A.k") == "stale") ++survivors;
  }
  EXPECT_EQ(survivors, 0U);
}

}  // namespace
