// What the exported functions decide before an operation takes any road, and what only the storage
// levels show.
#include <gmock/gmock.h>

#include <cstring>
#include <functional>

#include "api/api_call.h"
#include "keys/roads.h"
#include "records/key.h"
#include "util/context_state.h"
#include "util/errors.h"

using namespace std::string_literals;

namespace {

class Calls : public testing::Test {
 protected:
  [[nodiscard]] uint32_t recorded_code() const {
    char text[3 * QELIX_ERROR_TEXT_SIZE];
    uint32_t size = sizeof text;
    uint32_t code = 0;
    qelix_get_last_error(ctx_, &code, text, &size);
    return code;
  }

  Cluster cluster_;
  Client ctx_{cluster_.home(), QELIX_LEVEL_STORAGE};
  Client::Key top_ = ctx_.open("DATABASE");
  QELIXKEY* out_ = nullptr;
  uint32_t number_ = 0;
  char buffer_[8] = "abc";
};

#define EXPECT_REFUSED(call, code) \
  EXPECT_EQ(call, code);           \
  EXPECT_EQ(recorded_code(), code) << #call

TEST_F(Calls, MissingArgumentsAreRefusedAndRecorded) {
  EXPECT_REFUSED(qelix_open_key(ctx_, nullptr, nullptr), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_open_key(ctx_, &out_, nullptr), QELIX_ERR_NO_NAME);
  EXPECT_REFUSED(qelix_create_key(ctx_, nullptr, "a", {}, nullptr, &number_),
                 QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_create_key(ctx_, top_, nullptr, {}, &out_, nullptr), QELIX_ERR_NO_NAME);
  EXPECT_REFUSED(qelix_create_key(ctx_, top_, "a", {}, &out_, nullptr), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_create_n_set_key(ctx_, top_, "a", {}, &out_, &number_, 0, nullptr, 0),
                 QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_set_value(ctx_, top_, QELIX_TYPE_TEXT, nullptr, 5), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_get_value(ctx_, top_, &number_, nullptr, &number_), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_get_value(ctx_, top_, &number_, buffer_, nullptr), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_enum_subkey(ctx_, top_, buffer_, &number_, nullptr), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_enum_subkey(ctx_, top_, buffer_, &number_, &number_),
                 QELIX_ERR_BUF_TOO_SMALL);
  EXPECT_REFUSED(qelix_get_key_security(ctx_, top_, nullptr), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_move_key(ctx_, top_, top_, nullptr, &out_, 0), QELIX_ERR_NO_NAME);
  EXPECT_REFUSED(qelix_move_key(ctx_, top_, top_, "a", nullptr, 0), QELIX_ERR_BAD_ARGUMENT);
  EXPECT_REFUSED(qelix_get_max_valuesize(ctx_, nullptr), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_get_max_subkeys(ctx_, nullptr), QELIX_ERR_BAD_ARGUMENT);
  EXPECT_REFUSED(qelix_batch_init(ctx_, nullptr, 0), QELIX_ERR_BAD_HANDLE);

  EXPECT_EQ(qelix_get_max_valuesize_ext(ctx_, &number_, QELIX_FLAG_BATCH), QELIX_OK);
  EXPECT_EQ(number_, 4096);
  EXPECT_EQ(recorded_code(), QELIX_OK);
}

TEST_F(Calls, EveryFunctionChecksItsContextAndItsHandles) {
  qelix_security security{};
  using Call = std::function<uint32_t(qelix_ctx*, QELIXKEY*)>;
  const auto as_batch = [](QELIXKEY* key) { return reinterpret_cast<QELIXBAT*>(key); };
  const Call calls[] = {
      qelix_close_key,
      qelix_delete_value,
      [&](auto c, auto k) { return qelix_get_value(c, k, &number_, buffer_, &number_); },
      [&](auto c, auto k) { return qelix_enum_subkey(c, k, buffer_, &number_, &number_); },
      [&](auto c, auto k) { return qelix_get_key_security(c, k, &security); },
      [&](auto c, auto k) { return qelix_create_key(c, k, "a", {}, &out_, &number_); },
      [&](auto c, auto k) { return qelix_create_key_ext(c, {}, k, "a", {}, &out_, &number_, 0); },
      [&](auto c, auto k) {
        return qelix_create_n_set_key_ext(c, {}, k, "a", {}, &out_, &number_, 0, "", 0, 0);
      },
      [&](auto c, auto k) { return qelix_set_value(c, k, 0, "", 0); },
      [&](auto c, auto k) { return qelix_set_value_ext(c, {}, k, 0, "", 0, 0); },
      [&](auto c, auto k) { return qelix_set_key_security(c, k, {}); },
      [&](auto c, auto k) { return qelix_set_key_security_ext(c, {}, k, {}, 0); },
      [&](auto c, auto k) { return qelix_delete_value_ext(c, {}, k, 0); },
      [&](auto c, auto k) { return qelix_delete_key(c, k, 1); },
      [&](auto c, auto k) { return qelix_delete_key_ext(c, {}, k, 1, 0); },
      [&](auto c, auto k) { return qelix_move_key(c, k, top_, "a", &out_, 0); },
      [&](auto c, auto k) { return qelix_move_key_ext(c, {}, top_, k, "a", &out_, 0); },
      [&](auto c, auto k) { return qelix_batch_execute(c, as_batch(k), 0); },
      [&](auto c, auto k) { return qelix_batch_terminate(c, as_batch(k), 0); },
  };
  QELIXKEY untagged;
  for (const Call& call : calls) {
    SCOPED_TRACE(&call - calls);
    EXPECT_REFUSED(call(ctx_, nullptr), QELIX_ERR_BAD_HANDLE);
    EXPECT_REFUSED(call(ctx_, &untagged), QELIX_ERR_BAD_HANDLE);
    EXPECT_EQ(call(nullptr, top_), QELIX_ERR_BAD_CONTEXT);
  }
  EXPECT_REFUSED(qelix_delete_value_ext(ctx_, as_batch(top_), top_, 0), QELIX_ERR_BAD_HANDLE);
  EXPECT_REFUSED(qelix_delete_value_ext(ctx_, nullptr, top_, QELIX_FLAG_BATCH),
                 QELIX_ERR_BAD_ARGUMENT);

  const Client invalid(cluster_.home(), QELIX_LEVEL_STORAGE);
  a_set_state(invalid, qelix_state::INVALID);
  for (const Call& call : calls) EXPECT_EQ(call(invalid, top_), QELIX_ERR_BAD_CONTEXT);
}

TEST_F(Calls, BadNamesAreRefusedAndLeaveNoHandle) {
  for (const std::string& name : {""s, "."s, ".a"s, "a."s, "a..b"s, std::string(256, 'c'),
                                  name_of_length("a", 1024), name_of_length("a", 100000)}) {
    SCOPED_TRACE(name.substr(0, 20));
    out_ = top_;
    EXPECT_REFUSED(qelix_open_key(ctx_, &out_, name.c_str()), QELIX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(out_, nullptr);
    out_ = top_;
    EXPECT_REFUSED(qelix_create_key(ctx_, top_, name.c_str(), {}, &out_, &number_),
                   QELIX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(out_, nullptr);
  }
  ASSERT_EQ(ctx_.create("DATABASE.a"), QELIX_OK);
  const Client::Key key = ctx_.open("DATABASE.a");
  const Batch batch(ctx_);
  for (QELIXBAT* queue : {static_cast<QELIXBAT*>(nullptr), static_cast<QELIXBAT*>(batch)}) {
    for (const char* not_below : {"DATABASE.a", "DATABASE.ab.c"}) {
      EXPECT_REFUSED(qelix_create_key_ext(ctx_, queue, key, not_below, {}, &out_, &number_, 0),
                     QELIX_ERR_BAD_ARGUMENT);
    }
    for (const std::string& no_component : {"b.c"s, std::string(256, 'c')}) {
      EXPECT_REFUSED(qelix_move_key_ext(ctx_, queue, key, top_, no_component.c_str(), &out_, 0),
                     QELIX_ERR_BAD_ARGUMENT);
    }
  }
  EXPECT_EQ(ctx_.move("DATABASE.a", "DATABASE." + std::string(255, 'c')), QELIX_OK);
}

TEST_F(Calls, AValueMustFitItsType) {
  const std::pair<uint32_t, std::string> misfits[] = {
      {QELIX_TYPE_EMPTY, "x"}, {QELIX_TYPE_U32, "12345"},     {QELIX_TYPE_U64, "1234"},
      {QELIX_TYPE_TEXT, ""},   {QELIX_TYPE_TEXT, "open"},     {QELIX_TYPE_TEXT_LIST, "\0"s},
      {6, "no such type"},     {QELIX_TYPE_TEXT_LIST, "a\0"s}};
  for (const auto& [type, bytes] : misfits) {
    EXPECT_REFUSED(qelix_set_value(ctx_, top_, type, bytes.data(), bytes.size()),
                   QELIX_ERR_BAD_ARGUMENT);
    EXPECT_REFUSED(qelix_create_n_set_key(ctx_, top_, "a", {}, &out_, &number_, type, bytes.data(),
                                          bytes.size()),
                   QELIX_ERR_BAD_ARGUMENT);
  }
}

TEST_F(Calls, AnAttributesNamesEndWithinTheirFieldsAndNothingBehindThemIsStored) {
  qelix_security own{};
  ASSERT_EQ(ctx_.create("DATABASE.a"), QELIX_OK);
  ASSERT_EQ(ctx_.get_security("DATABASE.a", own), QELIX_OK);
  for (const auto field : {&qelix_security::user_name, &qelix_security::group_name}) {
    qelix_security endless = own;
    std::memset(endless.*field, 'x', QELIX_USER_NAME_SIZE);
    Batch batch(ctx_);
    EXPECT_EQ(ctx_.create("DATABASE.b", endless), QELIX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ctx_.put("DATABASE.b", "x", endless), QELIX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ctx_.set_security("DATABASE.a", endless), QELIX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(batch.create("DATABASE.b", endless), QELIX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(batch.set_security("DATABASE.a", endless), QELIX_ERR_BAD_ARGUMENT);
  }
  qelix_security littered = own;
  littered.user_name[QELIX_USER_NAME_SIZE - 1] = 'x';
  Batch batch(ctx_);
  ASSERT_EQ(batch.create("DATABASE.b", littered), QELIX_OK);
  ASSERT_EQ(batch.execute(), QELIX_OK);
  ASSERT_EQ(ctx_.get_security("DATABASE.b", littered), QELIX_OK);
  EXPECT_EQ(std::memcmp(&littered, &own, sizeof own), 0);
}

TEST_F(Calls, EachStorageLevelServesItsOwnOperations) {
  const struct {
    uint32_t level, change, move_or_batch;
  } levels[] = {
      {QELIX_LEVEL_STORAGE_REREAD, QELIX_ERR_NOT_AT_LEVEL, QELIX_ERR_NOT_AT_LEVEL},
      {QELIX_LEVEL_UNCHECKED_READ, QELIX_ERR_NOT_AT_LEVEL, QELIX_ERR_NOT_AT_LEVEL},
      {QELIX_LEVEL_STORAGE_READ, QELIX_ERR_NOT_AT_LEVEL, QELIX_ERR_NOT_AT_LEVEL},
      {QELIX_LEVEL_UNCHECKED_WRITE, QELIX_OK, QELIX_ERR_NOT_AT_LEVEL},
      {QELIX_LEVEL_FORMAT, QELIX_OK, QELIX_OK},
  };
  for (const auto& [level, change, move_or_batch] : levels) {
    SCOPED_TRACE(level);
    const Cluster cluster;
    const Client client(cluster.home(), level);
    for (const char* name : {"DATABASE.a", "DATABASE.b"}) {
      ASSERT_EQ(Client(cluster.home(), QELIX_LEVEL_STORAGE).put(name, "x"), QELIX_OK);
    }
    EXPECT_EQ(client.get("DATABASE.a"), "x");
    EXPECT_EQ(client.subkeys("DATABASE"), (Names{"a", "b"}));
    EXPECT_EQ(client.create("DATABASE.c"), change);
    EXPECT_EQ(client.put("DATABASE.a", "y"), change);
    EXPECT_EQ(client.set("DATABASE.a", "z"), change);
    EXPECT_EQ(client.set("DATABASE.a", pattern(65537)), QELIX_ERR_VALUE_TOO_BIG);
    EXPECT_EQ(client.set_security("DATABASE.a", {}), change);
    EXPECT_EQ(client.delete_value("DATABASE.a"), change);
    EXPECT_EQ(client.remove("DATABASE.a"), change);
    EXPECT_EQ(client.move("DATABASE.b", "DATABASE.d"), move_or_batch);
    QELIXBAT* batch = nullptr;
    EXPECT_EQ(qelix_batch_init(client, &batch, 0), move_or_batch);
    if (batch != nullptr) qelix_batch_terminate(client, batch, 0);
  }
}

TEST_F(Calls, ACodeThatNamesHostsKeepsTheServersWords) {
  for (const uint32_t code : {QELIX_ERR_BACKUP_LOCATION, QELIX_ERR_DEVICE_LOCATION}) {
    EXPECT_REFUSED(ApiCall(ctx_, "unanswered").finish(code), code);
    const ApiCall call(ctx_, "answered");
    u_copy_error(ctx_, {code, "node7 cannot use it"});
    EXPECT_REFUSED(call.finish(code), code);
    EXPECT_THAT(ctx_.last_error(), testing::HasSubstr("node7"));
  }
}

TEST_F(Calls, AnEnumerationHandsOutMoreThan65535Names) {
  constexpr uint32_t BATCHES = 65;
  uint32_t made = 0;
  for (uint32_t i = 0; i < BATCHES; ++i) {
    QELIXBAT* batch = nullptr;
    ASSERT_EQ(qelix_batch_init(ctx_, &batch, 0), QELIX_OK);
    while (qelix_create_key_ext(ctx_, batch, top_, std::to_string(made).c_str(), {}, &out_,
                                &number_, 0) == QELIX_OK) {
      ++made;
    }
    ASSERT_EQ(qelix_batch_execute(ctx_, batch, 0), QELIX_OK);
    ASSERT_EQ(qelix_batch_terminate(ctx_, batch, 0), QELIX_OK);
  }
  EXPECT_EQ(ctx_.subkeys("DATABASE").data.size(), BATCHES * QELIX_MAX_BATCH_OPERATIONS);
}

}  // namespace
