// The receiver does not wait for the elector: a new master may connect before this node has seen
// the old one leave, and a dead master's connection may still be on its way. So it watches its
// listener and all connections at once, and lets the requests tell whose they are.
#include "threads/receiver.h"

#include <algorithm>

#include "cache/cache.h"
#include "messaging/context.h"
#include "platform/diag.h"
#include "threads/listener.h"
#include "threads/thread_layer.h"
#include "util/context_state.h"
#include "util/text.h"

namespace {

// The longest that receive_once waits without an event. On a quiet network the loop in
// qelath_invalidate_cache therefore asks is_needed again about every 30 seconds.
constexpr uint32_t WAIT_MS = 30000;
// Without this pause, a wait that fails at once would turn the receiver's loop into a busy one.
constexpr uint32_t PAUSE_AFTER_FAILURE_MS = 100;

// The field is cleared only if it still names this connection, because follow_sender may have
// moved on to a newer one. The mutex is held to the end of the function, so th_dismiss_master
// either disconnects the handle before it is destroyed or no longer finds it in the field.
void drop_connection(qelath_ctx* threads, ipc_handle con) {
  const std::lock_guard lock(threads->qelath_ctx_invalidate_action_mx);
  if (threads->qelath_ctx_invalidate_action_con == con) {
    threads->qelath_ctx_invalidate_action_con = IPC_NO_HANDLE;
  }
  ipc_destroy(threads->qelmctx->zorvctx, con);  // the elector may have been first
}

// Runs after any event that the connection survives, so a new connection joins the container here
// and one that has just delivered a request is associated again. A connection that cannot be
// associated would never be heard from, so it is dropped.
void watch(qelath_ctx* threads, ipc_handle con) {
  if (ipc_associate(threads->qelmctx->zorvctx, threads->qelath_ctx_cachemgr_container, con)) {
    drop_connection(threads, con);
  }
}

// False for a master that has had a successor. The caller holds the receiver's mutex.
bool follow_sender(qelath_ctx* threads, ipc_handle con, const req_msg& request) {
  ipc_handle& current = threads->qelath_ctx_invalidate_action_con;
  uint32_t& master = threads->qelath_ctx_invalidate_action_node;
  if (request.src_node_num != master) {
    // A change of master is believed only from a request that is not older than the last known
    // change. With 7 recorded, another node's request at 6 is refused, and one at 7 or 8 makes
    // that node the master. Requests of the current master skip this test. After th_dismiss_master
    // no node is current, so late requests of the departed master are tested here too.
    if (request.inc_num < threads->qelath_ctx_invalidate_action_inc) return false;
    diag_trace(VUXSRV, 1,
               "qelath_invalidate_cache: Master change completion detected. Old master [%d] New "
               "master [%u].",
               static_cast<int>(master), request.src_node_num);
    // The new master may already be using the recorded connection, and that one carries the
    // request in hand, so it must not be cut.
    if (current != IPC_NO_HANDLE && current != con) qelm_disconnect(threads->qelmctx, current);
    // Each master numbers its own changes, so none of these would outdate an answer of the last.
    ch_clear_actiontable(threads->qelchctx);
    master = request.src_node_num;
    threads->qelath_ctx_invalidate_action_inc = request.inc_num;
  }
  // The same master may come back on a new connection. The latest one to carry a request is
  // recorded, since that is the one th_dismiss_master has to cut.
  current = con;
  return true;
}

// The mutex is held through the action as well as the check, so th_dismiss_master cannot return
// while a request of the old master is half applied. False means that the request was ignored. A
// request that failed still gives true, with its code in `result`, so that the master hears of the
// failure.
bool apply(qelath_ctx* threads, ipc_handle con, const req_msg& request, uint32_t& result) {
  const std::lock_guard lock(threads->qelath_ctx_invalidate_action_mx);
  if (!follow_sender(threads, con, request)) {
    diag_trace(VUXSRV, 1, "qelath_invalidate_cache: Ignored a request of former master [%u]",
               request.src_node_num);
    return false;
  }
  result = qelath_invalidate_action(threads, request);
  if (result != QELIX_OK) {
    diag_trace(VUXSRV, 0,
               "qelath_invalidate_cache: Failed to execute the request [%u]. Retval:[%u]",
               request.op_id, result);
  }
  return true;
}

bool acknowledge(qelath_ctx* threads, ipc_handle con, uint32_t result) {
  diag_trace(VUXSRV, 4, "qelath_invalidate_cache: Sending Ack to Master");
  ack_msg ack{.ret_code = result};
  qelm_write_header(ack);
  if (const uint32_t rc = qelm_send(threads->qelmctx, con, &ack, sizeof ack)) {
    diag_trace(VUXSRV, 1, "qelath_invalidate_cache: sent failed retval [%u]", rc);
    return false;
  }
  diag_trace(VUXSRV, 4, "qelath_invalidate_cache: Ack sent to Master [%u]", result);
  return true;
}

// Whether the connection goes on.
bool handle_event(qelath_ctx* threads, const ipc_event& event) {
  // A new connection has not shown whose it is, so it replaces nothing yet. That happens in
  // follow_sender, with its first request.
  if (event.kind == ipc_event_kind::ACCEPTED) {
    diag_trace(VUXSRV, 2, "qelath_invalidate_cache: Master connected con [%lx]", event.endpoint);
    return true;
  }
  // A message of any other size than req_msg cannot be read as a request, and is treated like a
  // lost connection.
  if (event.kind != ipc_event_kind::MESSAGE || event.message.size() != sizeof(req_msg)) {
    diag_trace(VUXSRV, 1, "qelath_invalidate_cache: receive failed retval [%u]",
               QELIX_ERR_CONNECTION_LOST);
    return false;
  }
  uint32_t result = QELIX_OK;
  // The order matters: an ignored request gets no acknowledgement, and its connection is dropped.
  // The acknowledgement is sent after apply has released the mutex, so a slow send does not hold
  // up th_dismiss_master.
  return apply(threads, event.endpoint, record_from<req_msg>(event.message), result) &&
         acknowledge(threads, event.endpoint, result);
}

bool is_needed(const qelath_ctx* threads) {
  const uint32_t master = threads->jatctx->mastership().master;
  if (master != threads->jatctx->nodenum) return threads->valid;
  diag_trace(VUXSRV, 1,
             "qelath_invalidate_cache: I am the Master [%u]. No need for invalidate thread.",
             master);
  return false;
}

void receive_once(qelath_ctx* threads) {
  ipc_event event;
  const uint32_t rc =
      ipc_wait(threads->qelmctx->zorvctx, threads->qelath_ctx_cachemgr_container, WAIT_MS, event);
  if (rc == IPC_OK) {
    (handle_event(threads, event) ? watch : drop_connection)(threads, event.endpoint);
  } else if (rc == IPC_ERR_TIMEOUT) {
    diag_trace(VUXSRV, 4, "qelath_invalidate_cache: CONN NOT ESTABLISHED within timeout (%u)", rc);
  } else if (rc == IPC_ERR_DAEMON_DOWN) {
    diag_trace(VUXSRV, 0, "qelath_invalidate_cache: ZORV Daemon down. Exiting.");
    qelix_ctx_set_invalid_no_abort(threads->qelath_ctx_vuxctx);
  } else if (threads->qelath_ctx_cachemgr_container != IPC_NO_HANDLE) {
    diag_trace(VUXSRV, 1, "qelath_invalidate_cache: CONN NOT ESTABLISHED (%u)", rc);
    // Reached only while the container is still there, when the failure may last. When the field
    // holds no handle, the loop goes straight back to is_needed.
    qelm_sleep_ms(PAUSE_AFTER_FAILURE_MS);
  }
}

uint32_t open_endpoints(qelath_ctx* threads) {
  if (const uint32_t rc = th_listen_for_nodes(threads, "th_invalidate_cache", "cache_invalidation",
                                              &qelm_con::cache_invalidation_port,
                                              threads->cachemgrcon_qelath_ctx)) {
    return rc;
  }
  ipc_handle container = IPC_NO_HANDLE;
  if (ipc_container_create(threads->qelmctx->zorvctx, container)) return QELIX_ERR_COMMUNICATION;
  // Stored before the listener is associated, so that th_end_receiver can find the container even
  // if the association fails.
  threads->qelath_ctx_cachemgr_container = container;
  return qelm_associate(threads->qelmctx, container, threads->cachemgrcon_qelath_ctx);
}

void qelath_invalidate_cache(qelath_ctx* threads) {
  diag_trace(VUXSRV, 4, "qelath_invalidate_cache: inside qelath_invalidate_cache");
  if (const uint32_t rc = open_endpoints(threads)) {
    diag_trace(VUXSRV, 0, "th_invalidate_cache: qelm_listen failed %u", rc);
    // The starter gets one general code for any failure to open the endpoints; the precise one is
    // in the trace above.
    return th_report_start(threads, QELIX_ERR_COMMUNICATION);
  }
  diag_trace(VUXSRV, 4, "qelath_invalidate_cache: RELEASING THE SEMAPHORE");
  th_report_start(threads, QELIX_OK);

  // The start has been reported by now, so the starter is not held up by this wait. No event is
  // taken before the signal, and `valid` and the mastership are read only after it.
  threads->qelath_ctx_master_sema.wait();
  diag_trace(VUXSRV, 2, "th_invalidate_cache: Master thread has signalled");
  if (!threads->valid) {
    diag_trace(VUXSRV, 0, "qelath_invalidate_cache:Exiting thread..context still not valid");
    return;
  }
  while (is_needed(threads)) receive_once(threads);
}

}  // namespace

