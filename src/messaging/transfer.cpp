#include "messaging/transfer.h"

#include <algorithm>
#include <chrono>

namespace {

using std::chrono::steady_clock;

bool is_local_client(const qelm_peer& peer) {
  return peer.proc != nullptr && peer.proc->is_local();
}

// Runs a wait that is given what is left of a local client's patience, and charges it.
template <typename Wait>
auto with_patience(qelath_procctx& proc, Wait wait) {
  const steady_clock::time_point start = steady_clock::now();
  const auto result = wait(proc.qelath_proc_patience);
  proc.qelath_proc_patience -=
      std::min<std::chrono::nanoseconds>(proc.qelath_proc_patience, steady_clock::now() - start);
  return result;
}

uint32_t send_to_local_client(const qelm_peer& peer, std::string_view message) {
  const uint32_t rc = with_patience(*peer.proc, [&](std::chrono::nanoseconds left) {
    ipc_set_attr_native(peer.qelm->zorvctx, peer.endpoint, IPC_SEND_TIMEOUT,
                        std::chrono::ceil<std::chrono::milliseconds>(left).count());
    return qelm_send(peer.qelm, peer.endpoint, message.data(), message.size());
  });
  if (rc != QELIX_OK) ipc_abort(peer.qelm->zorvctx, peer.endpoint);
  return rc;
}

// Only the select thread ends the wait, so the two never race over the record: a client that has
// run out of patience is aborted, and that thread then reports its departure.
void await_delivery(const char* caller, const qelm_peer& peer) {
  Semaphore& delivered = peer.proc->qelath_proc_ctx_bulk_sema;
  if (is_local_client(peer)) {
    const auto wait = [&](std::chrono::nanoseconds left) { return delivered.wait_for(left); };
    if (with_patience(*peer.proc, wait)) return;
    diag_trace(VUXMSG, 0, "%s: Dropping client [%ld], which stalled inside an exchange", caller,
               peer.endpoint);
    ipc_abort(peer.qelm->zorvctx, peer.endpoint);
  }
  delivered.wait();
}

std::string_view member_of(const qelm_union_msg& messages, uint16_t kind) {
  if (kind == QELM_MSG_BULK) return bytes_of(messages.qelm_union_msg_bulkmsg);
  if (kind == QELM_MSG_ACK) return bytes_of(messages.qelm_union_msg_ackmsg);
  return bytes_of(messages.qelm_union_msg_reqmsg);
}

uint32_t receive_by_hand_off(const char* caller, const qelm_peer& peer, uint16_t kind,
                             std::span<char> message, qelm_turn turn) {
  qelath_procctx& proc = *peer.proc;
  proc.qelath_proc_ctx_msg_type = static_cast<qelath_awaited>(kind);
  const ipc_handle container = proc.qelath_proc_ctx_link->qelath_select_q_container;
  if (const uint32_t code = ipc_associate(peer.qelm->zorvctx, container, peer.endpoint)) {
    diag_trace(VUXMSG, 0, "%s: Failed to add new con to container [%d]", caller, code);
    ipc_abort(peer.qelm->zorvctx, peer.endpoint);
    return QELIX_ERR_COMMUNICATION;
  }
  await_delivery(caller, peer);

  const uint32_t rc = proc.qelath_proc_ctx_retval_qelm;
  if (rc == QELIX_OK)
    member_of(proc.qelath_proc_ctx_msg, kind).copy(message.data(), message.size());
  if (turn == qelm_turn::LAST) proc.qelath_proc_ctx_msg_type = qelath_awaited::EXCHANGE_OVER;
  proc.qelath_proc_ctx_msg_waiting = false;
  return rc;
}

}  // namespace

uint32_t qelm_send_bytes(const qelm_peer& peer, std::string_view message) {
  if (is_local_client(peer)) return send_to_local_client(peer, message);
  return qelm_send(peer.qelm, peer.endpoint, message.data(), message.size());
}

uint32_t qelm_receive_bytes(const char* caller, const qelm_peer& peer, uint16_t kind,
                            std::span<char> message, qelm_turn turn) {
  if (peer.proc != nullptr) return receive_by_hand_off(caller, peer, kind, message, turn);
  const uint32_t rc = qelm_recv(peer.qelm, peer.endpoint, message.data(), message.size());
  if (rc != QELIX_OK) ipc_abort(peer.qelm->zorvctx, peer.endpoint);
  return rc;
}
