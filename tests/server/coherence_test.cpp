// Once a change is acknowledged no node serves the older state, however the caches stood.
#include <future>

#include "server/served_cluster.h"

using namespace wire;

namespace {

// The cache files both under one hash key.
const std::string COLLIDER = "DATABASE.n48751.x";
const std::string OTHER_COLLIDER = "DATABASE.n51494.x";

// Only builds the request, so a test can send it alone or put it in a batch.
Message set(const std::string& name, const std::string& value) {
  return request(SET_VALUE, name).with_value(value);
}

// Runs each test once per value of GetParam(), the node whose server takes the changes of raw and
// client(). cluster.get() and cluster.subkeys() then check what the nodes serve, so a stale copy
// left on one of them fails the test.
class Coherence : public OnEitherRoad {
 protected:
  // Each key gets its own name as its value, and every node caches it.
  void make(std::initializer_list<std::string> names) {
    for (const std::string& name : names) ASSERT_EQ(cluster.on(MASTER).put(name, name), QELIX_OK);
    // Reading starts only after the last key is written, so no later creation disturbs what is
    // cached. The order of the names matters for colliding keys: the one named last is read last
    // and stays in the caches, having pushed the other out.
    for (const std::string& name : names) {
      ASSERT_EQ(cluster.get(name), name);
      // The answer is ignored, as a key may have no subkeys; the call is there to get the list
      // cached.
      cluster.subkeys(name);
    }
  }
  // Tests that the holders of a value are still known: if an earlier step had made the master
  // forget one, that node would go on serving its old copy. The reads at the end cache the new
  // value again, so calls can follow one another.
  void expect_next_change_reaches_all(const std::string& name) {
    const std::string value = "change " + std::to_string(++changes_);
    EXPECT_EQ(raw.call(set(name, value)).code(), QELIX_OK);
    EXPECT_EQ(cluster.get(name), value);
  }
  Client& client() { return cluster.on(GetParam()); }

 private:
  // Makes each written value differ from the one before, "change 1" and then "change 2", so that
  // an old copy can't pass for the new one.
  int changes_ = 0;
};

// The steps build on each other and run twice, first as single requests and then as batches of
// one. The DELETE_TREE at the end clears the tree, so the second pass starts from the same state.
TEST_P(Coherence, EveryKindOfChangeReachesEveryNodeAloneAndInABatch) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "in a batch" : "alone");
    const auto apply = [&](const Message& change) {
      EXPECT_EQ((batched ? raw.batch({change}) : raw.call(change)).code(), QELIX_OK);
    };
    make({"DATABASE.t", "DATABASE.t.a", "DATABASE.t.a.x", "DATABASE.t.b", "DATABASE.t.b.y"});
    apply(set("DATABASE.t.a", "set"));
    EXPECT_EQ(cluster.get("DATABASE.t.a"), "set");
    apply(request(CREATE_AND_SET, "DATABASE.t", "a").with_value("again"));
    EXPECT_EQ(cluster.get("DATABASE.t.a"), "again");
    // Deleting the value leaves the key in place, so the read gives an empty value and not
    // QELIX_ERR_NO_KEY.
    apply(request(DELETE_VALUE, "DATABASE.t.a"));
    EXPECT_EQ(cluster.get("DATABASE.t.a"), "");
    // One create makes both m and m.n. The cached list of DATABASE.t.a held only x and has to gain
    // m.
    apply(request(CREATE, "DATABASE.t", "a.m.n"));
    EXPECT_EQ(cluster.subkeys("DATABASE.t.a"), (Names{"m", "x"}));
    // The request names DATABASE as the parent, yet the list that changes is that of DATABASE.t,
    // since the missing t.c is made on the way.
    apply(request(CREATE_AND_SET, "DATABASE", "t.c.d").with_value("made"));
    EXPECT_EQ(cluster.subkeys("DATABASE.t"), (Names{"a", "b", "c"}));
    EXPECT_EQ(cluster.get("DATABASE.t.c.d"), "made");

    // The 7 marks this key's attribute, so that the check after the move can tell that the
    // attribute travelled with the tree.
    apply(request(SET_SECURITY, "DATABASE.t.a")
              .with(req::ATTRIBUTE, attribute(raw.user().c_str(), "", 63, 0, 7)));
    // The target's own subtree is replaced, not merged: y disappears while m and x arrive. x still
    // has the value that make() gave it, its old name DATABASE.t.a.x.
    apply(request(MOVE_OVER_TREE, "DATABASE.t.a", "DATABASE.t.b"));
    EXPECT_EQ(cluster.subkeys("DATABASE.t"), (Names{"b", "c"}));
    EXPECT_EQ(cluster.subkeys("DATABASE.t.b"), (Names{"m", "x"}));
    EXPECT_EQ(cluster.get("DATABASE.t.b.x"), "DATABASE.t.a.x");
    EXPECT_EQ(cluster.get("DATABASE.t.a.x").code, QELIX_ERR_NO_KEY);
    EXPECT_EQ(cluster.get("DATABASE.t.b.y").code, QELIX_ERR_NO_KEY);
    EXPECT_EQ(raw.call(request(GET_SECURITY, "DATABASE.t.b")).number(res::ATTRIBUTE + 8), 7);
    // The reads above cached the moved key under its new name, and the next change has to find
    // those copies.
    expect_next_change_reaches_all("DATABASE.t.b.x");

    apply(request(DELETE_KEY, "DATABASE.t.b.x"));
    EXPECT_EQ(cluster.subkeys("DATABASE.t.b"), Names{"m"});
    apply(request(DELETE_TREE, "DATABASE.t"));
    EXPECT_EQ(cluster.get("DATABASE.t.c.d").code, QELIX_ERR_NO_KEY);
  }
}

