/*
 * Raises the store's format by exporting its content and importing it again, and finishes such an
 * upgrade after a crash. Progress is kept in a state word in the store, which goes from NONE
 * through INITIATING, EXPORTING, IMPORTING and IMPORTED to UPGRADED, so that another node can
 * resume where the last one stopped. FormatUpgrade carries out one run from whatever word it
 * finds, and qela_upgrade wraps it in the context's lock. A starting server calls
 * a_upgrade_cluster_failure, which takes the cluster-wide lock, looks at the word and then serves,
 * waits or takes the upgrade over.
 */
#include "abstraction/format_upgrade.h"

#include <algorithm>
#include <charconv>

#include "cache/cache.h"
#include "messaging/exchange.h"
#include "platform/membership.h"
#include "platform/store.h"
#include "server/invalidation.h"
#include "threads/maintenance.h"
#include "util/context_state.h"
#include "util/errors.h"
#include "util/switches.h"
#include "util/text.h"

namespace {

constexpr uint32_t RECOVERY_POLL_MS = 100;

// Parsing stops at the first character that is not a digit, so a text of 4.1 gives 4. A text
// without a leading number leaves 0, which run() treats as an old format.
uint32_t format_of(const qelix_status& status) {
  const std::string_view text = text_of(status.format_version);
  uint32_t format = 0;
  std::from_chars(text.data(), text.data() + text.size(), format);
  return format;
}

uint32_t open_backend(qelix_ctx* ctx) {
  // qelp_init gets the address of a local copy, so the field in the context is not written while
  // other threads read it. This relies on the backend being reopened in place.
  qelp_ctx* backend = ctx->backend_ctx;  // keeps its address, and other threads read the field
  return qelp_init(&backend, ctx->metactx, ctx->qelix_ctx_type, ctx->bootlevel);
}

uint32_t reopen_backend(qelix_ctx* ctx) {
  qelp_terminate(ctx->backend_ctx, QELP_REOPEN);
  return open_backend(ctx);
}

// One run of the upgrade, from wherever the store's state word stands. The context's lock is held.
class FormatUpgrade {
 public:
  FormatUpgrade(qelix_ctx* ctx, qela_upgrade_mode mode)
      : ctx_(ctx),
        serving_(mode == qela_upgrade_mode::INTERNAL || mode == qela_upgrade_mode::EXTERNAL) {}

  uint32_t run() {
    // A node that does not serve yet has not fenced off the master whose work it takes up.
    if (!serving_ && failed(qelp_reinit(ctx_->backend_ctx), "take over the VUX")) {
      return QELIX_ERR_INTERNAL;
    }
    if (failed(qelp_get_state(ctx_->backend_ctx, word_), "read the upgrade state") ||
        failed(qelp_get_status(ctx_->backend_ctx, status_), "read the VUX status")) {
      return QELIX_ERR_INTERNAL;
    }
    // Corrupt devices stop an upgrade before anything is exported. A run that resumes at IMPORTING
    // skips the test, because renew_export looks at the device states itself and can fall back on
    // the file already exported.
    if (word_ != qelix_state::IMPORTING && has_corrupt_device()) return QELIX_ERR_TRANSFER;

    const uint32_t format = format_of(status_);
    if (format < QELP_FORMAT_CURRENT) {
      diag_trace(VUXAPI, 1,
                 "qela_upgrade: VUX format version [%d] < current VUX format version [%d]. "
                 "Continuing to upgrade VUX.",
                 format, QELP_FORMAT_CURRENT);
    } else if (word_ == qelix_state::IMPORTING) {
      diag_trace(VUXAPI, 1,
                 "qela_upgrade: VUX format upgrade is in IMPORTING state. Previous Cache Writer "
                 "might have imported the VUX partially. Continuing to upgrade VUX.");
    } else if (word_ == qelix_state::IMPORTED) {
      return write_word(qelix_state::UPGRADED) ? QELIX_OK : QELIX_ERR_INTERNAL;
    } else {
      diag_trace(VUXAPI, 1,
                 "qela_upgrade: VUX format version [%d] equals current VUX format version [%d]. No "
                 "VUX upgrade necessary. Format upgrade state:[%d]. ",
                 format, QELP_FORMAT_CURRENT, static_cast<int>(word_));
      return QELIX_OK;
    }
    return run_steps();
  }

