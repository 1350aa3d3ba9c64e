// The client against a server that the test plays, so that it can fail at any step.
#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "client/pool_slots.h"
#include "client/requests.h"
#include "messaging/transfer.h"
#include "records/batch.h"
#include "records/key.h"
#include "records/thread_layer.h"
#include "support/messaging.h"
#include "util/errors.h"

namespace {

using testing::AnyOf;

constexpr uint32_t OWN_NODE = 2;
// The inline part is full, the first bulk message is full, and one byte is left over for the
// second.
const std::string VALUE = patterned(QELM_INLINE_SIZE + QELM_BULK_SIZE + 1);  // two bulk messages

// Plays the server on the test's own thread while the client call runs on another, started with
// start(). The test takes each message and answers it by hand, so it decides where an exchange
// stops. Both ends live in the same messaging node.
class ClientTest : public testing::Test {
 protected:
  // Filled in by hand, as no server is there to open it. The depth counts the parts of the name,
  // two for "DATABASE.a".
  ClientTest() {
    key.qelix_key_name = "DATABASE.a";
    key.qelix_key_depth = 2;
  }
  ~ClientTest() override { qelac_terminate(client); }

  void open_default_client() {
    // The listener must exist before qelac_init, which connects to it. Accepting can follow on the
    // same thread because qelac_init does not wait for an answer.
    listener = node.listen_locally();
    ASSERT_EQ(qelac_init(&client, node.qelm, qelac_type::DEFAULT, nullptr, &caller), 0U);
    server.endpoint = node.accept(listener);
  }

  template <typename Call>
  std::future<uint32_t> start(Call call) {
    // The future of std::async waits in its destructor, so a call that the test leaves unanswered
    // holds the test up until the call itself gives in.
    return std::async(std::launch::async, call);
  }

  template <typename Message>
  Message take() {
    // Zeroed first, so a failed receive is reported and the test goes on with an empty message.
    Message message{};
    EXPECT_EQ(qelm_recv(node.qelm, server.endpoint, &message, sizeof message), 0U);
    return message;
  }
  // Takes the request before it replies and hands it back for inspection. An empty reply means
  // success, since its ret_code is zero.
  req_msg answer(res_msg reply) {
    const auto request = take<req_msg>();
    qelm_send_response(server, reply);
    return request;
  }

  // The client has hung up, and its next request arrives on a new connection.
  void expect_fresh_connection() {
    // The receive proves that the old connection is closed. A delete then serves as the next call
    // because it needs just one request and one reply. The new endpoint stays in server, so
    // callers that loop continue on it.
    req_msg nothing{};
    EXPECT_EQ(ipc_recv_sync(node.qelm->zorvctx, server.endpoint, &nothing, sizeof nothing),
              IPC_ERR_PEER_GONE);
    auto next = start([&] { return qelac_delete_value(client, key, seq); });
    server.endpoint = node.accept(listener);
    answer({});
    EXPECT_EQ(next.get(), 0U);
  }

  uint32_t get(uint32_t flags = 0) {
    // The size goes in as the capacity and comes back as the length of the value, so it has to be
    // set anew before every call.
    size = buffer.size();
    return qelac_get_value(client, key, type, buffer.data(), size, seq, flags);
  }

  // Declared before server, whose initializer uses node.qelm.
  MessagingNode node{OWN_NODE};
  qelixs_sec_ctx caller{.qelixs_sec_user_name = "ann", .qelixs_sec_group_name = "staff"};
  qelac_ctx* client = nullptr;
  ipc_handle listener = IPC_NO_HANDLE;
  qelm_peer server{node.qelm, IPC_NO_HANDLE};

  QELIXKEY key;
  // Filled with question marks, so that bytes which the client did not touch can be told from
  // bytes it cleared.
  std::string buffer = std::string(QELIX_MAX_VALUE_SIZE, '?');
  uint32_t type = 0;
  uint32_t size = 0;
  uint32_t seq = 0;
};

class DefaultClient : public ClientTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a client that was never
  // opened.
  void SetUp() override { open_default_client(); }
};

// ---- Exchanges that break off ----

// A message that the server takes, and the kind with which it answers. Either may be missing.
struct Turn {
  // Zero means that the server takes nothing in this turn and sends again straight after its
  // previous message.
  uint16_t takes;
  uint16_t gives;
};