TEST_P(Coherence, ALongValueReplacesEveryCachedShortOne) {
  make({"DATABASE.a"});
  for (const Message& change :
       {request(SET_VALUE, "DATABASE.a"), request(CREATE_AND_SET, "DATABASE", "a")}) {
    ASSERT_EQ(raw.upload(change, long_value(5000)).code(), QELIX_OK);
    EXPECT_EQ(cluster.get("DATABASE.a"), long_value(5000));
    // Puts a short value back and has it cached, so the second kind of change also starts from a
    // cached short value.
    expect_next_change_reaches_all("DATABASE.a");
  }
}

// The writer may keep the value it has just written without ever reading it. If it were not
// counted as a holder, it would still answer "mine" after the third node's write.
TEST_P(Coherence, TheNodeThatWroteAValueIsToldOfTheNext) {
  make({"DATABASE.a"});
  for (const Message& change :
       {set("DATABASE.a", "mine"), request(CREATE_AND_SET, "DATABASE", "a").with_value("mine")}) {
    ASSERT_EQ(raw.call(change).code(), QELIX_OK);
    ASSERT_EQ(cluster.on(THIRD).set("DATABASE.a", "theirs"), QELIX_OK);
    EXPECT_EQ(cluster.get("DATABASE.a"), "theirs");
  }
}

TEST_P(Coherence, CreatingAKeyThatExistsForgetsNoHolderOfItsValue) {
  // COLLIDER comes last so that it is the one left in the caches when the create for it arrives.
  make({OTHER_COLLIDER, COLLIDER});
  const Message create = request(CREATE, "DATABASE", "n48751.x");
  ASSERT_EQ(raw.batch({create}).code(), QELIX_OK);
  expect_next_change_reaches_all(COLLIDER);

  // Pushed out of the caches on its way, the create gets as far as the store.
  ASSERT_EQ(raw.call(request(OPEN, OTHER_COLLIDER)).code(), QELIX_OK);
  // The disposition shows that the create met the existing key. It must leave the value's holders
  // known even on this way through the store.
  ASSERT_EQ(raw.call(create).number(res::DISPOSITION), QELIX_KEY_EXISTED);
  expect_next_change_reaches_all(COLLIDER);
}

TEST_P(Coherence, HoldersAreToldAfterTheMasterHasLostTheKey) {
  make({OTHER_COLLIDER, COLLIDER});
  // Read on the master alone, this pushes COLLIDER out of the master's cache only; the other nodes
  // still hold their copies and must be told of the change.
  ASSERT_EQ(cluster.on(MASTER).get(OTHER_COLLIDER), OTHER_COLLIDER);
  expect_next_change_reaches_all(COLLIDER);

  // A delete that the store refuses drops the key from a cache that holds none of its subkeys.
  make({"DATABASE.n48751"});
  ASSERT_EQ(cluster.on(MASTER).get(OTHER_COLLIDER), OTHER_COLLIDER);
  ASSERT_EQ(raw.call(request(DELETE_KEY, "DATABASE.n48751")).code(), QELIX_ERR_HAS_SUBKEYS);
  expect_next_change_reaches_all("DATABASE.n48751");
}

