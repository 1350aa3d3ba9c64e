#include "server/invalidation_endpoint.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "messaging/context.h"
#include "platform/diag.h"
#include "platform/membership.h"
#include "server/invalidation.h"
#include "util/field_dump.h"
#include "util/text.h"

namespace {

using State = qelath_endpt::State;

using std::chrono::steady_clock;

constexpr uint32_t CONNECT_WAIT_MS = 30000;
constexpr int64_t ATTEMPT_SLICE_MS = QELM_REDIAL_MS / 4;

// Null when memory runs out.
qelath_endpt* find_or_make_endpoint(qelath_ctx* threads, uint32_t node) {
  const std::lock_guard lock(threads->qelath_ctx_table_mx);
  Owned<qelath_endpt>& slot = threads->invalidate_con_table[node];
  if (!slot) slot = u_new<qelath_endpt>();
  return slot.get();
}

ipc_handle connection_of(qelath_endpt& endpt) {
  const std::lock_guard lock(endpt.qelath_endpt_mx);
  return endpt.qelath_endpt_con;
}

// The sender and the elector may both try; whoever takes the handle closes it.
void close_connection(qelath_ctx* threads, qelath_endpt& endpt) {
  ipc_handle con = IPC_NO_HANDLE;
  {
    const std::lock_guard lock(endpt.qelath_endpt_mx);
    con = std::exchange(endpt.qelath_endpt_con, IPC_NO_HANDLE);
  }
  if (con != IPC_NO_HANDLE) qelm_disconnect(threads->qelmctx, con);
}

// The sender's stay in BUSY. None begins while the endpoint is quiescing, and the one that was
// under way then posts as it ends: so a quiesce that finds BUSY gets exactly one post.
class BusyStep {
 public:
  explicit BusyStep(qelath_endpt& endpt) : endpt_(endpt) {
    const std::lock_guard lock(endpt_.qelath_endpt_mx);
    entered_ = !endpt_.qelath_endpt_isquiescing && endpt_.qelath_endpt_state != State::QUIESCED;
    if (!entered_) return;
    endpt_.qelath_endpt_state = State::BUSY;
    ++endpt_.qelath_endpt_steps;
  }
  BusyStep(const BusyStep&) = delete;
  BusyStep& operator=(const BusyStep&) = delete;
  ~BusyStep() {
    if (entered_) leave();
  }

  [[nodiscard]] bool entered() const { return entered_; }

  // False when the node has left meanwhile.
  bool leave() {
    entered_ = false;
    const std::lock_guard lock(endpt_.qelath_endpt_mx);
    endpt_.qelath_endpt_state = State::IDLE;
    if (endpt_.qelath_endpt_isquiescing) endpt_.qelath_endpt_sema.post();
    return !endpt_.qelath_endpt_isquiescing;
  }

