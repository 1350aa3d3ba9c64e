// A client, a relaying node and a master over real sockets. Whatever goes wrong with the client, at
// whatever step, the link must answer the next request with that request's own reply.
#include "messaging/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "messaging/transfer.h"
#include "support/messaging.h"
#include "support/wait.h"

namespace {

constexpr uint32_t RELAY_NODE = 2;
constexpr uint32_t COUNT = 3;  // of bulk messages, and of operations
// Makes three bulk messages, two full ones and one with a single byte, which COUNT has to match.
const std::string VALUE = patterned(QELM_INLINE_SIZE + 2 * QELM_BULK_SIZE + 1);

// ---- The master: the library's own exchanges, straight on the link ----

struct MasterRecord {
  std::vector<std::string> changes;  // what it would have written
  uint32_t strays = 0;               // messages that arrived outside an exchange
};

// Answers one request and sees its exchange through. If the exchange is broken off, it returns
// without a record and without a final reply, and run_master goes on to the next request.
void serve(const qelm_peer& node, const req_msg& request, MasterRecord& record) {
  // Echoes the depth, so that finish() can tell the reply to its probe from a leftover one.
  res_msg reply{.create_state = request.depth};
  qelm_send_response(node, reply);
  if (request.op_id == QELIX_OP_SET_VALUE) {
    std::string value = VALUE.substr(0, QELM_INLINE_SIZE);
    value.resize(VALUE.size());
    if (qelm_rcv_bulk_data(node, value) != 0) return;
    record.changes.emplace_back(value == VALUE ? "whole" : "damaged");
    qelm_reply_rpc(node, reply);
  } else if (request.op_id == QELIX_OP_BATCH) {
    qelm_batch_tbl table;
    qelm_batch_alloc_tbl(table, COUNT);
    if (qelm_rcv_batch_ops(node, table) != 0) return;
    const auto stamped = [](const auto& entry) { return entry->src_node_num == RELAY_NODE; };
    record.changes.emplace_back(std::ranges::all_of(table, stamped) ? "whole" : "damaged");
    qelm_reply_rpc(node, reply);
  } else if (request.op_id == QELIX_OP_ENUM_SUBKEY ||
             (request.op_id == QELIX_OP_GET_VALUE && qelm_get_ack(node) == QELM_ACK_GO_ON)) {
    qelm_send_bulk_data(node, VALUE);
  }
}

// Returns once the link is gone, so lose_master() has to come before the wait for the record. A
// message of another type or size between two exchanges is counted and not answered: the relay
// must not leave any behind.
MasterRecord run_master(const qelm_peer& node) {
  MasterRecord record;
  for (req_msg request{};;) {
    const uint32_t code =
        ipc_recv_sync(node.qelm->zorvctx, node.endpoint, &request, sizeof request);
    if (code == IPC_OK && request.msg_type == QELM_MSG_REQ) {
      serve(node, request, record);
    } else if (code == IPC_OK || code == IPC_ERR_WRONG_SIZE) {
      ++record.strays;
    } else {
      return record;
    }
  }
}

// ---- The client: a script of what it sends, and of how many messages it then reads ----

struct Step {
  std::string message;
  std::string abort_mark;
  int answers = 1;
};
using Script = std::vector<Step>;

// code_field is where this kind of message carries its code. The abort mark is a message of the
// same kind with QELM_PROTOCOL_ABORT in that field.
template <typename Message>
Step step(const Message& message, uint32_t Message::*code_field, int answers = 1) {
  return {std::string(bytes_of(message)),
          std::string(bytes_of(qelm_coded(QELM_PROTOCOL_ABORT, code_field))), answers};
}
Step ack(uint32_t code, int answers) {
  return step(qelm_coded<ack_msg>(code), &ack_msg::ret_code, answers);
}

// Answers are counted at the step that brings them. A list has 2 for the request, which are its
// reply and the first chunk, and then 1, 1 and 0 for the three acknowledgements. A download has
// its decision in between, which gets an answer of its own before the first chunk comes.
Script script_of(uint32_t op_id, uint32_t decision = QELM_ACK_GO_ON) {
  const req_msg request{.msg_type = QELM_MSG_REQ, .op_id = op_id};
  Script script = {step(request, &req_msg::seq_id, op_id == QELIX_OP_ENUM_SUBKEY ? 2 : 1)};
  if (op_id == QELIX_OP_GET_VALUE) {
    script.push_back(ack(decision, decision == QELM_ACK_STOP ? 1 : 2));
    if (decision == QELM_ACK_STOP) return script;
  }
  for (uint32_t i = 0; i < COUNT; ++i) {
    if (op_id == QELIX_OP_SET_VALUE) {
      auto bulk = qelm_coded<bulk_msg>(QELM_PROTOCOL_CONTINUE);
      VALUE.copy(bulk.buffer, QELM_BULK_SIZE, QELM_INLINE_SIZE + i * QELM_BULK_SIZE);
      script.push_back(step(bulk, &bulk_msg::ret_code));
    } else if (op_id == QELIX_OP_BATCH) {
      // In an operation, the field of a request's abort mark means nothing.
      const req_msg operation{.seq_id = QELM_PROTOCOL_ABORT, .num_msg = QELM_PROTOCOL_CONTINUE};
      script.push_back(step(operation, &req_msg::num_msg));
    } else {
      script.push_back(ack(QELM_PROTOCOL_CONTINUE, i + 1 < COUNT ? 1 : 0));
    }
  }
  // A change ends with one more message of a request's form, with which the client asks for the
  // result.
  if (op_id == QELIX_OP_SET_VALUE || op_id == QELIX_OP_BATCH) script.push_back(script.front());
  return script;
}

// The size tells a reply from the other kinds. Those are read through ack_msg, which relies on
// bulk_msg having its code in the same place.
bool is_abort_mark(const std::string& message) {
  const uint32_t code = message.size() == sizeof(res_msg) ? record_from<res_msg>(message).ret_code
                                                          : record_from<ack_msg>(message).ret_code;
  return code == QELM_PROTOCOL_ABORT;
}

// ---- The node between them ----

class Scene {
 public:
  Scene() {
    std::tie(link_, master_end_) = node_.link();
    master_ = std::async(std::launch::async, run_master, qelm_peer(node_.qelm, master_end_));
    const ipc_handle listener = node_.listen_locally();
    client = raw_local_socket(node_.local_socket_path());
    proc.qelmctx = node_.qelm;
    proc.qelath_proc_ctx_con = node_.accept(listener);
    proc.qelath_proc_patience = DEADLINE;
    proc.qelath_proc_ctx_link = u_new<qelath_select_q>();
    ipc_container_create(ipc(), proc.qelath_proc_ctx_link->qelath_select_q_container);
    select_thread_ = std::thread([this] { hand_over(); });
  }
  // run_master waits on the link and the select thread on the container, so both are taken away
  // before the threads are waited for.
  ~Scene() {
    lose_master();
    ipc_destroy(ipc(), proc.qelath_proc_ctx_link->qelath_select_q_container);
    select_thread_.join();
  }

