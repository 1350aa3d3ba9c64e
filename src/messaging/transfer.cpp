/*
 * Moves the bytes of one message, in a way that depends on whether the peer has a `proc`: such a
 * connection is sent to without waiting and cannot be read here, while a plain endpoint can do
 * both.
 */
#include "messaging/transfer.h"

namespace {

// What the endpoint cannot send at once it keeps, and the connection then waits for room.
uint32_t send_to_connection(const qelm_peer& peer, std::string_view message) {
  const uint32_t rc = qelm_send_nowait(peer.qelm, peer.endpoint, message.data(), message.size());
  if (rc == QELM_SEND_KEPT) {
    peer.proc->qelath_proc_exchange.awaits_room = true;
    return QELIX_OK;
  }
  // A plain endpoint whose send fails is not aborted in this layer: qelm_send_bytes just returns
  // the code, and the caller must act on it.
  if (rc != QELIX_OK) ipc_abort(peer.qelm->zorvctx, peer.endpoint);
  return rc;
}

}  // namespace

uint32_t qelm_send_bytes(const qelm_peer& peer, std::string_view message) {
  if (peer.proc != nullptr) return send_to_connection(peer, message);
  return qelm_send(peer.qelm, peer.endpoint, message.data(), message.size());
}

uint32_t qelm_receive_bytes(const char* caller, const qelm_peer& peer, uint16_t kind,
                            std::span<char> message) {
  if (peer.proc != nullptr) {
    diag_trace(VUXMSG, 0, "%s: A connection of the server is read only by its select thread",
               caller);
    return QELIX_ERR_INTERNAL;
  }
  const uint32_t rc = qelm_recv(peer.qelm, peer.endpoint, message.data(), message.size());
  if (rc != QELIX_OK) {
    diag_trace(VUXMSG, 4, "%s: No message of kind [%u]", caller, kind);
    ipc_abort(peer.qelm->zorvctx, peer.endpoint);
  }
  return rc;
}