 private:
  qelath_endpt& endpt_;
  bool entered_ = false;
};

std::optional<qelm_pubdata> published_by(const qelath_jatctx& jatctx, uint32_t node) {
  const std::shared_lock lock(jatctx.qelath_jatctx_rwlock);
  const Owned<qelm_pubdata>& data = jatctx.qelath_jatctx_pubdata_table[node];
  return data ? std::optional(*data) : std::nullopt;
}

struct ReceiverAddress {
  std::string name;
  std::string address;
  qelm_scheme scheme = qelm_scheme::HUXC;
};

uint32_t zorv_address(uint32_t node, std::string_view published, ReceiverAddress& receiver) {
  const std::string_view host = qelm_zorv_field_of(published, qelm_zorv_field::HOST);
  const std::string_view port = qelm_zorv_field_of(published, qelm_zorv_field::INVALIDATION_PORT);
  if (host.empty() || port.empty()) {
    diag_trace(VUXSRV, 0, "qelas_update_remote_cache_int: Node [%d] published a bad name [%.*s]",
               node, VIEW_ARGS(published));
    return QELIX_ERR_INTERNAL;
  }
  diag_trace(VUXSRV, 2, "s_u_r_c_i: Using ZORV type to connect");
  diag_trace(VUXSRV, 2, "s_u_r_c_i: Connecting to node with host name [%.*s]", VIEW_ARGS(host));
  receiver.address = std::string(host).append(":").append(port);
  receiver.name = std::string(QELM_ZORV_PREFIX).append("<").append(receiver.address);
  receiver.scheme = qelm_scheme::ZORV;
  return QELIX_OK;
}

// Worked out for every connect, since a node listens at a new port each time it joins.
uint32_t receiver_address(qelath_ctx* threads, uint32_t node, const qelm_pubdata& data,
                          ReceiverAddress& receiver) {
  const std::string_view published = text_of(data.qelm_pubdata_priv_nodename);
  if (threads->qelmctx->pubdata().qelm_pubdata_active_version < VERSION_11_2) {
    if (uint32_t rc = cm_private_name_by_node(threads->jatctx->huxctx, node, receiver.name)) {
      diag_trace(VUXSRV, 0, "qelas_update_remote_cache_int: cm_private_name_by_node returned %d",
                 rc);
      return QELIX_ERR_CLUSTER;
    }
    diag_trace(VUXSRV, 2, "s_u_r_c_i: Using HUXC type to connect");
    diag_trace(VUXSRV, 2, "s_u_r_c_i: Connecting to node with node name [%s]",
               receiver.name.c_str());
  } else if (published.empty()) {
    diag_trace(VUXSRV, 0,
               "qelas_update_remote_cache_int: Nodename for node [%d] is empty in pubdata", node);
    return QELIX_ERR_INTERNAL;
  } else if (published.starts_with(QELM_ZORV_PREFIX)) {
    return zorv_address(node, published, receiver);
  } else {
    receiver.name = published;
    diag_trace(VUXSRV, 2, "s_u_r_c_i: Using HUXC type to connect");
    diag_trace(VUXSRV, 2, "s_u_r_c_i: Connecting to node with private IP [%s]",
               receiver.name.c_str());
  }
  receiver.address =
      qelm_tcp_address(receiver.name, data.qelm_pubdata_qelm_con.cache_invalidation_port);
  return QELIX_OK;
}

// The pending connection is stored before the wait, so that a quiesce can cut the wait short.
uint32_t begin_attempt(qelath_ctx* threads, qelath_endpt& endpt, const ReceiverAddress& receiver,
                       uint32_t tries, bool& quiescing) {
  ipc_handle con = IPC_NO_HANDLE;
  const uint32_t rc =
      qelm_connect(threads->qelmctx, con, receiver.address, 0, receiver.scheme, tries);
  const std::lock_guard lock(endpt.qelath_endpt_mx);
  endpt.qelath_endpt_con = con;
  quiescing = endpt.qelath_endpt_isquiescing;
  return rc;
}

// Waits for the attempt in slices, so that one whose packet was lost is seen within a slice.
uint32_t await_attempt(qelath_ctx* threads, ipc_handle con, steady_clock::time_point deadline,
                       qelm_redial& redial, bool& lost) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    const uint32_t slice = std::min<int64_t>(std::max<int64_t>(left.count(), 0), ATTEMPT_SLICE_MS);
    const uint32_t rc = qelm_waitconnect(threads->qelmctx, con, slice, nullptr);
    if (rc != QELIX_ERR_CONNECTION_LOST || steady_clock::now() >= deadline) return rc;
    const ipc_dial_stage stage = ipc_dial_progress(threads->qelmctx->zorvctx, con);
    if (qelm_dial_is_lost(threads->qelmctx, con, redial)) {
      diag_trace(VUXSRV, 1, "s_update_remote_cache_int: Attempt lost in stage [%u]",
                 static_cast<uint32_t>(stage));
      lost = true;
      return rc;
    }
  }
}

// An attempt that has lost a packet is begun anew, rather than waiting for the kernel's next try.
uint32_t open_connection(qelath_ctx* threads, qelath_endpt& endpt,
                         const ReceiverAddress& receiver) {
  const steady_clock::time_point deadline =
      steady_clock::now() + std::chrono::milliseconds(CONNECT_WAIT_MS);
  qelm_redial redial;
  for (;;) {
    bool quiescing = false;
    redial.begun = steady_clock::now();
    uint32_t rc = begin_attempt(threads, endpt, receiver, qelm_tries_of(redial), quiescing);
    bool lost = false;
    if (rc == QELIX_ERR_CONNECTION_LOST && !quiescing) {
      rc = await_attempt(threads, connection_of(endpt), deadline, redial, lost);
    }
    if (rc != QELIX_OK || quiescing) close_connection(threads, endpt);
    if (!lost) return rc;
    diag_trace(VUXSRV, 1, "s_update_remote_cache_int: Dialling [%s] again",
               receiver.address.c_str());
  }
}

