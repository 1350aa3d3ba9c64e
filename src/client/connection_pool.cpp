#include "client/connection_pool.h"

#include <algorithm>
#include <shared_mutex>
#include <string>
#include <utility>

#include "client/pool_slots.h"
#include "messaging/ipc_failure.h"
#include "records/thread_layer.h"
#include "util/field_dump.h"
#include "util/scope_exit.h"

namespace {

constexpr uint32_t FAIL_FAST_RECONNECT_MS = 300000;

using State = qelac_ctx::State;

// The caller holds the pool's mutex.
bool is_in_state(const qelac_ctx* client, State state, const char* caller) {
  if (client->qelac_ctx_state == state) return true;
  diag_trace(ZIZERU, 0, "%s: Context state is [%d] ", caller,
             static_cast<int>(client->qelac_ctx_state));
  return false;
}

void free_slot(qelac_ctx* client, uint32_t index) {
  {
    const std::lock_guard lock(client->qelac_ctx_mx);
    client->qelac_ctx_con_held[index] = false;
  }
  client->qelac_ctx_freed.notify_one();
}

// A listener of another user is no server that is down for a while: that is said at once, and
// never tried again as if it were.
uint32_t unreachable(uint32_t rc) {
  return rc == QELIX_ERR_NOT_THE_SERVER ? rc : QELIX_ERR_NO_SERVER;
}

// Gives the messaging layer's code; a failure leaves the slot empty.
uint32_t connect_slot(qelac_ctx* client, uint32_t index, uint32_t wait_ms) {
  ipc_handle con = IPC_NO_HANDLE;
  const uint32_t rc =
      qelm_connect(client->qelac_ctx_qelmctx, con, std::string(client->qelac_ctx_addr), wait_ms,
                   qelm_scheme::LOCAL);
  if (rc == QELIX_OK) {
    client->qelac_ctx_con_table[index] = con;
  } else if (con != IPC_NO_HANDLE) {
    qelm_disconnect(client->qelac_ctx_qelmctx, con);
  }
  return rc;
}

void close_entry(qelac_ctx* client, std::atomic<ipc_handle>& entry) {
  ipc_handle con = entry.exchange(IPC_NO_HANDLE);
  if (con != IPC_NO_HANDLE) qelm_disconnect(client->qelac_ctx_qelmctx, con);
}

void log_slot_added(uint32_t count) {
  diag_trace(ZIZERU, 2, "qelac_con_init: Post sema. Con count [%d]", count);
}

uint32_t open_first_slot(qelac_ctx* client) {
  client->qelac_ctx_con_num = 1;
  if (client->is_cache_local()) {
    diag_trace(ZIZERU, 2, "qelac_con_init: This is a Cache Local.");
    return QELIX_OK;
  }

  const qelm_ctx* qelm = client->qelac_ctx_qelmctx;
  client->qelac_ctx_addr = qelm_local_address(qelm);
  diag_trace(ZIZERU, 2, "qelac_con_init: Local listener using %s. [%s]",
             qelm->qelm_ctx_local_conn_type == qelm_local_conn::TCP ? "TCP" : "IPC",
             client->qelac_ctx_addr.c_str());
  if (const uint32_t rc = connect_slot(client, 0, IPC_WAIT_FOREVER)) {
    diag_trace(ZIZERU, 2, "qelac_con_init: Failed to connect to server [%d]", rc);
    return unreachable(rc);
  }
  diag_trace(ZIZERU, 2, "qelac_con_init: Successfully connected to the server");
  log_slot_added(client->qelac_ctx_con_num);
  return QELIX_OK;
}

uint32_t qelac_con_reconnect(qelac_ctx* client, uint32_t index, uint32_t flags) {
  const bool fail_fast = (flags & QELIX_FLAG_FAIL_FAST) != 0;
  const uint32_t wait_ms = fail_fast ? FAIL_FAST_RECONNECT_MS : IPC_WAIT_FOREVER;
  if (const uint32_t rc = connect_slot(client, index, wait_ms)) {
    diag_trace(ZIZERU, 2, "qelac_con_reconnect: Failed to connect to server [%d]", rc);
    return unreachable(rc);
  }
  diag_trace(ZIZERU, 2, "qelac_con_reconnect: Successfully connected to the server");
  return QELIX_OK;
}

// Finding a free slot and taking it are one step, so whoever is woken for a slot gets one.
uint32_t take_free_slot(qelac_ctx* client, uint32_t& index) {
  std::unique_lock lock(client->qelac_ctx_mx);
  if (!is_in_state(client, State::VALID, "qelac_con_acquire")) return QELIX_ERR_INTERNAL;
  auto& held = client->qelac_ctx_con_held;
  client->qelac_ctx_freed.wait(lock, [&] {
    index = std::ranges::find(held, false) - held.begin();
    return index < client->qelac_ctx_con_num;
  });
  held[index] = true;
  return QELIX_OK;
}

// As one view: a request addressed to one master must not travel on the link to another.
void borrow_master_link(qelac_ctx* client, qelac_slot& slot) {
  const qelath_jatctx& cluster = *client->qelac_ctx_qelath_jatctx;
  const std::shared_lock lock(cluster.qelath_jatctx_rwlock);
  client->qelac_ctx_con_table[slot.index] = cluster.qelath_jatctx_local_master_con.load();
  slot.dest_node_num = cluster.master;
  slot.inc_num = cluster.qelath_jatctx_inc_num;
}

void qelac_con_terminate(qelac_ctx* client) {
  diag_trace(ZIZERU, 4, "qelac_con_terminate: Came in to  terminate client context");
  {
    std::unique_lock lock(client->qelac_ctx_mx);
    client->qelac_ctx_state = State::TERMINATING;
    client->qelac_ctx_freed.wait(
        lock, [&] { return std::ranges::count(client->qelac_ctx_con_held, true) == 0; });
  }
  // The link to the master is the cluster context's to close.
  if (!client->is_cache_local()) {
    for (auto& entry : client->qelac_ctx_con_table) close_entry(client, entry);
  }
  diag_trace(ZIZERU, 4, "qelac_con_terminate: Client context terminated");
}

uint32_t set_timeout(qelac_ctx* client, ipc_handle con, const char* direction,
                     std::string_view attribute, uint32_t timeout_ms) {
  qelm_ctx* qelm = client->qelac_ctx_qelmctx;
  const uint32_t code = ipc_set_attr_native(qelm->zorvctx, con, attribute, timeout_ms);
  if (code == IPC_OK) return QELIX_OK;
  qelm_record_failure(qelm, code);
  diag_trace(ZIZERU, 0,
             "qelac_set_conn_timeout: Failed to set %s timeout [%d] zorv ret [%d] [%s]. Returning "
             "[%d]",
             direction, timeout_ms, code, ipc_error_text(code), QELIX_ERR_INTERNAL);
  return QELIX_ERR_INTERNAL;
}

}  // namespace