// Breaks a call at every turn of its exchange, in three ways, and checks after each that the
// client reports a lost server and starts afresh. A test supplies the call, the reply to its
// requests and the list of turns.
class BrokenExchange : public DefaultClient {
 protected:
  enum class Fault { HANGS_UP, ABORT_MARK, WRONG_SIZE };

  void take_kind(uint16_t kind) {
    if (kind == QELM_MSG_REQ) take<req_msg>();
    if (kind == QELM_MSG_BULK) take<bulk_msg>();
    if (kind == QELM_MSG_ACK) take<ack_msg>();
  }
  // A response carries the abort mark in ret_code, where success is zero, so the continue code is
  // not passed on there. Bulk and ack messages carry either code. The reply is a copy, which
  // leaves the caller's unchanged for the next round.
  void give_kind(uint16_t kind, res_msg reply, uint32_t code) {
    reply.ret_code = code == QELM_PROTOCOL_ABORT ? code : 0;
    if (kind == QELM_MSG_RES) qelm_send_response(server, reply);
    if (kind == QELM_MSG_BULK) qelm_send_message(server, qelm_coded<bulk_msg>(code));
    if (kind == QELM_MSG_ACK) qelm_send_message(server, qelm_coded<ack_msg>(code));
  }

  // Turns before the chosen one run normally; at the chosen one the message is taken and the fault
  // replaces the answer. With turn 2 of an upload, the request is answered, the first chunk
  // acknowledged, and the second chunk meets the fault. Four turns thus make twelve calls.
  void break_everywhere(const std::function<uint32_t()>& call, const res_msg& reply,
                        const std::vector<Turn>& turns) {
    for (size_t at = 0; at < turns.size(); ++at) {
      for (const Fault fault : {Fault::HANGS_UP, Fault::ABORT_MARK, Fault::WRONG_SIZE}) {
        SCOPED_TRACE(testing::Message() << "turn " << at << ", fault " << static_cast<int>(fault));
        auto result = start(call);
        for (size_t i = 0; i <= at; ++i) {
          take_kind(turns[i].takes);
          if (i < at) give_kind(turns[i].gives, reply, QELM_PROTOCOL_CONTINUE);
        }
        if (fault == Fault::HANGS_UP) ipc_abort(node.qelm->zorvctx, server.endpoint);
        if (fault == Fault::ABORT_MARK) give_kind(turns[at].gives, reply, QELM_PROTOCOL_ABORT);
        // Five bytes arrive where the client expects a whole message.
        if (fault == Fault::WRONG_SIZE) qelm_send(node.qelm, server.endpoint, "short", 5);

        EXPECT_THAT(result.get(), AnyOf(QELIX_ERR_NO_SERVER, QELIX_ERR_CONNECTION_LOST));
        // Also readies the next pass, which needs a working connection to break.
        expect_fresh_connection();
      }
    }
  }

  static constexpr Turn REQUEST{QELM_MSG_REQ, QELM_MSG_RES};
};

TEST_F(BrokenExchange, AnUploadCanBeTriedAgainOnANewConnection) {
  // Each chunk is acknowledged on its own. The request that closes the upload is the last turn.
  const Turn chunk{QELM_MSG_BULK, QELM_MSG_ACK};
  const ValueView value{QELIX_TYPE_BYTES, VALUE};
  break_everywhere([&] { return qelac_set_value(client, key, value, seq); }, {},
                   {REQUEST, chunk, chunk, REQUEST});
}

TEST_F(BrokenExchange, ADownloadCanBeTriedAgainOnANewConnection) {
  // The client acknowledges the announcement and the server confirms. The first bulk message then
  // follows unasked, the second only after another acknowledgement.
  break_everywhere(
      [&] { return get(); }, {.num_msg = 2, .value_size = static_cast<uint32_t>(VALUE.size())},
      {REQUEST, {QELM_MSG_ACK, QELM_MSG_ACK}, {0, QELM_MSG_BULK}, {QELM_MSG_ACK, QELM_MSG_BULK}});
}