 private:
  // Each step tests the word that the step before has left, so one pass carries a fresh upgrade
  // from NONE to UPGRADED, and a resumed one joins in the middle. A word of EXPORTING, for
  // instance, skips the first enter, exports again and then goes on to the import.
  uint32_t run_steps() {
    if (word_ != qelix_state::NONE && !is_upgrade_state(word_)) {
      diag_trace(VUXAPI, 0, "qela_upgrade: Invalid upgrade state [%d] in boot block.",
                 static_cast<int>(word_));
      return QELIX_ERR_INTERNAL;
    }
    if (word_ == qelix_state::IMPORTING && !renew_export()) return QELIX_ERR_INTERNAL;
    if (word_ == qelix_state::NONE && !enter(qelix_state::INITIATING)) return QELIX_ERR_INTERNAL;
    // The comparison relies on the order of the enumerators: the words that come before the import
    // must have lower values than IMPORTING.
    if (word_ < qelix_state::IMPORTING && !export_registry()) return QELIX_ERR_INTERNAL;
    if (word_ == qelix_state::IMPORTING) {
      if (!import_registry()) return QELIX_ERR_INTERNAL;
    } else if (word_ == qelix_state::IMPORTED && failed(reopen_backend(ctx_), "open the VUX")) {
      return QELIX_ERR_INTERNAL;
    }
    if (word_ == qelix_state::IMPORTED) {
      if (uint32_t rc = conclude()) return rc;
    }
    if (serving_) {
      diag_trace(VUXAPI, 1, "qela_upgrade: VUX upgrade complete. Setting state to READY");
      a_set_state(ctx_, qelix_state::READY);
    }
    return QELIX_OK;
  }

  bool export_registry() {
    // The chain stops at the first step that fails. IMPORTING is written last, when the exports of
    // this node and of the others have succeeded, because from that word on a successor may rely
    // on an exported file.
    return enter(qelix_state::EXPORTING) && !fails_at("upgrade_exporting_fail") &&
           !failed(th_upg_oper(ctx_, QELIX_OP_EXPORT, 0), "export the VUX") &&
           !failed(notify(QELIX_OP_EXPORT), "have the other nodes export") &&
           !fails_at("upgrade_exported_fail") && enter(qelix_state::IMPORTING);
  }

  // The file that this node has may stem from an earlier attempt, with writes acknowledged since.
  // An import is all or nothing, so a sound device still holds every key, and is the better source.
  bool renew_export() {
    const bool readable = std::ranges::count(status_.device_states, QELIX_DEVICE_SOUND) != 0;
    return !readable || !failed(th_upg_oper(ctx_, QELIX_OP_EXPORT, 0), "export the VUX");
  }

  bool import_registry() {
    // A run that resumes at IMPORTING has not been through enter(), so the state of the context is
    // set here.
    a_set_state(ctx_, qelix_state::IMPORTING);
    // The notice goes out before the store is closed and replaced. It also sets the sequence
    // number that the cache is cleared with; when nobody is notified, that number is still 0.
    if (failed(notify(QELIX_OP_IMPORT), "announce the import")) return false;
    // The result is left aside on purpose: a failure is logged, and the import goes on.
    failed(ch_clear_cache(ctx_->qelchctx, qelch_access::plain(notice_seq_)), "clear the cache");
    uint32_t id = 0;
    // The id has to be read while the old store is still open, as the import needs it after the
    // backend has been terminated.
    if (failed(qelp_get_id(ctx_->backend_ctx, &id, nullptr, nullptr), "read the VUX id")) {
      return false;
    }
    qelp_terminate(ctx_->backend_ctx, QELP_REOPEN);
    // The store must be open again before enter(), which writes the new word into it.
    return !failed(th_upg_oper(ctx_, QELIX_OP_IMPORT, id), "import the VUX") &&
           !fails_at("upgrade_importing_fail") && !failed(open_backend(ctx_), "open the VUX") &&
           enter(qelix_state::IMPORTED) && !fails_at("upgrade_imported_fail");
  }