uint32_t qelath_cache_mgr_spawn(qelath_ctx* threads) {
  diag_trace(VUXSRV, 4, "qelath_cache_mgr_spawn:3:inside cache mgr spawn  nodename = [%s]",
             threads->nodename.c_str());
  // Written before the thread exists, so the write cannot race with anything the thread reads.
  threads->cache_invalidation_addr = th_node_address(threads);
  if (const int error = th_spawn(
          threads, "receiver", [threads] { qelath_invalidate_cache(threads); },
          threads->qelath_ctx_cachemgr_tid)) {
    diag_trace(VUXSRV, 0, "qelath_cache_mgr_spwan:4:CACHE Mgr thread spawn failed, errno %d",
               error);
    return QELIX_ERR_INTERNAL;
  }
  return QELIX_OK;
}

void th_dismiss_master(qelath_ctx* threads, uint32_t master, uint32_t incarnation) {
  const std::lock_guard lock(threads->qelath_ctx_invalidate_action_mx);
  // Raised even if the departed node is no longer the recorded master, and never lowered. If 5 was
  // recorded and the master leaves at 8, its late request at 5 fails the test in follow_sender,
  // while a successor's at 8 passes.
  threads->qelath_ctx_invalidate_action_inc =
      std::max(threads->qelath_ctx_invalidate_action_inc, incarnation);
  // If the successor has already made itself known, the recorded connection belongs to it and must
  // stay.
  if (threads->qelath_ctx_invalidate_action_node != master) return;
  threads->qelath_ctx_invalidate_action_node = QELIX_NO_NODE;
  if (threads->qelath_ctx_invalidate_action_con == IPC_NO_HANDLE) return;
  diag_trace(VUXMAS, 2, "rcfg_con:8: Disconnecting inval action con");
  qelm_disconnect(threads->qelmctx, threads->qelath_ctx_invalidate_action_con);
  diag_trace(VUXMAS, 2, "rcfg_con:8: Disconnected inval action con");
}

// The container goes first because it is what receive_once waits on. The listener follows, so no
// further master can connect.
void th_end_receiver(qelath_ctx* threads) {
  th_close_endpoint(threads, threads->qelath_ctx_cachemgr_container);
  th_close_endpoint(threads, threads->cachemgrcon_qelath_ctx);
}
