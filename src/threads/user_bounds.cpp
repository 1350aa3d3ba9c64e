#include "threads/user_bounds.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "messaging/context.h"
#include "platform/diag.h"
#include "platform/os.h"
#include "server/handlers.h"
#include "threads/listener.h"
#include "threads/workers.h"

namespace {

// What a subkey list may come to hold before it is known: enough for most. Two of a user's lists,
// with their replies, fill its bytes, so no more than two are read at once, since a node that
// forwards one holds its context lock until the whole list has come from the master.
constexpr size_t LIST_RESERVATION = QELATH_USER_MAX_BYTES / 2 - sizeof(res_msg);
static_assert(2 * (sizeof(res_msg) + LIST_RESERVATION) == QELATH_USER_MAX_BYTES);

// Root, or the home's owner, whose id the server learnt at its start.
bool is_privileged(const qelath_listener_ctx& listener, os_user_id user) {
  const qelixs_sec_ctx* own = listener.qelathctx->qelath_ctx_vuxctx->qelix_ctx_secctx;
  return own != nullptr && os_user_is_privileged(own->qelixs_sec_shuxctx, user);
}

// Whether a reservation may be charged to a user that holds `others` bytes: one exchange always
// goes when the user holds nothing else.
bool fits(size_t others, size_t reservation) {
  return others == 0 || others + reservation <= QELATH_USER_MAX_BYTES;
}

// With the users mutex held. The oldest waiting request goes to a worker when it fits; one whose
// reservation is not known yet goes once the user is within its bound, to learn it.
void release_first(qelath_user_load& user, std::vector<qelath_select_q*>& released) {
  if (user.first == nullptr || user.first_goes) return;
  const bool goes = user.first_needs == 0 ? user.bytes <= QELATH_USER_MAX_BYTES
                                          : fits(user.bytes, user.first_needs);
  if (!goes) return;
  user.first_goes = true;
  released.push_back(user.first);
}

// With the users mutex held. The connections that may go on once the user is within its bound.
void release_held_back(qelath_user_load& user, std::vector<qelath_select_q*>& released) {
  release_first(user, released);
  if (user.bytes > QELATH_USER_MAX_BYTES) return;
  while (qelath_select_q* link = user.held_back.pop_front()) released.push_back(link);
}

// With the users mutex held. The oldest request has been charged, and the next becomes the oldest.
void promote_next(qelath_user_load& user) {
  user.first = user.waiting.pop_front();
  user.first_needs = 0;
  user.first_goes = false;
}

// Announces more than validation lets any request send.
bool claims_beyond_limits(const req_msg& request) {
  if (request.op_id == QELIX_OP_BATCH) return request.num_msg > QELIX_MAX_BATCH_OPERATIONS;
  return request.value_size > QELIX_MAX_VALUE_SIZE;
}

void hold_back(qelath_user_load& user, qelath_procctx& proc, qelath_select_q::Type then) {
  qelath_select_q& link = *proc.qelath_proc_ctx_link;
  link.qelath_select_q_reqtype = then;
  user.held_back.push_back(&link);
}

}  // namespace

uint64_t th_room_for_users(uint64_t descriptors) {
  if (descriptors == 0) return UINT64_MAX;
  return descriptors - std::min(QELATH_RESERVED_DESCRIPTORS, descriptors / 2);
}

qelath_bound th_bound_met(uint32_t user_connections, uint64_t all_connections, uint64_t room) {
  if (user_connections >= QELATH_USER_MAX_CONNECTIONS) return qelath_bound::OWN;
  return all_connections >= room ? qelath_bound::SHARED : qelath_bound::NONE;
}

qelath_bound th_user_enter(qelath_listener_ctx& listener, os_user_id user,
                           qelath_user_load*& load) {
  load = nullptr;
  if (!listener.is_local()) return qelath_bound::NONE;
  const std::lock_guard lock(listener.qelath_listener_ctx_users_mx);
  auto [found, is_new] = listener.qelath_listener_ctx_users.try_emplace(user);
  if (is_new) found->second.counted = !is_privileged(listener, user);
  qelath_user_load& record = found->second;
  if (!record.counted) return qelath_bound::NONE;
  uint64_t& all = listener.qelath_listener_ctx_counted;
  const qelath_bound met =
      th_bound_met(record.connections, all, listener.qelath_listener_ctx_max_counted);
  // The select thread knows the user by its id alone: no user database is asked here.
  const std::string who = std::to_string(user);
  const DiagCause cause(who);
  if (met == qelath_bound::OWN) {
    diag_trace(VUXSRV, 1,
               "th_select_handler: Refused a connection of user [%u], which holds as many as a "
               "user may [%u]",
               user, record.connections);
  } else if (met == qelath_bound::SHARED) {
    diag_trace(VUXSRV, 1,
               "th_select_handler: Refused a connection of user [%u], which holds [%u]: all users "
               "together hold as many as the limit of open files leaves them [%lu]. Raise the "
               "server's hard limit of open files",
               user, record.connections, all);
  } else {
    ++record.connections;
    ++all;
    load = &record;
  }
  return met;
}