  // The worker uses the Scene, so declare the future after it: its destructor, which waits for the
  // worker, then runs first.
  std::future<uint32_t> start_worker() {
    return std::async(std::launch::async, [this] { return forward_and_relay(); });
  }

  // Reads the answers due to a step before sending the next, so that a fault afterwards hits the
  // exchange at a known point.
  void play(const Script& script, size_t steps) const {
    for (const Step& one : std::span(script).first(steps)) {
      send_raw(client, one.message);
      for (int i = 0; i < one.answers; ++i) ASSERT_FALSE(is_abort_mark(receive_raw(client)));
    }
  }

  void lose_master() { ipc_abort(ipc(), master_end_); }

  // Checks that the link is in step, and gives the master's changes.
  std::vector<std::string> finish() {
    // A link that is out of step should make the test fail, not hang.
    ipc_set_attr_native(ipc(), link_, IPC_RECV_TIMEOUT, DEADLINE / std::chrono::milliseconds(1));
    req_msg probe{.op_id = QELIX_OP_OPEN, .depth = 77};
    res_msg reply{};
    // A message left on the link would be read in place of this reply, and would show by an error
    // or by a number other than 77. The worker must be done by now, as it uses the same link.
    EXPECT_EQ(qelm_rpc({node_.qelm, link_}, probe, reply), 0U);
    EXPECT_EQ(reply.create_state, 77U);
    lose_master();
    const MasterRecord record = master_.get();
    EXPECT_EQ(record.strays, 0U);
    return record.changes;
  }