TEST_F(BrokenExchange, AListCanBeTriedAgainOnANewConnection) {
  // Shared by all six broken calls; the count at the end shows that none of them left a partial
  // list behind.
  SubkeyList subkeys;
  break_everywhere([&] { return qelac_enum_subkey(client, key, subkeys, seq, 0); },
                   {.subkey_num_total = 100, .subkeybuflen = 5000, .num_msg = 1},
                   {REQUEST, {0, QELM_MSG_BULK}});
  EXPECT_EQ(subkeys.count, 0U);
}

TEST_F(BrokenExchange, ABatchCanBeTriedAgainOnANewConnection) {
  // The batch keeps a pointer to this operation, which must therefore outlive the calls.
  QELIXOPR operation{.qelix_opr_type = QELIX_OP_DELETE_KEY, .qelix_opr_key = &key};
  QELIXBAT batch;
  batch.qelix_bat_ops.push_back(&operation);
  batch.qelix_bat_op_num = 1;
  break_everywhere([&] { return qelac_batch_execute(client, batch, seq); }, {},
                   {REQUEST, {QELM_MSG_REQ, QELM_MSG_ACK}, REQUEST});
}

// ---- Requests and replies ----

TEST_F(DefaultClient, ALongValueGoesUpWholeAndStillGivesItsSequenceNumber) {
  qelac_created created;
  auto result = start([&] {
    return qelac_create_n_set_key(client, key, "b", {}, created, {QELIX_TYPE_BYTES, VALUE}, seq);
  });
  const req_msg request = answer({});
  // Starts with the inline part and is then resized to the full length, so that the bulk data can
  // fill in the rest.
  std::string received(request.inline_value().bytes);
  received.resize(request.value_size);
  EXPECT_EQ(qelm_rcv_bulk_data(server, received), 0U);
  // The first reply had a sequence number of zero, so the 41 that the caller sees can only come
  // from this closing one.
  answer({.seq_id = 41, .backend_subkey_name = "DATABASE.a.b", .create_state = QELIX_KEY_EXISTED});

  EXPECT_EQ(result.get(), 0U);
  EXPECT_EQ(received, VALUE);
  EXPECT_EQ(std::tuple(seq, created.name, created.disposition),
            std::tuple(41U, "DATABASE.a.b", QELIX_KEY_EXISTED));
  EXPECT_EQ(std::tuple(request.src_node_num, request.dest_node_num, request.num_msg),
            std::tuple(OWN_NODE, OWN_NODE, 2U));
  EXPECT_STREQ(request.user_name, "ann");
}

TEST_F(DefaultClient, AValueThatIsTooLongIsDeclinedAndTheConnectionKept) {
  // One byte less than the 5000 that the reply announces.
  buffer.resize(4999);
  auto result = start([&] { return get(); });
  answer({.num_msg = 1, .value_size = 5000, .value_dtype = QELIX_TYPE_BYTES});
  // Instead of letting the bulk message come, the client tells the server to stop and waits for
  // its confirmation. Both ends then agree that the exchange is over, and the connection can be
  // used again.
  ack_msg word{};
  EXPECT_EQ(qelm_receive_message(__func__, server, word), 0U);
  EXPECT_EQ(word.ret_code, QELM_ACK_STOP);
  EXPECT_EQ(qelm_send_message(server, qelm_coded<ack_msg>(QELM_PROTOCOL_CONTINUE)), 0U);
  EXPECT_EQ(result.get(), QELIX_ERR_BUF_TOO_SMALL);
  EXPECT_EQ(std::tuple(size, type), std::tuple(5000U, QELIX_TYPE_BYTES));
  EXPECT_EQ(buffer, std::string(4999, '?'));

  // Answered on the same endpoint, with no new accept, which shows that the connection was kept.
  // The three bytes are followed by 4996 zeros up to the capacity of 4999.
  result = start([&] { return get(); });
  answer({.value = "abc", .value_size = 3});
  EXPECT_EQ(result.get(), 0U);
  EXPECT_EQ(buffer, "abc" + std::string(4996, '\0'));
}