TEST_P(Coherence, CollidingKeysStayApartWithinOneRequest) {
  make({COLLIDER, OTHER_COLLIDER, COLLIDER + ".below"});
  // Both keys compete for the same cache place within one request, and a subkey is created and
  // another deleted below the first. A mix-up would show as "one" and "two" exchanged or lost.
  ASSERT_EQ(raw.batch({set(COLLIDER, "one"), set(OTHER_COLLIDER, "two"),
                       request(CREATE, COLLIDER, "new"), request(DELETE_KEY, COLLIDER + ".below")})
                .code(),
            QELIX_OK);
  EXPECT_EQ(cluster.get(COLLIDER), "one");
  EXPECT_EQ(cluster.get(OTHER_COLLIDER), "two");
  // The target exists already and takes over the source's value and its subkey new, so "two" is
  // gone afterwards.
  ASSERT_EQ(raw.call(request(MOVE, COLLIDER, OTHER_COLLIDER)).code(), QELIX_OK);
  EXPECT_EQ(cluster.get(OTHER_COLLIDER), "one");
  EXPECT_EQ(cluster.subkeys(OTHER_COLLIDER), Names{"new"});

  // The parent of a key that was pushed out can still be dropped.
  make({COLLIDER, "DATABASE.n48751", OTHER_COLLIDER});
  // The child has to go first, since a key with subkeys can't be deleted. OTHER_COLLIDER was read
  // last by make(), so this child is no longer cached when its removal arrives.
  ASSERT_EQ(client().remove(COLLIDER), QELIX_OK);
  ASSERT_EQ(client().remove("DATABASE.n48751"), QELIX_OK);
  EXPECT_EQ(cluster.get("DATABASE.n48751").code, QELIX_ERR_NO_KEY);
}

TEST_P(Coherence, KeysTooDeepForTheCacheWorkInEveryOperation) {
  for (const size_t depth : {32, 33, 34, 127}) {
    SCOPED_TRACE(depth);
    // The names k, m, n and o are all placed directly below this parent, so each operation of a
    // round works at the same depth.
    const std::string parent = nested("DATABASE", depth - 2);
    const std::string key = parent + ".k";
    make({parent, key});
    expect_next_change_reaches_all(key);
    EXPECT_EQ(client().set(key, long_value(5000)), QELIX_OK);
    EXPECT_EQ(cluster.get(key), long_value(5000));
    EXPECT_EQ(client().set_security(key, {}), QELIX_OK);
    EXPECT_EQ(client().delete_value(key), QELIX_OK);
    EXPECT_EQ(client().create(key), QELIX_OK);
    EXPECT_EQ(client().move(key, parent + ".m"), QELIX_OK);
    // The operations depend on their order: m gets its value before it becomes n, so n must end up
    // with "moved" and m must be missing from the list.
    EXPECT_EQ(raw.batch({set(parent + ".m", "moved"), request(MOVE, parent + ".m", parent + ".n"),
                         request(CREATE_AND_SET, parent, "o").with_value("made")})
                  .code(),
              QELIX_OK);
    EXPECT_EQ(cluster.subkeys(parent), (Names{"n", "o"}));
    EXPECT_EQ(cluster.get(parent + ".n"), "moved");
    EXPECT_EQ(client().remove(parent + ".n"), QELIX_OK);
    EXPECT_EQ(cluster.subkeys(parent), Names{"o"});
    // Removes the whole nested tree, so the next depth starts without leftovers.
    EXPECT_EQ(client().remove("DATABASE.d", true), QELIX_OK);
  }
}

