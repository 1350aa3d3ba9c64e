// The client context from the inside: its slots, and how a request borrows one.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "client/connection_pool.h"
#include "messaging/context.h"
#include "util/allocator.h"

struct qelac_ctx {
  enum class State : uint32_t { ALLOCATED = 1, VALID = 2, TERMINATING = 3 };

  [[nodiscard]] bool is_cache_local() const { return qelac_ctx_type == qelac_type::CACHE_LOCAL; }

  qelm_ctx* qelac_ctx_qelmctx = nullptr;
  qelac_type qelac_ctx_type = qelac_type::DEFAULT;
  qelath_jatctx* qelac_ctx_qelath_jatctx = nullptr;
  const qelixs_sec_ctx* qelac_ctx_secctx = nullptr;
  GuardedText qelac_ctx_addr;  // of the local server

  // Covers the next block. It is never held across a connect or an exchange, and no other lock is
  // taken under it.
  std::mutex qelac_ctx_mx;
  std::condition_variable qelac_ctx_freed;
  State qelac_ctx_state = State::ALLOCATED;
  uint32_t qelac_ctx_con_num = 0;  // slots only grow; one that was closed stays, empty
  std::array<bool, QELIX_MAX_CONNECTIONS> qelac_ctx_con_held{};

  // An entry is written by the holder of its slot alone.
  std::array<std::atomic<ipc_handle>, QELIX_MAX_CONNECTIONS> qelac_ctx_con_table{};
};

// A held slot, and whom its connection leads to.
struct qelac_slot {
  uint32_t index = 0;
  ipc_handle con = IPC_NO_HANDLE;  // none while a server has no link to its master
  uint32_t dest_node_num = 0;
  uint32_t inc_num = 0;
};

// Waits for the lowest free slot, and reopens it when it is empty. A failure holds nothing.
uint32_t qelac_con_acquire(qelac_ctx* client, qelac_slot& slot, uint32_t flags);
void qelac_con_release(qelac_ctx* client, const qelac_slot& slot);
// Closes the slot's connection, but never a link to the master that has replaced it meanwhile.
void qelac_con_discard(qelac_ctx* client, qelac_slot& slot);

uint32_t qelac_set_conn_timeout(qelac_ctx* client, ipc_handle con, uint32_t send_ms,
                                uint32_t recv_ms);