TEST_F(DefaultClient, ARefusalBringsItsErrorRecordUnlessTheMasterIsInTrouble) {
  // All three replies carry an error record, but only the last code lets it through to the
  // caller's context. That case comes last, so no earlier record can be lying there when zero is
  // expected. The sequence number is taken over in all three.
  for (const auto& [code, recorded] : {std::pair{QELIX_ERR_NOT_MASTER, 0U},
                                       {QELIX_ERR_CONNECTION_LOST, 0},
                                       {QELIX_ERR_NO_MORE_SUBKEYS, QELIX_ERR_NO_MORE_SUBKEYS}}) {
    SubkeyList subkeys;
    auto result = start([&] { return qelac_enum_subkey(client, key, subkeys, seq, 0); });
    answer({.seq_id = 7, .ret_code = code, .error = {.qelix_err_vux_error = code}});
    EXPECT_EQ(result.get(), code);
    EXPECT_EQ(seq, 7U);
    EXPECT_EQ(u_get_error(&node.ctx).qelix_err_vux_error, recorded);
  }
}

TEST_F(DefaultClient, AReplyThatContradictsItselfIsRefused) {
  SubkeyList subkeys;
  qelac_created created;
  qelix_security security{};
  const auto read = [&] { return get(); };
  const auto list = [&] { return qelac_enum_subkey(client, key, subkeys, seq, 0); };
  const auto create = [&] { return qelac_create_key(client, key, "b", security, created, seq); };
  res_msg endless_name{};
  // Leaves no terminating zero anywhere in the field.
  std::ranges::fill(endless_name.backend_subkey_name, 'n');

  // The reads announce 5000 bytes without a bulk message, 10 inline bytes with one, and a length
  // near the top of 32 bits. The lists hold a name without room for its final zero, one name where
  // two are counted, and again an enormous length. The created name has no end.
  const std::vector<std::pair<std::function<uint32_t()>, res_msg>> cases = {
      {read, {.num_msg = 0, .value_size = 5000}},
      {read, {.num_msg = 1, .value_size = 10}},
      {read, {.num_msg = 524288, .value_size = 0xFFFFFFFF}},
      {list, {.subkey_buf = "ab", .subkey_num_total = 1, .subkeybuflen = 2}},
      {list, {.subkey_buf = "ab", .subkey_num_total = 2, .subkeybuflen = 3}},
      {list, {.subkey_num_total = 1, .subkeybuflen = 0xFFFFFFFF, .num_msg = 524288}},
      {create, endless_name},
  };
  for (const auto& [call, reply] : cases) {
    auto result = start(call);
    answer(reply);
    EXPECT_EQ(result.get(), QELIX_ERR_COMMUNICATION);
    expect_fresh_connection();
  }
}

