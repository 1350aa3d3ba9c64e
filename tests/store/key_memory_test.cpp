// A master knows what it has just written of a key, but only what the last change of a batch left.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "records/batch.h"
#include "store/test_store.h"

namespace {

struct Step {
  uint32_t type;
  std::string value;
};

// Each step is made through the same handle of "key".
uint32_t run_batch(const TestStore& store, const StoreKey& key, const std::vector<Step>& steps) {
  // The batch keeps pointers to the elements. A deque leaves them in place as it grows, where a
  // vector would move them.
  std::deque<QELIXOPR> operations;
  std::deque<QELIXRES> results;
  QELIXBAT batch;
  for (const Step& step : steps) {
    QELIXOPR& operation = operations.emplace_back();
    operation.qelix_opr_type = step.type;
    operation.qelix_opr_backend = key;
    operation.qelix_opr_value_type = QELIX_TYPE_BYTES;
    // copy() returns how many bytes it took, at most QELIX_MAX_VALUE_SIZE. The steps that delete
    // have an empty value and so a size of 0.
    operation.qelix_opr_value_size =
        static_cast<uint32_t>(step.value.copy(operation.qelix_opr_value, QELIX_MAX_VALUE_SIZE));
    batch.qelix_bat_ops.push_back(&operation);
    batch.qelix_bat_results.push_back(&results.emplace_back());
  }
  return qelp_batch_execute(store.get(), &batch);
}

struct Case {
  const char* what;
  std::vector<Step> steps;
  uint32_t stat;
  uint32_t size;  // when it is there
};

// The first value has 8 bytes, a size that no case expects, so an answer remembered from before
// the batch would show.
TEST(MastersMemory, HoldsWhatTheLastChangeOfAKeyLeft) {
  const std::vector<Case> cases = {
      {"one set", {{QELIX_OP_SET_VALUE, "four"}}, QELIX_OK, 4},
      {"two sets", {{QELIX_OP_SET_VALUE, "four"}, {QELIX_OP_SET_VALUE, "seven"}}, QELIX_OK, 5},
      {"a set, then the value deleted",
       {{QELIX_OP_SET_VALUE, "four"}, {QELIX_OP_DELETE_VALUE, ""}},
       QELIX_OK,
       0},
      {"a set, then the key deleted",
       {{QELIX_OP_SET_VALUE, "four"}, {QELIX_OP_DELETE_KEY, ""}},
       QELIX_ERR_NO_KEY,
       0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // A new cluster for each case, since the last one leaves no key behind.
    const Cluster cluster({.devices = 2});
    const TestStore store(cluster, QELIX_LEVEL_SERVER);
    // A store at server level may write only after this call has made it master.
    ASSERT_EQ(qelp_reinit(store.get()), QELIX_OK);
    ASSERT_EQ(store.set("key", "at first"), QELIX_OK);
    const StoreKey key = store.key("key");
    qelp_key_info info;
    ASSERT_EQ(qelp_key_stat(store.get(), key, info), QELIX_OK);  // remembered as it was
    ASSERT_EQ(run_batch(store, key, test.steps), QELIX_OK);
    ASSERT_EQ(qelp_key_stat(store.get(), key, info), test.stat);
    // Where the key is gone, `info` was not filled for it, so its size is not compared.
    if (test.stat == QELIX_OK) {
      EXPECT_EQ(info.value_size, test.size);
    }
  }
}

// A single write is remembered too, and a server that is not the master trusts nothing.
TEST(MastersMemory, FollowsEveryWriteOfTheMaster) {
  const Cluster cluster({.nodes = 2, .devices = 2});
  const TestStore master(cluster, QELIX_LEVEL_SERVER, 1);
  ASSERT_EQ(qelp_reinit(master.get()), QELIX_OK);
  ASSERT_EQ(master.set("key", ""), QELIX_OK);
  const StoreKey key = master.key("key");
  const TestStore other(cluster, QELIX_LEVEL_SERVER, 2);
  const StoreKey seen_by_other = other.key("key");
  qelp_key_info info;
  // The value starts empty and its size changes in every round, so an answer that is one write old
  // fails at once. The other server asks through a handle of its own, opened before these writes.
  for (uint32_t size = 1; size <= 3; ++size) {
    ASSERT_EQ(qelp_set_value(master.get(), key, {QELIX_TYPE_BYTES, std::string(size, 'x')}),
              QELIX_OK);
    ASSERT_EQ(qelp_key_stat(master.get(), key, info), QELIX_OK);
    EXPECT_EQ(info.value_size, size);
    ASSERT_EQ(qelp_key_stat(other.get(), seen_by_other, info), QELIX_OK);
    EXPECT_EQ(info.value_size, size);
  }
}

}  // namespace