// Gives 0 and leaves the endpoint without a connection when the node is to be skipped. The address
// is read while BUSY: a quiesce waits for that to end, so the node cannot rejoin elsewhere unseen.
uint32_t connect(qelath_ctx* threads, uint32_t node, qelath_endpt& endpt) {
  BusyStep step(endpt);
  if (!step.entered()) {
    diag_trace(VUXSRV, 2,
               "s_udpate_remote_cache_int: conn is being quiesced not trying to connect");
    return QELIX_OK;
  }
  const std::optional<qelm_pubdata> data = published_by(*threads->jatctx, node);
  if (!data) return QELIX_OK;
  ReceiverAddress receiver;
  if (uint32_t rc = receiver_address(threads, node, *data, receiver)) return rc;
  {
    const std::lock_guard lock(threads->qelath_ctx_table_mx);
    threads->qelath_ctx_nodename_table[node] = receiver.name;
  }
  diag_trace(VUXSRV, 2,
             "s_update_remote_cache_int: Connecting to node [%d] at address [%s] for invaldiation.",
             node, receiver.address.c_str());

  threads->qelath_ctx_connmgr_sema.post();
  const uint32_t rc = open_connection(threads, endpt, receiver);
  if (!step.leave()) {
    if (rc == QELIX_OK) {
      diag_trace(VUXSRV, 2,
                 "s_update_remote_cache_int: qelm_connect returning QELM_SUCC for node [%d] upon "
                 "quiescing and post",
                 node);
    }
    return QELIX_OK;
  }
  if (rc == QELIX_OK) return QELIX_OK;
  diag_trace(VUXSRV, 0, "s_update_remote_cache_int:CONN NOT ESTABLISHED %d", rc);
  diag_trace(VUXSRV, 0,
             "s_update_remote_cache_int: returning COMM FAILURE for nodenum [%d] after connect.",
             node);
  return QELIX_ERR_COMMUNICATION;
}

// The node takes the window's requests in order, as it would one at a time. `answer` gets the
// code of the last acknowledgement.
uint32_t exchange_window(qelath_ctx* threads, qelath_endpt& endpt,
                         std::span<const req_msg> requests, uint32_t& answer) {
  const ipc_handle con = connection_of(endpt);
  const std::lock_guard lock(endpt.qelath_endpt_sndrcv_mx);
  threads->qelath_ctx_connmgr_sema.post();
  for (const req_msg& request : requests) {
    if (uint32_t rc = qelm_send(threads->qelmctx, con, &request, sizeof request)) return rc;
  }
  threads->qelath_ctx_connmgr_sema.post();
  for (size_t acknowledged = 0; acknowledged < requests.size(); ++acknowledged) {
    ack_msg ack{};
    if (uint32_t rc = qelm_recv(threads->qelmctx, con, &ack, sizeof ack)) return rc;
    answer = ack.ret_code;
    if (acknowledged + 1 == requests.size()) break;
    // The wait for the next is a step of its own, which the connection manager watches as it
    // would a single request: only a node that is slow to answer one is evicted.
    {
      const std::lock_guard state(endpt.qelath_endpt_mx);
      ++endpt.qelath_endpt_steps;
    }
    threads->qelath_ctx_connmgr_sema.post();
  }
  return QELIX_OK;
}

// Each window is a busy step of its own.
uint32_t send_all(qelath_ctx* threads, uint32_t node, qelath_endpt& endpt,
                  std::span<const req_msg> requests, uint32_t& answer) {
  while (!requests.empty()) {
    const std::span<const req_msg> window =
        requests.first(std::min(requests.size(), QELAS_DELIVERY_WINDOW));
    requests = requests.subspan(window.size());
    BusyStep step(endpt);
    if (!step.entered()) {
      diag_trace(VUXSRV, 2,
                 "qelas_udpate_remote_cache_int: conn is being quiesced not trying to send "
                 "invalidations");
      return QELIX_OK;
    }
    const uint32_t rc = exchange_window(threads, endpt, window, answer);
    if (!step.leave()) return QELIX_OK;
    if (rc == QELIX_OK) continue;
    diag_trace(VUXSRV, 0, "s_update_remote_cache_int: returning con FAILURE for nodenum [%d]",
               node);
    qelath_dump_endpt(&endpt);
    return QELIX_ERR_COMMUNICATION;
  }
  return QELIX_OK;
}

