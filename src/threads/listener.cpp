/*
 * Accepts connections and turns their events into links that workers take from a queue. A
 * listener's own thread opens the endpoint, reports the start, waits in a cluster for the master's
 * signal, and then starts the workers and a select thread. The select thread finds each
 * connection's record under the table's mutex and queues its link after letting go; between events
 * it drops clients past their deadline and returns freed memory. Where both mutexes are held, the
 * table's is taken before the deadlines'. Other threads wake the select thread when a deadline or
 * freed memory cannot wait.
 */
#include "threads/listener.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "messaging/context.h"
#include "messaging/transfer.h"
#include "platform/diag.h"
#include "platform/memory.h"
#include "platform/os.h"
#include "server/handlers.h"
#include "threads/thread_layer.h"
#include "threads/workers.h"
#include "util/context_state.h"
#include "util/errors.h"
#include "util/text.h"

namespace {

constexpr uint32_t FIRST_WORKERS = 4;

using LinkType = qelath_select_q::Type;
using Clock = qelath_listener_ctx::Clock;

// ---- The select thread. It never waits for a worker. ----
//
// A connection reports an event only after its worker has armed it: either having finished with it,
// or inside an exchange, to wait for the hand-off. So its record exists, its link is in no queue,
// and the awaited kind tells the two cases apart.

// The client's first request is answered with the refusal, which stays to be read after the close.
// Its text names the bound that was met.
void refuse(qelath_listener_ctx& listener, ipc_handle con, qelath_bound met) {
  qelm_ctx* qelm = listener.qelathctx->qelmctx;
  constexpr uint32_t CODE = QELIX_ERR_TOO_MANY_CONNECTIONS;
  res_msg refusal = qelm_coded<res_msg>(CODE);
  refusal.error.qelix_err_vux_error = CODE;
  // The error code is the same for either bound, so a client can test for one code; only the text
  // tells which bound was met.
  const uint32_t text = met == qelath_bound::SHARED ? QELIX_MSG_NO_ROOM_FOR_USERS : CODE;
  copy_text(refusal.error.qelix_err_vux_error_msg,
            u_code_text_as(listener.qelathctx->qelath_ctx_vuxctx, CODE, text));
  // Sent without waiting, because a client that does not read must not hold up the select thread.
  qelm_send_nowait(qelm, con, &refusal, sizeof refusal);
  qelm_disconnect(qelm, con);
}

// Runs on the select thread for a connection that has no record yet. It counts the connection
// against its user, then queues a fresh link for a worker, or refuses it.
void admit(qelath_listener_ctx& listener, ipc_handle con, ipc_handle container,
           os_user_id peer_user) {
  // Stays null for a connection that is not counted; such a link goes into the queue's first list.
  qelath_user_load* user = nullptr;
  const qelath_bound met = th_user_enter(listener, peer_user, user);
  {
    // The select thread knows the user by its number alone.
    const std::string who = std::to_string(peer_user);
    DiagCause cause;
    if (user != nullptr || met != qelath_bound::NONE) cause.blame(who);
    diag_trace(VUXSRV, 3, "th_select_handler: Received a conn request for conn [%lu]", con);
    // A client gone already fails the send.
    if (met != qelath_bound::NONE) return refuse(listener, con, met);
  }
  Owned<qelath_select_q> link = u_new<qelath_select_q>();
  if (!link) {
    diag_trace(VUXSRV, 0, "th_select_handler: Failed to allocate link constr = [%s]",
               th_constr_of_con(con).c_str());
    // Both things taken so far are given back: the connection, and the place that th_user_enter
    // counted for the user. Without the second, the user's count would stay too high.
    qelm_disconnect(listener.qelathctx->qelmctx, con);
    th_user_forget(listener, user);
    return;
  }
  link->qelath_select_q_con = con;
  link->qelath_select_q_container = container;
  link->qelath_select_q_user = user;
  link->qelath_select_q_peer_user = peer_user;
  // The link is filled in before it is queued, since a worker may take it at once. Ownership goes
  // with it.
  th_queue_link(listener, link.release());
}

template <typename Message>
bool copy_whole(Message& message, const ipc_event& event) {
  // Only a message of exactly the expected size is copied. A shorter or longer one leaves the
  // target untouched and gives false.
  if (event.kind != ipc_event_kind::MESSAGE || event.message.size() != sizeof message) return false;
  std::memcpy(&message, event.message.data(), sizeof message);
  return true;
}

// The awaited kind picks the member of the union, and with it the size the message must have. A
// kind not named here accepts nothing.
bool copy_awaited(qelm_union_msg& messages, qelath_awaited awaited, const ipc_event& event) {
  switch (awaited) {
    case qelath_awaited::BULK: return copy_whole(messages.qelm_union_msg_bulkmsg, event);
    case qelath_awaited::REQUEST: return copy_whole(messages.qelm_union_msg_reqmsg, event);
    case qelath_awaited::ACK: return copy_whole(messages.qelm_union_msg_ackmsg, event);
    default: return false;
  }
}

qelath_select_q* disconnection(qelath_procctx& proc, const ipc_event& event) {
  diag_trace(VUXSRV, 3, "th_select_handler: Disconnecting. conn [%lu]", event.endpoint);
  // The endpoint is closed at once, while the record stays for the worker that gets the link.
  // Closing swaps the handle out, so a later close of the same endpoint does nothing.
  th_close_endpoint(proc.qelathctx, proc.qelath_proc_ctx_con);
  // The record keeps ownership of its link; the queue gets only a pointer to it.
  qelath_select_q* link = proc.qelath_proc_ctx_link.get();
  link->qelath_select_q_reqtype = LinkType::DISCONNECTION;
  return link;
}

// The next message of an exchange under way. Anything else ends the connection: the peer is out of
// step, or gone.
qelath_select_q* deliver(qelath_procctx& proc, qelath_awaited awaited, const ipc_event& event) {
  // The message lands in the record itself, where the exchange goes on reading once a worker has
  // the link again.
  if (!copy_awaited(proc.qelath_proc_ctx_msg, awaited, event)) {
    if (event.kind == ipc_event_kind::GONE) {
      diag_trace(VUXSRV, 3,
                 "th_select_handler: Bulk protocol active. Received disconnect. Setting disconnect "
                 "to TRUE. conn [%lu]",
                 event.endpoint);
    } else {
      diag_trace(VUXSRV, 1,
                 "th_select_handler: Message of [%zu] bytes ends the exchange. conn [%lu]",
                 event.message.size(), event.endpoint);
    }
    return disconnection(proc, event);
  }
  diag_trace(VUXSRV, 3,
             "th_select_handler: In middle of bulk protocol. Posting bulk sema conn [%lu] "
             "msgtype [%u]",
             event.endpoint, static_cast<uint32_t>(awaited));
  qelath_select_q* link = proc.qelath_proc_ctx_link.get();
  link->qelath_select_q_reqtype = LinkType::REQUEST;
  return link;
}

// The client has sent what its exchange awaited, or made the room: whatever the connection now
// waits for, a worker or the lock, is the server's time, and a deadline listed no longer counts.
void stop_client_clock(qelath_procctx& proc) {
  // The exchange reads and clears in one step, so the time is noted only if a deadline was
  // running, and just once for each. The entry in the deadline list stays and is sorted out by
  // act_on_deadline.
  if (proc.qelath_proc_deadline.exchange(0) == 0) return;
  proc.qelath_proc_client_done = Clock::now().time_since_epoch().count();
}

// Gives the link to queue, if the event needs a worker.
qelath_select_q* route_event(qelath_procctx& proc, const ipc_event& event, ipc_handle container) {
  qelath_select_q* link = proc.qelath_proc_ctx_link.get();
  // Tested before the awaited kind, because room to write carries no message: passed on to
  // deliver, it would count as out of step and end the connection.
  if (event.kind == ipc_event_kind::WRITABLE) {
    stop_client_clock(proc);
    link->qelath_select_q_reqtype = LinkType::ROOM;
    return link;
  }
  const qelath_awaited awaited = proc.qelath_proc_ctx_msg_type;
  diag_trace(VUXSRV, 3, "th_select_handler: msg type [%u]", static_cast<uint32_t>(awaited));
  // A connection inside an exchange accepts just the awaited message; the code below is for one
  // between requests, which may start a new one.
  if (awaited != qelath_awaited::NOTHING) {
    stop_client_clock(proc);
    return deliver(proc, awaited, event);
  }

  // Copied into a place of its own, apart from the union that the messages of an exchange use.
  if (copy_whole(proc.qelath_proc_ctx_reqmsg, event)) {
    link->qelath_select_q_reqtype = LinkType::REQUEST;
    return link;
  }
  if (event.kind == ipc_event_kind::MESSAGE) {
    // Such as the abort mark of an exchange that is over.
    diag_trace(VUXSRV, 2, "th_select_handler: Dropped a message of [%zu] bytes. conn [%lu]",
               event.message.size(), event.endpoint);
    // The connection is armed again here, as no worker will do it. If that fails, it falls through
    // to the disconnection, as a client that has gone does.
    if (qelm_associate(proc.qelmctx, container, event.endpoint) == QELIX_OK) return nullptr;
  }
  return disconnection(proc, event);
}

// With the table's mutex held. What a counted user's connection makes the select thread say is
// that user's doing.
qelath_select_q* route_user_event(qelath_procctx& proc, const ipc_event& event,
                                  ipc_handle container) {
  const DiagCause cause = th_cause_of(proc);
  const auto kind = static_cast<uint32_t>(event.kind);
  diag_trace(VUXSRV, 4, "th_select_handler: con [%lu] event_type [%u]", event.endpoint, kind);
  diag_trace(VUXSRV, 3, "th_select_handler: Received a recv/disc event [%u] for conn [%lu]", kind,
             event.endpoint);
  qelath_select_q* link = route_event(proc, event, container);
  if (link != nullptr) diag_trace(VUXSRV, 3, "th_select_handler: Post. conn [%lu]", event.endpoint);
  return link;
}

void th_select_handler(qelath_listener_ctx& listener, const ipc_event& event, ipc_handle container,
                       os_user_id user) {
  // A new connection has no record, so it is dealt with before the lookup and without the table's
  // mutex.
  if (event.kind == ipc_event_kind::ACCEPTED) {
    return admit(listener, event.endpoint, container, user);
  }
  const ConnectionKey key = th_constr_of_con(event.endpoint);
  std::unique_lock table(listener.qelath_listener_ctx_ht_mx);
  Owned<qelath_procctx>* proc = listener.qelath_listener_ctx_ht.strhash_search(key.view());
  // An event for a connection that is no longer in the table is ignored.
  qelath_select_q* link = proc != nullptr ? route_user_event(**proc, event, container) : nullptr;
  // Let go before queueing, so that threads wanting the table do not wait for the queue as well.
  table.unlock();
  if (link != nullptr) th_queue_link(listener, link);
}

// With the table's mutex held. A connection that is no longer listed, or whose client no longer
// keeps it waiting, is left alone; one whose deadline has moved is listed again.
void act_on_deadline(qelath_listener_ctx& listener, ipc_handle con, Clock::time_point now) {
  // The timer has already taken the entry out of the list, and the connection may have ended
  // since, so the handle is looked up afresh.
  const Owned<qelath_procctx>* found =
      listener.qelath_listener_ctx_ht.strhash_search(th_constr_of_con(con).view());
  if (found == nullptr) return;
  qelath_procctx& proc = **found;
  // Guards the listed flag together with the list, so th_list_deadline sees both in step.
  const std::lock_guard lock(listener.qelath_listener_ctx_deadlines_mx);
  const Clock::time_point deadline{Clock::duration(proc.qelath_proc_deadline.load())};
  // Zero means that no deadline runs. Take an entry listed for 10 and looked at when now is 12: a
  // deadline since moved to 25 is listed again, one of 0 is left unlisted, and one still at 10
  // drops the client.
  proc.qelath_proc_deadline_listed = deadline > now && deadline.time_since_epoch().count() != 0;
  if (proc.qelath_proc_deadline_listed) {
    listener.qelath_listener_ctx_deadlines.emplace(deadline, con);
  } else if (deadline.time_since_epoch().count() != 0) {
    const DiagCause cause = th_cause_of(proc);
    diag_trace(VUXMSG, 0,
               "th_select_timer: Dropping client [%ld], which stalled inside an exchange", con);
    // Only the connection is cut here. The record stays in the table until the event that follows
    // has been handled.
    ipc_abort(proc.qelmctx->zorvctx, con);
  }
}

// Once a burst of connections or exchanges has gone, what they held goes back to the system. At
// most once a second, but always once after the last of them, so that a server's memory settles
// soon after an attacker has gone.
constexpr size_t RELEASED_WORTH_RETURNING = size_t{1} << 20;
constexpr auto RETURN_INTERVAL = std::chrono::seconds(1);

// The time until memory is next due to go back, if any is.
std::optional<Clock::duration> return_free_memory(qelath_listener_ctx& listener,
                                                  Clock::time_point now) {
  // Below the threshold nothing is due, and the select thread need not wake for it.
  if (listener.qelath_listener_ctx_released < RELEASED_WORTH_RETURNING) return std::nullopt;
  const Clock::time_point due = listener.qelath_listener_ctx_trimmed + RETURN_INTERVAL;
  // If memory last went back at 10.0 s and it is now 10.4 s, the answer is 0.6 s, which the timer
  // uses to shorten its wait.
  if (now < due) return due - now;
  // Cleared before the memory goes back, so bytes noted while that runs count towards the next
  // return.
  listener.qelath_listener_ctx_released = 0;
  listener.qelath_listener_ctx_trimmed = now;
  os_release_free_memory();
  return std::nullopt;
}

uint32_t milliseconds_until(Clock::duration left) {
  // Rounded up and at least 1: 2.1 ms gives 3 and 0.3 ms gives 1. Rounded down, the select thread
  // would wake just before the deadline, find nothing due and spin until it came.
  const auto whole = std::chrono::ceil<std::chrono::milliseconds>(left);
  return static_cast<uint32_t>(std::max<int64_t>(whole.count(), 1));
}

// Drops the clients whose patience has run out, and gives how long the select thread may wait.
uint32_t th_select_timer(qelath_listener_ctx& listener) {
  const Clock::time_point now = Clock::now();
  const std::optional<Clock::duration> memory_due = return_free_memory(listener, now);
  // The due handles are gathered first and acted on after the deadlines' mutex is let go.
  // act_on_deadline takes that mutex itself, and with the table's already held; keeping it here
  // would lock it twice and turn the order round.
  std::vector<ipc_handle> due;
  {
    const std::lock_guard lock(listener.qelath_listener_ctx_deadlines_mx);
    auto& deadlines = listener.qelath_listener_ctx_deadlines;
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      due.push_back(deadlines.begin()->second);
      deadlines.erase(deadlines.begin());
    }
  }
  if (!due.empty()) {
    const std::lock_guard table(listener.qelath_listener_ctx_ht_mx);
    for (const ipc_handle con : due) act_on_deadline(listener, con, now);
  }
  // Read only now, because act_on_deadline may have listed moved deadlines again.
  const std::lock_guard lock(listener.qelath_listener_ctx_deadlines_mx);
  auto& deadlines = listener.qelath_listener_ctx_deadlines;
  Clock::time_point wakes = deadlines.empty() ? Clock::time_point::max() : deadlines.begin()->first;
  if (memory_due) wakes = std::min(wakes, now + *memory_due);
  // Stored under the mutex together with the list it was read from. th_list_deadline compares with
  // it to tell whether the select thread would sleep past a new deadline.
  listener.qelath_listener_ctx_select_wakes = wakes;
  // A deadline listed since now was taken may already have passed; milliseconds_until turns that
  // into 1 ms.
  return wakes == Clock::time_point::max() ? IPC_WAIT_FOREVER : milliseconds_until(wakes - now);
}