TEST_P(Coherence, ABatchLeavesWhatItsLastOperationsMade) {
  make({"DATABASE.t", "DATABASE.t.from", "DATABASE.t.from.kept", "DATABASE.t.to", "DATABASE.t.to.x",
        "DATABASE.t.to.y", "DATABASE.t.doomed"});
  // Operations take effect in the order listed. z is made in the target and then lost when the
  // move replaces that tree, while kept takes its new value "travels" along.
  ASSERT_EQ(raw.batch({
                          set("DATABASE.t.doomed", "in vain"),
                          request(DELETE_KEY, "DATABASE.t.doomed"),
                          set("DATABASE.t.from.kept", "travels"),
                          request(CREATE_AND_SET, "DATABASE.t.to", "z").with_value("replaced"),
                          request(MOVE_OVER_TREE, "DATABASE.t.from", "DATABASE.t.to"),
                          // Both exist before the batch, and neither at its turn.
                          request(CREATE, "DATABASE.t.to", "x"),
                          request(CREATE_AND_SET, "DATABASE.t.to", "y").with_value("anew"),
                      })
                .code(),
            QELIX_OK);
  EXPECT_EQ(cluster.subkeys("DATABASE.t"), Names{"to"});
  EXPECT_EQ(cluster.subkeys("DATABASE.t.to"), (Names{"kept", "x", "y"}));
  EXPECT_EQ(cluster.get("DATABASE.t.to.kept"), "travels");
  // Empty, not the name that make() had stored: x was lost with the old target and created anew
  // without a value.
  EXPECT_EQ(cluster.get("DATABASE.t.to.x"), "");
  EXPECT_EQ(cluster.get("DATABASE.t.to.y"), "anew");
  for (const char* gone : {"doomed", "from.kept", "to.z"}) {
    // A key that was still there would answer QELIX_KEY_EXISTED. The empty value read next shows
    // that no earlier value, such as "in vain", comes back with the new key.
    EXPECT_EQ(raw.call(request(CREATE, "DATABASE.t", gone)).number(res::DISPOSITION), 0) << gone;
    EXPECT_EQ(cluster.get(std::string("DATABASE.t.") + gone), "");
  }
}

TEST_P(Coherence, ABatchThatFailsAnywhereChangesNothing) {
  make({"DATABASE.a", "DATABASE.b", "DATABASE.b.c"});
  // Each of these comes last in a batch that has already deleted DATABASE.b.c. The second and
  // third fail because of that delete, although the key exists before the batch.
  const std::pair<Message, uint32_t> failures[] = {
      {set("DATABASE.missing", "at its check"), QELIX_ERR_NO_KEY},
      {request(CREATE, "DATABASE.b.c", "below.a.deleted.key"), QELIX_ERR_BAD_ARGUMENT},
      {set("DATABASE.b.c", "in the store"), QELIX_ERR_NO_KEY},
  };
  for (const auto& [last, code] : failures) {
    EXPECT_EQ(
        raw.batch({set("DATABASE.a", "new"), request(DELETE_KEY, "DATABASE.b.c"), last}).code(),
        code);
    // Both operations before the failing one were valid by themselves, so the old value and the
    // subkey c show that neither was kept.
    EXPECT_EQ(cluster.get("DATABASE.a"), "DATABASE.a");
    EXPECT_EQ(cluster.subkeys("DATABASE.b"), Names{"c"});
  }
  expect_next_change_reaches_all("DATABASE.a");
}

TEST_P(Coherence, TheLargestBatchIsApplied) {
  std::vector<Message> creates;
  // Fills the batch exactly to its limit. The first create also makes the shared parent t, which
  // the others then find.
  while (creates.size() < QELIX_MAX_BATCH_OPERATIONS) {
    creates.push_back(request(CREATE, "DATABASE", "t." + std::to_string(creates.size())));
  }
  ASSERT_EQ(raw.batch(creates).code(), QELIX_OK);
  EXPECT_EQ(cluster.subkeys("DATABASE.t").data.size(), creates.size());
}

TEST_P(Coherence, ACreateBelowAParentThatIsGoneShowsInTheListAboveIt) {
  make({"DATABASE.t"});
  // Nothing made DATABASE.t.gone before, so the create makes it along with x. The list that make()
  // had cached for DATABASE.t had no subkeys and must now show it.
  ASSERT_EQ(raw.call(request(CREATE, "DATABASE.t.gone", "x")).code(), QELIX_OK);
  EXPECT_EQ(cluster.subkeys("DATABASE.t"), Names{"gone"});
}

INSTANTIATE_ON_EITHER_ROAD(Coherence);