// The node's endpoint with its connection; null with 0 when the node is to be skipped.
qelath_endpt* connected_endpoint(qelath_ctx* threads, uint32_t node, uint32_t& rc) {
  rc = QELIX_OK;
  qelath_endpt* endpt = find_or_make_endpoint(threads, node);
  if (endpt == nullptr) {
    diag_trace(VUXSRV, 0, "s_update_remote_cache_int: Failed alloc ret null");
    rc = QELIX_ERR_NO_MEMORY;
    return nullptr;
  }
  if (connection_of(*endpt) != IPC_NO_HANDLE) return endpt;
  rc = connect(threads, node, *endpt);
  return rc == QELIX_OK && connection_of(*endpt) != IPC_NO_HANDLE ? endpt : nullptr;
}

}  // namespace

qelath_endpt* qelas_endpt_find(qelath_ctx* threads, uint32_t node) {
  const std::lock_guard lock(threads->qelath_ctx_table_mx);
  return threads->invalidate_con_table[node].get();
}

uint32_t qelas_endpt_deliver(qelath_ctx* threads, uint32_t node, const req_msg& request,
                             uint32_t& answer) {
  uint32_t rc = QELIX_OK;
  qelath_endpt* endpt = connected_endpoint(threads, node, rc);
  return endpt == nullptr ? rc : send_all(threads, node, *endpt, {&request, 1}, answer);
}

uint32_t qelas_endpt_deliver_all(qelath_ctx* threads, uint32_t node,
                                 std::span<const req_msg> requests) {
  uint32_t rc = QELIX_OK;
  qelath_endpt* endpt = connected_endpoint(threads, node, rc);
  if (endpt == nullptr) return rc;
  uint32_t answer = QELIX_OK;
  rc = send_all(threads, node, *endpt, requests, answer);
  // Acknowledgements may still be on their way, which must not pass for the answers to later
  // requests.
  if (rc != QELIX_OK) close_connection(threads, *endpt);
  return rc;
}

void qelas_endpt_reset(qelath_ctx* threads, uint32_t node) {
  qelath_endpt* endpt = qelas_endpt_find(threads, node);
  close_connection(threads, *endpt);
  const std::lock_guard lock(endpt->qelath_endpt_mx);
  if (endpt->qelath_endpt_state == State::IDLE) endpt->qelath_endpt_state = State::NOT_CONNECTED;
}

void qelas_endpt_revive(qelath_ctx* threads, uint32_t node) {
  qelath_endpt* endpt = qelas_endpt_find(threads, node);
  if (endpt == nullptr) return;
  const std::lock_guard lock(endpt->qelath_endpt_mx);
  if (endpt->qelath_endpt_state == State::QUIESCED) {
    endpt->qelath_endpt_state = State::NOT_CONNECTED;
  }
}

void qelas_endpt_quiesce(qelath_ctx* threads, uint32_t node) {
  // Made when it is missing: a run that is under way may be about to connect to the old address.
  qelath_endpt* endpt = find_or_make_endpoint(threads, node);
  if (endpt == nullptr) return;
  bool busy = false;
  {
    const std::lock_guard lock(endpt->qelath_endpt_mx);
    endpt->qelath_endpt_isquiescing = true;
    busy = endpt->qelath_endpt_state == State::BUSY;
  }
  diag_trace(VUXMAS, 2, "rcfg_con: QUIESCING AND DISCON THE CONNECTION");
  close_connection(threads, *endpt);
  diag_trace(VUXMAS, 2, "rcfg_con:4:waiting for the sending thread to finish sending");
  if (busy) {
    diag_trace(VUXMAS, 2, "rcfg_con: WAITING FOR SIGNAL FROM OTHER THREAD");
    endpt->qelath_endpt_sema.wait();
  }
  const std::lock_guard lock(endpt->qelath_endpt_mx);
  endpt->qelath_endpt_isquiescing = false;
  endpt->qelath_endpt_state = State::QUIESCED;
  diag_trace(VUXMAS, 2, "rcfg_con:5:disconnected connection to node %d", node);
}

uint32_t qelath_dump_endpt(qelath_endpt* endpt) {
  const FieldDump dump(VUXSRV, "qelath_dump_endpt", "endpt");
  if (dump.missing(endpt)) return QELIX_ERR_INTERNAL;
  const std::lock_guard lock(endpt->qelath_endpt_mx);
  diag_trace(VUXSRV, 0, "qelath_dump_endpt: endpt->qelath_endpt_con=[%08x%08x]",
             static_cast<uint32_t>(endpt->qelath_endpt_con >> 32),
             static_cast<uint32_t>(endpt->qelath_endpt_con));
  dump.number("qelath_endpt_state", static_cast<uint32_t>(endpt->qelath_endpt_state));
  dump.number("qelath_endpt_isquiescing", endpt->qelath_endpt_isquiescing ? 1 : 0);
  return QELIX_OK;
}
