#include "threads/workers.h"

#include <algorithm>
#include <limits>
#include <new>

#include "messaging/context.h"
#include "platform/diag.h"
#include "server/handlers.h"
#include "threads/dispatcher.h"
#include "util/errors.h"
#include "util/text.h"

namespace {

using LinkType = qelath_select_q::Type;

// ---- Growth ----

// The share of a load that gets a worker of its own.
float share_of(uint32_t load) {
  struct Band {
    uint32_t up_to;
    float share;
  };
  constexpr Band BANDS[] = {{16, 0.8F},
                            {50, 0.7F},
                            {100, 0.5F},
                            {250, 0.4F},
                            {500, 0.2F},
                            {750, 0.13F},
                            {std::numeric_limits<uint32_t>::max(), 0.1F}};
  return std::ranges::lower_bound(BANDS, load, {}, &Band::up_to)->share;
}

PoolLoad load_of(const qelath_listener_ctx& listener) {
  return {listener.qelath_listener_ctx_thnum_inuse, listener.qelath_listener_ctx_qcount};
}

// Runs whenever a link is queued or taken, so none is ever left behind workers that all block.
void th_select_chk_threads(qelath_listener_ctx& listener, PoolLoad load) {
  const uint32_t workers = listener.qelath_listener_ctx_thnum;
  const uint32_t wanted = th_wanted_workers(workers, load);
  if (wanted == workers) return;
  if (load.busy >= workers) {
    diag_trace(VUXSRV, 1, "th_select_chk_threads: All threads in use [%u]. Queue [%u]. ", load.busy,
               load.queued);
  }
  diag_trace(VUXSRV, 1, "th_select_chk_threads: Spawn [%u] more threads.", wanted - workers);
  if (const int error = th_start_workers(listener, wanted)) {
    diag_trace(VUXSRV, 0, "th_select_chk_threads: Thread spawn failed retval [%d]", error);
  }
}

// ---- A connection's record ----

Owned<qelath_procctx> th_procctx_init(const qelath_listener_ctx& listener,
                                      Owned<qelath_select_q> link) {
  const ipc_handle con = link->qelath_select_q_con;
  diag_trace(VUXSRV, 4, "th_procctx_init: inside. con [%lu]", con);
  Owned<qelath_procctx> proc = u_new<qelath_procctx>();
  if (!proc) return nullptr;

  qelath_ctx* threads = listener.qelathctx;
  proc->qelathctx = threads;
  proc->qelath_proc_ctx_vuxctx = threads->qelath_ctx_vuxctx;
  proc->backend_ctx = threads->backend_ctx;
  proc->qelmctx = threads->qelmctx;
  proc->qelchctx = threads->qelchctx;
  proc->jatctx = threads->jatctx.get();
  proc->metactx = threads->metactx;
  proc->qelath_proc_ctx_con = con;
  proc->qelath_proc_conntype = listener.qelath_listener_ctx_ltype;
  proc->qelath_proc_user_name = text_of(link->qelath_select_q_str);

  const ConnectionKey key = th_constr_of_con(con);
  copy_text(proc->qelath_proc_ctx_constr, key.view());
  copy_text(link->qelath_select_q_str, key.view());
  proc->qelath_proc_ctx_link = std::move(link);
  return proc;
}

void th_procctx_terminate(qelath_listener_ctx& listener, const qelath_procctx& leaving) {
  std::unique_lock table(listener.qelath_listener_ctx_ht_mx);
  const Owned<qelath_procctx> proc =
      listener.qelath_listener_ctx_ht.strhash_remove(leaving.qelath_proc_ctx_constr);
  table.unlock();
  diag_trace(VUXSRV, 3, "th_select_w_f_r: Calling procctx terminate constr [%s]",
             proc->qelath_proc_ctx_constr);
  if (proc->qelath_proc_ctx_con != IPC_NO_HANDLE) {
    diag_trace(VUXSRV, 1, "th_procctx_terminate: Con not disconnect earlier. Disc now");
    th_close_endpoint(listener.qelathctx, proc->qelath_proc_ctx_con);
  }
}

// A local connection's exchanges count against its user's share of the workers.
void note_user(qelath_listener_ctx& listener, qelath_procctx& proc) {
  if (!listener.is_local()) return;
  const std::lock_guard queue(listener.qelath_listener_ctx_q_mx);
  proc.qelath_proc_ctx_link->qelath_select_q_user =
      &listener.qelath_listener_ctx_users[proc.qelath_proc_user_name];
}

qelath_procctx* register_connection(qelath_listener_ctx& listener,
                                    Owned<qelath_select_q> link) try {
  Owned<qelath_procctx> proc = th_procctx_init(listener, std::move(link));
  qelath_procctx* registered = proc.get();
  if (!proc) return nullptr;
  note_user(listener, *proc);
  const std::lock_guard table(listener.qelath_listener_ctx_ht_mx);
  listener.qelath_listener_ctx_ht.strhash_insert(registered->qelath_proc_ctx_constr,
                                                 std::move(proc));
  return registered;
} catch (const std::bad_alloc&) {
  return nullptr;
}

qelath_procctx& connection_of(qelath_listener_ctx& listener, const qelath_select_q& link) {
  const std::lock_guard table(listener.qelath_listener_ctx_ht_mx);
  return **listener.qelath_listener_ctx_ht.strhash_search(link.qelath_select_q_str);
}

// ---- A worker ----

qelath_procctx* open_connection(qelath_listener_ctx& listener, Owned<qelath_select_q> link) {
  ipc_handle con = link->qelath_select_q_con;
  qelath_procctx* proc = register_connection(listener, std::move(link));
  if (proc == nullptr) {
    diag_trace(VUXSRV, 0, "th_procctx_init: error allocating memory");
    qelm_disconnect(listener.qelathctx->qelmctx, con);
    return nullptr;
  }
  diag_trace(VUXSRV, 3, "th_select_w_f_t: Hashkey %s inserted successfull",
             proc->qelath_proc_ctx_constr);
  return proc;
}

uint32_t process_or_cut(qelath_procctx& proc) try {
  return th_process_request(proc);
} catch (const std::bad_alloc&) {
  // There is no telling which message the peer expects next.
  ipc_abort(proc.qelmctx->zorvctx, proc.qelath_proc_ctx_con);
  return QELIX_ERR_NO_MEMORY;
}

void serve_request(qelath_procctx& proc) {
  diag_trace(VUXSRV, 3, "th_select_w_f_r: Acquire CTX lock. connstr [%s]",
             proc.qelath_proc_ctx_constr);
  const std::lock_guard request(proc.qelath_proc_ctx_mx);
  proc.qelath_proc_tid = thr_self_id();
  proc.qelath_proc_patience = QELATH_CLIENT_PATIENCE;
  u_reset_error(proc.qelath_proc_ctx_vuxctx);
  if (proc.qelath_proc_parked) {
    qelas_send_parked(proc);
    proc.qelath_proc_ctx_msg_type = qelath_awaited::NOTHING;
    proc.qelath_proc_tid = 0;
    return;
  }
  const uint32_t rc = process_or_cut(proc);
  if (rc != QELIX_OK) diag_trace(VUXSRV, 1, "th_select_w_f_r: Error processing request [%u]", rc);
  diag_trace(VUXSRV, 3, "th_select_w_f_t: Processed request constr [%s] retval [%u]",
             proc.qelath_proc_ctx_constr, rc);
  proc.qelath_proc_ctx_msg_type = qelath_awaited::NOTHING;
  proc.qelath_proc_tid = 0;
}

// Gives the connection when it goes on.
qelath_procctx* act_on(qelath_listener_ctx& listener, qelath_select_q* link) {
  if (link->qelath_select_q_reqtype == LinkType::NEW_CONNECTION) {
    return open_connection(listener, Owned<qelath_select_q>(link));
  }
  qelath_procctx& proc = connection_of(listener, *link);
  if (link->qelath_select_q_reqtype == LinkType::DISCONNECTION) {
    th_procctx_terminate(listener, proc);
    return nullptr;
  }
  serve_request(proc);
  return &proc;
}

// Once it is armed, the connection may be another worker's at any moment, or gone.
void rearm(qelath_listener_ctx& listener, const qelath_procctx& proc) {
  const qelath_select_q& link = *proc.qelath_proc_ctx_link;
  if (const uint32_t rc =
          qelm_associate(proc.qelmctx, link.qelath_select_q_container, link.qelath_select_q_con)) {
    diag_trace(VUXSRV, 0, "th_select_w_f_r: Failed to add new con to container [%u]", rc);
    th_procctx_terminate(listener, proc);
  }
}

bool has_queued_link(const qelath_listener_ctx& listener) {
  return listener.qelath_listener_ctx_qcount.load(std::memory_order_relaxed) > 0;
}

// Each sleeper is woken once, by the link that takes it off the list; that link may have gone to
// another worker by the time it wakes.
void sleep_unless_queued(qelath_listener_ctx& listener, Semaphore& woken) {
  {
    const std::lock_guard queue(listener.qelath_listener_ctx_q_mx);
    if (!listener.qelath_listener_ctx_q.empty()) return;
    listener.qelath_listener_ctx_sleepers.push_back(&woken);
  }
  woken.wait();
}

// A link taken from the queue, and the user whose share of the workers it holds, if any.
struct Taken {
  qelath_select_q* link;
  qelath_user_load* user;
};

bool counts_against_user(const qelath_select_q& link) {
  return link.qelath_select_q_user != nullptr &&
         link.qelath_select_q_reqtype == LinkType::REQUEST && link.qelath_select_q_waits_on_client;
}

// With the queue's mutex held. An exchange of a user who holds its share waits behind its own.
bool takes_its_turn(qelath_select_q& link) {
  if (!counts_against_user(link)) return true;
  qelath_user_load* user = link.qelath_select_q_user;
  if (user->held >= QELATH_WORKERS_PER_USER) {
    user->waiting.push_back(&link);
    return false;
  }
  ++user->held;
  return true;
}

Taken take_link(qelath_listener_ctx& listener) {
  thread_local Semaphore woken;
  std::unique_lock queue(listener.qelath_listener_ctx_q_mx);
  qelath_select_q* link = nullptr;
  do {
    while (listener.qelath_listener_ctx_q.empty()) {
      queue.unlock();
      listener.idle_workers.wait([&] { return has_queued_link(listener); },
                                 [&] { sleep_unless_queued(listener, woken); });
      diag_trace(VUXSRV, 3, "th_select_w_f_r: smwait woken");
      queue.lock();
    }
    link = listener.qelath_listener_ctx_q.pop_front();
    --listener.qelath_listener_ctx_qcount;
  } while (!takes_its_turn(*link));
  ++listener.qelath_listener_ctx_thnum_inuse;
  const PoolLoad load = load_of(listener);
  queue.unlock();
  th_select_chk_threads(listener, load);
  return {link, counts_against_user(*link) ? link->qelath_select_q_user : nullptr};
}

// The user's next waiting request, if any, goes back into the queue, which this worker reads next.
void become_idle(qelath_listener_ctx& listener, qelath_user_load* user) {
  const std::lock_guard queue(listener.qelath_listener_ctx_q_mx);
  --listener.qelath_listener_ctx_thnum_inuse;
  if (user == nullptr) return;
  --user->held;
  if (qelath_select_q* next = user->waiting.pop_front()) {
    listener.qelath_listener_ctx_q.push_back(next);
    ++listener.qelath_listener_ctx_qcount;
  }
}

void th_select_w_f_r(qelath_listener_ctx& listener) {
  if (!u_insert_error(listener.qelathctx->qelath_ctx_vuxctx)) {
    diag_trace(VUXSRV, 0, "th_select_w_f_r: Error in inserting element with key [%lu]",
               thr_self_id());
    const std::lock_guard lock(listener.qelath_listener_ctx_thtbl_mx);
    --listener.qelath_listener_ctx_thnum;
    return;
  }
  for (;;) {
    const Taken taken = take_link(listener);
    const qelath_procctx* proc = act_on(listener, taken.link);
    // First, so that a quick client's next request does not find this worker busy with its last.
    become_idle(listener, taken.user);
    if (proc == nullptr) continue;
    if (proc->qelath_proc_parked) {
      // A long answer waits in the queue for its user's turn, which it may take at once.
      proc->qelath_proc_ctx_link->qelath_select_q_waits_on_client = true;
      th_queue_link(listener, proc->qelath_proc_ctx_link.get());
    } else {
      rearm(listener, *proc);
    }
  }
}

}  // namespace

