#include "threads/user_bounds.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/diag.h"
#include "platform/os.h"
#include "server/handlers.h"
#include "threads/listener.h"
#include "threads/workers.h"

namespace {

// What a subkey list may come to hold before it is known: enough for most. Only two of a user's
// lists are read at once, since a node that forwards one holds its context lock until the whole
// list has come from the master.
constexpr size_t LIST_RESERVATION = QELATH_USER_MAX_BYTES / 2;

bool is_privileged(const qelath_listener_ctx& listener, std::string_view user) {
  const qelixs_sec_ctx* own = listener.qelathctx->qelath_ctx_vuxctx->qelix_ctx_secctx;
  os_status status;
  os_user_id id = 0;
  const std::string name(user);
  return !name.empty() && own != nullptr && os_lookup_user_id(status, name.c_str(), id) == OS_OK &&
         os_user_is_privileged(own->qelixs_sec_shuxctx, id);
}

// With the users mutex held. The connections that may go on once the user is within its bound.
void release_held_back(qelath_user_load& user, std::vector<qelath_select_q*>& released) {
  if (user.bytes > QELATH_USER_MAX_BYTES) return;
  while (qelath_select_q* link = user.held_back.pop_front()) released.push_back(link);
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

bool th_user_enter(qelath_listener_ctx& listener, std::string_view user, qelath_user_load*& load) {
  load = nullptr;
  if (!listener.is_local()) return true;
  const std::string name(user);
  std::unique_lock lock(listener.qelath_listener_ctx_users_mx);
  auto found = listener.qelath_listener_ctx_users.find(name);
  if (found == listener.qelath_listener_ctx_users.end()) {
    // Looked up once: a user's privilege does not change while the server runs.
    lock.unlock();
    const bool privileged = is_privileged(listener, user);
    lock.lock();
    found = listener.qelath_listener_ctx_users.try_emplace(name).first;
    found->second.counted = !privileged;
  }
  qelath_user_load& record = found->second;
  if (!record.counted) return true;
  if (record.connections >= QELATH_USER_MAX_CONNECTIONS ||
      listener.qelath_listener_ctx_counted >= listener.qelath_listener_ctx_max_counted) {
    diag_trace(VUXSRV, 1,
               "th_select_handler: Refused a connection of user [%s], which holds [%u] of them, "
               "with [%lu] of all users",
               name.c_str(), record.connections, listener.qelath_listener_ctx_counted);
    return false;
  }
  ++record.connections;
  ++listener.qelath_listener_ctx_counted;
  load = &record;
  return true;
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
    bytes += request.op_id == QELIX_OP_BATCH ? size_t{request.num_msg} * sizeof(req_msg)
                                             : request.value_size;
  }
  if (request.op_id == QELIX_OP_GET_VALUE) bytes += QELIX_MAX_VALUE_SIZE;
  if (request.op_id == QELIX_OP_ENUM_SUBKEY) bytes += LIST_RESERVATION;
  return bytes;
}

bool th_user_admit(qelath_listener_ctx& listener, qelath_procctx& proc, size_t reservation) {
  qelath_user_load* user = proc.qelath_proc_user;
  if (user == nullptr) return true;
  const std::lock_guard lock(listener.qelath_listener_ctx_users_mx);
  const size_t others = user->bytes - proc.qelath_proc_exchange.charged;
  if (others > 0 && others + reservation > QELATH_USER_MAX_BYTES) {
    hold_back(*user, proc, qelath_select_q::Type::REQUEST);
    return false;
  }
  user->bytes = others + reservation;
  proc.qelath_proc_exchange.charged = reservation;
  return true;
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
  if (user == nullptr || bytes == proc.qelath_proc_exchange.charged) return released;
  if (bytes < proc.qelath_proc_exchange.charged) {
    th_note_released(listener, proc, proc.qelath_proc_exchange.charged - bytes);
  }
  const std::lock_guard lock(listener.qelath_listener_ctx_users_mx);
  user->bytes = user->bytes - proc.qelath_proc_exchange.charged + bytes;
  proc.qelath_proc_exchange.charged = bytes;
  release_held_back(*user, released);
  return released;
}
