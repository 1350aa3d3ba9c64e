// What the exported functions decide before an operation takes any road, and what only the storage
// levels show.
#include <gmock/gmock.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "api/api_call.h"
#include "keys/roads.h"
#include "records/key.h"
#include "util/context_state.h"
#include "util/errors.h"

using namespace std::string_literals;

namespace {

// Makes its calls on a context that works straight on the storage. The members below are spare
// arguments for calls that are mostly meant to be refused. They are declared in the order in which
// they depend on one another, and so the key goes before its context and the context before the
// cluster.
class Calls : public testing::Test {
 protected:
  // Reads the code that the last call left in the context, which is kept apart from the value that
  // the call returned.
  [[nodiscard]] uint32_t recorded_code() const {
    char text[3 * QELIX_ERROR_TEXT_SIZE];
    uint32_t size = sizeof text;
    uint32_t code = 0;
    qelix_get_last_error(ctx_, &code, text, &size);
    return code;
  }

  using Call = std::function<uint32_t(qelix_ctx*, QELIXKEY*)>;

  // Every function that takes a key handle, given `k` as that handle; the close comes last.
  std::vector<Call> key_calls() {
    // Where a function takes a batch, {} passes a null one, so the operation is carried out
    // directly and not queued. The lambdas refer to members of the fixture, so the list must not
    // outlive it. Tests name a failing entry by its position here.
    return {
        qelix_delete_value,
        [&](auto c, auto k) { return qelix_get_value(c, k, &number_, buffer_, &number_); },
        [&](auto c, auto k) { return qelix_enum_subkey(c, k, buffer_, &number_, &number_); },
        [&](auto c, auto k) { return qelix_get_key_security(c, k, &security_); },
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
        qelix_close_key,
    };
  }

