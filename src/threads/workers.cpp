#include "threads/workers.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "messaging/context.h"
#include "platform/diag.h"
#include "platform/memory.h"
#include "server/client_exchange.h"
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

// Looked up here, in a worker: the select thread asks no user database. A user without a name, or
// one that cannot be looked up, goes by its number.
std::string log_name_of(os_user_id user) {
  os_status status;
  std::string name;
  if (os_user_name(status, user, name) == OS_OK && !name.empty()) return name;
  return std::to_string(user);
}

Owned<qelath_procctx> th_procctx_init(const qelath_listener_ctx& listener,
                                      Owned<qelath_select_q> link) {
  const ipc_handle con = link->qelath_select_q_con;
  {
    std::string who;
    const DiagCause cause = th_cause_of(*link, who);
    diag_trace(VUXSRV, 4, "th_procctx_init: inside. con [%lu]", con);
  }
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
  proc->qelath_proc_peer_user = link->qelath_select_q_peer_user;
  proc->qelath_proc_user = link->qelath_select_q_user;
  if (proc->qelath_proc_user != nullptr)
    proc->qelath_proc_user_name = log_name_of(proc->qelath_proc_peer_user);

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
  {
    const DiagCause cause = th_cause_of(*proc);
    diag_trace(VUXSRV, 3, "th_select_w_f_r: Calling procctx terminate constr [%s]",
               proc->qelath_proc_ctx_constr);
  }
  th_user_leave(listener, *proc);
  th_note_released(listener, *proc, sizeof(qelath_procctx));
  if (proc->qelath_proc_ctx_con != IPC_NO_HANDLE) {
    diag_trace(VUXSRV, 1, "th_procctx_terminate: Con not disconnect earlier. Disc now");
    th_close_endpoint(listener.qelathctx, proc->qelath_proc_ctx_con);
  }
}

qelath_procctx* register_connection(qelath_listener_ctx& listener,
                                    Owned<qelath_select_q> link) try {
  Owned<qelath_procctx> proc = th_procctx_init(listener, std::move(link));
  qelath_procctx* registered = proc.get();
  if (!proc) return nullptr;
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
  qelath_user_load* user = link->qelath_select_q_user;
  qelath_procctx* proc = register_connection(listener, std::move(link));
  if (proc == nullptr) {
    diag_trace(VUXSRV, 0, "th_procctx_init: error allocating memory");
    qelm_disconnect(listener.qelathctx->qelmctx, con);
    th_user_forget(listener, user);
    return nullptr;
  }
  const DiagCause cause = th_cause_of(*proc);
  diag_trace(VUXSRV, 3, "th_select_w_f_t: Hashkey %s inserted successfull",
             proc->qelath_proc_ctx_constr);
  return proc;
}

uint32_t process_or_cut(qelath_procctx& proc) try {
  return th_process_request(proc);
} catch (const std::bad_alloc&) {
  // There is no telling which message the peer expects next.
  qelas_end_exchange(proc);
  ipc_abort(proc.qelmctx->zorvctx, proc.qelath_proc_ctx_con);
  return QELIX_ERR_NO_MEMORY;
}

// Only a request that takes this long can use much memory; a quicker one costs no system call.
constexpr auto WORTH_A_LOOK = std::chrono::milliseconds(1);

// A request that has used much memory, such as a move of a large tree or a long list, has freed it
// by now: it goes back to the system as what connections and exchanges that end give back does.
// What the worker took from the system since it last looked tells how much, with what its shorter
// requests took since, which is little.
void note_memory_used(qelath_listener_ctx& listener, const qelath_procctx& proc,
                      qelath_listener_ctx::Clock::duration took) {
  if (took < WORTH_A_LOOK) return;
  thread_local uint64_t touched_before = 0;
  const uint64_t touched = os_thread_memory_touched();
  const uint64_t used = touched - std::exchange(touched_before, touched);
  th_note_released(listener, proc, static_cast<size_t>(used));
}

void process(qelath_listener_ctx& listener, qelath_procctx& proc) {
  const auto began = qelath_listener_ctx::Clock::now();
  const uint32_t rc = process_or_cut(proc);
  if (rc != QELIX_OK) diag_trace(VUXSRV, 1, "th_select_w_f_r: Error processing request [%u]", rc);
  diag_trace(VUXSRV, 3, "th_select_w_f_t: Processed request constr [%s] retval [%u]",
             proc.qelath_proc_ctx_constr, rc);
  note_memory_used(listener, proc, qelath_listener_ctx::Clock::now() - began);
}