TEST_F(DefaultClient, ATextThatDoesNotFitIsNeverSentCut) {
  // Exactly as long as the field, so there is no room for the terminating zero. The calls run on
  // the test's own thread, where a request that was really sent would find nobody to answer it.
  const std::string too_long(QELIX_KEY_NAME_SIZE, 'n');
  qelac_opened opened;
  qelix_security security{};
  EXPECT_EQ(qelac_open(client, too_long, opened, seq, 0), QELIX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(qelac_move_key(client, key, too_long, 0, security, seq), QELIX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(qelac_backup_loc(client, too_long), QELIX_ERR_BAD_ARGUMENT);
  std::ranges::fill(security.user_name, 'u');
  EXPECT_EQ(qelac_set_security(client, key, security, seq), QELIX_ERR_BAD_ARGUMENT);
}

// The request is taken but never answered. The connection must go as well, since a late answer on
// it could be read as the answer to the next request.
TEST_F(DefaultClient, FailFastGivesUpOnASilentServer) {
  auto result = start([&] { return get(QELIX_FLAG_FAIL_FAST); });
  take<req_msg>();
  EXPECT_EQ(result.get(), QELIX_ERR_NO_SERVER);
  expect_fresh_connection();
}

// ---- The pool ----

TEST_F(DefaultClient, ThePoolStopsAtFiveAndKeepsASlotThatFailedToConnect) {
  // Without a listener the next attempt to connect fails.
  qelm_disconnect(node.qelm, listener);
  EXPECT_EQ(qelac_con_init(client), QELIX_ERR_NO_SERVER);
  listener = node.listen_locally();
  // Together with the connection from qelac_init these are one too many for five slots, yet every
  // call succeeds. The slot whose first attempt failed has to be among those connected now.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(qelac_con_init(client), 0U);

  std::array<qelac_slot, QELIX_MAX_CONNECTIONS> slots;
  for (qelac_slot& slot : slots) {
    ASSERT_EQ(qelac_con_acquire(client, slot, 0), 0U);
    EXPECT_NE(slot.con, IPC_NO_HANDLE);
  }
  qelac_slot sixth;
  auto waiting = start([&] { return qelac_con_acquire(client, sixth, 0); });
  // Still waiting after 30 ms, since all five slots are taken. Releasing one lets the call
  // through, and it gets that very slot.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  qelac_con_release(client, slots[3]);
  EXPECT_EQ(waiting.get(), 0U);
  EXPECT_EQ(sixth.index, 3U);
  // The entry slots[3] still names the slot that sixth now holds, so this loop gives back all five
  // once.
  for (const qelac_slot& slot : slots) qelac_con_release(client, slot);
}

TEST_F(DefaultClient, EveryCallerGetsASlotOfItsOwnWhileSlotsChangeHands) {
  // Four more besides the one from qelac_init, which makes five slots for sixteen threads to
  // compete for.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(qelac_con_init(client), 0U);
  std::array<std::atomic<int>, QELIX_MAX_CONNECTIONS> holders{};
  const auto churn = [&] {
    for (int i = 0; i < 5000; ++i) {
      qelac_slot slot;
      ASSERT_EQ(qelac_con_acquire(client, slot, 0), 0U);
      // A count above one would mean that two threads hold the same slot at the same time.
      EXPECT_EQ(++holders[slot.index], 1);
      --holders[slot.index];
      qelac_con_release(client, slot);
    }
  };
  std::array<std::jthread, 16> threads;
  for (std::jthread& thread : threads) thread = std::jthread(churn);
}

// ---- The server's own client ----

class CacheLocal : public ClientTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(qelac_init(&client, node.qelm, qelac_type::CACHE_LOCAL, &cluster, &caller), 0U);
  }
  // Stands in for an election: makes a new link, puts the near end into the shared context with
  // the master and the incarnation, and returns the far end for the test to serve. The lock is
  // needed because a client call may be running on another thread.
  ipc_handle elect(uint32_t master, uint32_t incarnation) {
    const auto [near, far] = node.link();
    const std::unique_lock lock(cluster.qelath_jatctx_rwlock);
    cluster.master = master;
    cluster.qelath_jatctx_inc_num = incarnation;
    cluster.qelath_jatctx_local_master_con = near;
    return far;
  }

  qelath_jatctx cluster;
};

TEST_F(CacheLocal, AddressesTheMasterAndGetsTheValueWithTheKey) {
  qelac_opened opened;
  const auto open = [&] { return qelac_open(client, "DATABASE.a", opened, seq, 0); };
  // No master has been elected yet, so there is no link to send on.
  EXPECT_EQ(open(), QELIX_ERR_CONNECTION_LOST);
  EXPECT_EQ(qelac_backup(client), QELIX_ERR_NOT_AT_LEVEL);

  server.endpoint = elect(1, 12);
  // A value of three bytes comes along with the opened key. One byte more than the inline part
  // does not, and opened.value stays empty although the reply has bytes in it.
  for (const auto& [value_size, value] : {std::pair{3U, "abc"}, {QELM_INLINE_SIZE + 1, ""}}) {
    auto result = start(open);
    const req_msg request = answer({.value = "abc", .value_size = value_size});
    EXPECT_EQ(result.get(), 0U);
    EXPECT_EQ(std::tuple(request.dest_node_num, request.inc_num), std::tuple(1U, 12U));
    EXPECT_EQ(opened.value, value);
  }
}

TEST_F(CacheLocal, ClosesOnlyTheLinkThatItUsed) {
  for (const bool replaced : {false, true}) {
    server.endpoint = elect(OWN_NODE, 1);
    auto result = start([&] { return get(); });
    take<req_msg>();
    // The new far end is ignored, so server.endpoint still means the old link, which is the one
    // broken next.
    if (replaced) elect(1, 2);
    ipc_abort(node.qelm->zorvctx, server.endpoint);
    EXPECT_EQ(result.get(), QELIX_ERR_NO_SERVER);
    // The failed link is cleared from the context only if it is still the one there. A link that a
    // new election put in its place during the call must stay.
    EXPECT_EQ(cluster.qelath_jatctx_local_master_con != IPC_NO_HANDLE, replaced);
  }
}

}  // namespace