  Cluster cluster_;
  Client ctx_{cluster_.home(), QELIX_LEVEL_STORAGE};
  Client::Key top_ = ctx_.open("DATABASE");
  QELIXKEY* out_ = nullptr;
  // Passed both as a size and as a place for results. As a size of 0 it tells a function that the
  // buffer has no room.
  uint32_t number_ = 0;
  char buffer_[8] = "abc";
  qelix_security security_{};
};

// Checks the returned code and then the recorded one. `call` is evaluated once, `code` twice. The
// macro expands to two statements, so the body of a loop or an `if` needs braces around it, or the
// second check falls outside.
#define EXPECT_REFUSED(call, code) \
  EXPECT_EQ(call, code);           \
  EXPECT_EQ(recorded_code(), code) << #call

TEST_F(Calls, MissingArgumentsAreRefusedAndRecorded) {
  // The key pointer and the name are both missing: the pointer is judged first.
  EXPECT_REFUSED(qelix_open_key(ctx_, nullptr, nullptr), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_open_key(ctx_, &out_, nullptr), QELIX_ERR_NO_NAME);
  EXPECT_REFUSED(qelix_create_key(ctx_, nullptr, "a", {}, nullptr, &number_),
                 QELIX_ERR_NULL_POINTER);
  // The name and the last pointer are both missing, and here the name is judged first. The next
  // call supplies the name and so gets to the pointer.
  EXPECT_REFUSED(qelix_create_key(ctx_, top_, nullptr, {}, &out_, nullptr), QELIX_ERR_NO_NAME);
  EXPECT_REFUSED(qelix_create_key(ctx_, top_, "a", {}, &out_, nullptr), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_create_n_set_key(ctx_, top_, "a", {}, &out_, &number_, 0, nullptr, 0),
                 QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_set_value(ctx_, top_, QELIX_TYPE_TEXT, nullptr, 5), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_get_value(ctx_, top_, &number_, nullptr, &number_), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_get_value(ctx_, top_, &number_, buffer_, nullptr), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_enum_subkey(ctx_, top_, buffer_, &number_, nullptr), QELIX_ERR_NULL_POINTER);
  // All pointers are given this time, but `number_` is 0, so there is no room for a name.
  EXPECT_REFUSED(qelix_enum_subkey(ctx_, top_, buffer_, &number_, &number_),
                 QELIX_ERR_BUF_TOO_SMALL);
  EXPECT_REFUSED(qelix_get_key_security(ctx_, top_, nullptr), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_move_key(ctx_, top_, top_, nullptr, &out_, 0), QELIX_ERR_NO_NAME);
  // Not the code that qelix_open_key gives for the same omission; callers can tell the two apart,
  // so the difference has to be kept.
  EXPECT_REFUSED(qelix_move_key(ctx_, top_, top_, "a", nullptr, 0), QELIX_ERR_BAD_ARGUMENT);
  EXPECT_REFUSED(qelix_get_max_valuesize(ctx_, nullptr), QELIX_ERR_NULL_POINTER);
  EXPECT_REFUSED(qelix_get_max_subkeys(ctx_, nullptr), QELIX_ERR_BAD_ARGUMENT);
  EXPECT_REFUSED(qelix_batch_init(ctx_, nullptr, 0), QELIX_ERR_BAD_HANDLE);

  EXPECT_EQ(qelix_get_max_valuesize_ext(ctx_, &number_, QELIX_FLAG_BATCH), QELIX_OK);
  EXPECT_EQ(number_, 4096);
  // A call that succeeds wipes out the failure recorded before it.
  EXPECT_EQ(recorded_code(), QELIX_OK);
}

// Tries every call with a null handle, with an object that was never opened, and with no context
// at all. Since no handle gets past the check, the list can run through its closing entry and
// `top_` is still open at the end.
TEST_F(Calls, EveryFunctionChecksItsContextAndItsHandles) {
  const auto as_batch = [](QELIXKEY* key) { return reinterpret_cast<QELIXBAT*>(key); };
  std::vector<Call> calls = key_calls();
  // The two batch functions join the list with a key handle passed off as a batch, so they too
  // have to look at what the pointer leads to.
  calls.emplace_back([&](auto c, auto k) { return qelix_batch_execute(c, as_batch(k), 0); });
  calls.emplace_back([&](auto c, auto k) { return qelix_batch_terminate(c, as_batch(k), 0); });
  // Readable memory of the right type that no open call has filled in: a check for null alone
  // would let it through.
  QELIXKEY untagged;
  for (const Call& call : calls) {
    SCOPED_TRACE(&call - calls.data());
    EXPECT_REFUSED(call(ctx_, nullptr), QELIX_ERR_BAD_HANDLE);
    EXPECT_REFUSED(call(ctx_, &untagged), QELIX_ERR_BAD_HANDLE);
    // Without a context there is nowhere to record the code, so only the returned one is compared.
    EXPECT_EQ(call(nullptr, top_), QELIX_ERR_BAD_CONTEXT);
  }
  // The key handle is open and belongs to this context, but it is no batch.
  EXPECT_REFUSED(qelix_delete_value_ext(ctx_, as_batch(top_), top_, 0), QELIX_ERR_BAD_HANDLE);
  // The flag announces a batch and none is passed. Carrying out the deletion directly would be
  // wrong, so the call is refused.
  EXPECT_REFUSED(qelix_delete_value_ext(ctx_, nullptr, top_, QELIX_FLAG_BATCH),
                 QELIX_ERR_BAD_ARGUMENT);

  const Client invalid(cluster_.home(), QELIX_LEVEL_STORAGE);
  a_set_state(invalid, qelix_state::INVALID);
  // `top_` belongs to another context, which alone would give QELIX_ERR_BAD_HANDLE; the code shows
  // that the state of the context is judged first.
  for (const Call& call : calls) EXPECT_EQ(call(invalid, top_), QELIX_ERR_BAD_CONTEXT);
}

// A handle stands for a name and, at the storage levels, for a key of its context's store.
TEST_F(Calls, AHandleOfAnotherContextIsRefusedAndTouchesNothing) {
  // Two kinds of foreign context: `local` works on the node's own registry, while `twin` works on
  // the same registry as `ctx_`. A handle from `twin` names a key that `ctx_` could open itself,
  // and it is refused nevertheless.
  const Client local(cluster_.home(), QELIX_LOCAL_LEVEL(QELIX_LEVEL_STORAGE));
  const Client twin(cluster_.home(), QELIX_LEVEL_STORAGE);
  // One name with a different value in each registry, so that a read or a write in the wrong one
  // would show.
  ASSERT_EQ(ctx_.put("DATABASE.a", "cluster"), QELIX_OK);
  ASSERT_EQ(local.put("DATABASE.a", "local"), QELIX_OK);
  for (const Client* owner : {&local, &twin}) {
    SCOPED_TRACE(owner == &local ? "node-local" : "same registry");
    const Client::Key foreign = owner->open("DATABASE.a");
    const std::vector<Call> calls = key_calls();
    for (const Call& call : calls) {
      SCOPED_TRACE(&call - calls.data());
      EXPECT_REFUSED(call(ctx_, foreign), QELIX_ERR_BAD_HANDLE);
    }
    // The list passes the foreign handle as the key to be moved or, in its last move, as the new
    // parent; here it is tried as the new parent without a batch.
    EXPECT_REFUSED(qelix_move_key(ctx_, top_, foreign, "a", &out_, 0), QELIX_ERR_BAD_HANDLE);
    EXPECT_REFUSED(
        qelix_get_block(ctx_, foreign, 0, &number_, buffer_, &number_, QELIX_BLOCK_BY_HANDLE),
        QELIX_ERR_BAD_HANDLE);

    // Queued through its own context into a batch of this one.
    QELIXBAT* batch = nullptr;
    ASSERT_EQ(qelix_batch_init(ctx_, &batch, 0), QELIX_OK);
    EXPECT_REFUSED(qelix_set_value_ext(ctx_, batch, foreign, 0, "", 0, 0), QELIX_ERR_BAD_HANDLE);
    // The owner may queue its own handle, even in a batch that another context has made, so
    // nothing is refused yet.
    ASSERT_EQ(qelix_delete_value_ext(*owner, batch, foreign, 0), QELIX_OK);
    // Executing is where the foreign handle is found, since `ctx_` would have to apply the
    // operation to its own store.
    EXPECT_REFUSED(qelix_batch_execute(ctx_, batch, 0), QELIX_ERR_BAD_HANDLE);
    // With this flag the batch would close the handles it holds, and one of them is not this
    // context's to close. The refusal leaves the batch in place, so the owner ends it below,
    // without the flag.
    EXPECT_REFUSED(qelix_batch_terminate(ctx_, batch, QELIX_FLAG_CLOSE_HANDLES),
                   QELIX_ERR_BAD_HANDLE);
    EXPECT_EQ(qelix_batch_terminate(*owner, batch, 0), QELIX_OK);

    // The handle is still open and reads its own registry: "local" for the first owner, "cluster"
    // for the twin.
    EXPECT_EQ(read_value(*owner, foreign), owner == &local ? "local" : "cluster");
  }
  EXPECT_EQ(ctx_.get("DATABASE.a"), "cluster");
  EXPECT_EQ(local.get("DATABASE.a"), "local");
  // No "a" has appeared below the key in either registry, so none of the refused creates and moves
  // was carried out in part.
  EXPECT_EQ(ctx_.subkeys("DATABASE.a"), Names{});
  EXPECT_EQ(local.subkeys("DATABASE.a"), Names{});
}

// The names are an empty one, a lone dot, a dot in front, a dot at the end, an empty component in
// the middle, a component of 256 characters, and two names that are too long as a whole.
TEST_F(Calls, BadNamesAreRefusedAndLeaveNoHandle) {
  for (const std::string& name : {""s, "."s, ".a"s, "a."s, "a..b"s, std::string(256, 'c'),
                                  name_of_length("a", 1024), name_of_length("a", 100000)}) {
    SCOPED_TRACE(name.substr(0, 20));
    // Set to a live handle beforehand, so the null found afterwards shows that the call cleared it
    // and did not just leave it alone.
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
  // Runs the same checks without a batch and with one: a bad name is refused when it is queued,
  // not when the batch is executed.
  for (QELIXBAT* queue : {static_cast<QELIXBAT*>(nullptr), static_cast<QELIXBAT*>(batch)}) {
    // The parent is DATABASE.a. The first name is the parent itself. The second begins with the
    // same characters but lies under DATABASE.ab, so comparing the leading text without the dot
    // would let it pass.
    for (const char* not_below : {"DATABASE.a", "DATABASE.ab.c"}) {
      EXPECT_REFUSED(qelix_create_key_ext(ctx_, queue, key, not_below, {}, &out_, &number_, 0),
                     QELIX_ERR_BAD_ARGUMENT);
    }
    // A move takes one component as the new name, so neither a dot nor 256 characters will do.
    for (const std::string& no_component : {"b.c"s, std::string(256, 'c')}) {
      EXPECT_REFUSED(qelix_move_key_ext(ctx_, queue, key, top_, no_component.c_str(), &out_, 0),
                     QELIX_ERR_BAD_ARGUMENT);
    }
  }
  // 255 characters are accepted, which puts the limit exactly between this and the 256 refused
  // above.
  EXPECT_EQ(ctx_.move("DATABASE.a", "DATABASE." + std::string(255, 'c')), QELIX_OK);
}

// The last bytes of a readable page, before one that faults when it is read.
class PageEnd {
 public:
  // Maps two pages and closes the second to all access. Reading a single byte beyond the first
  // then ends the test with a fault, where on the heap it would probably go unnoticed.
  PageEnd() {
    const long page = sysconf(_SC_PAGESIZE);
    page_ = static_cast<size_t>(page);
    void* mapped =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::runtime_error("mmap failed");
    start_ = static_cast<char*>(mapped);
    // Protection works on whole pages, which is why the text has to be pushed against the border
    // and cannot start at the front.
    if (mprotect(start_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect");
  }
  // Each object unmaps its pages once; a copy would unmap them a second time.
  PageEnd(const PageEnd&) = delete;
  PageEnd& operator=(const PageEnd&) = delete;
  ~PageEnd() { munmap(start_, 2 * page_); }

  // `text` copied to the very end of the page: with a NUL only if it holds one.
  const char* with(std::string_view text) {
    // With a page of 4096 bytes, a text of 5 starts at offset 4091 and its last byte is at 4095.
    // The text must not be longer than a page. Every call writes over the same end, so an earlier
    // result does not survive the next call.
    char* at = start_ + page_ - text.size();
    text.copy(at, text.size());
    return at;
  }

 private:
  size_t page_ = 0;
  char* start_ = nullptr;
};

TEST_F(Calls, ANameWithoutANulWithinItsLimitIsRefusedAndNotReadBeyond) {
  const Batch batch(ctx_);
  const std::string device = cluster_.device(1);
  pkg_ctx* process = ctx_.ctx()->metactx;
  char error[QELIX_ERROR_TEXT_SIZE];
  uint32_t size = sizeof error;
  // The slash and the x's make QELIX_PATH_SIZE characters, which leaves no room for a NUL within
  // that size.
  const std::string endless_path = "/" + std::string(QELIX_PATH_SIZE - 1, 'x');
  // One row for every way a name comes in: direct and queued calls, block access, paths, a version
  // and host names. Each is filled up to the limit that applies to it, so a function that is new
  // to the table needs its own limit here.
  const struct {
    const char* function;
    std::string endless;  // one character more than the limit, and no NUL
    std::function<uint32_t(const char*)> call;
    // Rows that leave it out get true; the functions that take no registry context say false and
    // are judged by their return value alone.
    bool recorded = true;  // the functions without a context record nothing
  } names[] = {
      {"open", name_of_length("DATABASE", QELIX_KEY_NAME_SIZE),
       [&](auto name) { return qelix_open_key(ctx_, &out_, name); }},
      {"create", name_of_length("DATABASE", QELIX_KEY_NAME_SIZE),
       [&](auto name) { return qelix_create_key(ctx_, top_, name, {}, &out_, &number_); }},
      {"queued create", name_of_length("DATABASE", QELIX_KEY_NAME_SIZE),
       [&](auto name) {
         return qelix_create_key_ext(ctx_, batch, top_, name, {}, &out_, &number_, 0);
       }},
      {"create and set", name_of_length("DATABASE", QELIX_KEY_NAME_SIZE),
       [&](auto name) {
         return qelix_create_n_set_key(ctx_, top_, name, {}, &out_, &number_, 0, "", 0);
       }},
      {"queued create and set", name_of_length("DATABASE", QELIX_KEY_NAME_SIZE),
       [&](auto name) {
         return qelix_create_n_set_key_ext(ctx_, batch, top_, name, {}, &out_, &number_, 0, "", 0,
                                           0);
       }},
      {"move", std::string(QELIX_MAX_COMPONENT + 1, 'c'),
       [&](auto name) { return qelix_move_key(ctx_, top_, top_, name, &out_, 0); }},
      {"queued move", std::string(QELIX_MAX_COMPONENT + 1, 'c'),
       [&](auto name) { return qelix_move_key_ext(ctx_, batch, top_, top_, name, &out_, 0); }},
      {"block read", name_of_length("DATABASE", QELIX_KEY_NAME_SIZE),
       [&](auto name) {
         return qelix_get_block(ctx_, name, 0, &number_, buffer_, &number_, QELIX_BLOCK_BY_NAME);
       }},
      {"block write", name_of_length("DATABASE", QELIX_KEY_NAME_SIZE),
       [&](auto name) {
         return qelix_set_block(ctx_, name, 0, buffer_, &number_, QELIX_BLOCK_BY_NAME);
       }},
      {"backup location", endless_path, [&](auto name) { return qelix_backup_loc(ctx_, name, 0); }},
      {"version", std::string(QELIX_VERSION_SIZE, '1'),
       [&](auto name) { return qelix_upgrade_cluster(ctx_, name, 0); }},
      {"new device", endless_path,
       [&](auto name) { return qelix_replace_dev(ctx_, device.c_str(), name, 0); }},
      {"old device", endless_path, [&](auto name) { return qelix_replace_dev(ctx_, name, "", 0); }},
      {"evicted host", std::string(QELIX_HOST_NAME_SIZE, 'h'),
       [&](auto name) { return qelix_kill_peer(ctx_, name, "", 0); }},
      {"druid", std::string(QELIX_HOST_NAME_SIZE, 'd'),
       [&](auto name) { return qelix_kill_peer(ctx_, "node2", name, 0); }},
      {"checked location", endless_path,
       [&](auto name) { return qelix_check_storage(process, name, error, &size, QELIX_KIND_VUX); },
       false},
      {"device of an id", endless_path,
       [&](auto name) { return qelix_get_devid(process, name, &number_, 0); }, false},
      {"first compared device", endless_path,
       [&](auto name) { return qelix_compare_dev(name, device.c_str(), error, &size, 0); }, false},
      {"second compared device", endless_path,
       [&](auto name) { return qelix_compare_dev(device.c_str(), name, error, &size, 0); }, false},
      {"backup file", endless_path,
       [&](auto name) { return qelix_restore(nullptr, process, name, QELIX_KIND_VUX); }, false},
  };
  PageEnd page;
  for (const auto& [function, endless, call, recorded] : names) {
    SCOPED_TRACE(function);
    if (recorded) {
      // The string is passed as a view of its characters, without the NUL that std::string keeps
      // behind them. The first byte after the name is therefore the forbidden one, and a function
      // that looks for the NUL without a limit would fault here.
      EXPECT_REFUSED(call(page.with(endless)), QELIX_ERR_BAD_ARGUMENT);
    } else {
      EXPECT_EQ(call(page.with(endless)), QELIX_ERR_BAD_ARGUMENT);
    }
  }

  // At the limit, with the NUL as the page's last byte, a name is taken.
  const std::string longest = name_of_length("DATABASE", QELIX_MAX_KEY_NAME);
  // The added '\0' becomes part of the string and so is copied too. QELIX_ERR_NO_KEY is the good
  // outcome: the name was accepted and then looked up.
  EXPECT_REFUSED(qelix_open_key(ctx_, &out_, page.with(longest + '\0')), QELIX_ERR_NO_KEY);
  ASSERT_EQ(ctx_.create("DATABASE.a"), QELIX_OK);
  Client::Key key = ctx_.open("DATABASE.a");
  const std::string component(QELIX_MAX_COMPONENT, 'c');
  ASSERT_EQ(qelix_move_key(ctx_, key, top_, page.with(component + '\0'), &out_, 0), QELIX_OK);
  key.release();  // the move has closed it
  // The move hands out a plain handle that no Client::Key owns, so it is closed by hand.
  qelix_close_key(ctx_, out_);
  EXPECT_EQ(ctx_.subkeys("DATABASE"), Names{component});
}

TEST_F(Calls, StatusAndBackupLocationRecordTheirFailuresAndClearTheLastOne) {
  qelix_status status;
  char location[QELIX_PATH_SIZE];
  uint64_t size = sizeof location;
  // Room for one byte, less than the location needs.
  uint64_t no_room = 1;
  const uint32_t both_kinds = QELIX_KIND_VUX | QELIX_KIND_NAX;
  // Leaves QELIX_ERR_NO_NAME in the context. None of the calls below is expected to give that
  // code, so finding it afterwards would mean that a call had recorded nothing.
  const auto earlier_failure = [&] { qelix_open_key(ctx_, &out_, nullptr); };

  const struct {
    std::function<uint32_t()> call;
    uint32_t code;
  } failures[] = {
      {[&] { return qelix_get_status(ctx_, nullptr, 0); }, QELIX_ERR_NULL_POINTER},
      {[&] { return qelix_get_backup_loc(ctx_, nullptr, &size, QELIX_KIND_VUX); },
       QELIX_ERR_NULL_POINTER},
      {[&] { return qelix_get_backup_loc(ctx_, location, &size, both_kinds); },
       QELIX_ERR_BAD_ARGUMENT},
      {[&] { return qelix_get_backup_loc(ctx_, location, &size, QELIX_KIND_NAX); },
       QELIX_ERR_BAD_ARGUMENT},
      {[&] { return qelix_get_backup_loc(ctx_, location, &no_room, QELIX_KIND_VUX); },
       QELIX_ERR_BUF_TOO_SMALL},
  };
  for (const auto& [call, code] : failures) {
    SCOPED_TRACE(&call - &failures[0].call);
    // Needed before each call, since the failure of the previous row could otherwise pass for the
    // one expected here.
    earlier_failure();
    EXPECT_REFUSED(call(), code);
  }
  for (const auto& call : std::initializer_list<std::function<uint32_t()>>{
           [&] { return qelix_get_status(ctx_, &status, 0); },
           [&] { return qelix_get_backup_loc(ctx_, location, &size, QELIX_KIND_VUX); }}) {
    // A success has to replace this failure with QELIX_OK, or the caller would read an old error
    // after a call that worked.
    earlier_failure();
    EXPECT_EQ(call(), QELIX_OK);
    EXPECT_EQ(recorded_code(), QELIX_OK) << ctx_.last_error();
  }

  // A context of its own, so that the text read below can only come from the refused status call.
  const Client fresh(cluster_.home(), QELIX_LEVEL_UNCHECKED_READ);
  EXPECT_EQ(qelix_get_status(fresh, &status, 0), QELIX_ERR_NOT_AT_LEVEL);
  EXPECT_THAT(fresh.last_error(), testing::HasSubstr("-2: "));
}

TEST_F(Calls, AValueMustFitItsType) {
  // In order: bytes for the empty type, five for QELIX_TYPE_U32, four for QELIX_TYPE_U64, a text
  // without even a NUL, a text that does not end in one, a list of a single NUL, an unknown type,
  // and a list whose only string is ended but which is not ended itself. The s suffix keeps a NUL
  // inside the string; without it "\0" would be empty.
  const std::pair<uint32_t, std::string> misfits[] = {
      {QELIX_TYPE_EMPTY, "x"}, {QELIX_TYPE_U32, "12345"},     {QELIX_TYPE_U64, "1234"},
      {QELIX_TYPE_TEXT, ""},   {QELIX_TYPE_TEXT, "open"},     {QELIX_TYPE_TEXT_LIST, "\0"s},
      {6, "no such type"},     {QELIX_TYPE_TEXT_LIST, "a\0"s}};
  for (const auto& [type, bytes] : misfits) {
    EXPECT_REFUSED(qelix_set_value(ctx_, top_, type, bytes.data(), bytes.size()),
                   QELIX_ERR_BAD_ARGUMENT);
    // The value is also judged when it comes along with a new key.
    EXPECT_REFUSED(qelix_create_n_set_key(ctx_, top_, "a", {}, &out_, &number_, type, bytes.data(),
                                          bytes.size()),
                   QELIX_ERR_BAD_ARGUMENT);
  }
}

TEST_F(Calls, AnAttributesNamesEndWithinTheirFieldsAndNothingBehindThemIsStored) {
  qelix_security own{};
  ASSERT_EQ(ctx_.create("DATABASE.a"), QELIX_OK);
  // The attributes of a fresh key are valid, so in each copy below only the field that was altered
  // can be the cause of a refusal.
  ASSERT_EQ(ctx_.get_security("DATABASE.a", own), QELIX_OK);
  for (const auto field : {&qelix_security::user_name, &qelix_security::group_name}) {
    qelix_security endless = own;
    // Fills the field to its last byte, so the name has no end within it; reading on would run
    // into whatever follows in the structure.
    std::memset(endless.*field, 'x', QELIX_USER_NAME_SIZE);
    Batch batch(ctx_);
    EXPECT_EQ(ctx_.create("DATABASE.b", endless), QELIX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ctx_.put("DATABASE.b", "x", endless), QELIX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(ctx_.set_security("DATABASE.a", endless), QELIX_ERR_BAD_ARGUMENT);
    // Queued operations are refused on the spot, before anything is executed.
    EXPECT_EQ(batch.create("DATABASE.b", endless), QELIX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(batch.set_security("DATABASE.a", endless), QELIX_ERR_BAD_ARGUMENT);
  }
  qelix_security littered = own;
  // Changes only the last byte of the field, behind the NUL of the name. The name stays valid, so
  // the create has to be accepted.
  littered.user_name[QELIX_USER_NAME_SIZE - 1] = 'x';
  Batch batch(ctx_);
  ASSERT_EQ(batch.create("DATABASE.b", littered), QELIX_OK);
  ASSERT_EQ(batch.execute(), QELIX_OK);
  // Overwrites `littered` with what was stored.
  ASSERT_EQ(ctx_.get_security("DATABASE.b", littered), QELIX_OK);
  // Compares all bytes, those behind the names included; a comparison of the names as strings
  // would miss a stray 'x' that had been stored.
  EXPECT_EQ(std::memcmp(&littered, &own, sizeof own), 0);
}

TEST_F(Calls, EachStorageLevelServesItsOwnOperations) {
  // `change` is what single writes give at the level, and `move_or_batch` what moves and batches
  // give. QELIX_LEVEL_UNCHECKED_WRITE is the row where the two differ.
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
    // A registry for each level, because the levels that may write change and remove the keys that
    // are read first.
    const Cluster cluster;
    const Client client(cluster.home(), level);
    for (const char* name : {"DATABASE.a", "DATABASE.b"}) {
      // Written through a second context at QELIX_LEVEL_STORAGE, as three of the levels cannot
      // write the keys themselves.
      ASSERT_EQ(Client(cluster.home(), QELIX_LEVEL_STORAGE).put(name, "x"), QELIX_OK);
    }
    EXPECT_EQ(client.get("DATABASE.a"), "x");
    EXPECT_EQ(client.subkeys("DATABASE"), (Names{"a", "b"}));
    EXPECT_EQ(client.create("DATABASE.c"), change);
    EXPECT_EQ(client.put("DATABASE.a", "y"), change);
    EXPECT_EQ(client.set("DATABASE.a", "z"), change);
    // The same code at every level, also where no write is allowed: the size is judged before the
    // level is.
    EXPECT_EQ(client.set("DATABASE.a", pattern(65537)), QELIX_ERR_VALUE_TOO_BIG);
    EXPECT_EQ(client.set_security("DATABASE.a", {}), change);
    EXPECT_EQ(client.delete_value("DATABASE.a"), change);
    EXPECT_EQ(client.remove("DATABASE.a"), change);
    // Moves the second key, since the first has just been removed wherever changes are allowed.
    EXPECT_EQ(client.move("DATABASE.b", "DATABASE.d"), move_or_batch);
    QELIXBAT* batch = nullptr;
    EXPECT_EQ(qelix_batch_init(client, &batch, 0), move_or_batch);
    // Where the level refuses batches the pointer stays null, and there is nothing to end.
    if (batch != nullptr) qelix_batch_terminate(client, batch, 0);
  }
}

TEST_F(Calls, ACodeThatNamesHostsKeepsTheServersWords) {
  for (const uint32_t code : {QELIX_ERR_BACKUP_LOCATION, QELIX_ERR_DEVICE_LOCATION}) {
    // No text has come from a server here, so finish() has to record the code by itself.
    EXPECT_REFUSED(ApiCall(ctx_, "unanswered").finish(code), code);
    // The order is that of a real call: it begins, the server's text is copied into the context,
    // and then it finishes. finish() has to leave the text in place, as the name of the host is in
    // it and cannot be told from the code alone.
    const ApiCall call(ctx_, "answered");
    u_copy_error(ctx_, {code, "node7 cannot use it"});
    EXPECT_REFUSED(call.finish(code), code);
    EXPECT_THAT(ctx_.last_error(), testing::HasSubstr("node7"));
  }
}

TEST_F(Calls, AnEnumerationHandsOutMoreThan65535Names) {
  // A count kept in 16 bits would wrap beyond 65535. To get past that with 65 batches, each has to
  // hold at least 1009 keys, as 65 times 1009 is 65585.
  constexpr uint32_t BATCHES = 65;
  // Runs on from batch to batch, so that every key gets a name of its own.
  uint32_t made = 0;
  for (uint32_t i = 0; i < BATCHES; ++i) {
    QELIXBAT* batch = nullptr;
    ASSERT_EQ(qelix_batch_init(ctx_, &batch, 0), QELIX_OK);
    // Fills the batch until it takes no more. The call that is refused does not count, so its
    // number is used again for the first key of the next batch.
    while (qelix_create_key_ext(ctx_, batch, top_, std::to_string(made).c_str(), {}, &out_,
                                &number_, 0) == QELIX_OK) {
      ++made;
    }
    ASSERT_EQ(qelix_batch_execute(ctx_, batch, 0), QELIX_OK);
    ASSERT_EQ(qelix_batch_terminate(ctx_, batch, 0), QELIX_OK);
  }
  // Holds only if every batch took exactly QELIX_MAX_BATCH_OPERATIONS keys and the enumeration
  // gave back each of them.
  EXPECT_EQ(ctx_.subkeys("DATABASE").data.size(), BATCHES * QELIX_MAX_BATCH_OPERATIONS);
}

}  // namespace