// The thread's whole life is the one call to qelm_select, which handles events and asks the timer
// how long it may wait. It comes back only with a failure, and without a select thread the
// listener is of no use, so the context is given up.
[[noreturn]] void th_select(qelath_listener_ctx& listener) {
  const char* side = listener.is_local() ? "local" : "remote";
  diag_trace(VUXSRV, 4, "th_select: Select for %s connections.", side);
  const uint32_t rc = qelm_select(
      listener.qelathctx->qelmctx, listener.con_qelath_listener_ctx,
      [&](const ipc_event& event, ipc_handle container, uint32_t user) {
        th_select_handler(listener, event, container, user);
      },
      listener.is_local(), [&] { return th_select_timer(listener); });
  diag_trace(VUXSRV, 0, "th_select: Failed to select [%u]", rc);
  diag_trace(VUXSRV, 0,
             "th_select: Can no longer process %s connections.  Setting VUX context to invalid",
             side);
  qelix_ctx_set_invalid(listener.qelathctx, qelath_end::ABORT);
}

// ---- The listener's own thread ----

void th_add_selector(qelath_listener_ctx& listener, uint32_t workers) {
  qelath_ctx* threads = listener.qelathctx;
  // Workers come first, so that the first links find somebody to take them. If they cannot be
  // started, no select thread is spawned.
  int error = th_start_workers(listener, workers);
  if (error != 0) {
    diag_trace(VUXSRV, 0, "th_add_selector: Select thread spawn failed retval [%d]", error);
  } else {
    error = thr_spawn(
        threads->sctx, listener.is_local() ? "select-local" : "select-remote",
        [&listener] { th_select(listener); }, nullptr);
    if (error == 0) {
      diag_trace(VUXSRV, 4, "th_add_selector: SPAWNED a select thread and %u worker threads",
                 workers);
      return;
    }
    diag_trace(VUXSRV, 0, "th_add_selector:4: Select thread spawn failed retval [%d]", error);
  }
  // Either failure ends up here, with the error set before the context is made invalid.
  u_set_vux_error(threads->qelath_ctx_vuxctx, QELIX_ERR_INTERNAL);
  qelix_ctx_set_invalid(threads, qelath_end::ABORT);
}

