/*
 * Passes the messages of one exchange between a client and the master, one at a time, while
 * keeping note of what either side is waiting for. A relay opens a Sides and then alternates a
 * receive on one side with a send on the other. When a step fails it simply returns an error: the
 * destructors of the two Side objects then send the abort mark that fits, or cut the connection
 * off. So `awaits` has to be brought up to date before the next step that can fail, and a relay
 * that went well must leave through succeed().
 */
#include "messaging/relay.h"

#include <algorithm>

#include "messaging/transfer.h"

namespace {

// What a side reads next, and so the only kind of abort mark that ends its wait.
enum class Awaits { NOTHING, BULK, ACK, OPERATION, REQUEST, RESPONSE };

// The mark has the type of the awaited message, and the code sits in the field that its reader
// checks: OPERATION and REQUEST are both a req_msg, but the first carries it in num_msg and the
// second in seq_id. NOTHING sends nothing and counts as success, so that the destructor of a
// released side does not cut the connection off.
uint32_t send_abort_mark(const qelm_peer& peer, Awaits awaited) {
  switch (awaited) {
    case Awaits::BULK: return qelm_send_message(peer, qelm_coded<bulk_msg>(QELM_PROTOCOL_ABORT));
    case Awaits::ACK: return qelm_send_message(peer, qelm_coded<ack_msg>(QELM_PROTOCOL_ABORT));
    case Awaits::OPERATION:
      return qelm_send_message(peer, qelm_coded(QELM_PROTOCOL_ABORT, &req_msg::num_msg));
    case Awaits::REQUEST:
      return qelm_send_message(peer, qelm_coded(QELM_PROTOCOL_ABORT, &req_msg::seq_id));
    case Awaits::RESPONSE: return qelm_send_message(peer, qelm_coded<res_msg>(QELM_PROTOCOL_ABORT));
    case Awaits::NOTHING: break;
  }
  return QELIX_OK;
}

// One side of a relay. The relay keeps `awaits` true at every step; unless it is released, the
// side is sent that mark when the relay is left, whichever way. Nobody answers an abort mark.
class Side {
 public:
  // Keeps the two name pointers and a reference to the peer, which must all outlive the Side.
  Side(const char* relay, const char* name, const qelm_peer& peer)
      : relay_(relay), name_(name), peer_(peer) {}
  // A copy would send the same side a second mark when it is destroyed.
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  ~Side() {
    // A side that cannot be told would go on waiting, so a mark that fails to go out ends in an
    // abort of its endpoint.
    if (send_abort_mark(peer_, awaits) != QELIX_OK) cut_off();
  }

  template <typename Message>
  bool send(const Message& message) {
    diag_trace(VUXMSG, 4, "%s: Sending to %s con [%ld]", relay_, name_, peer_.endpoint);
    // Success leaves `awaits` alone, since it is the relay that knows what the peer turns to after
    // this message.
    status = qelm_send_message(peer_, message);
    diag_trace(VUXMSG, 4, "%s: Data sent to %s. sendstat [%d]", relay_, name_, status);
    if (status != QELIX_OK) cut_off();
    return status == QELIX_OK;
  }

  // False also when `code_field` holds the side's own abort mark.
  template <typename Message>
  bool receive(Message& message, qelm_turn turn = qelm_turn::MORE,
               uint32_t Message::*code_field = &Message::ret_code) {
    diag_trace(VUXMSG, 4, "%s: Receiving from %s con [%ld]", relay_, name_, peer_.endpoint);
    status = qelm_receive_message(relay_, peer_, message, turn);
    diag_trace(VUXMSG, 4, "%s: Data received from %s. recvstat [%d]", relay_, name_, status);
    // `awaits` stays as it was, so the destructor still tries to send this side its mark.
    if (status != QELIX_OK) return false;
    if (message.*code_field != QELM_PROTOCOL_ABORT) return true;
    // The side has given up by itself and reads no answer. `status` stays QELIX_OK, which is how a
    // caller tells an abort mark from a receive that failed.
    awaits = Awaits::NOTHING;
    return false;
  }

  void release() { awaits = Awaits::NOTHING; }

  // Set by the relays; names the mark that the destructor would send at this moment.
  Awaits awaits = Awaits::NOTHING;
  uint32_t status = QELIX_OK;  // of the last send or receive

 private:
  // What it awaits is no longer known, so its connection must not carry another exchange.
  void cut_off() {
    ipc_abort(peer_.qelm->zorvctx, peer_.endpoint);
    awaits = Awaits::NOTHING;
  }

  const char* const relay_;
  const char* const name_;
  const qelm_peer& peer_;
};

// The master comes last, and so is released first: every other client waits for it.
struct Sides {
  Sides(const char* relay, const qelm_peer& client_peer, const qelm_peer& master_peer)
      : client(relay, "client", client_peer), master(relay, "master", master_peer) {}

  uint32_t succeed() {
    client.release();
    master.release();
    return QELIX_OK;
  }

