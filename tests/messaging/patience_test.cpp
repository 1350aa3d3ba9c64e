// How long a worker waits inside an exchange: a local client has its patience, another server has
// no limit. Over real sockets, with a select thread's hand-off of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "messaging/exchange.h"
#include "messaging/transfer.h"
#include "support/messaging.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Beyond the inline part there are two full chunks and a third with a single byte, so that the
// last one is partial.
const std::string VALUE = patterned(QELM_INLINE_SIZE + 2 * QELM_BULK_SIZE + 1);

// A connection of the server as its worker sees it, and the client at its other end.
class Connection {
 public:
  // The client has to connect before the accept, and the container must exist before the thread
  // that waits on it starts.
  explicit Connection(qelath_conntype type) {
    const ipc_handle listener = node_.listen_locally();
    client = raw_local_socket(node_.local_socket_path());
    proc.qelmctx = node_.qelm;
    proc.qelath_proc_ctx_con = node_.accept(listener);
    proc.qelath_proc_conntype = type;
    proc.qelath_proc_ctx_link = u_new<qelath_select_q>();
    ipc_container_create(ipc(), proc.qelath_proc_ctx_link->qelath_select_q_container);
    select_thread_ = std::thread([this] { hand_over(); });
  }
  ~Connection() {
    // Destroying the container makes ipc_wait fail, which ends the loop in hand_over; without that
    // the join would not return.
    ipc_destroy(ipc(), proc.qelath_proc_ctx_link->qelath_select_q_container);
    select_thread_.join();
  }

  // The chunks of VALUE, each once the one before has been acknowledged.
  void send_chunks() const {
    for (size_t offset = QELM_INLINE_SIZE; offset < VALUE.size(); offset += QELM_BULK_SIZE) {
      auto bulk = qelm_coded<bulk_msg>(QELM_PROTOCOL_CONTINUE);
      VALUE.copy(bulk.buffer, QELM_BULK_SIZE, offset);
      send_raw(client, bytes_of(bulk));
      receive_raw(client);
    }
  }

  Descriptor client;
  qelath_procctx proc;

 private:
  ipc_ctx* ipc() { return node_.qelm->zorvctx; }

  // Plays the server's select thread. The message and its return code are stored first and the
  // semaphore is posted last, because the worker reads them once it wakes. A message of the wrong
  // size wakes it too, but with an error.
  void hand_over() {
    const ipc_handle container = proc.qelath_proc_ctx_link->qelath_select_q_container;
    for (ipc_event event; ipc_wait(ipc(), container, IPC_WAIT_FOREVER, event) == IPC_OK;) {
      bulk_msg& bulk = proc.qelath_proc_ctx_msg.qelm_union_msg_bulkmsg;
      const bool whole = event.message.size() == sizeof bulk;
      if (whole) bulk = record_from<bulk_msg>(event.message);
      proc.qelath_proc_ctx_retval_qelm = whole ? QELIX_OK : QELIX_ERR_COMMUNICATION;
      proc.qelath_proc_ctx_msg_waiting = true;
      proc.qelath_proc_ctx_bulk_sema.post();
    }
  }

  MessagingNode node_;
  std::thread select_thread_;
};

uint32_t receive_value(Connection& connection, std::string& value) {
  // The inline part counts as received with the request; the rest is zeros, for the chunks to
  // overwrite.
  value = VALUE.substr(0, QELM_INLINE_SIZE);
  value.resize(VALUE.size());
  return qelm_rcv_bulk_data(qelm_peer(connection.proc), value);
}

TEST(Patience, EndsSendsToALocalClientThatDoesNotRead) {
  Connection connection(qelath_conntype::LOCAL);
  connection.proc.qelath_proc_patience = 20ms;
  res_msg reply{};
  // The unread replies fill the socket's buffers until a send runs out of patience and ends the
  // loop.
  while (qelm_send_response(qelm_peer(connection.proc), reply) == 0) {
  }
  EXPECT_THROW(send_raw(connection.client, "still there?"), std::runtime_error);
}

TEST(Patience, EndsTheWaitForALocalClientThatStallsInsideAnExchange) {
  Connection connection(qelath_conntype::LOCAL);
  connection.proc.qelath_proc_patience = 20ms;
  std::string value;
  EXPECT_NE(receive_value(connection, value), 0U);
  // An empty read means that the connection is closed.
  EXPECT_EQ(receive_raw(connection.client), "");  // dropped
}

TEST(Patience, IsNotAskedOfAnotherServer) {
  Connection connection(qelath_conntype::REMOTE);
  // Zero patience would end the wait at once if it applied here. The pause of 50 ms gives the
  // worker time to be waiting before the first chunk comes.
  connection.proc.qelath_proc_patience = {};
  std::string value;
  std::future<uint32_t> worker =
      std::async(std::launch::async, [&] { return receive_value(connection, value); });
  std::this_thread::sleep_for(50ms);
  connection.send_chunks();
  EXPECT_EQ(worker.get(), 0U);
  // Not EXPECT_EQ, which would print both long values on a failure.
  EXPECT_TRUE(value == VALUE);
}

}  // namespace