uint32_t open_endpoint(qelath_listener_ctx& listener) {
  // The remote listener publishes its port for other nodes. The local one is reached by its
  // address, so the port it gets back stays unused.
  if (!listener.is_local()) {
    return th_listen_for_nodes(listener.qelathctx, "qelath_listen", "remote",
                               &qelm_con::remote_listening_port, listener.con_qelath_listener_ctx);
  }
  ipc_handle endpoint = IPC_NO_HANDLE;
  uint32_t port = 0;
  // Root's and the owner's new connections go before the counted users': a flood of theirs then
  // holds up neither.
  const qelixs_sec_ctx* own = listener.qelathctx->qelath_ctx_vuxctx->qelix_ctx_secctx;
  // Without a security context a null os is handed to the test for privileged users.
  const os_ctx* os = own != nullptr ? own->qelixs_sec_shuxctx : nullptr;
  const uint32_t rc =
      qelm_listen(listener.qelathctx->qelmctx, endpoint, listener.addr, qelm_scheme::LOCAL, port,
                  [os](uint32_t user) { return os_user_is_privileged(os, user); });
  // Kept in the listener so that qelath_listener_stop can close it.
  listener.con_qelath_listener_ctx = endpoint;
  return rc;
}

void qelath_listen(qelath_listener_ctx& listener) {
  qelath_ctx* threads = listener.qelathctx;
  diag_trace(VUXSRV, 4, "qelath_listen: inside qelath_listen, address = [%s]",
             listener.addr.c_str());
  if (const uint32_t rc = open_endpoint(listener)) {
    diag_trace(VUXSRV, 0, "th_listen: qelm_listen failed retval= %u, addr= [%s]", rc,
               listener.addr.c_str());
    // The start is reported on this path too; otherwise whoever waits on the init semaphore would
    // wait for ever.
    return th_report_start(threads, rc);
  }
  diag_trace(VUXSRV, 4, "qelath_listen: listening to client requests");
  th_report_start(threads, QELIX_OK);

  // A node in a cluster already listens here but serves nobody until th_release_servers posts the
  // semaphore. A node on its own has no master to wait for.
  if (!threads->qelath_ctx_vuxctx->is_node_local()) {
    listener.qelath_listener_ctx_master_sema.wait();
    diag_trace(VUXSRV, 2, "th_listen: Master thread has signalled");
  }
  // Not the context's state: by now it may be that of a change of master.
  if (!threads->valid) {
    // The semaphore tells only that the wait is over, not that it went well, so validity is tested
    // after it.
    diag_trace(VUXSRV, 0, "th_listen: Exiting thread. Context is not valid or ready.");
    return;
  }
  th_add_selector(listener, FIRST_WORKERS);
}