  Side client;
  Side master;
};

// A macro, so that the compiler checks the format.
#define RELAY_FAILED(comp, level, ...) \
  (diag_trace(comp, level, __VA_ARGS__), QELIX_ERR_COMMUNICATION)

// One bulk message and its acknowledgement. `destination_then`: what it awaits once it has the
// chunk.
uint32_t relay_chunk(Side& source, Side& destination, bulk_msg& bulk, qelm_turn turn,
                     Awaits destination_then) {
  // Set before the first receive: if that fails, the destination, still waiting for data, gets a
  // bulk message as its mark. If the source sent an abort mark itself, the destination alone is
  // told.
  source.awaits = Awaits::ACK;
  destination.awaits = Awaits::BULK;
  if (!source.receive(bulk, turn)) {
    return RELAY_FAILED(NO_COMP, 0, "qelm_relay_bulk_request:1: recv failure..ret code %d",
                        source.status);
  }
  if (!destination.send(bulk)) {
    return RELAY_FAILED(NO_COMP, 0, "qelm_relay_bulk_request:2: send failure..ret code %d",
                        destination.status);
  }

  // The chunk has been sent, so the destination has moved on. With a count of 3 towards the master
  // it awaits BULK after the first two chunks and REQUEST after the third, and losing the
  // acknowledgement leads to a mark of that kind.
  destination.awaits = destination_then;
  ack_msg ack{};
  if (!destination.receive(ack, turn)) {
    return RELAY_FAILED(VUXMSG, 0,
                        "qelm_relay_bulk_request: Failed to receive Ack Message from dest [%d]",
                        destination.status);
  }
  if (!source.send(ack)) {
    return RELAY_FAILED(NO_COMP, 0,
                        "qelm_relay_bulk_request: Failed to send Ack Message to src [%d]",
                        source.status);
  }
  return QELIX_OK;
}

}  // namespace

uint32_t qelm_relay_bulk_request(qelm_direction direction, const qelm_peer& client,
                                 const qelm_peer& master, uint32_t count, std::span<char> copy) {
  Sides sides(__func__, client, master);
  const bool upload = direction == qelm_direction::TO_MASTER;
  // References into `sides`, so one loop serves both directions while the master is still released
  // first.
  Side& source = upload ? sides.client : sides.master;
  Side& destination = upload ? sides.master : sides.client;
  // With the last chunk a client has all it waits for; the master goes on to the repeated request.
  const Awaits at_the_end = upload ? Awaits::REQUEST : Awaits::NOTHING;

  // A count of 0 exchanges nothing and succeeds.
  for (uint32_t i = 0; i < count; ++i) {
    const qelm_turn turn = qelm_turn_of(i, count);
    const Awaits then = turn == qelm_turn::LAST ? at_the_end : Awaits::BULK;
    bulk_msg bulk{};
    if (const uint32_t rc = relay_chunk(source, destination, bulk, turn, then)) return rc;
    // `copy` shrinks by what was stored, so a buffer shorter than the data takes its first bytes,
    // and once it is empty each further step copies 0. It is filled after the acknowledgement has
    // gone back: after a failure it holds just the chunks that were relayed whole.
    const size_t size = std::min<size_t>(copy.size(), QELM_BULK_SIZE);
    std::copy_n(bulk.buffer, size, copy.data());
    copy = copy.subspan(size);
  }
  return sides.succeed();
}

uint32_t qelm_relay_request_response(const qelm_peer& client, const qelm_peer& master,
                                     res_msg& response) {
  diag_trace(VUXMSG, 4, "qelm_relay_request_response: local is %ld master con is %ld",
             client.endpoint, master.endpoint);
  Sides sides(__func__, client, master);
  sides.client.awaits = Awaits::RESPONSE;
  // Holds until the request has been passed on. A client that fails before that leaves the master
  // a mark in seq_id, the field in which the client's own abort is looked for as well.
  sides.master.awaits = Awaits::REQUEST;

  req_msg request{};
  if (!sides.client.receive(request, qelm_turn::LAST, &req_msg::seq_id)) {
    return RELAY_FAILED(
        VUXMSG, 0,
        "qelm_relay_request_response: Failed to recv Req Message from source. recvstat [%d]",
        sides.client.status);
  }
  diag_trace(VUXMSG, 4, "qelm_relay_request_response: Sending req to Cache Master");
  if (!sides.master.send(request)) {
    return RELAY_FAILED(
        VUXMSG, 0,
        "qelm_relay_request_response: Failed to send Req Message to CacheMaster. sendstat [%d]",
        sides.master.status);
  }

  // A response that is an abort mark is passed on like any other.
  sides.master.release();
  // An abort mark makes receive() false too, but with a status of QELIX_OK, and then falls through
  // to the send below. After a real failure the client still awaits RESPONSE and gets a mark of
  // that kind.
  if (!sides.master.receive(response) && sides.master.status != QELIX_OK) {
    return RELAY_FAILED(
        VUXMSG, 0,
        "qelm_relay_request_response: Failed to recv Res from CacheMaster. recvstat [%d]",
        sides.master.status);
  }
  // The caller's `response` is filled in by now, even if this send fails.
  if (!sides.client.send(response)) {
    return RELAY_FAILED(
        VUXMSG, 0,
        "qelm_relay_request_response: Failed to send Res Message to Local Client. sendstat [%d]",
        sides.client.status);
  }
  return sides.succeed();
}