// The client kept the exchange waiting until the select thread stopped its clock.
void charge_patience(qelath_procctx& proc) {
  using Clock = qelath_listener_ctx::Clock;
  const Clock::rep done = proc.qelath_proc_client_done.exchange(0);
  if (done == 0) return;
  qelath_exchange& exchange = proc.qelath_proc_exchange;
  const auto waited = Clock::time_point(Clock::duration(done)) - exchange.waiting_since;
  exchange.patience -= std::clamp<std::chrono::nanoseconds>(waited, {}, exchange.patience);
}

// What the connection's exchange holds now against its user's bound.
size_t held_bytes(const qelath_procctx& proc) {
  const qelath_exchange& exchange = proc.qelath_proc_exchange;
  if (exchange.is_idle()) return 0;
  return sizeof(res_msg) + exchange.operations.size() * sizeof(req_msg) + exchange.upload.size() +
         exchange.answer.size();
}

// A new exchange, unless its user may not have it yet: the request then waits.
qelath_admission admit(qelath_listener_ctx& listener, qelath_procctx& proc) {
  proc.qelath_proc_exchange.patience = QELATH_CLIENT_PATIENCE;
  return th_user_admit(listener, proc, th_reservation_of(proc.qelath_proc_ctx_reqmsg));
}

// What becomes of the connection once a worker has served it.
enum class Served : uint8_t {
  GOES_ON,    // it is armed again
  HELD_BACK,  // it waits with its request, unarmed
  ENDS,       // its client has gone while it was held back
};

Served serve(qelath_listener_ctx& listener, qelath_procctx& proc, LinkType type) {
  // What a counted user's requests make the server say is that user's doing; a link's requests
  // are blamed on their user once it is known to be counted. Whose connection it is never changes.
  DiagCause cause;
  if (proc.qelath_proc_user != nullptr) cause.blame(proc.qelath_proc_user_name);
  diag_trace(VUXSRV, 3, "th_select_w_f_r: Acquire CTX lock. connstr [%s]",
             proc.qelath_proc_ctx_constr);
  std::unique_lock request(proc.qelath_proc_ctx_mx);
  proc.qelath_proc_tid = thr_self_id();
  u_reset_error(proc.qelath_proc_ctx_vuxctx);
  charge_patience(proc);
  Served served = Served::GOES_ON;
  if (type == LinkType::ROOM) {
    proc.qelath_proc_exchange.awaits_room = false;
  } else if (type == LinkType::REQUEST &&
             proc.qelath_proc_exchange.step != qelath_exchange::Step::REQUEST) {
    if (qelas_continue_exchange(proc) == qelas_progress::WHOLE) process(listener, proc);
  } else if (type == LinkType::REQUEST) {
    switch (admit(listener, proc)) {
      case qelath_admission::ADMITTED: process(listener, proc); break;
      case qelath_admission::HELD_BACK: served = Served::HELD_BACK; break;
      case qelath_admission::PEER_GONE: served = Served::ENDS; break;
    }
  }
  proc.qelath_proc_tid = 0;
  const std::vector<qelath_select_q*> released = th_user_charge(listener, proc, held_bytes(proc));
  request.unlock();
  for (qelath_select_q* link : released) th_queue_link(listener, link);
  return served;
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
  switch (serve(listener, proc, link->qelath_select_q_reqtype)) {
    case Served::GOES_ON: return &proc;
    case Served::HELD_BACK: return nullptr;
    case Served::ENDS: th_procctx_terminate(listener, proc); return nullptr;
  }
  return nullptr;
}

// A local client that keeps the exchange waiting is given a deadline, which the select thread
// keeps.
void await_client(qelath_listener_ctx& listener, qelath_procctx& proc) {
  if (!proc.is_local()) return;
  qelath_exchange& exchange = proc.qelath_proc_exchange;
  exchange.waiting_since = qelath_listener_ctx::Clock::now();
  const auto deadline = exchange.waiting_since + exchange.patience;
  proc.qelath_proc_deadline = deadline.time_since_epoch().count();
  th_list_deadline(listener, proc, deadline);
}