  uint32_t conclude() {
    // The status that run() read describes the store before the import, so it is fetched again to
    // see the format that was really reached.
    if (uint32_t rc = qelp_get_status(ctx_->backend_ctx, status_)) return rc;
    const uint32_t format = format_of(status_);
    if (format != QELP_FORMAT_CURRENT) {
      diag_trace(VUXAPI, 0,
                 "qela_upgrade: VUX format version [%d] < current VUX format version [%d]. Upgrade "
                 "VUX failed.",
                 format, QELP_FORMAT_CURRENT);
      return QELIX_ERR_VERSION;
    }
    // The other nodes open the new store before the word says UPGRADED. If that fails the word
    // stays at IMPORTED, and a later run does not need to import again.
    const uint32_t rc = notify(QELIX_OP_REINIT);
    if (failed(rc, "have the other nodes open the VUX")) return rc;
    a_alert(ctx_, qelix_alert::FORMAT_UPGRADED, {std::to_string(format)});
    return enter(qelix_state::UPGRADED) ? QELIX_OK : QELIX_ERR_INTERNAL;
  }

  [[nodiscard]] bool has_corrupt_device() const {
    const auto* states = std::begin(status_.device_states);
    const auto* corrupt = std::ranges::find(status_.device_states, QELIX_DEVICE_CORRUPT);
    if (corrupt == std::end(status_.device_states)) return false;
    diag_trace(VUXAPI, 0, "qela_upgrade: Failed corruption check reading device [%s].",
               status_.devices[corrupt - states]);
    return true;
  }

  bool write_word(qelix_state state) {
    // The member is changed before the store is, so after a failed write it is ahead of the store.
    // The callers therefore give up the run when this returns false.
    word_ = state;
    return !failed(qelp_set_state(ctx_->backend_ctx, state, 0), "write the upgrade state");
  }

  // Moves the store's word first and the context's state second, so the context never shows a step
  // that could not be recorded.
  bool enter(qelix_state state) {
    if (!write_word(state)) return false;
    a_set_state(ctx_, state);
    return true;
  }

  uint32_t notify(uint32_t operation) {
    if (!serving_) return QELIX_OK;
    // Every notice takes a new sequence number, and the member keeps the latest for
    // import_registry.
    notice_seq_ = a_next_seq_id(ctx_);
    req_msg notice{};
    qelm_fill_req_msg(ctx_->qelmctx, {.op_id = operation, .seq_id = notice_seq_}, notice);
    return qelas_invalidate_remote_all(ctx_->qelathctx, notice);
  }

  [[nodiscard]] bool fails_at(const char* point) const {
    // Lets a chosen step be made to fail by a switch, to try out the recovery. Without the switch
    // it returns false and the chain goes on.
    if (!udp_upgrade_env_set(ctx_->qelix_ctx_dev_version, point)) return false;
    diag_trace(VUXAPI, 0, "qela_upgrade: Stopping at the failure point [%s].", point);
    return true;
  }

  // Returns true on failure, so that calls can be joined with && and the first bad code is logged
  // along with its step.
  static bool failed(uint32_t code, const char* step) {
    if (code != QELIX_OK)
      diag_trace(VUXAPI, 0, "qela_upgrade: Failed to %s. Return:[%d]", step, code);
    return code != QELIX_OK;
  }