void warn_of_little_room(uint64_t room) {
  // Silent if the bound number of users can each have all their connections. Otherwise the message
  // divides: room for 45 connections at 10 a user is reported as 4 users, the rest being rounded
  // off.
  if (room >= QELATH_USERS_AT_BOUND * QELATH_USER_MAX_CONNECTIONS) return;
  diag_trace(VUXSRV, 0,
             "qelath_listener_spawn: The limit of open files leaves room for [%lu] connections of "
             "users, [%lu] users at their bound of [%u]. Raise the server's hard limit of open "
             "files for more users at once",
             room, room / QELATH_USER_MAX_CONNECTIONS, QELATH_USER_MAX_CONNECTIONS);
}

// Each is then reported as gone, to its worker or as a disconnection.
template <typename Choice>
void cut_connections(qelath_listener_ctx& listener, Choice is_chosen) {
  // Held throughout, so no record can leave the table during the walk. The walk itself removes
  // none; it only aborts the chosen connections.
  const std::lock_guard table(listener.qelath_listener_ctx_ht_mx);
  listener.qelath_listener_ctx_ht.strhash_for_each([&](const auto& /*key*/, const auto& proc) {
    if (is_chosen(*proc)) ipc_abort(proc->qelmctx->zorvctx, proc->qelath_proc_ctx_con);
  });
}

}  // namespace