uint32_t qelac_init(qelac_ctx** client, qelm_ctx* qelm, qelac_type type, qelath_jatctx* jatctx,
                    const qelixs_sec_ctx* caller) {
  *client = nullptr;
  const char* component = diag_register_component(ZIZERU, "VUX client component");
  diag_trace(ZIZERU, 2, "oac_init: Successfully registered comp [%s] in huxd.", component);
  if (type == qelac_type::CACHE_LOCAL && jatctx == nullptr) {
    diag_trace(ZIZERU, 0, "oac_init:0: JATCTX is null");
    return QELIX_ERR_BAD_CONTEXT;
  }
  Owned<qelac_ctx> made = u_new<qelac_ctx>();
  if (!made) {
    diag_trace(ZIZERU, 0, "oac_init:0': Problem allocating memory");
    return QELIX_ERR_NO_MEMORY;
  }
  made->qelac_ctx_qelmctx = qelm;
  made->qelac_ctx_type = type;
  made->qelac_ctx_qelath_jatctx = jatctx;
  made->qelac_ctx_secctx = caller;
  diag_trace(ZIZERU, 4, "oac_init:1: JATCTX is %lx %lx", diag_address(jatctx),
             diag_address(made->qelac_ctx_qelath_jatctx));

  if (const uint32_t rc = open_first_slot(made.get())) {
    diag_trace(ZIZERU, 2,
               "ac_init:2: Could not initialize con structures. qelac_con_init failed with [%d]",
               rc);
    return rc;
  }
  made->qelac_ctx_state = State::VALID;
  *client = made.release();
  return QELIX_OK;
}

void qelac_terminate(qelac_ctx* client) {
  if (client == nullptr) return;
  qelac_con_terminate(client);
  u_delete(client);
}

uint32_t qelac_con_init(qelac_ctx* client) {
  if (client->is_cache_local()) {
    diag_trace(ZIZERU, 2, "qelac_con_init: This is a Cache Local. Client ctx is VALID");
    return QELIX_OK;
  }
  std::unique_lock lock(client->qelac_ctx_mx);
  if (!is_in_state(client, State::VALID, __func__)) return QELIX_ERR_INTERNAL;
  if (client->qelac_ctx_con_num == QELIX_MAX_CONNECTIONS) {
    diag_trace(ZIZERU, 2, "qelac_con_init: Max number of conns reached [%d]",
               QELIX_MAX_CONNECTIONS);
    return QELIX_OK;
  }
  const uint32_t index = client->qelac_ctx_con_num++;
  client->qelac_ctx_con_held[index] = true;
  lock.unlock();

  // The slot stays even when it is empty: the request that lands on it opens it.
  const ScopeExit release([&] { free_slot(client, index); });
  const uint32_t rc = connect_slot(client, index, IPC_WAIT_FOREVER);
  if (rc != QELIX_OK) diag_trace(ZIZERU, 0, "qelac_con_init: Error in connect [%d]", rc);
  log_slot_added(index + 1);
  return rc == QELIX_OK ? QELIX_OK : unreachable(rc);
}

