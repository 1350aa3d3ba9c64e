/*
 * Exercises batches, in which changes are queued first and then take effect together on execution,
 * or not at all. The Batches tests run on the roads that ON_ALL_ROADS supplies: they set up keys
 * below DATABASE directly through the client, queue changes through a Batch or the qelix_*_ext
 * calls, execute, and read the registry back. The Queueing tests bring their own cluster and
 * client and look mainly at what the queueing calls return, before any execution.
 */
#include <functional>

#include "keys/roads.h"

using namespace std::string_literals;

namespace {

class Batches : public RoadTest {};
ON_ALL_ROADS(Batches);

TEST_P(Batches, EveryKindOfChangeIsAppliedAtExecution) {
  // Each key holds its own name as its value, so a later read shows whose data ended up where.
  const Names before = {"cleared", "leaf", "opened", "set", "source", "target", "tree"};
  for (const std::string& name : before)
    ASSERT_EQ(client().put("DATABASE." + name, name), QELIX_OK);
  // After the move, target.x must hold "DATABASE.source.x", which shows that the value travelled
  // with its key, and target.y must be gone, which shows that the old target tree was replaced
  // rather than merged.
  for (const char* name : {"DATABASE.tree.x", "DATABASE.source.x", "DATABASE.target.y"}) {
    ASSERT_EQ(client().put(name, name), QELIX_OK);
    EXPECT_EQ(value(name), name);
  }
  // Starts from the security the key already has and changes one field, so the other fields stay
  // valid for this registry.
  qelix_security readable{};
  ASSERT_EQ(client().get_security("DATABASE.opened", readable), QELIX_OK);
  readable.other_perm = QELIX_PERM_READ;

  Batch batch(client());
  EXPECT_EQ(batch.create("DATABASE.made.below", readable), QELIX_OK);
  EXPECT_EQ(batch.put("DATABASE.made.full", pattern(4096)), QELIX_OK);
  EXPECT_EQ(batch.set("DATABASE.set", "first"), QELIX_OK);
  // Both changes to the same key are kept and run in queue order, so "second" is what remains.
  EXPECT_EQ(batch.set("DATABASE.set", "second"), QELIX_OK);
  EXPECT_EQ(batch.set_security("DATABASE.opened", readable), QELIX_OK);
  EXPECT_EQ(batch.delete_value("DATABASE.cleared"), QELIX_OK);
  EXPECT_EQ(batch.remove("DATABASE.leaf"), QELIX_OK);
  EXPECT_EQ(batch.remove("DATABASE.tree", true), QELIX_OK);
  EXPECT_EQ(batch.move("DATABASE.source", "DATABASE.target", QELIX_FLAG_MOVE_OVER_TREE), QELIX_OK);
  // Queueing alone must not show: the names and values are still those from before the batch.
  EXPECT_EQ(subkeys("DATABASE"), before);
  for (const std::string& name : before) EXPECT_EQ(value("DATABASE." + name), name);

  ASSERT_EQ(batch.execute(), QELIX_OK);
  // "made" appears although only keys below it were queued, because creating a key also creates
  // its missing parents.
  EXPECT_EQ(subkeys("DATABASE"), (Names{"cleared", "made", "opened", "set", "target"}));
  EXPECT_EQ(security("DATABASE.made.below"), describe(readable));
  EXPECT_EQ(security("DATABASE.made.full"), own_names() + " 63 0 0");
  EXPECT_EQ(value("DATABASE.made.full"), pattern(4096));
  EXPECT_EQ(value("DATABASE.set"), "second");
  EXPECT_EQ(security("DATABASE.opened"), describe(readable));
  EXPECT_EQ(value("DATABASE.cleared"), "");
  EXPECT_EQ(value("DATABASE.target.x"), "DATABASE.source.x");
  for (const char* gone : {"leaf", "tree.x", "source.x", "target.y"}) {
    EXPECT_EQ(value("DATABASE."s + gone).code, QELIX_ERR_NO_KEY) << gone;
  }
}

TEST_P(Batches, OneFailingChangeFailsThemAll) {
  // Each entry pairs the code that execution must return with a function that queues the change
  // causing it.
  const std::pair<uint32_t, std::function<void(Batch&)>> failures[] = {
      {QELIX_ERR_HAS_SUBKEYS, [](Batch& batch) { batch.remove("DATABASE.tree"); }},
      {QELIX_ERR_OS,
       [](Batch& batch) { batch.create("DATABASE.b", attribute("no such user", "", 63, 0, 0)); }},
      {QELIX_ERR_NO_KEY,
       [](Batch& batch) {
         // The key still exists while the set is queued; it is the earlier removal in the same
         // batch that makes the set fail at execution.
         batch.remove("DATABASE.tree.leaf");
         batch.set("DATABASE.tree.leaf", "too late");
       }},
      {QELIX_ERR_NO_KEY,
       [&](Batch& batch) {
         // The key exists when its removal is queued and is then removed outside the batch, so the
         // failure can only surface at execution.
         client().create("DATABASE.gone");
         batch.remove("DATABASE.gone");
         client().remove("DATABASE.gone");
       }},
  };
  ASSERT_EQ(client().put("DATABASE.tree.leaf", "kept"), QELIX_OK);
  for (const auto& [code, queue_failure] : failures) {
    Batch batch(client());
    // Two valid changes go in ahead of the failing one, so a batch applied in part would leave
    // "DATABASE.a" or the value "changed" behind. Each round also relies on the previous one
    // having left the tree as it was.
    ASSERT_EQ(batch.put("DATABASE.a", "new"), QELIX_OK);
    ASSERT_EQ(batch.set("DATABASE.tree.leaf", "changed"), QELIX_OK);
    queue_failure(batch);
    EXPECT_EQ(batch.execute(), code);
    EXPECT_EQ(subkeys("DATABASE"), Names{"tree"});
    EXPECT_EQ(value("DATABASE.tree.leaf"), "kept");
  }
}

// A second close, or none, is for the address sanitizer to see; without it, a crash is likely.
TEST_P(Batches, AHandleThatSeveralChangesNameIsClosedOnce) {
  for (const char* name : {"DATABASE.doomed", "DATABASE.parent", "DATABASE.source"}) {
    ASSERT_EQ(client().create(name), QELIX_OK);
  }
  // Released handles are no longer closed by their Key wrappers. Three changes name doomed and two
  // name source, and all of these must still find their handle usable when they run.
  QELIXKEY* doomed = client().open("DATABASE.doomed").release();
  QELIXKEY* parent = client().open("DATABASE.parent").release();
  QELIXKEY* source = client().open("DATABASE.source").release();
  // The outputs start with recognisable values, since a queued create or move must not write to
  // them: the handle is checked after queueing, the disposition after execution.
  QELIXKEY* untouched = doomed;
  uint32_t disposition = 99;
  Batch batch(client());
  EXPECT_EQ(qelix_set_value_ext(client(), batch, doomed, QELIX_TYPE_BYTES, "x", 1, 0), QELIX_OK);
  EXPECT_EQ(qelix_delete_value_ext(client(), batch, doomed, 0), QELIX_OK);
  EXPECT_EQ(qelix_delete_key_ext(client(), batch, doomed, 0, 0), QELIX_OK);
  EXPECT_EQ(qelix_set_value_ext(client(), batch, source, QELIX_TYPE_BYTES, "x", 1, 0), QELIX_OK);
  EXPECT_EQ(qelix_create_key_ext(client(), batch, parent, "a", {}, &untouched, &disposition, 0),
            QELIX_OK);
  EXPECT_EQ(qelix_move_key_ext(client(), batch, source, parent, "", &untouched, 0), QELIX_OK);
  EXPECT_EQ(qelix_create_key_ext(client(), batch, parent, "b", {}, &untouched, &disposition, 0),
            QELIX_OK);
  EXPECT_EQ(untouched, doomed);
  ASSERT_EQ(batch.execute(), QELIX_OK);
  EXPECT_EQ(disposition, 99);
  // The parent handle has served three changes and must still be usable after execution.
  EXPECT_EQ(read_subkeys(client(), parent), (Names{"a", "b", "source"}));
  EXPECT_EQ(value("DATABASE.parent.source"), "x");
}

TEST_P(Batches, AFullBatchRefusesMoreAndStillExecutes) {
  Batch batch(client());
  for (uint32_t i = 0; i < QELIX_MAX_BATCH_OPERATIONS; ++i) {
    ASSERT_EQ(batch.put("DATABASE.p." + std::to_string(i), std::to_string(i)), QELIX_OK);
  }
  // Each put took one place, so this change is one too many. The refusal must leave the queued
  // changes intact.
  EXPECT_EQ(batch.create("DATABASE.p.more"), QELIX_ERR_BATCH_FULL);
  ASSERT_EQ(batch.execute(), QELIX_OK);
  EXPECT_EQ(subkeys("DATABASE.p").data.size(), QELIX_MAX_BATCH_OPERATIONS);
  // Names count from 0, so this key exists only if the limit is at least 1024.
  EXPECT_EQ(value("DATABASE.p.1023"), "1023");
}

// Queueing takes no road.
class Queueing : public testing::Test {
 protected:
  // Must be declared before client_, whose initializer calls cluster_.home(); it is also destroyed
  // after it.
  Cluster cluster_;
  Client client_{cluster_.home(), QELIX_LEVEL_STORAGE};
};

TEST_F(Queueing, ABatchIsExecutedOnceAndOnlyWithChanges) {
  ASSERT_EQ(client_.create("DATABASE.a"), QELIX_OK);
  const Client::Key key = client_.open("DATABASE.a");
  QELIXBAT* batch = nullptr;
  ASSERT_EQ(qelix_batch_init(client_, &batch, 0), QELIX_OK);
  const auto queue = [&](const std::string& bytes) {
    return qelix_set_value_ext(client_, batch, key, QELIX_TYPE_BYTES, bytes.data(), bytes.size(),
                               0);
  };
  // One byte more than the 4096 accepted in the first test. The refused change is not queued, as
  // the next execution finds the batch empty, yet the batch stays usable.
  EXPECT_EQ(queue(pattern(4097)), QELIX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(qelix_batch_execute(client_, batch, 0), QELIX_ERR_BATCH_EMPTY);
  EXPECT_EQ(queue("one"), QELIX_OK);
  EXPECT_EQ(qelix_batch_execute(client_, batch, 0), QELIX_OK);
  // After a successful execution the batch takes no more changes and has nothing left to execute,
  // but it still has to be terminated.
  EXPECT_EQ(queue("two"), QELIX_ERR_BAD_HANDLE);
  EXPECT_EQ(qelix_batch_execute(client_, batch, 0), QELIX_ERR_BATCH_EMPTY);
  EXPECT_EQ(qelix_batch_terminate(client_, batch, 0), QELIX_OK);
  EXPECT_EQ(read_value(client_, key), "one");
}

TEST_F(Queueing, AKeyThatIsMadeAndOneThatIsRemovedMustLieApart) {
  using Change = std::function<uint32_t(Batch&)>;
  // The helpers capture by value because their string parameters are gone by the time the returned
  // function runs.
  const auto create = [](const std::string& name) -> Change {
    return [=](Batch& batch) { return batch.create("DATABASE." + name); };
  };
  const auto remove = [](const std::string& name) -> Change {
    return [=](Batch& batch) { return batch.remove("DATABASE." + name, true); };
  };
  const auto move = [](const std::string& source, const std::string& target) -> Change {
    return [=](Batch& batch) { return batch.move("DATABASE." + source, "DATABASE." + target); };
  };
  // A conflict arises when a created key or move target equals, contains or lies below a removed
  // key or move source. Names are compared by whole parts, so "a.bc" does not lie in "a.b". Two
  // created keys, or two removed ones, never conflict: moving "a.b" to "z" and "a" to "y" is
  // accepted.
  const struct {
    Change one, other;
    bool conflict;
  } pairs[] = {
      {create("a.new"), remove("a"), true},      {create("a"), remove("a.b"), true},
      {create("a.b"), remove("a.b"), true},      {create("a.bc"), remove("a.b"), false},
      {create("x.a.b"), remove("a.b"), false},   {create("a.new"), create("a.new"), false},
      {remove("a"), remove("a.b"), false},       {create("a.b.c"), move("a", "z"), true},
      {create("z.c"), move("a", "z"), false},    {remove("x"), move("a", "x.a"), true},
      {remove("a.b"), move("a", "x.a"), false},  {move("x", "a.b"), move("a.b", "z"), true},
      {move("a.b", "z"), move("a", "y"), false},
  };
  ASSERT_EQ(client_.create("DATABASE.a.b"), QELIX_OK);
  ASSERT_EQ(client_.create("DATABASE.x"), QELIX_OK);
  for (const auto& pair : pairs) {
    // The rule is symmetric, so each pair is queued in both orders. No batch is executed, which
    // leaves the keys the same for every pair.
    for (const bool reversed : {false, true}) {
      Batch batch(client_);
      ASSERT_EQ((reversed ? pair.other : pair.one)(batch), QELIX_OK);
      EXPECT_EQ((reversed ? pair.one : pair.other)(batch),
                pair.conflict ? QELIX_ERR_BAD_ARGUMENT : QELIX_OK)
          << "pair " << &pair - pairs << (reversed ? ", reversed" : "");
    }
  }
}

}  // namespace
