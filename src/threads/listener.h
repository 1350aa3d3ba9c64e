// A listener: an endpoint, the select thread that turns its connections' events into links of a
// queue, and the workers that take them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/eager_wait.h"
#include "platform/strhash.h"
#include "records/connection.h"
#include "records/thread_layer.h"
#include "threads/link_queue.h"
#include "threads/user_bounds.h"
#include "util/hash.h"

// Of its mutexes only the table's and the deadlines' are held together, in that order.
struct qelath_listener_ctx {
  static constexpr uint32_t BUCKETS = 16;

  qelath_listener_ctx(qelath_ctx* threads, qelath_conntype type)
      : qelathctx(threads), qelath_listener_ctx_ltype(type) {}

  qelath_ctx* const qelathctx;
  const qelath_conntype qelath_listener_ctx_ltype;
  std::string addr;
  thr_id qelath_listener_ctx_tid = 0;
  std::atomic<ipc_handle> con_qelath_listener_ctx = IPC_NO_HANDLE;
  Semaphore qelath_listener_ctx_master_sema;  // the node may serve, or never will

  std::mutex qelath_listener_ctx_thtbl_mx;              // held while workers are started
  std::atomic<uint32_t> qelath_listener_ctx_thnum = 0;  // workers; they never end

  // Covers the table, and what the select thread writes into a connection that has no worker.
  std::mutex qelath_listener_ctx_ht_mx;
  StringTable<Owned<qelath_procctx>> qelath_listener_ctx_ht{u_hash_str, BUCKETS};

  // The queue owns the link of a new connection; any other belongs to its connection.
  std::mutex qelath_listener_ctx_q_mx;  // covers the next block
  LinkQueue qelath_listener_ctx_q;
  std::atomic<uint32_t> qelath_listener_ctx_qcount = 0;
  // Whether a worker may take a link now; also read unlocked, by a polling worker.
  std::atomic<bool> qelath_listener_ctx_takeable = false;
  uint32_t qelath_listener_ctx_thnum_inuse = 0;
  uint32_t qelath_listener_ctx_counted_inuse = 0;  // of those, on counted users' links
  // The idle workers that sleep, the last to fall asleep at the back. A link wakes that one: it has
  // slept the least, so its processor is the likeliest to be awake still, and wakes the soonest.
  std::vector<Semaphore*> qelath_listener_ctx_sleepers;
  // Of the local listener; a record lasts as long as the listener.
  std::mutex qelath_listener_ctx_users_mx;  // covers the next two, and the records' fields
  std::unordered_map<os_user_id, qelath_user_load> qelath_listener_ctx_users;
  uint64_t qelath_listener_ctx_counted = 0;  // connections of counted users
  uint64_t qelath_listener_ctx_max_counted = UINT64_MAX;

  // When local clients run out of patience. The select thread acts on them; a connection is listed
  // at most once, at or before its deadline.
  using Clock = std::chrono::steady_clock;
  std::mutex qelath_listener_ctx_deadlines_mx;  // covers the next two
  std::multimap<Clock::time_point, ipc_handle> qelath_listener_ctx_deadlines;
  Clock::time_point qelath_listener_ctx_select_wakes = Clock::time_point::max();

  // What connections and exchanges have given back since the select thread last had the allocator
  // return its free memory, and when that was: the select thread's own.
  std::atomic<size_t> qelath_listener_ctx_released = 0;
  Clock::time_point qelath_listener_ctx_trimmed{};

  EagerWait idle_workers;

  [[nodiscard]] bool is_local() const {
    return qelath_listener_ctx_ltype == qelath_conntype::LOCAL;
  }
};

// Starts the listener's thread, which reports through the start-up handshake.
uint32_t qelath_listener_spawn(qelath_ctx* threads, qelath_conntype type);

// Closes the endpoint and cuts every connection.
void qelath_listener_stop(qelath_listener_ctx& listener);

// Cuts the links of a node that has left. One that is paused or cut off closes none itself, and a
// worker may be waiting on it, with the context's lock, for the rest of an exchange.
void th_cut_links_of(qelath_ctx* threads, uint32_t node);

// Lists a local client's deadline with the select thread, unless the connection is listed already,
// at an earlier one: the select thread then looks again.
void th_list_deadline(qelath_listener_ctx& listener, qelath_procctx& proc,
                      std::chrono::steady_clock::time_point deadline);

// Counts what the connection's exchange, record or request has given back, and has the select
// thread return free memory to the system once that is worth it.
void th_note_released(qelath_listener_ctx& listener, const qelath_procctx& proc, size_t bytes);

// Wakes the threads that wait until the node may serve. They do so if the layer is still valid.
void th_release_servers(qelath_ctx* threads);

// Opens an endpoint for the other nodes at a free port, and notes the port in this node's data:
// under the ZORV scheme as the next field of its name, else in `published_port`.
std::string th_node_address(const qelath_ctx* threads);
uint32_t th_listen_for_nodes(qelath_ctx* threads, const char* caller, const char* purpose,
                             uint32_t qelm_con::*published_port, std::atomic<ipc_handle>& endpoint);

// Closes the endpoint, if there is one. Any thread may, also while another uses it.
void th_close_endpoint(qelath_ctx* threads, std::atomic<ipc_handle>& endpoint);

// A started thread's one report to qelath_init.
void th_report_start(qelath_ctx* threads, uint32_t code);