uint32_t qelac_con_acquire(qelac_ctx* client, qelac_slot& slot, uint32_t flags) {
  slot = {.dest_node_num = client->qelac_ctx_qelmctx->nodenum};
  if (const uint32_t rc = take_free_slot(client, slot.index)) return rc;
  bool acquired = false;
  const ScopeExit give_back([&] {
    if (!acquired) free_slot(client, slot.index);
  });

  if (client->is_cache_local()) {
    borrow_master_link(client, slot);
  } else if (client->qelac_ctx_con_table[slot.index] == IPC_NO_HANDLE) {
    if (const uint32_t rc = qelac_con_reconnect(client, slot.index, flags)) return rc;
  }
  slot.con = client->qelac_ctx_con_table[slot.index];
  acquired = true;
  return QELIX_OK;
}

void qelac_con_release(qelac_ctx* client, const qelac_slot& slot) {
  free_slot(client, slot.index);
  diag_trace(ZIZERU, 4, "qelac_con_release: Posted semaphore");
}

void qelac_con_discard(qelac_ctx* client, qelac_slot& slot) {
  ipc_handle used = std::exchange(slot.con, IPC_NO_HANDLE);
  if (used == IPC_NO_HANDLE) return;
  if (!client->is_cache_local()) {
    qelac_con_disconnect(client, slot.index);
  } else if (client->qelac_ctx_qelath_jatctx->qelath_jatctx_local_master_con
                 .compare_exchange_strong(used, IPC_NO_HANDLE)) {
    qelm_disconnect(client->qelac_ctx_qelmctx, used);
  }
}

uint32_t qelac_con_disconnect(qelac_ctx* client, uint32_t index) {
  {
    const std::lock_guard lock(client->qelac_ctx_mx);
    if (!is_in_state(client, State::VALID, __func__)) return QELIX_ERR_INTERNAL;
    if (client->is_cache_local() && index != 0) {
      diag_trace(ZIZERU, 0,
                 "qelac_con_disconnect: Non zero con index [%d] passed for Cache Local (CACHING "
                 "client).",
                 index);
      return QELIX_ERR_BAD_ARGUMENT;
    }
    if (index >= client->qelac_ctx_con_num) {
      diag_trace(ZIZERU, 0,
                 "qelac_con_disconnect: Number of conns [%d] Invalid conn index to disconnect [%d]",
                 client->qelac_ctx_con_num, index);
      return QELIX_ERR_BAD_CONTEXT;
    }
  }
  if (client->is_cache_local()) {
    close_entry(client, client->qelac_ctx_qelath_jatctx->qelath_jatctx_local_master_con);
    diag_trace(ZIZERU, 2,
               "qelac_con_disconnect: Disconnected Cache Local to Cache Writer connection");
  } else {
    close_entry(client, client->qelac_ctx_con_table[index]);
    diag_trace(ZIZERU, 2, "qelac_con_disconnect: Disconnected connection #%d", index);
  }
  return QELIX_OK;
}

uint32_t qelac_set_conn_timeout(qelac_ctx* client, ipc_handle con, uint32_t send_ms,
                                uint32_t recv_ms) {
  diag_trace(ZIZERU, 4,
             "qelac_set_conn_timeout: Entering. Conn [%ld] send_timeout [%d] recv_timeout [%d].",
             con, send_ms, recv_ms);
  if (const uint32_t rc = set_timeout(client, con, "send", IPC_SEND_TIMEOUT, send_ms)) return rc;
  return set_timeout(client, con, "recv", IPC_RECV_TIMEOUT, recv_ms);
}

uint32_t qelac_dump_ctx(qelac_ctx* client) {
  if (FieldDump(ZIZERU, __func__, "qelacctx").missing(client)) return QELIX_ERR_INTERNAL;
  const FieldDump dump(ZIZERU, __func__, "");
  const std::lock_guard lock(client->qelac_ctx_mx);
  diag_trace(ZIZERU, 0, "qelac_dump_ctx: qelac_ctx_state=[%d]",
             static_cast<int>(client->qelac_ctx_state));
  dump.pointer("qelac_ctx_qelmctx", client->qelac_ctx_qelmctx);
  diag_trace(ZIZERU, 0, "qelac_dump_ctx: qelac_ctx_con_num=[%d]", client->qelac_ctx_con_num);
  for (uint32_t i = 0; i < client->qelac_ctx_con_num; ++i) {
    dump.handle("qelac_ctx_con_table[" + std::to_string(i) + "]", client->qelac_ctx_con_table[i]);
  }
  dump.optional_text("qelac_ctx_addr", client->qelac_ctx_addr);
  dump.pointer("qelac_ctx_qelath_jatctx", client->qelac_ctx_qelath_jatctx);
  dump.pointer("qelac_ctx_secctx", client->qelac_ctx_secctx);
  return QELIX_OK;
}
