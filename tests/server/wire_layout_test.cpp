// What the server sends, byte for byte.
#include <algorithm>

#include "server/served_cluster.h"

using namespace std::string_literals;
using namespace wire;

namespace {

// The sequence number is the master's to choose.
testing::AssertionResult same(Message actual, const Message& expected) {
  // Equal sizes make both iterators end together, so a difference found below can be read from
  // either message.
  if (actual.bytes.size() != expected.bytes.size()) {
    return testing::AssertionFailure() << "a message of " << actual.bytes.size() << " bytes";
  }
  // Only replies have it masked, and the expected one must leave it zero.
  if (actual.bytes.size() == res::SIZE) actual = actual.with(res::SEQUENCE, 0U);
  const auto [at, other] = std::ranges::mismatch(actual.bytes, expected.bytes);
  if (at == actual.bytes.end()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "at offset " << at - actual.bytes.begin() << ": "
                                     << int{*at} << " instead of " << int{*other};
}

class WireLayout : public OnEitherRoad {
 protected:
  const qelix_security owned = attribute(raw.user().c_str(), "", 63, 0, 3);
  const Message with_attribute = reply().with(res::ATTRIBUTE, owned);
};

TEST_P(WireLayout, CreatesAndMovesNameTheKey) {
  const Message create = request(CREATE, "DATABASE", "a.b").with(req::ATTRIBUTE, owned);
  const Message made = with_attribute.with(res::NAME, "DATABASE.a.b").with(res::DEPTH, 3);
  const Message first = raw.call(create);
  EXPECT_TRUE(same(first, made));
  // The key is there by now, which changes the disposition alone.
  EXPECT_TRUE(same(raw.call(create), made.with(res::DISPOSITION, 51)));

  // The attribute stays zero in this reply, unlike the plain create's. The comparison masks the
  // sequence number, so its growth is checked apart.
  const Message second = raw.call(request(CREATE_AND_SET, "DATABASE.a", "c").with_value("one"));
  EXPECT_TRUE(same(second, reply().with(res::NAME, "DATABASE.a.c").with(res::DEPTH, 3)));
  EXPECT_GT(second.number(res::SEQUENCE), first.number(res::SEQUENCE));

  // The reply names the destination, and the depth falls from 3 parts to 2.
  EXPECT_TRUE(same(raw.call(request(MOVE, "DATABASE.a.b", "DATABASE.z")),
                   with_attribute.with(res::NAME, "DATABASE.z").with(res::DEPTH, 2)));
}

TEST_P(WireLayout, ReadsCarryTheValueTheAttributeOrTheList) {
  ASSERT_EQ(cluster.on(THIRD).put("DATABASE.a", "one", owned), QELIX_OK);
  ASSERT_EQ(cluster.on(THIRD).put("DATABASE.a.bc", "", owned), QELIX_OK);
  ASSERT_EQ(cluster.on(THIRD).put("DATABASE.a.d", "", owned), QELIX_OK);
  const auto with_value = [](const Message& base) {
    return base.with(res::VALUE, "one").with(res::VALUE_SIZE, 3).with(res::VALUE_TYPE, 5);
  };
  EXPECT_TRUE(same(raw.call(request(OPEN, "DATABASE.a")), with_value(with_attribute)));
  // An answer from another node's cache holds only what was asked for.
  EXPECT_TRUE(same(raw.call(request(GET_VALUE, "DATABASE.a")),
                   with_value(GetParam() == MASTER ? with_attribute : reply())));
  EXPECT_TRUE(same(raw.call(request(GET_SECURITY, "DATABASE.a")), with_attribute));
  // The size counts the NUL after each name: 3 bytes for bc and 2 for d. The s suffix keeps the
  // NULs inside the literal, which would otherwise end at the first.
  EXPECT_TRUE(same(
      raw.call(request(ENUMERATE, "DATABASE.a")),
      with_attribute.with(res::LIST, "bc\0d\0"s).with(res::LIST_COUNT, 2).with(res::LIST_SIZE, 5)));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(raw.call(request(ENUMERATE, "DATABASE.a.d")).code(), QELIX_ERR_NO_MORE_SUBKEYS);
  }
}

TEST_P(WireLayout, AFailureCarriesItsErrorRecordAndTheNextReplyNone) {
  const Message failure = raw.call(request(GET_VALUE, "DATABASE.missing"));
  // The wording is taken from the answer itself, so only its prefix is fixed here; the bytes
  // around it are compared in full.
  const std::string text = failure.text(res::ERROR_TEXT);
  EXPECT_TRUE(text.starts_with("QELC-4: ")) << text;
  EXPECT_TRUE(same(
      failure, reply().with(res::CODE, 4).with(res::ERROR_CODE, 4).with(res::ERROR_TEXT, text)));
  // Sent on the same connection, so a trace of the failure left in the reply would show.
  EXPECT_TRUE(same(raw.batch({request(CREATE, "DATABASE", "a")}), reply()));
}

TEST_P(WireLayout, ValuesAreCutAtTheInlineAndChunkSizes) {
  ASSERT_EQ(cluster.on(THIRD).put("DATABASE.a", "", owned), QELIX_OK);
  // One byte past the inline part, one chunk filled exactly, one byte more, and 65536 - 4096 =
  // 61440 bytes, which are 7.5 chunks and so take 8.
  const std::pair<size_t, uint32_t> sizes_and_chunks[] = {
      {4097, 1}, {4096 + 8192, 1}, {4096 + 8193, 2}, {65536, 8}};
  for (const auto& [size, chunks] : sizes_and_chunks) {
    SCOPED_TRACE(size);
    const std::string value = long_value(size);
    EXPECT_TRUE(same(raw.upload(request(SET_VALUE, "DATABASE.a"), value), with_attribute));

    const Message announcement = with_attribute.with(res::VALUE, value.substr(0, INLINE_BYTES))
                                     .with(res::VALUE_SIZE, size)
                                     .with(res::VALUE_TYPE, 5)
                                     .with(res::COUNT, chunks);
    // Either decision is acknowledged. After STOP no chunk comes, so the same connection can ask
    // again at once; after GO_ON the chunks follow.
    for (const uint32_t decision : {STOP, GO_ON}) {
      EXPECT_TRUE(same(raw.call(request(GET_VALUE, "DATABASE.a")), announcement));
      EXPECT_TRUE(same(raw.call(acknowledgement(decision)), acknowledgement(CONTINUE)));
    }
    for (size_t i = 0; i < chunks; ++i) {
      EXPECT_TRUE(same(raw.receive(), chunk(value, i)));
      // The last chunk is acknowledged too and draws no answer: one would be taken for the reply
      // to the next request.
      raw.send(acknowledgement(CONTINUE));
    }
  }
  // Exactly the inline size, so it goes and comes back without chunks.
  const std::string longest_inline = long_value(INLINE_BYTES);
  EXPECT_EQ(raw.call(request(SET_VALUE, "DATABASE.a").with_value(longest_inline)).code(), QELIX_OK);
  EXPECT_EQ(raw.call(request(GET_VALUE, "DATABASE.a")).number(res::COUNT), 0);
  EXPECT_EQ(cluster.get("DATABASE.a"), longest_inline);
}

TEST_P(WireLayout, ListsAreCutLikewiseFromTheStoreAndFromTheCache) {
  ASSERT_EQ(cluster.on(THIRD).create("DATABASE.a"), QELIX_OK);
  std::string list;
  // Creates subkeys until the list is exactly size bytes long, and keeps in list what the server
  // should then answer.
  const auto grow_to = [&](size_t size) {
    std::vector<Message> creates;
    while (list.size() < size) {
      // The length so far makes the names unique and ascending, so the order of creation is also
      // their sorted order.
      std::string name = std::to_string(100000 + list.size());
      // A name takes at most 256 bytes with its NUL; the last gets what is left, from 4096 to 4104
      // just 8. Fewer than 7 would cut into the six digits.
      name.resize(std::min<size_t>(size - list.size(), 256) - 1, 'x');
      creates.push_back(request(CREATE, "DATABASE.a", name));
      list += name + '\0';
    }
    return raw.batch(creates).code();
  };
  const std::pair<size_t, uint32_t> sizes_and_chunks[] = {
      {4096, 0}, {4104, 1}, {4096 + 8192, 1}, {4096 + 8200, 2}};
  for (const auto& [size, chunks] : sizes_and_chunks) {
    SCOPED_TRACE(size);
    ASSERT_EQ(grow_to(size), QELIX_OK);
    // The creates have changed the list before the first round; nothing changes it before the
    // second.
    for (int round = 0; round < 2; ++round) {
      const Message first = raw.call(request(ENUMERATE, "DATABASE.a"));
      EXPECT_EQ(first.number(res::LIST_SIZE), size);
      EXPECT_EQ(first.number(res::LIST_COUNT), std::ranges::count(list, '\0'));
      EXPECT_EQ(first.bytes.substr(res::LIST, INLINE_BYTES), list.substr(0, INLINE_BYTES));
      ASSERT_EQ(first.number(res::COUNT), chunks);
      // Unlike a value's chunks, a list's come without waiting for a decision.
      for (size_t i = 0; i < chunks; ++i) {
        EXPECT_TRUE(same(raw.receive(), chunk(list, i)));
        raw.send(acknowledgement(CONTINUE));
      }
    }
  }
}

INSTANTIATE_ON_EITHER_ROAD(WireLayout);

}  // namespace