uint32_t qelath_listener_spawn(qelath_ctx* threads, qelath_conntype type) {
  Owned<qelath_listener_ctx> listener = u_new<qelath_listener_ctx>(threads, type);
  if (!listener) {
    diag_trace(VUXSRV, 4, "qelath_listener_spawn:could not allocate memory");
    return QELIX_ERR_NO_MEMORY;
  }
  if (listener->is_local()) {
    // The descriptor limit is raised first, and the room for counted users follows from the limit
    // that results.
    listener->qelath_listener_ctx_max_counted = th_room_for_users(os_raise_descriptor_limit());
    warn_of_little_room(listener->qelath_listener_ctx_max_counted);
    listener->addr = qelm_local_address(threads->qelmctx);
    diag_trace(VUXSRV, 2, " qelath_listener_spawn:1: local listening port [%s]",
               listener->addr.c_str());
  } else {
    listener->addr = th_node_address(threads);
    diag_trace(VUXSRV, 2, "qelath_listener_spawn:2: remote listening port [%s]",
               listener->addr.c_str());
  }

  // The thread gets a plain pointer while this function still owns the listener. If the spawn
  // fails, no thread uses it, and it is freed on return.
  if (const int error = thr_spawn(
          threads->sctx, "listener", [started = listener.get()] { qelath_listen(*started); },
          &listener->qelath_listener_ctx_tid)) {
    diag_trace(VUXSRV, 0, "qelath_listener_spawn: Listener thread spawn failed, errno %d", error);
    return QELIX_ERR_INTERNAL;
  }
  auto& slot = listener->is_local() ? threads->local_listener_ctx : threads->remote_listener_ctx;
  // Ownership passes to the context only once the thread runs, so a failed start leaves the slot
  // as it was.
  slot = listener.release();
  return QELIX_OK;
}

