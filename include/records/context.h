// The registry context and the identity of a caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "records/codes.h"
#include "records/tag.h"
#include "util/turns.h"

struct cm_handle;
struct msgfile;
struct os_ctx;
struct qelac_ctx;
struct qelath_ctx;
struct qelch_ctx;
struct qelix_err_ctx;
struct qelm_ctx;
struct qelp_ctx;
struct thr_ctx;

// Who asks: one for each context, and one for each connection of a server.
struct qelixs_sec_ctx {
  RecordTag qelixs_sec_tag{};
  char qelixs_sec_user_name[QELIX_USER_NAME_SIZE]{};
  char qelixs_sec_group_name[QELIX_USER_NAME_SIZE]{};  // may be empty
  os_ctx* qelixs_sec_shuxctx = nullptr;                // the registry context's own owns it
  uint32_t qelixs_sec_security = 0;                    // 0 switches the permission checks off
  uint32_t qelixs_sec_privuser = 0;
};

// Built by qela_init and freed, with all it points to, by qela_terminate. A field that names no
// lock and is not atomic does not change once other threads can see the context.
struct qelix_ctx {
  RecordTag qelix_ctx_tag{};
  uint32_t qelix_ctx_pid = 0;  // of the process that made it, the only one that may use it
  uint32_t bootlevel = 0;
  uint32_t qelix_ctx_type = 0;         // QELIX_KIND_*
  bool qelix_ctx_dev_version = false;  // developer mode
  uint32_t qelix_ctx_alert_base = QELIX_ALERT_BASE_VUX;
  const char* qelix_ctx_facility = "";

  pkg_ctx* metactx = nullptr;
  thr_ctx* qelix_sctx = nullptr;
  const msgfile* qelix_ctx_msghandle = nullptr;
  qelix_err_ctx* qelix_ctx_err_ctx = nullptr;
  qelixs_sec_ctx* qelix_ctx_secctx = nullptr;

  qelp_ctx* backend_ctx = nullptr;    // storage levels and level 1
  qelm_ctx* qelmctx = nullptr;        // levels 1, 3 and 7
  qelac_ctx* qelacctx = nullptr;      // levels 3 and 7; level 1 of the cluster registry
  qelch_ctx* qelchctx = nullptr;      // level 1
  qelath_ctx* qelathctx = nullptr;    // level 1; set before the first of its threads starts
  cm_handle* qelix_huxctx = nullptr;  // level 1 of the cluster registry

  uint32_t nodenum = 0;
  std::string nodename;  // the node's private address; level 1 of the cluster registry
  std::string hostname;  // level 1, and every level of the node-local registry
  std::string qelix_ctx_cluname;
  std::string qelix_ctx_khome_loc;
  std::string qelix_ctx_authloc;
  std::string qelix_ctx_logloc;
  std::string qelix_ctx_loginifile;
  std::string qelix_ctx_logname;
  bool qelix_ctx_log_open = false;  // the context owes a diag_term
  std::string qelix_ctx_software_version;

  // Both are written under qelix_ctx_mutex, through util/context_state.h. The state may be read
  // without it, and every change of it is broadcast on qelix_ctx_cond.
  std::atomic<qelix_state> qelix_ctx_state = qelix_state::NONE;
  std::string qelix_ctx_active_version;
  mutable std::mutex qelix_ctx_mutex;
  std::condition_variable qelix_ctx_cond;

  // The server is being stopped on purpose: a thread that meets a fatal failure from here on is
  // parked, and leaves ending the process to its owner.
  std::atomic<bool> qelix_ctx_stopping = false;

  std::atomic<uint32_t> qelix_ctx_ref_count = 0;  // changed under the lock of the process slots
  std::atomic<uint32_t> qelix_ctx_seqid = 1;

  // Level 1. Held exclusively across every request that the master executes and across every
  // exchange that another node has with the master.
  std::shared_mutex qelix_ctx_rwlock;
  // The server's requests take turns at that lock, weighed by what each costs: root's and the
  // owner's first, then those that other nodes relay, then the counted users'. A user with many or
  // heavy requests holds up another's small one by about the one under way.
  FairTurns qelix_ctx_turns;

  [[nodiscard]] bool is_node_local() const { return qelix_ctx_type == QELIX_KIND_NAX; }
  [[nodiscard]] bool is_server() const { return bootlevel == QELIX_LEVEL_SERVER; }
  [[nodiscard]] bool is_client() const {
    return bootlevel == QELIX_LEVEL_CLIENT || bootlevel == QELIX_LEVEL_POOLED_CLIENT;
  }
};