  qelix_ctx* ctx_;
  bool serving_;  // this node is the established master: the others are told of each step
  qelix_state word_ = qelix_state::NONE;
  qelix_status status_{};
  uint32_t notice_seq_ = 0;
};

uint32_t cluster_failure(const os_status& status) {
  a_log_rodi(status, VUXAPI);
  return QELIX_ERR_CLUSTER;
}

// A starting server has not joined the group yet, so any member is another node.
uint32_t a_peeralive(qelix_ctx* ctx, bool& alive) {
  os_status status;
  NodeMap members;
  if (cm_group_query_members(status, ctx->qelix_huxctx, "vux_" + ctx->qelix_ctx_cluname, members) !=
      CM_OK) {
    return cluster_failure(status);
  }
  alive = !members.empty();
  return QELIX_OK;
}

// One look at the store, with the cluster-wide lock held: no upgrade is running meanwhile. Only an
// import that was cut short needs finishing; at any other step the store is fit to be served.
uint32_t recover(qelix_ctx* ctx, bool& look_again) {
  qelix_state word = qelix_state::NONE;
  if (uint32_t rc = qelp_get_state(ctx->backend_ctx, word)) return rc;
  if (word == qelix_state::UPGRADED) {
    diag_trace(VUXAPI, 1,
               "a_upgrade_cluster_failure: Cluster failure lock is obtained but VUX is already "
               "upgrade.");
    // Another node has finished the upgrade since this one opened the store, so the backend is
    // opened again to see the new format.
    return reopen_backend(ctx);
  }
  bool peer_alive = false;
  if (uint32_t rc = a_peeralive(ctx, peer_alive)) return rc;
  if (word != qelix_state::IMPORTING) {
    diag_trace(VUXAPI, 1,
               peer_alive ? "a_upgrade_cluster_failure: VUX upgrade was given up and the cluster "
                            "is serving. Starting up normally."
                          : "a_upgrade_cluster_failure: VUX upgrade is not in IMPORTING state and "
                            "I am the first node in the cluster. Starting up normally.");
    return reopen_backend(ctx);
  }
  if (peer_alive) {
    diag_trace(VUXAPI, 1,
               "a_upgrade_cluster_failure: I am not the first node in the cluster. Releasing the "
               "lock and continue monitoring the VUX upgrade state.");
    // Another node is up and has the import to finish. This node must not start a second one, so
    // it asks the caller to release the lock and come back.
    look_again = true;
    return QELIX_OK;
  }
  diag_trace(VUXAPI, 1,
             "a_upgrade_cluster_failure: I am the first node in the cluster. Starting to import.");
  // No other member exists and the cluster-wide lock is held, so this node can take over the
  // import alone.
  const uint32_t rc = qela_upgrade(ctx, qela_upgrade_mode::START_UP);
  if (rc != QELIX_OK) {
    diag_trace(VUXAPI, 0,
               "a_upgrade_cluster_failure: Failed to continue the VUX upgrade. Return:[%d]", rc);
  }
  return rc;
}

}  // namespace

uint32_t qela_upgrade(qelix_ctx* ctx, qela_upgrade_mode mode) {
  if (ctx->is_node_local()) {
    diag_trace(VUXAPI, 0, "qela_upgrade: Invalid context. NAX context is passed.");
    return QELIX_ERR_INTERNAL;
  }
  if (!ctx->is_server()) return QELIX_ERR_INTERNAL;
  // Only a serving master waits until the context is ready. The other two modes run while their
  // server is not ready yet, and the wait comes before the lock is taken.
  if (mode < qela_upgrade_mode::NEW_MASTER && !a_wait_ready(ctx)) return QELIX_ERR_INTERNAL;
  const std::lock_guard lock(ctx->qelix_ctx_rwlock);
  return FormatUpgrade(ctx, mode).run();
}

uint32_t a_upgrade_cluster_failure(qelix_ctx* ctx) {
  qelix_state word = qelix_state::NONE;
  if (uint32_t rc = qelp_get_state(ctx->backend_ctx, word)) return rc;
  // First look without the lock: in the usual case no upgrade is under way, and the start goes on
  // at once. The word is read again under the lock, because it may change in between.
  if (word == qelix_state::NONE || word == qelix_state::UPGRADED) return QELIX_OK;
  diag_trace(VUXAPI, 1, "a_upgrade_cluster_failure:2: VUX is in middle of format upgrade.");
  for (;;) {
    os_status status;
    if (cm_lock_exclusive(status, ctx->qelix_huxctx, QELIX_UPGRADE_LOCK) != CM_OK) {
      return cluster_failure(status);
    }
    bool look_again = false;
    const uint32_t rc = recover(ctx, look_again);
    // The lock is released whatever recover() returned, and a failed release replaces its result.
    if (cm_unlock(status, ctx->qelix_huxctx, QELIX_UPGRADE_LOCK) != CM_OK) {
      return cluster_failure(status);
    }
    if (!look_again) return rc;
    // The pause of 100 ms, about ten looks a second, falls outside the lock, so other nodes can
    // take it meanwhile. There is no limit to the rounds: the start waits as long as a living peer
    // has the import open.
    qelm_sleep_ms(RECOVERY_POLL_MS);
  }
}