void qelath_listener_stop(qelath_listener_ctx& listener) {
  // Closed before the connections are cut, so that no new ones arrive behind the walk.
  th_close_endpoint(listener.qelathctx, listener.con_qelath_listener_ctx);
  cut_connections(listener, [](const qelath_procctx& /*proc*/) { return true; });
}

void th_cut_links_of(qelath_ctx* threads, uint32_t node) {
  // Needs the remote listener to have been spawned. Connections of other nodes, and all local
  // ones, are left alone.
  cut_connections(*threads->remote_listener_ctx,
                  [&](const qelath_procctx& proc) { return proc.qelath_proc_peer_node == node; });
}

void th_list_deadline(qelath_listener_ctx& listener, qelath_procctx& proc,
                      std::chrono::steady_clock::time_point deadline) {
  bool sooner = false;
  {
    const std::lock_guard lock(listener.qelath_listener_ctx_deadlines_mx);
    // One entry for each connection is enough. If the deadline moves on while listed,
    // act_on_deadline finds the new value in the record and lists it again, which spares the list
    // a change at each step of an exchange.
    if (proc.qelath_proc_deadline_listed) return;
    proc.qelath_proc_deadline_listed = true;
    listener.qelath_listener_ctx_deadlines.emplace(deadline, proc.qelath_proc_ctx_con.load());
    sooner = deadline < listener.qelath_listener_ctx_select_wakes;
    // Lowered at once, so that further callers do not wake the thread for nothing: if it wakes at
    // 50, a deadline of 30 interrupts it and sets 30, and a later one of 40 does not.
    if (sooner) listener.qelath_listener_ctx_select_wakes = deadline;
  }
  // Done after the mutex is let go, as the woken thread takes it first thing in its timer.
  if (sooner) qelm_interrupt(proc.qelmctx, proc.qelath_proc_ctx_link->qelath_select_q_container);
}