// Once it is armed, the connection may be another worker's at any moment, or gone. Nothing is read
// while the endpoint keeps messages for the peer, and between exchanges a user that holds its
// bound of bytes waits.
void rearm(qelath_listener_ctx& listener, qelath_procctx& proc) {
  const qelath_exchange& exchange = proc.qelath_proc_exchange;
  const ipc_interest interest = exchange.awaits_room ? ipc_interest::ROOM : ipc_interest::MESSAGE;
  if (!exchange.is_idle()) {
    await_client(listener, proc);
  } else if (th_user_holds_back(listener, proc)) {
    return;
  }
  const qelath_select_q& link = *proc.qelath_proc_ctx_link;
  if (const uint32_t rc = qelm_associate(proc.qelmctx, link.qelath_select_q_container,
                                         link.qelath_select_q_con, interest)) {
    diag_trace(VUXSRV, 0, "th_select_w_f_r: Failed to add new con to container [%u]", rc);
    th_procctx_terminate(listener, proc);
  }
}

// With the queue's mutex held.
bool may_take_counted(const qelath_listener_ctx& listener) {
  return listener.qelath_listener_ctx_counted_inuse < QELATH_MAX_WORKERS - QELATH_UNCOUNTED_WORKERS;
}

// With the queue's mutex held.
bool has_takeable_link(const qelath_listener_ctx& listener) {
  return listener.qelath_listener_ctx_q.has_takeable(may_take_counted(listener));
}

// With the queue's mutex held, after each change.
void note_takeable(qelath_listener_ctx& listener) {
  listener.qelath_listener_ctx_takeable.store(has_takeable_link(listener),
                                              std::memory_order_relaxed);
}

bool has_queued_link(const qelath_listener_ctx& listener) {
  return listener.qelath_listener_ctx_takeable.load(std::memory_order_relaxed);
}

// Each sleeper is woken once, by the link that takes it off the list; that link may have gone to
// another worker by the time it wakes.
void sleep_unless_queued(qelath_listener_ctx& listener, Semaphore& woken) {
  {
    const std::lock_guard queue(listener.qelath_listener_ctx_q_mx);
    if (has_takeable_link(listener)) return;
    listener.qelath_listener_ctx_sleepers.push_back(&woken);
  }
  woken.wait();
}

// The link that woke the worker is its user's doing, as what the worker then does for it.
void note_woken(const qelath_select_q& link) {
  if (!diag_enabled(VUXSRV, 3)) return;
  std::string who;
  const DiagCause cause = th_cause_of(link, who);
  diag_trace(VUXSRV, 3, "th_select_w_f_r: smwait woken");
}

qelath_select_q* take_link(qelath_listener_ctx& listener) {
  thread_local Semaphore woken;
  std::unique_lock queue(listener.qelath_listener_ctx_q_mx);
  bool slept = false;
  while (!has_takeable_link(listener)) {
    queue.unlock();
    listener.idle_workers.wait([&] { return has_queued_link(listener); },
                               [&] { sleep_unless_queued(listener, woken); });
    slept = true;
    queue.lock();
  }
  qelath_select_q* link = listener.qelath_listener_ctx_q.pop_front(may_take_counted(listener));
  --listener.qelath_listener_ctx_qcount;
  ++listener.qelath_listener_ctx_thnum_inuse;
  if (qelath_user_load* user = link->qelath_select_q_user) {
    ++user->workers;
    ++listener.qelath_listener_ctx_counted_inuse;
  }
  note_takeable(listener);
  const PoolLoad load = load_of(listener);
  queue.unlock();
  if (slept) note_woken(*link);
  th_select_chk_threads(listener, load);
  return link;
}

// A counted user's link that waits for the worker's place is taken by the worker itself, next.
void become_idle(qelath_listener_ctx& listener, qelath_user_load* served,
                 std::chrono::steady_clock::duration took) {
  const std::lock_guard queue(listener.qelath_listener_ctx_q_mx);
  --listener.qelath_listener_ctx_thnum_inuse;
  if (served != nullptr) {
    --served->workers;
    --listener.qelath_listener_ctx_counted_inuse;
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    listener.qelath_listener_ctx_q.charge(*served, static_cast<uint64_t>(microseconds));
  }
  note_takeable(listener);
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
    qelath_select_q* link = take_link(listener);
    qelath_user_load* user = link->qelath_select_q_user;  // outlives the link
    const auto taken = std::chrono::steady_clock::now();
    qelath_procctx* proc = act_on(listener, link);
    // First, so that a quick client's next request does not find this worker busy with its last.
    become_idle(listener, user, std::chrono::steady_clock::now() - taken);
    if (proc != nullptr) rearm(listener, *proc);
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
  note_takeable(listener);
  const PoolLoad load = load_of(listener);
  Semaphore* sleeper = has_takeable_link(listener) ? take_sleeper(listener) : nullptr;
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
