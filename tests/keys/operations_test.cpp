/*
 * Drives the key operations through the public C calls, the helper client and batches, and reads
 * the outcome back by name or through a handle. The tests build what they need below DATABASE,
 * change it, and then compare values, subkey lists and attributes with what should be left. A
 * refused call is followed in several tests by reads showing that nothing moved or changed. A
 * batch accepts an operation when it is queued and reports refusals such as a too deep target only
 * from execute, so both codes are checked. Raw handles that come back through `made` go straight
 * into a Client::Key, because the next call overwrites the pointer.
 */
#include <cstring>
#include <thread>
#include <vector>

#include "keys/roads.h"

using namespace std::string_literals;

namespace {

// Adds nothing to RoadTest, which brings client() and the reading helpers; the class only gives
// these tests a suite name of their own.
class Keys : public RoadTest {};
ON_ALL_ROADS(Keys);

// One handle stays open over the whole table, so each round also checks that a new write replaces
// what the same handle read before. The sizes climb to 65536 bytes and then drop to the 11 bytes
// of "short again", which would expose a tail left over from the longer value.
TEST_P(Keys, ValuesKeepTheirTypeAndBytes) {
  // The s suffix keeps the embedded zero bytes: "a\0b\0\0"s is 5 bytes long, while a plain literal
  // would be cut to "a" when it becomes a std::string. 4096 and 4097 lie on either side of a
  // page-sized boundary.
  const std::pair<uint32_t, std::string> values[] = {
      {QELIX_TYPE_U32, pattern(4)},
      {QELIX_TYPE_U64, pattern(8)},
      {QELIX_TYPE_TEXT, "%s%n\0"s},
      {QELIX_TYPE_TEXT_LIST, "a\0b\0\0"s},
      {QELIX_TYPE_EMPTY, ""},
      {QELIX_TYPE_BYTES, ""},
      {QELIX_TYPE_BYTES, pattern(4096)},
      {QELIX_TYPE_BYTES, pattern(4097)},
      {QELIX_TYPE_BYTES, pattern(12288)},
      {QELIX_TYPE_BYTES, pattern(65536)},
      {QELIX_TYPE_BYTES, "short again"},
  };
  ASSERT_EQ(client().create("DATABASE.a"), QELIX_OK);
  EXPECT_EQ(value("DATABASE.a"), "");
  const Client::Key key = client().open("DATABASE.a");
  for (const auto& [type, bytes] : values) {
    SCOPED_TRACE("type " + std::to_string(type) + ", size " + std::to_string(bytes.size()));
    ASSERT_EQ(qelix_set_value(client(), key, type, bytes.data(), bytes.size()), QELIX_OK);
    EXPECT_EQ(value("DATABASE.a"), bytes);
    // The buffer is exactly as long as the value, so the call must succeed without a spare byte
    // for a terminator.
    std::string buffer(bytes.size(), '?');
    // The start value 99 makes a call that never writes the type fail the comparison below.
    uint32_t read_type = 99;
    uint32_t size = buffer.size();
    EXPECT_EQ(qelix_get_value(client(), key, &read_type, buffer.data(), &size), QELIX_OK);
    EXPECT_EQ(read_type, type);
    // The first round has to create DATABASE.b and the later ones overwrite it; put covers both,
    // whereas a set on a missing key is refused.
    ASSERT_EQ(client().put("DATABASE.b", bytes), QELIX_OK);
    EXPECT_EQ(value("DATABASE.b"), bytes);
  }
  // One byte more than the largest size stored above. Both ways of writing must refuse it before
  // they touch the old value, which the next read confirms.
  EXPECT_EQ(client().set("DATABASE.a", pattern(65537)), QELIX_ERR_VALUE_TOO_BIG);
  EXPECT_EQ(client().put("DATABASE.a", pattern(65537)), QELIX_ERR_VALUE_TOO_BIG);
  EXPECT_EQ(value("DATABASE.a"), "short again");
  // This removes the value and not the key, so the read that follows must not end in
  // QELIX_ERR_NO_KEY.
  EXPECT_EQ(client().delete_value("DATABASE.a"), QELIX_OK);
  EXPECT_EQ(value("DATABASE.a"), "");
}

// For the stored size 20 the capacities are 0, 10 and 19, so the last one misses by a single byte.
// The call reports the full 20 in `size` and must not write a partial value, which the untouched
// question marks prove.
TEST_P(Keys, ASmallBufferIsToldTheSizeAndLeftAlone) {
  for (const uint32_t stored : {20U, 4096U, 20000U}) {
    ASSERT_EQ(client().put("DATABASE.a", pattern(stored)), QELIX_OK);
    const Client::Key key = client().open("DATABASE.a");
    for (const uint32_t capacity : {0U, 10U, stored - 1}) {
      std::string buffer(capacity, '?');
      uint32_t type = 0;
      uint32_t size = capacity;
      EXPECT_EQ(qelix_get_value(client(), key, &type, buffer.data(), &size),
                QELIX_ERR_BUF_TOO_SMALL);
      EXPECT_EQ(size, stored);
      EXPECT_EQ(buffer, std::string(capacity, '?'));
      // The refused read leaves the handle usable, so a caller may allocate the reported size and
      // ask again.
      EXPECT_EQ(read_value(client(), key), pattern(stored));
    }
  }
}

TEST_P(Keys, NamesAreDataWhateverBytesTheyHold) {
  // The names stand in the order of their unsigned bytes, because subkeys returns them sorted and
  // the comparison below depends on it: "a\n" comes before "a/b", that before "ab", and the bytes
  // above 0x7f come last. None contains a dot, since a dot separates the levels of a key name.
  const Names names = {" ",   "\"",  "%",  "%s%n",    "'; DROP TABLE keys;--", "A", "_", "a",
                       "a\n", "a/b", "ab", "\x80\xff"};
  for (const std::string& name : names) {
    // The name doubles as the value, so a read that reaches the wrong key shows whose value it
    // got. The odd name sits in the middle of the path and is therefore created as a missing
    // parent.
    ASSERT_EQ(client().put("DATABASE.p." + name + ".below", name), QELIX_OK);
  }
  EXPECT_EQ(subkeys("DATABASE.p"), names);
  for (const std::string& name : names) {
    EXPECT_EQ(value("DATABASE.p." + name + ".below"), name);
    // Removing the tree "a" must spare "a\n", "a/b" and "ab", which merely begin alike; their
    // values are checked in the rounds after it.
    EXPECT_EQ(client().remove("DATABASE.p." + name, true), QELIX_OK);
    EXPECT_EQ(value("DATABASE.p." + name + ".below").code, QELIX_ERR_NO_KEY);
  }
}

TEST_P(Keys, CreateMakesMissingKeysAndKeepsOneThatExists) {
  const qelix_security first = attribute("", "", 1, 2, 3);  // empty: its levels do not count
  const Client::Key top = client().open("DATABASE");
  EXPECT_EQ(subkeys("DATABASE"), Names{});
  QELIXKEY* made = nullptr;
  uint32_t disposition = 99;
  // One call makes both missing levels, and the disposition speaks for the last one. The parent
  // gets the same default attribute as the key: the creator's names with 63 for the owner and 0
  // for the group and others, not the 1, 2 and 3 passed in.
  ASSERT_EQ(qelix_create_key(client(), top, "a.b", first, &made, &disposition), QELIX_OK);
  const Client::Key key(client(), made);
  EXPECT_EQ(disposition, QELIX_KEY_CREATED);
  EXPECT_EQ(subkeys("DATABASE"), Names{"a"});
  EXPECT_EQ(subkeys("DATABASE.a"), Names{"b"});
  EXPECT_EQ(security("DATABASE.a"), own_names() + " 63 0 0");
  ASSERT_EQ(qelix_set_value(client(), key, QELIX_TYPE_BYTES, "one", 3), QELIX_OK);
  EXPECT_EQ(value("DATABASE.a.b"), "one");

  // Starting from the stored attribute gives `second` real names, so its levels would count if a
  // create applied them. It differs from what is stored just in the level for others, which makes
  // the check after the next two creates meaningful.
  qelix_security second{};
  ASSERT_EQ(qelix_get_key_security(client(), key, &second), QELIX_OK);
  second.other_perm = QELIX_PERM_READ;
  // The full name is accepted here although the handle already stands for DATABASE; it leads to
  // the same key as "a.b".
  ASSERT_EQ(qelix_create_key(client(), top, "DATABASE.a.b", second, &made, &disposition), QELIX_OK);
  const Client::Key again(client(), made);
  EXPECT_EQ(disposition, QELIX_KEY_EXISTED);
  EXPECT_EQ(read_value(client(), again), "one");

  // On an existing key this call replaces the value and still leaves the attribute alone.
  ASSERT_EQ(qelix_create_n_set_key(client(), top, "a.b", second, &made, &disposition,
                                   QELIX_TYPE_BYTES, "two", 3),
            QELIX_OK);
  const Client::Key once_more(client(), made);
  EXPECT_EQ(disposition, QELIX_KEY_EXISTED);
  EXPECT_EQ(value("DATABASE.a.b"), "two");
  EXPECT_EQ(security("DATABASE.a.b"), own_names() + " 63 0 0");

  // An explicit change does take effect: the last level goes from 0 to 1. Setting `first`
  // afterwards brings back the default levels instead of 1, 2 and 3.
  ASSERT_EQ(qelix_set_key_security(client(), key, second), QELIX_OK);
  EXPECT_EQ(security("DATABASE.a.b"), own_names() + " 63 0 1");
  ASSERT_EQ(qelix_set_key_security(client(), key, first), QELIX_OK);
  EXPECT_EQ(security("DATABASE.a.b"), own_names() + " 63 0 0");
}

// The value is read before the create so that a cached copy may exist by then. A create that
// changes nothing must not disturb how the next set makes that copy stale; this is tried with a
// direct create and with a batched one.
TEST_P(Keys, CreatingAKeyThatExistsDoesNotHideItsNextChange) {
  ASSERT_EQ(client().put("DATABASE.a", "one"), QELIX_OK);
  EXPECT_EQ(value("DATABASE.a"), "one");
  ASSERT_EQ(client().create("DATABASE.a"), QELIX_OK);
  ASSERT_EQ(client().set("DATABASE.a", "two"), QELIX_OK);
  EXPECT_EQ(value("DATABASE.a"), "two");

  Batch batch(client());
  ASSERT_EQ(batch.create("DATABASE.a"), QELIX_OK);
  ASSERT_EQ(batch.execute(), QELIX_OK);
  ASSERT_EQ(client().set("DATABASE.a", "three"), QELIX_OK);
  EXPECT_EQ(value("DATABASE.a"), "three");
}

// A leading DATABASE can be taken for the top-level key, as the create test does through a handle.
// Here the second one is a real subkey and must survive in direct and in batched calls.
TEST_P(Keys, ASubkeyMayBeNamedLikeItsTopLevelKey) {
  EXPECT_EQ(client().create("DATABASE.DATABASE.a"), QELIX_OK);
  EXPECT_EQ(client().put("DATABASE.DATABASE.b", "b"), QELIX_OK);
  Batch batch(client());
  EXPECT_EQ(batch.create("DATABASE.DATABASE.c"), QELIX_OK);
  EXPECT_EQ(batch.put("DATABASE.DATABASE.d", "d"), QELIX_OK);
  // By now the key exists, made as the parent of "a"; creating it again inside a batch is no
  // error.
  EXPECT_EQ(batch.create("DATABASE.DATABASE"), QELIX_OK);
  EXPECT_EQ(batch.execute(), QELIX_OK);
  EXPECT_EQ(subkeys("DATABASE"), Names{"DATABASE"});
  EXPECT_EQ(subkeys("DATABASE.DATABASE"), (Names{"a", "b", "c", "d"}));
}

// The position of the enumeration belongs to the handle, so the calls in the table build on each
// other and must stay in this order.
TEST_P(Keys, EnumerationCountsDownAndStartsOver) {
  for (const char* name : {"one", "three", "two"}) {
    ASSERT_EQ(client().create("DATABASE.p."s + name), QELIX_OK);
  }
  // Sizes include the terminating zero: "one" takes 4 and "three" takes 6. Capacity 5 is therefore
  // refused with 6 as the size needed, and the position stays, so the next call with 6 still gets
  // "three". `remaining` counts the names after the returned one, 2, 1, 0, and is UINT32_MAX on
  // failure. After the end has been reported once, the next call begins again at "one".
  const struct {
    uint32_t capacity, code, size, remaining;
    const char* name;
  } calls[] = {
      {4, QELIX_OK, 4, 2, "one"},
      {5, QELIX_ERR_BUF_TOO_SMALL, 6, UINT32_MAX, ""},
      {6, QELIX_OK, 6, 1, "three"},
      {9, QELIX_OK, 4, 0, "two"},
      {9, QELIX_ERR_NO_MORE_SUBKEYS, 0, UINT32_MAX, ""},
      {9, QELIX_OK, 4, 2, "one"},
  };
  const Client::Key key = client().open("DATABASE.p");
  for (const auto& expected : calls) {
    // The vector starts zeroed, so the string comparison below ends properly even when the call
    // writes no name.
    std::vector<char> name(expected.capacity);
    uint32_t size = expected.capacity;
    uint32_t remaining = 0;
    EXPECT_EQ(qelix_enum_subkey(client(), key, name.data(), &size, &remaining), expected.code);
    EXPECT_EQ(size, expected.size);
    EXPECT_EQ(remaining, expected.remaining);
    EXPECT_STREQ(name.data(), expected.name);
  }
  // The list stays as it stood at the first call, though it now fills several messages.
  Names all = {"one", "three", "two"};
  Batch batch(client());
  // Three-digit suffixes keep the numeric order equal to the byte order, and the leading z sorts
  // these names behind "two", so they can simply be appended. A hundred names of 203 bytes make
  // about 20 KB.
  for (int i = 100; i < 200; ++i) {
    all.push_back(std::string(200, 'z') + std::to_string(i));
    ASSERT_EQ(batch.create("DATABASE.p." + all.back()), QELIX_OK);
  }
  ASSERT_EQ(batch.execute(), QELIX_OK);
  // The handle has already given out "one" in its second pass, so "three" and "two" are left of
  // its old list. Reading by name afterwards shows all 103 subkeys.
  EXPECT_EQ(read_subkeys(client(), key), (Names{"three", "two"}));
  EXPECT_EQ(subkeys("DATABASE.p"), all);
}

TEST_P(Keys, DeleteTakesASubtreeOnlyWhenAsked) {
  ASSERT_EQ(client().put("DATABASE.a.b.c", "c"), QELIX_OK);
  // "ab" begins with the name of the key to be deleted but is its sibling, so it must survive the
  // deletion of the tree "a".
  ASSERT_EQ(client().put("DATABASE.ab", "ab"), QELIX_OK);
  EXPECT_EQ(value("DATABASE.a.b.c"), "c");
  EXPECT_EQ(subkeys("DATABASE"), (Names{"a", "ab"}));
  Client::Key key = client().open("DATABASE.a");
  EXPECT_EQ(qelix_delete_key(client(), key, 0), QELIX_ERR_HAS_SUBKEYS);
  // Asking for the tree takes the value 1; 2 is treated like 0 and refused.
  EXPECT_EQ(qelix_delete_key(client(), key, 2), QELIX_ERR_HAS_SUBKEYS);
  EXPECT_EQ(value("DATABASE.a.b.c"), "c");
  // A delete that succeeds takes the handle with it, so the wrapper gives it up first. The refused
  // deletes above leave it open, which is why the same handle serves three times.
  EXPECT_EQ(qelix_delete_key(client(), key.release(), 1), QELIX_OK);
  EXPECT_EQ(value("DATABASE.a.b.c").code, QELIX_ERR_NO_KEY);
  EXPECT_EQ(subkeys("DATABASE"), Names{"ab"});
  EXPECT_EQ(client().remove("DATABASE.ab"), QELIX_OK);
  EXPECT_EQ(subkeys("DATABASE"), Names{});
}

// A handle does not hold on to the key it was opened for. Each use looks up the name again: it
// fails while the key is gone and works once more when a new key has that name.
TEST_P(Keys, AHandleStandsForItsName) {
  ASSERT_EQ(client().put("DATABASE.a", "old"), QELIX_OK);
  const Client::Key key = client().open("DATABASE.a");
  const Client::Key top = client().open("DATABASE");
  ASSERT_EQ(client().remove("DATABASE.a"), QELIX_OK);
  qelix_security attribute{};
  QELIXKEY* made = nullptr;
  EXPECT_EQ(read_value(client(), key).code, QELIX_ERR_NO_KEY);
  EXPECT_EQ(read_subkeys(client(), key).code, QELIX_ERR_NO_KEY);
  EXPECT_EQ(qelix_get_key_security(client(), key, &attribute), QELIX_ERR_NO_KEY);
  EXPECT_EQ(qelix_set_value(client(), key, QELIX_TYPE_BYTES, "x", 1), QELIX_ERR_NO_KEY);
  EXPECT_EQ(qelix_set_key_security(client(), key, {}), QELIX_ERR_NO_KEY);
  EXPECT_EQ(qelix_delete_value(client(), key), QELIX_ERR_NO_KEY);
  // The failed delete and the failed move leave the handle with the caller, so unlike in a
  // successful call it is not released here.
  EXPECT_EQ(qelix_delete_key(client(), key, 1), QELIX_ERR_NO_KEY);
  EXPECT_EQ(qelix_move_key(client(), key, top, "b", &made, 0), QELIX_ERR_NO_KEY);
  EXPECT_EQ(subkeys("DATABASE"), Names{});

  // A server's handler makes the missing parent anew; whoever works on the store itself does not.
  uint32_t disposition = 0;
  const uint32_t code = qelix_create_key(client(), key, "b", {}, &made, &disposition);
  const Client::Key below(client(), made);
  const bool by_handler = GetParam().level == QELIX_LEVEL_CLIENT || GetParam().node != 1;
  EXPECT_EQ(code, by_handler ? QELIX_OK : QELIX_ERR_NO_KEY);
  EXPECT_EQ(subkeys("DATABASE"), by_handler ? Names{"a"} : Names{});

  // Where the create above was refused, this put makes the key anew; elsewhere it finds the key
  // already there. The old handle reads the new value in both cases.
  ASSERT_EQ(client().put("DATABASE.a", "new"), QELIX_OK);
  EXPECT_EQ(read_value(client(), key), "new");
}

TEST_P(Keys, MoveCarriesTheSubtreeAndReplacesTheTarget) {
  // The values equal the original names, so after several moves a value still tells where it came
  // from. "a.bc" begins like "a.b" without lying below it and must count as a valid target for it.
  for (const char* name : {"a.b.c", "leaf", "tree.old", "a.bc"}) {
    ASSERT_EQ(client().put("DATABASE."s + name, name), QELIX_OK);
    EXPECT_EQ(value("DATABASE."s + name), name);
  }
  // In turn: onto itself, below itself, onto its parent without and with leave to replace a tree,
  // onto a foreign tree without that leave, and with a batch flag in a single call. The flag
  // cannot help with the parent, because replacing "a" would delete the source along with it.
  const struct {
    const char* target;
    uint32_t flags, code;
  } refusals[] = {
      {"DATABASE.a.b", 0, QELIX_ERR_BAD_ARGUMENT},
      {"DATABASE.a.b.c.d", 0, QELIX_ERR_BAD_ARGUMENT},
      {"DATABASE.a", 0, QELIX_ERR_HAS_SUBKEYS},
      {"DATABASE.a", QELIX_FLAG_MOVE_OVER_TREE, QELIX_ERR_BAD_ARGUMENT},
      {"DATABASE.tree", 0, QELIX_ERR_HAS_SUBKEYS},
      {"DATABASE.elsewhere", QELIX_FLAG_BATCH, QELIX_ERR_NULL_POINTER},
  };
  for (const auto& [target, flags, code] : refusals) {
    EXPECT_EQ(client().move("DATABASE.a.b", target, flags), code) << target;
  }
  EXPECT_EQ(subkeys("DATABASE.a"), (Names{"b", "bc"}));
  EXPECT_EQ(subkeys("DATABASE.a.bc"), Names{});

  QELIXKEY* result = nullptr;
  // A successful move uses up the source handle and returns one for the new place, hence the
  // release. The key keeps its last name and arrives as DATABASE.a.bc.b.
  ASSERT_EQ(qelix_move_key(client(), client().open("DATABASE.a.b").release(),
                           client().open("DATABASE.a.bc"), "", &result, 0),
            QELIX_OK);
  EXPECT_EQ(read_subkeys(client(), Client::Key(client(), result)), Names{"c"});
  EXPECT_EQ(subkeys("DATABASE.a"), Names{"bc"});
  EXPECT_EQ(subkeys("DATABASE.a.bc"), Names{"b"});
  EXPECT_EQ(value("DATABASE.a.b.c").code, QELIX_ERR_NO_KEY);

  // "leaf" has a value but no subkeys, so it is replaced without a flag, and its old value goes
  // with it.
  ASSERT_EQ(client().move("DATABASE.a.bc.b", "DATABASE.leaf"), QELIX_OK);
  EXPECT_EQ(value("DATABASE.leaf"), "");
  ASSERT_EQ(client().move("DATABASE.leaf", "DATABASE.tree", QELIX_FLAG_MOVE_OVER_TREE), QELIX_OK);
  // The value "a.b.c" has now travelled from a.b.c over a.bc.b.c and leaf.c to tree.c, while the
  // former content of "tree" is gone.
  EXPECT_EQ(value("DATABASE.tree.c"), "a.b.c");
  EXPECT_EQ(value("DATABASE.tree.old").code, QELIX_ERR_NO_KEY);
  EXPECT_EQ(subkeys("DATABASE"), (Names{"a", "tree"}));
}

TEST_P(Keys, NothingIsCreatedOrMovedPastTheLimits) {
  const std::string longest = name_of_length("DATABASE.l", QELIX_MAX_KEY_NAME);
  const std::string deepest = name_of_depth(QELIX_MAX_KEY_DEPTH);
  ASSERT_EQ(client().put(longest, "long"), QELIX_OK);
  ASSERT_EQ(client().put(deepest, "deep"), QELIX_OK);
  ASSERT_EQ(client().create("DATABASE.p"), QELIX_OK);
  QELIXKEY* made = nullptr;
  uint32_t disposition = 0;
  // The part below DATABASE.l with one more byte would be short enough by itself. The name is too
  // long only together with that of the parent, so the check has to add the two.
  const std::string one_more = longest.substr(std::strlen("DATABASE.l.")) + "n";
  EXPECT_EQ(qelix_create_key(client(), client().open("DATABASE.l"), one_more.c_str(), {}, &made,
                             &disposition),
            QELIX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(client().create(deepest + ".x"), QELIX_ERR_TOO_DEEP);
  // A name that is too deep is refused as such even when reading, rather than reported as a
  // missing key.
  EXPECT_EQ(client().get(deepest + ".x").code, QELIX_ERR_TOO_DEEP);

  // The new name of the moved key is harmless, but each name below it grows by one byte, which
  // pushes `longest` over the limit. In the same way the next move adds one level to the deepest
  // key. The check must look at the whole subtree and not just at the target.
  EXPECT_EQ(client().move("DATABASE.l", "DATABASE.ll"), QELIX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(client().move("DATABASE.x", "DATABASE.p.x"), QELIX_ERR_TOO_DEEP);
  EXPECT_EQ(client().move("DATABASE.p", longest + ".p"), QELIX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(client().move("DATABASE.p", deepest + ".p"), QELIX_ERR_TOO_DEEP);
  Batch batch(client());
  // Queueing succeeds, since the depth below the source is judged when the batch runs.
  ASSERT_EQ(batch.move("DATABASE.x", "DATABASE.p.x"), QELIX_OK);
  EXPECT_EQ(batch.execute(), QELIX_ERR_TOO_DEEP);
  EXPECT_EQ(value(longest), "long");
  EXPECT_EQ(value(deepest), "deep");
}

// Each depth lies at or beyond the last one that is cached.
TEST_P(Keys, KeysTooDeepForTheCacheWorkInEveryOperation) {
  for (const uint32_t depth : {31, 32, 33, 126}) {
    SCOPED_TRACE(depth);
    const std::string parent = name_of_depth(depth, std::to_string(depth));
    // The key lies one level below its parent, so a single round works on both sides of a
    // boundary: at 31 the subkeys are at depth 32.
    const std::string key = parent + ".a";
    ASSERT_EQ(client().create(parent), QELIX_OK);
    EXPECT_EQ(subkeys(parent), Names{});
    ASSERT_EQ(client().put(key, "one"), QELIX_OK);
    EXPECT_EQ(value(key), "one");
    EXPECT_EQ(subkeys(parent), Names{"a"});
    EXPECT_EQ(client().set(key, "two"), QELIX_OK);
    EXPECT_EQ(client().set_security(key, {}), QELIX_OK);
    EXPECT_EQ(security(key), own_names() + " 63 0 0");
    EXPECT_EQ(client().move(key, parent + ".b"), QELIX_OK);
    EXPECT_EQ(value(parent + ".b"), "two");
    EXPECT_EQ(subkeys(parent), Names{"b"});
    EXPECT_EQ(client().delete_value(parent + ".b"), QELIX_OK);
    // Made for the batch below to remove. The key ".b" still exists there too, because the line
    // before took just its value.
    EXPECT_EQ(client().create(parent + ".gone"), QELIX_OK);

    // The operations of a batch build on one another in order: the set gives ".b" its value
    // "three", and the move then carries that value to ".c".
    Batch batch(client());
    EXPECT_EQ(batch.set(parent + ".b", "three"), QELIX_OK);
    EXPECT_EQ(batch.set_security(parent + ".b", {}), QELIX_OK);
    EXPECT_EQ(batch.move(parent + ".b", parent + ".c"), QELIX_OK);
    EXPECT_EQ(batch.put(parent + ".d", "four"), QELIX_OK);
    EXPECT_EQ(batch.remove(parent + ".gone"), QELIX_OK);
    EXPECT_EQ(batch.execute(), QELIX_OK);
    EXPECT_EQ(value(parent + ".c"), "three");
    EXPECT_EQ(subkeys(parent), (Names{"c", "d"}));
    EXPECT_EQ(client().remove(parent + ".c"), QELIX_OK);
    EXPECT_EQ(subkeys(parent), Names{"d"});
  }
}

// Runs in several threads at once, each with an `own` tree that no other thread touches, so its
// reads can expect exact results. From the second round on, the move replaces the ".last" of the
// round before.
void work_below(const Client& client, const std::string& own) {
  constexpr int ROUNDS = 10;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::string text = own + std::to_string(round);
    EXPECT_EQ(client.put(own + ".new", text), QELIX_OK);
    EXPECT_EQ(client.move(own + ".new", own + ".last"), QELIX_OK);
    EXPECT_EQ(client.get(own + ".last"), text);
    EXPECT_EQ(client.get(own + ".new").code, QELIX_ERR_NO_KEY);
    Batch batch(client);
    // A set needs an existing key; `own` came into being as the parent of ".new".
    EXPECT_EQ(batch.set(own, text), QELIX_OK);
    // The threads write this key at the same time but with identical bytes, so the read below is
    // right no matter whose batch came last.
    EXPECT_EQ(batch.put("DATABASE.shared", pattern(100)), QELIX_OK);
    EXPECT_EQ(batch.execute(), QELIX_OK);
    EXPECT_EQ(client.get("DATABASE.shared"), pattern(100));
    EXPECT_EQ(client.subkeys(own), Names{"last"});
  }
}

TEST_P(Keys, ThreadsShareOneContext) {
  const Names names = {"a", "b", "c", "d", "e", "f"};
  {
    // A jthread joins when it is destroyed, so the end of this block waits for the workers before
    // the results are checked.
    std::vector<std::jthread> threads;
    for (const std::string& name : names) {
      // `name` refers to an element of `names`, which outlives the threads, so capturing it by
      // reference is sound.
      threads.emplace_back([&] { work_below(client(), "DATABASE.p." + name); });
    }
  }
  EXPECT_EQ(subkeys("DATABASE.p"), names);
  for (const std::string& name : names) {
    // The last of the ten rounds is number 9, so DATABASE.p.a ends up with the value
    // "DATABASE.p.a9".
    EXPECT_EQ(value("DATABASE.p." + name), "DATABASE.p." + name + "9");
  }
}

}  // namespace
