// What the server's threads and its request handlers share. Both contexts live until the process
// ends. A field that names no lock and is not atomic is set before the threads start.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/ipc.h"
#include "platform/threads.h"
#include "records/context.h"
#include "records/published.h"
#include "records/values.h"
#include "util/allocator.h"

struct cm_group;
struct qelath_listener_ctx;

template <typename T>
using PerNode = std::array<T, QELIX_MAX_NODES>;

// The server's view of the cluster. Once the threads run only the elector changes it, but that a
// writer may add to the default sharing map.
struct qelath_jatctx {
  mutable std::shared_mutex qelath_jatctx_rwlock;  // covers the next block
  uint32_t master = QELIX_NO_NODE;
  uint32_t qelath_jatctx_inc_num = 0;  // set once a change of membership has been applied
  NodeMap clustermap;
  uint32_t qelath_jatctx_hnalive = 0;
  PerNode<uint32_t> qelath_jatctx_incarnation{};  // at which each node joined
  // Of the other nodes; the own is the messaging context's. A live member's entry is replaced in
  // one step, because an invalidation skips a node without one.
  PerNode<Owned<qelm_pubdata>> qelath_jatctx_pubdata_table;
  NodeMap qelath_jatctx_default_map;  // who may hold a key that has no sharing map yet
  qelath_grppridata qelath_jatctx_grppridata{};
  qelath_grppubdata qelath_jatctx_grppubdata{};
  std::condition_variable_any qelath_jatctx_applied;  // the master or the incarnation has changed

  // The links of a node that is not the master: one for the server's own client, and one for what
  // it forwards, which carries one exchange at a time under qelath_jatctx_defmas_mx.
  std::atomic<ipc_handle> qelath_jatctx_local_master_con = IPC_NO_HANDLE;
  std::atomic<ipc_handle> qelath_jatctx_default_master_con = IPC_NO_HANDLE;
  std::mutex qelath_jatctx_defmas_mx;

  std::atomic<cm_group*> grp_hdl = nullptr;       // the registry group
  std::atomic<cm_group*> yebv_grp_hdl = nullptr;  // the version group

  uint32_t nodenum = 0;
  cm_handle* huxctx = nullptr;  // null in the node-local registry
  qelix_ctx* qelath_jatctx_vuxctx = nullptr;
  uint32_t qelath_jatctx_misscount = 0;  // seconds; 0 when unknown
  uint32_t qelath_jatctx_jatmode = 0;

  struct Mastership {
    uint32_t master;
    uint32_t incarnation;
  };
  [[nodiscard]] Mastership mastership() const {
    const std::shared_lock lock(qelath_jatctx_rwlock);
    return {master, qelath_jatctx_inc_num};
  }
};

// The master's connection to one node's invalidation receiver.
struct qelath_endpt {
  enum class State : uint32_t { NOT_CONNECTED = 1, IDLE = 2, BUSY = 3, QUIESCED = 4 };

  std::mutex qelath_endpt_mx;  // covers the next block
  ipc_handle qelath_endpt_con = IPC_NO_HANDLE;
  State qelath_endpt_state = State::NOT_CONNECTED;
  bool qelath_endpt_isquiescing = false;
  uint64_t qelath_endpt_steps = 0;  // counts the waits for an answer, to tell one from the next

  Semaphore qelath_endpt_sema;        // posted by a sender that leaves BUSY while quiescing
  std::mutex qelath_endpt_sndrcv_mx;  // held across a send and the wait for its acknowledgement
};

enum class qelath_trigger : uint32_t { NONE = 0, INTERNAL = 1, EXTERNAL = 2 };

// A software version that the master has yet to record.
struct qelath_node_version {
  uint32_t node;
  uint32_t software_version;
  bool first_time;  // noticed by the duties of a first master, not by the main loop
};

struct qelath_ctx {
  std::atomic<bool> valid = true;    // until the node gives up joining, is stopped or must end
  bool qelath_ctx_use_zorv = false;  // the address scheme between nodes
  std::string nodename;              // under which this node listens
  std::string qelath_ctx_cluname;

  qelix_ctx* qelath_ctx_vuxctx = nullptr;
  Owned<qelath_jatctx> jatctx;
  thr_ctx* sctx = nullptr;
  pkg_ctx* metactx = nullptr;
  qelm_ctx* qelmctx = nullptr;
  qelp_ctx* backend_ctx = nullptr;
  qelch_ctx* qelchctx = nullptr;
  std::atomic<qelath_listener_ctx*> local_listener_ctx = nullptr;
  std::atomic<qelath_listener_ctx*> remote_listener_ctx = nullptr;

  // 0 until the thread has been started.
  std::atomic<thr_id> qelath_ctx_master_tid = 0;
  std::atomic<thr_id> qelath_ctx_cachemgr_tid = 0;
  std::atomic<thr_id> qelath_ctx_connmgr_tid = 0;
  std::atomic<thr_id> qelath_ctx_snap_tid = 0;
  std::atomic<thr_id> qelath_ctx_snap_local_tid = 0;
  std::atomic<thr_id> qelath_ctx_upgrade_tid = 0;

  Semaphore qelath_ctx_init_sema;     // each started thread reports once
  Semaphore qelath_ctx_master_sema;   // the elector releases the invalidation receiver
  Semaphore qelath_ctx_connmgr_sema;  // the sender of invalidations is about to block
  Semaphore qelath_ctx_upgrade_sema;  // there is work for the upgrade thread

  std::mutex qelath_ctx_upgrade_mx;  // covers the next block
  qelath_trigger qelath_ctx_upgrade_trigger = qelath_trigger::NONE;
  std::string qelath_ctx_upgrade_trigger_av;
  bool qelath_ctx_force_upgrade = false;
  std::deque<qelath_node_version> qelath_ctx_unrecorded_versions;

  std::mutex qelath_ctx_table_mx;                     // covers both tables
  PerNode<Owned<qelath_endpt>> invalidate_con_table;  // an endpoint is never removed
  PerNode<std::string> qelath_ctx_nodename_table;
  std::atomic<uint32_t> qelath_ctx_pending_node = QELIX_MAX_NODES;  // being invalidated

  std::string cache_invalidation_addr;
  std::atomic<ipc_handle> cachemgrcon_qelath_ctx = IPC_NO_HANDLE;  // the receiver listens here
  std::atomic<ipc_handle> qelath_ctx_cachemgr_container = IPC_NO_HANDLE;  // and waits here

  std::mutex qelath_ctx_invalidate_action_mx;  // covers the next block; held while one is applied
  ipc_handle qelath_ctx_invalidate_action_con = IPC_NO_HANDLE;  // brought the last invalidation
  uint32_t qelath_ctx_invalidate_action_node = QELIX_NO_NODE;   // the master that sent it
  uint32_t qelath_ctx_invalidate_action_inc = 0;  // any other sender below it is a former master

  std::mutex qelath_ctx_publish_mx;  // keeps publications of this node's data in order

  std::mutex qelath_ctx_manual_backup_mx;  // one manual backup at a time; before every other lock
  std::atomic<qelix_master_change_cb> qelath_ctx_master_change_cb = nullptr;

  // Keys that one request of a counted user may move or delete, from etc/node.ini.
  uint32_t qelath_ctx_user_max_changed_keys = 0;

  // Developer switches.
  uint32_t qelath_ctx_delay_op_id = 0;
  std::atomic<uint32_t> qelath_ctx_failing_mas_conn = 0;

  [[nodiscard]] std::string group_name() const { return "vux_" + qelath_ctx_cluname; }
};
