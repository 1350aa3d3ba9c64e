// What a move or a delete of a tree is weighed at before a user may have it done: each key once,
// and once more for each KiB of its record, and no further than the limit asks. A create is
// weighed before it writes at what its keys will weigh once written.
#include <gtest/gtest.h>

#include <cstring>

#include "store/test_store.h"

namespace {

TEST(TreeWeight, CountsEachKeyAndItsValueAndStopsAtTheLimit) {
  const Cluster cluster;
  const TestStore store(cluster);
  // The top, 5 empty keys below it, and below each an empty key and one of weight 3.
  Values tree = {{"t", ""}};
  for (int i = 0; i < 5; ++i) {
    const std::string below = "t.k" + std::to_string(i);
    tree[below] = "";
    tree[below + ".a"] = "";
    tree[below + ".long"] = std::string(2 * QELP_WEIGHED_BYTES, 'v');
  }
  ASSERT_EQ(store.set_in_batch(tree), QELIX_OK);
  ASSERT_EQ(store.set("t_beside", ""), QELIX_OK);  // beside the tree, never weighed with it
  constexpr uint64_t KEYS = 16;
  constexpr uint64_t WHOLE = KEYS + 5 * 2;

  const std::pair<uint64_t, uint64_t> rows[] = {
      {UINT64_MAX, WHOLE},
      {WHOLE + 1, WHOLE},
      {WHOLE, WHOLE},
      {20, 22},      // weighed row by row, up to the first that reaches it
      {KEYS, KEYS},  // the keys alone reach it: their rows are never read
      {10, 10},
      {1, 1},
  };
  for (const auto& [limit, weight] : rows) {
    uint64_t weighed = 0;
    EXPECT_EQ(qelp_weigh_tree(store.get(), store.key("t"), limit, weighed), QELIX_OK);
    EXPECT_EQ(weighed, weight) << "limit " << limit;
  }
  uint64_t leaf = 0;
  EXPECT_EQ(qelp_weigh_tree(store.get(), store.key("t.k0.long"), UINT64_MAX, leaf), QELIX_OK);
  EXPECT_EQ(leaf, 3U);
}

// Around the first KiB, where the rest of the record decides the weight, and with a name that
// fills most of a KiB on its own.
TEST(TreeWeight, OfANewKeyIsWhatItWeighsOnceWritten) {
  const Cluster cluster;
  const TestStore store(cluster);
  ASSERT_EQ(store.set("t", ""), QELIX_OK);
  qelix_security security{.user_perm = QELIX_PERM_ALL};
  std::strcpy(security.user_name, "daemon");
  std::strcpy(security.group_name, "staff");
  const std::string long_name = "DATABASE.t." + std::string(QELP_WEIGHED_BYTES - 64, 'n');
  const std::string value(2 * QELP_WEIGHED_BYTES, 'v');
  for (size_t size = QELP_WEIGHED_BYTES - 128; size <= QELP_WEIGHED_BYTES + 16; ++size) {
    for (const std::string& name :
         {"DATABASE.t.k" + std::to_string(size), long_name + std::to_string(size)}) {
      StoreKey key;
      uint32_t disposition = 0;
      ASSERT_EQ(qelp_create_n_set_key(store.get(), store.key("t"), name, security, key, disposition,
                                      {QELIX_TYPE_BYTES, std::string_view(value).substr(0, size)}),
                QELIX_OK)
          << name.size() << " " << size;
      uint64_t weight = 0;
      EXPECT_EQ(qelp_weigh_tree(store.get(), key, UINT64_MAX, weight), QELIX_OK);
      EXPECT_EQ(weight, qelp_weigh_new_key(name, security, size)) << name.size() << " " << size;
    }
  }
}

}  // namespace