ConnectionKey th_constr_of_con(ipc_handle con) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  ConnectionKey key;
  for (size_t place = ConnectionKey::LENGTH; place > 0; con /= DIGITS.size()) {
    key.text[--place] = DIGITS[con % DIGITS.size()];
  }
  return key;
}

int th_start_workers(qelath_listener_ctx& listener, uint32_t count) {
  const std::lock_guard lock(listener.qelath_listener_ctx_thtbl_mx);
  while (listener.qelath_listener_ctx_thnum < count) {
    ++listener.qelath_listener_ctx_thnum;  // before the worker can count as busy
    if (const int error = thr_spawn(
            listener.qelathctx->sctx, listener.is_local() ? "worker-local" : "worker-remote",
            [&listener] { th_select_w_f_r(listener); }, nullptr)) {
      --listener.qelath_listener_ctx_thnum;
      return error;
    }
  }
  return 0;
}

namespace {

// With the queue's mutex held.
Semaphore* take_sleeper(qelath_listener_ctx& listener) {
  std::vector<Semaphore*>& sleepers = listener.qelath_listener_ctx_sleepers;
  if (sleepers.empty()) return nullptr;
  Semaphore* latest = sleepers.back();
  sleepers.pop_back();
  return latest;
}

}  // namespace

void th_queue_link(qelath_listener_ctx& listener, qelath_select_q* link) {
  std::unique_lock queue(listener.qelath_listener_ctx_q_mx);
  listener.qelath_listener_ctx_q.push_back(link);
  ++listener.qelath_listener_ctx_qcount;
  const PoolLoad load = load_of(listener);
  Semaphore* sleeper = take_sleeper(listener);
  queue.unlock();
  if (sleeper != nullptr) sleeper->post();
  th_select_chk_threads(listener, load);
}

uint32_t th_wanted_workers(uint32_t workers, PoolLoad load) {
  const uint32_t total = load.busy + load.queued;
  if (workers >= total) return workers;
  const uint32_t wanted = load.busy >= workers
                              ? workers + load.queued
                              : static_cast<uint32_t>(share_of(total) * static_cast<float>(total));
  return std::max(workers, std::min(wanted, QELATH_MAX_WORKERS));
}