DiagCause th_cause_of(const qelath_procctx& proc) {
  if (proc.qelath_proc_user == nullptr) return {};
  return DiagCause(proc.qelath_proc_user_name);
}

DiagCause th_cause_of(const qelath_select_q& link, std::string& who) {
  if (link.qelath_select_q_user == nullptr) return {};
  who = std::to_string(link.qelath_select_q_peer_user);
  return DiagCause(who);
}

void th_user_leave(qelath_listener_ctx& listener, qelath_procctx& proc) {
  if (proc.qelath_proc_user == nullptr) return;
  for (qelath_select_q* link : th_user_charge(listener, proc, 0)) th_queue_link(listener, link);
  th_user_forget(listener, proc.qelath_proc_user);
}

void th_user_forget(qelath_listener_ctx& listener, qelath_user_load* user) {
  if (user == nullptr) return;
  const std::lock_guard lock(listener.qelath_listener_ctx_users_mx);
  --user->connections;
  --listener.qelath_listener_ctx_counted;
}

size_t th_reservation_of(const req_msg& request) {
  size_t bytes = sizeof(res_msg);
  if (qelas_sends_more(request)) {
    if (claims_beyond_limits(request)) return 0;
    bytes += request.op_id == QELIX_OP_BATCH ? size_t{request.num_msg} * sizeof(req_msg)
                                             : request.value_size;
  }
  if (request.op_id == QELIX_OP_GET_VALUE) bytes += QELIX_MAX_VALUE_SIZE;
  if (request.op_id == QELIX_OP_ENUM_SUBKEY) bytes += LIST_RESERVATION;
  return bytes;
}

qelath_admission th_user_admit(qelath_listener_ctx& listener, qelath_procctx& proc,
                               size_t reservation) {
  qelath_user_load* user = proc.qelath_proc_user;
  if (user == nullptr || reservation == 0) return qelath_admission::ADMITTED;
  qelath_select_q* link = proc.qelath_proc_ctx_link.get();
  const std::lock_guard lock(listener.qelath_listener_ctx_users_mx);
  const size_t others = user->bytes - proc.qelath_proc_exchange.charged;
  const bool is_first = user->first == link;
  if (user->first != nullptr && !is_first) {
    link->qelath_select_q_reqtype = qelath_select_q::Type::REQUEST;
    user->waiting.push_back(link);
    return qelath_admission::HELD_BACK;
  }
  // Nothing watched the connection while it waited.
  if (is_first && !ipc_is_open(proc.qelmctx->zorvctx, proc.qelath_proc_ctx_con)) {
    promote_next(*user);
    return qelath_admission::PEER_GONE;
  }
  if (!fits(others, reservation)) {
    link->qelath_select_q_reqtype = qelath_select_q::Type::REQUEST;
    user->first = link;
    user->first_needs = reservation;
    user->first_goes = false;
    return qelath_admission::HELD_BACK;
  }
  if (is_first) promote_next(*user);
  user->bytes = others + reservation;
  proc.qelath_proc_exchange.charged = reservation;
  return qelath_admission::ADMITTED;
}

bool th_user_holds_back(qelath_listener_ctx& listener, qelath_procctx& proc) {
  qelath_user_load* user = proc.qelath_proc_user;
  if (user == nullptr) return false;
  const std::lock_guard lock(listener.qelath_listener_ctx_users_mx);
  if (user->bytes <= QELATH_USER_MAX_BYTES) return false;
  hold_back(*user, proc, qelath_select_q::Type::RESUME);
  return true;
}

std::vector<qelath_select_q*> th_user_charge(qelath_listener_ctx& listener, qelath_procctx& proc,
                                             size_t bytes) {
  std::vector<qelath_select_q*> released;
  qelath_user_load* user = proc.qelath_proc_user;
  if (user == nullptr) return released;
  if (bytes < proc.qelath_proc_exchange.charged) {
    th_note_released(listener, proc, proc.qelath_proc_exchange.charged - bytes);
  }
  // Also when nothing changed: a request just charged may have made the next one the oldest.
  const std::lock_guard lock(listener.qelath_listener_ctx_users_mx);
  user->bytes = user->bytes - proc.qelath_proc_exchange.charged + bytes;
  proc.qelath_proc_exchange.charged = bytes;
  release_held_back(*user, released);
  return released;
}
