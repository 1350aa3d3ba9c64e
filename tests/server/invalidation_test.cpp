// The master's side of an invalidation, with the test as the elector and as the other nodes.
#include "server/invalidation.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <future>
#include <thread>

#include "platform/clock.h"
#include "platform/membership.h"
#include "server/invalidation_endpoint.h"
#include "support/messaging.h"
#include "support/wait.h"
#include "util/context_state.h"
#include "util/scope_exit.h"
#include "util/text.h"

namespace {

constexpr uint32_t OWN_NODE = 1;
constexpr uint32_t PEER = 2;
// Well within the 30 s after which a connect ends by itself.
constexpr std::chrono::seconds AT_ONCE{20};

// Sets up by hand the context that the invalidation code works on, then plays the other nodes
// through one messaging node. Tests call join() or leave() to change the membership, start a run
// in another thread and answer it from their own.
class Invalidating : public testing::Test {
 protected:
  Invalidating() {
    threads->qelath_ctx_vuxctx = &node.ctx;
    threads->qelmctx = node.qelm;
    threads->jatctx = u_new<qelath_jatctx>();
    jatctx().nodenum = OWN_NODE;
    a_set_active_version(&node.ctx, ver_library);
    node.qelm->change_pubdata([](auto& own) { own.qelm_pubdata_active_version = ver_library; });
    request.op_id = QELIX_OP_DELETE_KEY;
    request.src_node_num = OWN_NODE;
  }

  qelath_jatctx& jatctx() { return *threads->jatctx; }

  // Publishes the receiver's port in one of two ways. With zorv the port field is 0 and the name
  // carries it, so port 5000 gives "zorvha<node1><1><5000>"; otherwise the field holds the port
  // and the name is plain. The endpoint is revived before the node shows in the map.
  void join(uint32_t number, uint32_t port, bool zorv = true) {
    qelas_endpt_revive(threads.get(), number);
    const std::lock_guard lock(jatctx().qelath_jatctx_rwlock);
    qelm_pubdata& data = *(jatctx().qelath_jatctx_pubdata_table[number] = u_new<qelm_pubdata>());
    data.qelm_pubdata_qelm_con.cache_invalidation_port = zorv ? 0 : port;
    copy_text(data.qelm_pubdata_priv_nodename,
              zorv ? "zorvha<node1><1><" + std::to_string(port) + ">" : "node1");
    // One counter serves all nodes, so a node that joins again gets a higher incarnation than in
    // its former life.
    jatctx().qelath_jatctx_incarnation[number] = ++jatctx().qelath_jatctx_inc_num;
    jatctx().clustermap.set(number);
    jatctx().qelath_jatctx_hnalive = std::max(jatctx().qelath_jatctx_hnalive, number);
  }
  // Gives the listener of the node's receiver.
  ipc_handle join_listening(uint32_t number, bool zorv = true) {
    ipc_handle listener = IPC_NO_HANDLE;
    uint32_t port = 0;
    // Listening starts before the join, which needs the port and after which a run may connect at
    // once.
    EXPECT_EQ(qelm_listen(node.qelm, listener, "node1", qelm_scheme::ZORV, port), 0);
    join(number, port, zorv);
    return listener;
  }
  // Quiesces the endpoint first, without holding the lock, and only then takes the node out of the
  // table and the map.
  void leave(uint32_t number) {
    qelas_endpt_quiesce(threads.get(), number);
    const std::lock_guard lock(jatctx().qelath_jatctx_rwlock);
    jatctx().qelath_jatctx_pubdata_table[number] = nullptr;
    jatctx().clustermap.clear(number);
  }

  // The run blocks until the nodes have answered, which the test has to do meanwhile. Read results
  // only after get() on the future.
  std::future<uint32_t> start_run() {
    return std::async([this] { return qelas_u_r_c(threads.get(), request, results); });
  }
  req_msg receive(ipc_handle con) {
    req_msg received{};
    EXPECT_EQ(qelm_recv(node.qelm, con, &received, sizeof received), 0);
    return received;
  }
  // The code goes back in the acknowledgement and is what the run stores in results for that node.
  req_msg acknowledge(ipc_handle con, uint32_t code = QELIX_OK) {
    const req_msg received = receive(con);
    const ack_msg ack{.ret_code = code};
    EXPECT_EQ(qelm_send(node.qelm, con, &ack, sizeof ack), 0);
    return received;
  }
  // Shows that a departure left nothing behind: a new life of the node is reached and its answer
  // recorded. The semaphore must have no count left over, or a later wait would end before its
  // acknowledgement.
  void expect_reached_after_rejoining() {
    const ipc_handle listener = join_listening(PEER);
    auto run = start_run();
    acknowledge(node.accept(listener), QELIX_ERR_STORAGE);
    EXPECT_EQ(run.get(), QELIX_OK);
    EXPECT_EQ(results[PEER], QELIX_ERR_STORAGE);
    EXPECT_FALSE(threads->invalidate_con_table[PEER]->qelath_endpt_sema.try_wait());
  }