TEST(CachedReads, NeedNoMasterEvenAfterTheAttributeHasChanged) {
  ServedCluster cluster(OTHER);
  RawClient raw(cluster.home(OTHER));
  // Each kind of read has a key of its own, so none is served by what another one cached.
  // DATABASE.c has no subkeys: that negative answer has to come from the cache too.
  const std::pair<Message, uint32_t> reads[] = {
      {request(GET_VALUE, "DATABASE.a"), QELIX_OK},
      {request(ENUMERATE, "DATABASE.b"), QELIX_OK},
      {request(ENUMERATE, "DATABASE.c"), QELIX_ERR_NO_MORE_SUBKEYS},
      {request(GET_SECURITY, "DATABASE.d"), QELIX_OK},
      {request(OPEN, "DATABASE.e"), QELIX_OK},
  };
  ASSERT_EQ(cluster.on(MASTER).create("DATABASE.b.sub"), QELIX_OK);
  for (const auto& [read, code] : reads) {
    ASSERT_EQ(cluster.on(MASTER).put(read.text(req::KEY), "value"), QELIX_OK);
    ASSERT_EQ(cluster.on(MASTER).set_security(read.text(req::KEY), {}), QELIX_OK);
    // Read only after the attribute was set, so what the node caches here is the state after that
    // change.
    ASSERT_EQ(raw.call(read).code(), code);
  }
  // From here on the master can't answer, so a read succeeds only from the node's own cache.
  cluster.server(MASTER).pause_between_changes();
  for (const auto& [read, code] : reads) EXPECT_EQ(raw.call(read).code(), code);
  // This key was only opened through the node, never read, and its value is served all the same.
  EXPECT_EQ(raw.call(request(GET_VALUE, "DATABASE.e")).text(res::VALUE), "value");
  // It is still the master, so nobody has waited for it.
  EXPECT_TRUE(cluster.is_running(MASTER));
}

TEST(Invalidation, SparesANodeThatDoesNotHoldTheValue) {
  ServedCluster cluster(THIRD);
  ASSERT_EQ(cluster.on(MASTER).put("DATABASE.a", "read by all"), QELIX_OK);
  ASSERT_EQ(cluster.get("DATABASE.a"), "read by all");
  // This write takes the copy away from the third node, which does not read the key again before
  // it is paused.
  ASSERT_EQ(cluster.on(OTHER).set("DATABASE.a", "held by two"), QELIX_OK);
  cluster.server(THIRD).pause_between_changes();
  // Returns although the third node is paused and could not acknowledge anything, so the master
  // did not ask it.
  EXPECT_EQ(cluster.on(MASTER).set("DATABASE.a", "new"), QELIX_OK);
  EXPECT_TRUE(cluster.is_running(THIRD));
  cluster.server(THIRD).resume();
  EXPECT_EQ(cluster.get("DATABASE.a"), "new");
}

TEST(Invalidation, WaitsForAHolderUntilItLeavesAndFindsItAgainWhenItReturns) {
  ServedCluster cluster(THIRD);
  // Reads at the storage level, to see what is stored while the write is still held up.
  const Client store(cluster.home(MASTER), QELIX_LEVEL_STORAGE_READ);
  std::string value = "0";
  ASSERT_EQ(cluster.on(MASTER).put("DATABASE.a", value), QELIX_OK);
  // The master is held up in the wait for the acknowledgement, and after a return in the connect.
  for (const char* next : {"1", "2", "3"}) {
    ASSERT_EQ(cluster.get("DATABASE.a"), value);
    cluster.server(THIRD).pause_between_changes();
    // Runs in its own thread because it can't return until the paused third node has left.
    auto write = std::async([&] { return cluster.on(OTHER).set("DATABASE.a", next); });
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The old value is still the stored one: the change waits for its holders before it is made,
    // so no node can read a new value while another serves the old.
    EXPECT_EQ(store.get("DATABASE.a"), value);
    cluster.server(THIRD).kill();
    EXPECT_EQ(write.get(), QELIX_OK);
    cluster.start(THIRD);
    value = next;
  }
  // After the last return the node holds a copy again, and an ordinary change with all nodes
  // running must reach it.
  ASSERT_EQ(cluster.get("DATABASE.a"), value);
  ASSERT_EQ(cluster.on(MASTER).set("DATABASE.a", "last"), QELIX_OK);
  EXPECT_EQ(cluster.get("DATABASE.a"), "last");
}

}  // namespace