void th_note_released(qelath_listener_ctx& listener, const qelath_procctx& proc, size_t bytes) {
  // The addition gives the total before it, so among threads adding at once only the one that
  // crosses the threshold interrupts. From 900 KiB, adding 200 KiB passes 1024 KiB and wakes the
  // select thread; the next 100 KiB do not.
  const size_t before = listener.qelath_listener_ctx_released.fetch_add(bytes);
  if (before < RELEASED_WORTH_RETURNING && before + bytes >= RELEASED_WORTH_RETURNING) {
    qelm_interrupt(proc.qelmctx, proc.qelath_proc_ctx_link->qelath_select_q_container);
  }
}

void th_release_servers(qelath_ctx* threads) {
  // Lets go whatever waits for the master's decision: the context's own semaphore, and one for
  // each listener that exists.
  threads->qelath_ctx_master_sema.post();
  for (qelath_listener_ctx* listener :
       {threads->local_listener_ctx.load(), threads->remote_listener_ctx.load()}) {
    if (listener != nullptr) listener->qelath_listener_ctx_master_sema.post();
  }
}

std::string th_node_address(const qelath_ctx* threads) {
  if (threads->qelath_ctx_use_zorv) return threads->qelath_ctx_vuxctx->hostname;
  // For a node named n1 this gives (ADDRESS=(PROTOCOL=tcp)(HOST=n1)).
  return "(ADDRESS=(PROTOCOL=tcp)(HOST=" + threads->nodename + "))";
}

uint32_t th_listen_for_nodes(qelath_ctx* threads, const char* caller, const char* purpose,
                             uint32_t qelm_con::*published_port,
                             std::atomic<ipc_handle>& endpoint) {
  // Opens an endpoint for other nodes and makes its port known in this node's published data. The
  // scheme decides where: inside the private node name, or in the field that the caller picks with
  // published_port.
  const bool zorv = threads->qelath_ctx_use_zorv;
  ipc_handle opened = IPC_NO_HANDLE;
  uint32_t port = 0;
  if (const uint32_t rc = qelm_listen(threads->qelmctx, opened, th_node_address(threads),
                                      zorv ? qelm_scheme::ZORV : qelm_scheme::HUXC, port)) {
    return rc;
  }
  // Stored before the port is published, so the endpoint can still be closed through it if
  // publishing fails.
  endpoint = opened;

  bool fits = true;
  threads->qelmctx->change_pubdata([&](qelm_pubdata& own) {
    if (zorv) {
      const std::string name(text_of(own.qelm_pubdata_priv_nodename));
      // Host n1 with port 5000 is published as n1<5000>. If that does not fit the field, fits
      // turns false and the start fails, because other nodes could not find the port.
      fits = copy_text(own.qelm_pubdata_priv_nodename, name + "<" + std::to_string(port) + ">");
    } else {
      own.qelm_pubdata_qelm_con.*published_port = port;
    }
  });
  if (!fits) {
    diag_trace(VUXSRV, 0, "%s: The host name leaves no room to publish the port", caller);
    return QELIX_ERR_COMMUNICATION;
  }
  diag_trace(VUXSRV, 1, "%s: listening to %s requests at %s [%u]", caller, purpose,
             zorv ? "portstr" : "port", port);
  return QELIX_OK;
}

void th_close_endpoint(qelath_ctx* threads, std::atomic<ipc_handle>& endpoint) {
  // Swapping the handle out lets only one of several threads closing at once see it, so it is
  // disconnected once.
  ipc_handle handle = endpoint.exchange(IPC_NO_HANDLE);
  if (handle != IPC_NO_HANDLE) qelm_disconnect(threads->qelmctx, handle);
}

void th_report_start(qelath_ctx* threads, uint32_t code) {
  if (code == QELIX_OK) {
    a_set_state(threads->qelath_ctx_vuxctx, qelix_state::VALID);
  } else {
    u_set_vux_error(threads->qelath_ctx_vuxctx, code);
    threads->valid = false;
  }
  // Posted last and on either outcome, so that whoever waits finds the state or the error already
  // set.
  threads->qelath_ctx_init_sema.post();
}