  MessagingNode node{OWN_NODE};
  Owned<qelath_ctx> threads = u_new<qelath_ctx>();
  req_msg request{};
  qelas_node_results results{};
};

TEST_F(Invalidating, ReachesEachNodeButTheSourceAndCollectsTheAnswers) {
  const ipc_handle second = join_listening(2);
  // Node 3 is the source of the request, so nothing accepts on its listener; a run that tried to
  // reach it would get no answer.
  join_listening(3);
  const ipc_handle last = join_listening(QELIX_MAX_NODES - 1, false);
  request.src_node_num = 3;
  request.seq_id = 77;
  // Stale entries that the run has to clear: only node 2's answer may be nonzero afterwards.
  results.fill(1);
  auto run = start_run();
  const req_msg sent = acknowledge(node.accept(second), QELIX_ERR_BACKUP_LOCATION);
  acknowledge(node.accept(last));
  // An error that a node answers does not fail the run; it is only found in results.
  EXPECT_EQ(run.get(), QELIX_OK);
  // The request goes out under the master's own number, not the source's. The incarnation is the
  // cluster's count after three joins, 3, and not the 1 that node 2 got.
  EXPECT_EQ(std::tuple(sent.src_node_num, sent.dest_node_num, sent.inc_num, sent.seq_id),
            std::tuple(OWN_NODE, 2, 3, 77));
  qelas_node_results expected{};
  expected[2] = QELIX_ERR_BACKUP_LOCATION;
  EXPECT_EQ(results, expected);
}

TEST_F(Invalidating, ADepartureCutsAConnectShort) {
  // It takes the connection and never answers the peer check.
  const Descriptor mute(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(mute.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(mute.get(), 1), 0);
  // Port 0 was bound, so the system chose one; this reads it back for the join.
  ASSERT_EQ(getsockname(mute.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  join(PEER, ntohs(address.sin_port));

  auto run = start_run();
  // Once the connection is taken, the run is inside its connect, waiting for a peer check that
  // never comes.
  const Descriptor taken(accept(mute.get(), nullptr, nullptr));
  // Leaves in a thread of its own, so that a departure that blocks can't keep the test from timing
  // the run.
  const auto departure = std::async([this] { leave(PEER); });
  EXPECT_EQ(run.wait_for(AT_ONCE), std::future_status::ready);
  EXPECT_EQ(run.get(), QELIX_OK);
  departure.wait();
  expect_reached_after_rejoining();
}

TEST_F(Invalidating, ADepartureEndsTheWaitForTheAcknowledgement) {
  const ipc_handle listener = join_listening(PEER);
  auto run = start_run();
  // Received but not acknowledged, so the run has only the departure to end its wait.
  receive(node.accept(listener));
  leave(PEER);
  EXPECT_EQ(run.get(), QELIX_OK);
  expect_reached_after_rejoining();
}

// Two cycles mix. By thirds, the connection is not accepted, accepted without an answer, or
// accepted and acknowledged; in even rounds it breaks before the departure, in odd ones after.
// Round 5 acknowledges, leaves and then breaks. The six combinations come 50 times each.
TEST_F(Invalidating, DeparturesAtAnyMomentNeitherFailARunNorHang) {
  std::atomic<bool> done = false;
  std::jthread sender([&] {
    while (!done) ASSERT_EQ(qelas_invalidate_remote_all(threads.get(), request), QELIX_OK);
  });
  for (int round = 0; round < 300; ++round) {
    ipc_handle listener = join_listening(PEER);
    ipc_handle con = round % 3 == 0 ? IPC_NO_HANDLE : node.accept(listener);
    if (round % 3 == 2) acknowledge(con);
    const auto die = [&] {
      qelm_disconnect(node.qelm, listener);
      if (con != IPC_NO_HANDLE) qelm_disconnect(node.qelm, con);
    };
    if (round % 2 == 0) die();
    leave(PEER);
    if (round % 2 != 0) die();
  }
  done = true;
  // The sender must have ended before the last check starts a run of its own on the same context.
  sender.join();
  expect_reached_after_rejoining();
}

// Each change of a batch names its own key, and a tenth of them come from the third node.
class InvalidatingABatch : public Invalidating {
 protected:
  static constexpr uint32_t THIRD = 3;
  // Two full windows and a part of one, so that the end of a batch that doesn't fill its window is
  // covered.
  static constexpr size_t CHANGES = 2 * QELAS_DELIVERY_WINDOW + 5;

  InvalidatingABatch() {
    for (size_t i = 0; i < CHANGES; ++i) {
      req_msg& change = copies.emplace_back(request);
      copy_text(change.key_name, "k" + std::to_string(i));
      if (i % 10 == 0) change.src_node_num = THIRD;
      batch.changes.push_back(&change);
    }
  }

  std::future<uint32_t> start_batch() {
    return std::async([this] { return qelas_invalidate_remote_batch(threads.get(), batch); });
  }
  // The names of the keys that the node is sent, acknowledged in windows, or at once.
  std::vector<std::string> serve(ipc_handle con, size_t count, size_t window) {
    // Bounds the wait, so a sender that holds requests back fails the test instead of hanging it.
    EXPECT_EQ(ipc_set_attr_native(node.qelm->zorvctx, con, IPC_RECV_TIMEOUT, 10000), IPC_OK);
    std::vector<std::string> names;
    while (names.size() < count) {
      // The last window may be shorter: a count of two windows and 5 is served as a window, a
      // window and 5.
      const size_t due = std::min(window, count - names.size());
      for (size_t i = 0; i < due; ++i) names.emplace_back(receive(con).key_name);
      const ack_msg ack{};
      for (size_t i = 0; i < due; ++i) EXPECT_EQ(qelm_send(node.qelm, con, &ack, sizeof ack), 0);
    }
    return names;
  }
  // Follows the constructor's rule: the third node is not sent k0, k10 and so on, which came from
  // it. The order is that of the batch.
  static std::vector<std::string> names_for(uint32_t peer) {
    std::vector<std::string> names;
    for (size_t i = 0; i < CHANGES; ++i) {
      if (peer != THIRD || i % 10 != 0) names.push_back("k" + std::to_string(i));
    }
    return names;
  }

  // A deque, because the batch keeps pointers to these elements and appending must not move them.
  std::deque<req_msg> copies;
  qelas_batch_changes batch;
};

// A node that acknowledged each request before it was sent the next would time out its receive.
TEST_F(InvalidatingABatch, GoesToEachNodeButTheSourceInWindowsAndEndsWithTheirLastAnswer) {
  const ipc_handle second = join_listening(PEER);
  const ipc_handle third = join_listening(THIRD);
  auto run = start_batch();
  EXPECT_EQ(serve(node.accept(second), CHANGES, QELAS_DELIVERY_WINDOW), names_for(PEER));
  const ipc_handle con = node.accept(third);
  // Leaves out the last change, whose answer is then held back to show that the run waits for it.
  const std::vector<std::string> first =
      serve(con, names_for(THIRD).size() - 1, QELAS_DELIVERY_WINDOW);
  const req_msg last = receive(con);
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const ack_msg ack{};
  ASSERT_EQ(qelm_send(node.qelm, con, &ack, sizeof ack), 0);
  EXPECT_EQ(run.get(), QELIX_OK);
  EXPECT_EQ(std::tuple(last.src_node_num, last.dest_node_num, last.inc_num),
            std::tuple(OWN_NODE, THIRD, 2));
  EXPECT_EQ(first.size() + 1, names_for(THIRD).size());
  EXPECT_EQ(text_of(last.key_name), names_for(THIRD).back());
}

// The acknowledgements still due on the broken connection must answer nothing that follows.
TEST_F(InvalidatingABatch, ThatANodeBreaksOffGoesAgainOneAtATimeOnANewConnection) {
  const ipc_handle listener = join_listening(PEER);
  auto run = start_batch();
  ipc_handle broken = node.accept(listener);
  // Two requests arrive without an acknowledgement, so answers are still due when the connection
  // breaks.
  receive(broken);
  receive(broken);
  qelm_disconnect(node.qelm, broken);
  // The whole batch comes again from its first change, including the two already received. With a
  // window of 1, each request is acknowledged before the next is awaited.
  EXPECT_EQ(serve(node.accept(listener), CHANGES, 1), names_for(PEER));
  EXPECT_EQ(run.get(), QELIX_OK);
}

// Tells the real time but never sleeps, so the pauses between attempts cost the test nothing.
class HastyClock : public Clock {
  Date now() override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::microseconds /*duration*/) override {}
};

TEST_F(Invalidating, ANodeThatNeitherAnswersNorLeavesIsReconnectedEvictedAndGivenUp) {
  os_status status;
  cm_group* group = nullptr;
  uint32_t member = OWN_NODE;
  ASSERT_EQ(cm_init(status, &node.process, &jatctx().huxctx), CM_OK);
  const ScopeExit term([&] { cm_term(jatctx().huxctx); });
  ASSERT_EQ(cm_group_join(status, jatctx().huxctx, &group, "g", member, "", cm_join::QUIET), CM_OK);
  jatctx().grp_hdl = group;
  HastyClock clock;
  clock_install(&clock);
  // Declared after the clock, so it runs first and the clock is uninstalled before it is
  // destroyed.
  const ScopeExit real_time([] { clock_install(nullptr); });

  const ipc_handle listener = join_listening(PEER);
  auto run = start_run();
  // The node takes the request on both connections and breaks off each time, but stays a member,
  // so no departure ends the run.
  for (int connection = 0; connection < 2; ++connection) {
    ipc_handle con = node.accept(listener);
    receive(con);
    qelm_disconnect(node.qelm, con);
  }
  EXPECT_EQ(run.get(), QELIX_ERR_COMMUNICATION);
  const std::string alerts = read_file(node.home / "log/alert.log");
  EXPECT_TRUE(contains(alerts, "1008") && contains(alerts, "(:QELIX00000:)")) << alerts;
}

}  // namespace