  // What the node has sent that the client has not read yet.
  std::vector<std::string> unread() {
    // Closing the node's end lets the client read what is still buffered and then get the empty
    // string that stops the loop. Nothing more can be sent on this connection afterwards.
    ipc_abort(ipc(), proc.qelath_proc_ctx_con);
    std::vector<std::string> messages;
    for (std::string one; !(one = receive_raw(client)).empty();) messages.push_back(one);
    return messages;
  }

  Descriptor client;
  qelath_procctx proc;
  std::string copy = std::string(VALUE.size() - QELM_INLINE_SIZE, '\0');
  uint32_t operations_seen = 0;

 private:
  ipc_ctx* ipc() { return node_.qelm->zorvctx; }

  template <typename Message>
  uint32_t deliver(const ipc_event& event, Message& member) {
    member = record_from<Message>(event.message);
    return event.message.size() == sizeof member ? 0 : QELIX_ERR_COMMUNICATION;
  }

  void hand_over() {
    const ipc_handle container = proc.qelath_proc_ctx_link->qelath_select_q_container;
    qelm_union_msg& messages = proc.qelath_proc_ctx_msg;
    for (ipc_event event; ipc_wait(ipc(), container, IPC_WAIT_FOREVER, event) == IPC_OK;) {
      // The message does not tell its kind; what the worker awaits decides how it is read and
      // which size is right. The 7 bytes of "rubbish" fit none and wake the worker with an error.
      const qelath_awaited kind = proc.qelath_proc_ctx_msg_type;
      proc.qelath_proc_ctx_retval_qelm =
          kind == qelath_awaited::BULK  ? deliver(event, messages.qelm_union_msg_bulkmsg)
          : kind == qelath_awaited::ACK ? deliver(event, messages.qelm_union_msg_ackmsg)
                                        : deliver(event, messages.qelm_union_msg_reqmsg);
      proc.qelath_proc_ctx_msg_waiting = true;
      proc.qelath_proc_ctx_bulk_sema.post();
    }
  }

  // Does the worker's part. The first request is read straight from the client's connection, and
  // the master's reply to it is passed back. The operation then decides which parts are relayed,
  // and a change ends with the master's final reply if they all got through.
  uint32_t forward_and_relay() {
    const qelm_peer from(proc);
    const qelm_peer master(node_.qelm, link_);
    req_msg request{};
    res_msg reply{};
    EXPECT_EQ(qelm_recv(node_.qelm, from.endpoint, &request, sizeof request), 0U);
    EXPECT_EQ(qelm_rpc(master, request, reply), 0U);
    // A failure here does not end the function: the master is already inside the exchange, and the
    // relay call below has to bring it to its end.
    qelm_send_response(from, reply);

    uint32_t rc = 0;
    if (request.op_id == QELIX_OP_SET_VALUE) {
      rc = qelm_relay_bulk_request(qelm_direction::TO_MASTER, from, master, COUNT, {});
    } else if (request.op_id == QELIX_OP_BATCH) {
      rc = qelm_relay_batch_ops(from, master, COUNT, [&](const req_msg&) { ++operations_seen; });
    } else {
      if (request.op_id == QELIX_OP_GET_VALUE) rc = qelm_relay_ack_request(from, master);
      if (rc != 0) return rc;
      return qelm_relay_bulk_request(qelm_direction::TO_CLIENT, from, master, COUNT, copy);
    }
    return rc != 0 ? rc : qelm_relay_request_response(from, master, reply);
  }

