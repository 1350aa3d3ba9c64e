// What a server makes of those who call at its two ports for other nodes.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "cache/cache.h"
#include "cluster/peer.h"
#include "records/context.h"
#include "support/client.h"
#include "support/messaging.h"
#include "util/text.h"

namespace {

constexpr const char* KEY = "DATABASE.k";

// Its incarnation is 3: one for each join.
class Ports : public testing::Test {
 protected:
  Ports() {
    cluster.start_all();
    EXPECT_EQ(Client(cluster.home(1)).put(KEY, "old"), QELIX_OK);
  }

  Cluster cluster{{.nodes = 3}};
};

// The copy of KEY that `holder` caches gives way to a change made on `writer`.
void expect_copy_follows_change(const Cluster& cluster, uint32_t holder, uint32_t writer) {
  const Client reader(cluster.home(holder));
  ASSERT_EQ(reader.get(KEY), "old");
  ASSERT_EQ(Client(cluster.home(writer)).set(KEY, "new"), QELIX_OK);
  EXPECT_EQ(reader.get(KEY), "new");
}

TEST_F(Ports, AStrangersRequestIsNeverHeard) {
  const req_msg request = request_for(QELIX_OP_DELETE_KEY, KEY, 3, 3);
  std::vector<Descriptor> silent;
  for (const auto& [node, port] :
       {std::pair{1U, Port::REMOTE}, {2U, Port::REMOTE}, {2U, Port::INVALIDATION}}) {
    silent.push_back(raw_tcp_socket(port_of(cluster, node, port)));
    const Descriptor stranger = raw_tcp_socket(port_of(cluster, node, port));
    const uint32_t length = sizeof request;
    send_raw(stranger, std::string(bytes_of(length)).append(bytes_of(request)));
    size_t answered = 0;
    while (const size_t size = receive_raw(stranger).size()) answered += size;
    EXPECT_LT(answered, sizeof(ack_msg));
  }
  expect_copy_follows_change(cluster, 2, 3);
}

TEST_F(Ports, TheMasterAnswersOnlyANodeThatItWouldInvalidate) {
  Peer peer(cluster, 1, Port::REMOTE);
  EXPECT_EQ(peer.ask(request_for(QELIX_OP_GET_VALUE, KEY, 3, 3)), QELIX_OK);
  EXPECT_EQ(peer.ask(request_for(QELIX_OP_GET_VALUE, KEY, 3, 4)), QELIX_ERR_NOT_MASTER);
  EXPECT_EQ(peer.ask(request_for(QELIX_OP_GET_VALUE, KEY, 4, 3)), QELIX_ERR_NOT_MASTER);
  EXPECT_EQ(peer.ask(request_for(QELIX_OP_GET_VALUE, KEY, QELIX_NO_NODE, 3)), QELIX_ERR_NOT_MASTER);
}

TEST_F(Ports, EachForwardedRequestIsJudgedByItsOwnUser) {
  Peer peer(cluster, 1, Port::REMOTE);
  req_msg request = request_for(QELIX_OP_DELETE_VALUE, KEY, 3, 3);
  for (const auto& [user, code] : {std::pair{std::string(request.user_name), QELIX_OK},
                                   {"nobody", QELIX_ERR_PERMISSION},
                                   {"no such user", QELIX_ERR_OS},
                                   {request.user_name, QELIX_OK}}) {
    copy_text(request.user_name, user);
    EXPECT_EQ(peer.ask(request), code) << user;
  }
}

TEST_F(Ports, ANodeTakenForTheMasterEndsOnlyWhenNothingExplainsIt) {
  const auto ask = [&](Peer& peer, uint32_t incarnation) {
    return peer.ask(request_for(QELIX_OP_GET_VALUE, KEY, 2, incarnation));
  };
  Peer peer(cluster, 3, Port::REMOTE);
  EXPECT_EQ(ask(peer, 2), QELIX_ERR_NOT_MASTER);  // before the node joined
  EXPECT_EQ(ask(peer, 4), QELIX_ERR_NOT_MASTER);  // ahead of what it has seen
  cluster.server(2).kill();
  EXPECT_EQ(ask(peer, 4), QELIX_ERR_NOT_MASTER);  // just what it has seen
  EXPECT_EQ(cluster.server(3).wait(), ended_by(SIGABRT));
  EXPECT_TRUE(contains(cluster.log(3), "Incarnation numbers 4 were the same"));
}

TEST_F(Ports, TheReceiverHearsTheMasterAgainButNoFormerOne) {
  req_msg unterminated = request_for(QELIX_OP_SET_VALUE, "", 1, 3);
  std::ranges::fill(unterminated.key_name, 'x');
  Peer master(cluster, 3, Port::INVALIDATION);
  EXPECT_EQ(master.ask(request_for(QELIX_OP_SET_VALUE, "DATABASE.never.cached", 1, 3)), QELIX_OK);
  EXPECT_EQ(master.ask(request_for(QELIX_OP_DELETE_KEY, "DATABASE..", 1, 3)),
            QELIX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(master.ask(unterminated), QELIX_ERR_BAD_ARGUMENT);

  Peer belated(cluster, 3, Port::INVALIDATION);
  cluster.server(1).kill();
  ASSERT_TRUE(comes_to_log(cluster, 3, "NEW VUX MASTER IS 2"));
  // Obeying this one would leave the node waiting for the end of an import.
  EXPECT_EQ(belated.ask(request_for(QELIX_OP_IMPORT, "", 1, 3)), Peer::NO_ANSWER);
  expect_copy_follows_change(cluster, 3, 2);
}

// The successor is heard before the elector has seen the old master leave, and numbers its changes
// from its own count.
TEST(Receiver, ANewMastersChangeOutdatesAnAnswerOfTheOldOneWhateverItsNumber) {
  constexpr uint32_t OLD_MASTERS_NUMBER = 1000;
  Cluster cluster({.nodes = 3});
  cluster.start(1);
  const Client node(cluster.home(3), QELIX_LEVEL_SERVER);
  qelch_ctx* cache = static_cast<qelix_ctx*>(node)->qelchctx;
  const auto copy_is_kept_after_change_by = [&](uint32_t master, uint32_t incarnation) {
    const qelch_access answer = qelch_access::copy(OLD_MASTERS_NUMBER, ch_take_ticket(cache));
    req_msg change = request_for(QELIX_OP_DELETE_KEY, KEY, master, incarnation);
    change.seq_id = 1;
    EXPECT_EQ(Peer(cluster, 3, Port::INVALIDATION).ask(change), QELIX_OK);
    ch_insert(cache, KEY, {}, nullptr, answer);
    StoreKey unused;
    return qelch_open(cache, KEY, unused, {}) != QELCH_NOT_CACHED;
  };
  copy_is_kept_after_change_by(1, 2);  // from here on the receiver knows its master
  EXPECT_TRUE(copy_is_kept_after_change_by(1, 2));
  EXPECT_FALSE(copy_is_kept_after_change_by(2, 3));
}

// Well within the misscount alone; many of them outlast it.
constexpr std::chrono::milliseconds SLOW_ANSWER{100};

// Node 2 as a member in good standing, whose receiver is slow and at last falls silent.
int play_sluggish_node(const std::string& home, int answers) {
  const pkg_ctx process{home};
  ipc_ctx* ipc = nullptr;
  ipc_handle listener = IPC_NO_HANDLE;
  std::string port;
  ipc_context_create(&process, nullptr, &ipc);
  ipc_listen(ipc, "zorvha://node2", 0, listener);
  ipc_get_attr_string(ipc, listener, "port", port);

  const Membership membership(home);
  auto data = record_from<qelm_pubdata>(membership.published_by(1));
  copy_text(data.qelm_pubdata_priv_nodename, "zorvha<node2><1><" + port + ">");
  os_status status;
  cm_group* group = nullptr;
  uint32_t node = 2;
  cm_group_join(status, membership.handle(), &group, membership.group(), node, bytes_of(data),
                cm_join::QUIET);

  ipc_event master;
  ipc_wait(ipc, listener, IPC_WAIT_FOREVER, master);
  for (req_msg request{};
       ipc_recv_sync(ipc, master.endpoint, &request, sizeof request) == IPC_OK;) {
    std::this_thread::sleep_for(SLOW_ANSWER);
    const ack_msg ack{};
    if (answers-- > 0) ipc_send_sync(ipc, master.endpoint, &ack, sizeof ack);
  }
  return 1;
}

// With no commit between its invalidations, the master waits for a node almost without a break.
uint32_t create_in_one_batch(const Client& client, int count) {
  const Client::Key parent = client.open("DATABASE");
  QELIXBAT* batch = nullptr;
  QELIXKEY* unused = nullptr;
  uint32_t disposition = 0;
  qelix_batch_init(client, &batch, 0);
  for (int i = 0; i < count; ++i) {
    qelix_create_key_ext(client, batch, parent, std::to_string(i).c_str(), {}, &unused,
                         &disposition, 0);
  }
  const uint32_t rc = qelix_batch_execute(client, batch, 0);
  qelix_batch_terminate(client, batch, 0);
  return rc;
}

TEST(ConnectionManager, EvictsANodeForOneLongWaitButNotForManyShortOnes) {
  constexpr int ANSWERS = 40;  // together longer than the misscount
  Cluster cluster({.nodes = 2, .misscount = 3});
  cluster.start(1);
  Process sluggish([&] { return play_sluggish_node(cluster.home(2), ANSWERS); });
  ASSERT_TRUE(comes_to_log(cluster, 1, "Member [2] joined"));
  ASSERT_TRUE(wait_until([&] {
    return Peer(cluster, 1, Port::REMOTE).ask(request_for(QELIX_OP_OPEN, "DATABASE", 2, 2)) ==
           QELIX_OK;
  }));

  const Client client(cluster.home(1));
  ASSERT_EQ(create_in_one_batch(client, ANSWERS), QELIX_OK);
  ASSERT_TRUE(sluggish.running());
  EXPECT_EQ(client.create(KEY), QELIX_OK);
  EXPECT_EQ(sluggish.wait(), ended_by(SIGKILL));
  EXPECT_TRUE(wait_until([&] { return contains(cluster.alerts(1), "(:QELIX00001:)"); }));
}

}  // namespace