uint32_t qelm_relay_ack_request(const qelm_peer& client, const qelm_peer& master) {
  Sides sides(__func__, client, master);
  sides.client.awaits = Awaits::ACK;
  sides.master.awaits = Awaits::ACK;

  ack_msg ack{};
  if (!sides.client.receive(ack, qelm_turn::LAST)) {
    return RELAY_FAILED(VUXMSG, 0,
                        "qelm_relay_ack_request: Ack data received failed. recvstat [%d]",
                        sides.client.status);
  }
  // Read now, because `ack` is reused below for the master's answer.
  const bool wants_the_rest = qelm_decision_of(ack) == QELM_ACK_GO_ON;
  if (!sides.master.send(ack)) {
    return RELAY_FAILED(VUXMSG, 0,
                        "qelm_relay_ack_request: Failed to send Ack Message to dest. sendstat [%d]",
                        sides.master.status);
  }
  diag_trace(VUXMSG, 4, "qelm_relay_ack_request: Ack data sent to dest. sendstat [%d]",
             sides.master.status);

  // It is the master's turn to send. If its answer does not come or is an abort mark, just the
  // client, which awaits ACK, is sent a mark.
  sides.master.release();
  if (!sides.master.receive(ack)) {
    return RELAY_FAILED(VUXMSG, 0,
                        "qelm_relay_ack_request: Failed to receive Ack from dest. recvstat [%d]",
                        sides.master.status);
  }
  if (!sides.client.send(ack)) {
    // The master has sent the first chunk right behind its answer.
    bulk_msg unwanted{};
    // That chunk has to be taken off the shared link, or the next request would read it as its own
    // answer. Behind it the master waits for an acknowledgement, so its mark is an ack_msg. After
    // a client that declined there is no chunk to take, and the master gets no mark.
    if (wants_the_rest && sides.master.receive(unwanted)) sides.master.awaits = Awaits::ACK;
    return RELAY_FAILED(VUXMSG, 0,
                        "qelm_relay_ack_request: Failed to send Ack  Message to src. sendstat [%d]",
                        sides.client.status);
  }
  sides.succeed();
  // Both values mean that the relay worked; a failure gives QELIX_ERR_COMMUNICATION instead.
  return wants_the_rest ? QELIX_OK : QELM_ACK_STOP;
}

uint32_t qelm_relay_batch_ops(const qelm_peer& client, const qelm_peer& master, uint32_t count,
                              const std::function<void(const req_msg&)>& before_relay) {
  Sides sides(__func__, client, master);
  sides.client.awaits = Awaits::ACK;
  sides.master.awaits = Awaits::OPERATION;

  for (uint32_t i = 0; i < count; ++i) {
    diag_trace(VUXMSG, 4, "qelm_relay_batch_ops: Relaying operation #%d ", i);
    const qelm_turn turn = qelm_turn_of(i, count);
    req_msg operation{};
    if (!sides.client.receive(operation, turn, &req_msg::num_msg)) {
      return RELAY_FAILED(
          VUXMSG, 1,
          "qelm_relay_batch_ops: Failed to receive operation request #%d. recv failure [%d]", i,
          sides.client.status);
    }
    // Stamped before the callback, so that `before_relay` sees the operation just as the master
    // will. What the callback does stands even if the send after it fails.
    operation.src_node_num = master.qelm->nodenum;
    before_relay(operation);
    if (!sides.master.send(operation)) {
      return RELAY_FAILED(NO_COMP, 0, "qelm_relay_batch_ops:2: send failure [%d]",
                          sides.master.status);
    }

    // The master now has the whole batch and turns to the repeated request. With a count of 2 this
    // happens at i = 1, and it comes ahead of the receive so that losing this very
    // acknowledgement, or the client after it, already leads to a mark in seq_id.
    if (turn == qelm_turn::LAST) sides.master.awaits = Awaits::REQUEST;
    ack_msg ack{};
    // An abort mark from the master also ends the relay here, with QELIX_OK as the traced status;
    // the client, which awaits ACK, is then sent one in its turn.
    if (!sides.master.receive(ack)) {
      return RELAY_FAILED(
          VUXMSG, 0,
          "qelm_relay_batch_ops: Failed to receive ACK for operation request #%d. return [%d]", i,
          sides.master.status);
    }
    if (!sides.client.send(ack)) {
      return RELAY_FAILED(
          VUXMSG, 0,
          "qelm_relay_batch_ops: Failed to send ACK for operation request #%d. return [%d]", i,
          sides.client.status);
    }
  }
  return sides.succeed();
}