  MessagingNode node_{RELAY_NODE};
  ipc_handle link_ = IPC_NO_HANDLE;
  ipc_handle master_end_ = IPC_NO_HANDLE;
  std::future<MasterRecord> master_;
  std::thread select_thread_;
};

class Relay : public testing::TestWithParam<uint32_t> {
 protected:
  [[nodiscard]] static bool is_change() {
    return GetParam() == QELIX_OP_SET_VALUE || GetParam() == QELIX_OP_BATCH;
  }
  // A change is made once the master has every part of it, which is after COUNT + 1 messages.
  [[nodiscard]] static std::vector<std::string> changes_after(size_t messages) {
    // With COUNT at 3, an upload broken off after the request and two chunks changes nothing,
    // while a third chunk makes it whole, even if the client never hears of it.
    return std::vector<std::string>(is_change() && messages > COUNT ? 1 : 0, "whole");
  }

  // Runs the script up to each of its steps from `first` on, and then `fault` in its place.
  template <typename Fault>
  void at_every_step(size_t first, Fault fault) {
    // A new Scene for each step, since the fault spoils the connection and finish() ends the
    // master.
    for (size_t at = first; at < script.size(); ++at) {
      SCOPED_TRACE("at step " + std::to_string(at));
      Scene scene;
      std::future<uint32_t> worker = scene.start_worker();
      scene.play(script, at);
      fault(scene, worker, at);
    }
  }

  const Script script = script_of(GetParam());
};

INSTANTIATE_TEST_SUITE_P(, Relay,
                         testing::Values(QELIX_OP_SET_VALUE, QELIX_OP_BATCH, QELIX_OP_GET_VALUE,
                                         QELIX_OP_ENUM_SUBKEY),
                         [](const auto& row) {
                           // The names go by position, so they must keep the order of the values
                           // above.
                           return (std::array{"Upload", "Batch", "Download", "List"})[row.index];
                         });

TEST_P(Relay, CarriesAWholeExchange) {
  Scene scene;
  std::future<uint32_t> worker = scene.start_worker();
  scene.play(script, script.size());
  EXPECT_EQ(worker.get(), 0U);
  EXPECT_EQ(scene.finish(), changes_after(script.size()));
  EXPECT_TRUE(scene.unread().empty());
  EXPECT_EQ(scene.proc.qelath_proc_ctx_msg_type, qelath_awaited::EXCHANGE_OVER);
  EXPECT_EQ(scene.operations_seen, GetParam() == QELIX_OP_BATCH ? COUNT : 0);
  EXPECT_TRUE(is_change() || scene.copy == VALUE.substr(QELM_INLINE_SIZE));
}

TEST_P(Relay, KeepsTheLinkInStepWhenTheClientDies) {
  // Step 0 is left out because forward_and_relay expects the first request to arrive.
  at_every_step(1, [&](Scene& scene, std::future<uint32_t>& worker, size_t at) {
    scene.client.reset();
    EXPECT_EQ(worker.get(), QELIX_ERR_COMMUNICATION);
    // At step 4 of an upload the master has the request and all three chunks, so the change stands
    // although the client died before asking for the result.
    EXPECT_EQ(scene.finish(), changes_after(at));
  });
}

TEST_P(Relay, KeepsTheLinkInStepWhenTheClientCannotBeAnswered) {
  at_every_step(0, [&](Scene& scene, std::future<uint32_t>& worker, size_t at) {
    // The client can still send but no longer receive. Its message therefore reaches the node and
    // counts for the master, hence at + 1 below. The last acknowledgement of a download or list is
    // due no answer, so there the worker succeeds.
    shutdown(scene.client.get(), SHUT_RD);
    send_raw(scene.client, script[at].message);
    EXPECT_EQ(worker.get(), script[at].answers == 0 ? 0 : QELIX_ERR_COMMUNICATION);
    EXPECT_EQ(scene.finish(), changes_after(at + 1));
  });
}

TEST_P(Relay, KeepsTheLinkInStepWhenTheClientSendsAnAbortMark) {
  at_every_step(1, [&](Scene& scene, std::future<uint32_t>& worker, size_t at) {
    send_raw(scene.client, script[at].abort_mark);
    EXPECT_EQ(worker.get(), QELIX_ERR_COMMUNICATION);
    EXPECT_EQ(scene.finish(), changes_after(at));
    EXPECT_TRUE(scene.unread().empty());
  });
}

TEST_P(Relay, KeepsTheLinkInStepWhenTheClientSendsRubbish) {
  at_every_step(1, [&](Scene& scene, std::future<uint32_t>& worker, size_t at) {
    send_raw(scene.client, "rubbish");
    EXPECT_EQ(worker.get(), QELIX_ERR_COMMUNICATION);
    EXPECT_EQ(scene.finish(), changes_after(at));
  });
}

TEST_P(Relay, TellsAWaitingClientThatTheMasterIsGone) {
  at_every_step(1, [&](Scene& scene, std::future<uint32_t>& worker, size_t at) {
    scene.lose_master();
    send_raw(scene.client, script[at].message);
    const uint32_t rc = worker.get();
    const std::vector<std::string> unread = scene.unread();
    // A client that waits for an answer gets one message, the abort mark. After the last
    // acknowledgement it waits for none, and would take a message for the answer to its next
    // request.
    ASSERT_EQ(unread.size(), script[at].answers == 0 ? 0U : 1U);
    if (unread.empty()) return;

    // Of the kind that the client would have received.
    Scene sound;
    std::future<uint32_t> other = sound.start_worker();
    sound.play(script, at);
    send_raw(sound.client, script[at].message);
    const size_t awaited_size = receive_raw(sound.client).size();
    // Lets the second worker end now and not when its patience runs out.
    sound.client.reset();
    EXPECT_EQ(rc, QELIX_ERR_COMMUNICATION);
    EXPECT_TRUE(is_abort_mark(unread[0]));
    EXPECT_EQ(unread[0].size(), awaited_size);
  });
}

TEST_P(Relay, DropsAClientThatStalls) {
  Scene scene;
  // Set before the worker starts, since the worker uses it from another thread.
  scene.proc.qelath_proc_patience = std::chrono::milliseconds(20);
  std::future<uint32_t> worker = scene.start_worker();
  scene.play(script, 1);
  EXPECT_EQ(worker.get(), QELIX_ERR_COMMUNICATION);
  EXPECT_EQ(scene.finish(), changes_after(1));
  EXPECT_EQ(receive_raw(scene.client), "");
}

TEST(RelayedAnswer, MeansTheSameToTheRelayAndTheMaster) {
  // QELM_ACK_STOP ends a download; the other three values, even the error code, mean going on. If
  // the relay and the master read one of them differently, one would wait for messages that the
  // other does not send, and finish() would find the link out of step.
  for (const uint32_t decision :
       {QELM_ACK_STOP, 0U, QELIX_ERR_COMMUNICATION, QELM_PROTOCOL_CONTINUE}) {
    SCOPED_TRACE(decision);
    const Script script = script_of(QELIX_OP_GET_VALUE, decision);
    Scene scene;
    std::future<uint32_t> worker = scene.start_worker();
    scene.play(script, script.size());
    EXPECT_EQ(worker.get(), decision == QELM_ACK_STOP ? QELM_ACK_STOP : 0);
    scene.finish();
  }
}

TEST(Patience, EndsSendsToALocalClientThatDoesNotRead) {
  Scene scene;
  scene.proc.qelath_proc_patience = std::chrono::milliseconds(20);
  res_msg reply{};
  while (qelm_send_response(qelm_peer(scene.proc), reply) == 0) {
  }
  EXPECT_THROW(send_raw(scene.client, "still there?"), std::runtime_error);
}

TEST(Patience, IsNotAskedOfAnotherServer) {
  const Script script = script_of(QELIX_OP_SET_VALUE);
  Scene scene;
  // The connection is the same but now counts as a server's, so zero patience must not cut the
  // upload short.
  scene.proc.qelath_proc_conntype = qelath_conntype::REMOTE;
  scene.proc.qelath_proc_patience = {};
  std::future<uint32_t> worker = scene.start_worker();
  scene.play(script, script.size());
  EXPECT_EQ(worker.get(), 0U);
}

}  // namespace
