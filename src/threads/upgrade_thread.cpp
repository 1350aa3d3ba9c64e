// The master's upgrade thread. It records the nodes' software versions, works out the active
// version that they allow and, at an operator's request, takes the cluster there.
#include <utility>

#include "abstraction/format_upgrade.h"
#include "messaging/context.h"
#include "platform/membership.h"
#include "platform/resource_manager.h"
#include "platform/store.h"
#include "threads/active_version.h"
#include "threads/group_data.h"
#include "threads/maintenance.h"
#include "threads/thread_layer.h"
#include "util/context_state.h"
#include "util/errors.h"
#include "util/switches.h"
#include "util/text.h"

namespace {

using Step = qelath_upgrade_state;

constexpr uint32_t RECORD_VERSION = 2;
constexpr uint32_t MEMBERSHIP_MS_PER_MISSCOUNT = 3000;
constexpr uint32_t RESOURCE_POLL_MS = 500;
constexpr uint32_t RESOURCE_POLLS_PER_MISSCOUNT = 60;
constexpr uint32_t RESOURCE_POLLS_WITHOUT_MISSCOUNT = 3600;

[[noreturn]] void abort_with(qelath_ctx* threads, uint32_t code) {
  u_set_vux_error(threads->qelath_ctx_vuxctx, code);
  qelix_ctx_set_invalid(threads, qelath_end::ABORT);
}

void end_unless_ok(qelath_ctx* threads, uint32_t cm_code) {
  if (cm_code == CM_OK) return;
  u_set_vux_error(threads->qelath_ctx_vuxctx, QELIX_ERR_CLUSTER);
  u_set_comp_error(threads->qelath_ctx_vuxctx, QELIX_COMP_CLUSTER, cm_code);
  th_end_on_cm_failure(threads, cm_code);
}

void upgrade_format(qelath_ctx* threads, qela_upgrade_mode mode) {
  cm_handle* membership = threads->jatctx->huxctx;
  os_status status;
  end_unless_ok(threads, cm_lock_exclusive(status, membership, QELIX_UPGRADE_LOCK));
  const uint32_t rc = qela_upgrade(threads->qelath_ctx_vuxctx, mode);
  const uint32_t unlocked = cm_unlock(status, membership, QELIX_UPGRADE_LOCK);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0, "th_upgrade:12 VUX upgrade failed [%d]", rc);
    abort_with(threads, rc);
  }
  end_unless_ok(threads, unlocked);
}

// A master that died between marking the store IMPORTING and saying so leaves an import that its
// successor has not heard of, and for whose end every starting node waits.
void finish_abandoned_import(qelath_ctx* threads) {
  qelix_state word = qelix_state::NONE;
  if (qelp_get_state(threads->backend_ctx, word) == QELIX_OK && word == qelix_state::IMPORTING) {
    diag_trace(VUXSRV, 1, "th_upgrade: VUX was left in IMPORTING state. Resuming the VUX upgrade.");
    upgrade_format(threads, qela_upgrade_mode::INTERNAL);
  }
}

// One wake-up of the thread.
class Cycle {
 public:
  explicit Cycle(qelath_ctx* threads)
      : threads_(threads), ctx_(threads->qelath_ctx_vuxctx), cluster_(*threads->jatctx) {
    const std::lock_guard lock(threads->qelath_ctx_upgrade_mx);
    trigger_ = std::exchange(threads->qelath_ctx_upgrade_trigger, qelath_trigger::NONE);
    flags_ = std::exchange(threads->qelath_ctx_force_upgrade, false) ? QELIX_FLAG_FORCE : 0;
  }

  void run() {
    if (trigger_ == qelath_trigger::NONE) return;  // the last cycle served this post as well
    th_record_software_versions(threads_);
    if (!calculate()) return;
    if (target_ == published_) {
      write_record(Step::ALREADY_UPGRADED, "10.1", "Already upgraded");
    } else if (trigger_ != qelath_trigger::EXTERNAL) {
      diag_trace(VUXSRV, 1,
                 "th_upgrade:10.2 Uppgrade triggered by Internal trigger. Prev AV [%d]. New calc "
                 "AV [%d].  Upgrade can only proceed by external trigger ",
                 published_, target_);
    } else if (!prepare()) {
      write_record(Step::ABORTED, "14", "Upgrade aborted");
    } else if (target_ > published_ || target_ > VERSION_10_1_0_2) {
      activate();
    }
  }

 private:
  // False when the active version is to stay as it is.
  bool calculate() {
    diag_trace(VUXSRV, 1, "th_upgrade: Starting upgrade calculation");
    const qelm_pubdata own = threads_->qelmctx->pubdata();
    published_ = own.qelm_pubdata_active_version;
    if (th_calc_av(threads_, target_, false, flags_) == QELIX_OK &&
        target_ <= own.qelm_pubdata_software_version) {
      return true;
    }
    // Every next master would meet the same record, and end in its turn.
    if (th_node_left_behind(threads_, flags_)) {
      diag_trace(VUXSRV, 0,
                 "th_upgrade:9.1 A node has a software version on record below the active version "
                 "[%d]. The active version stays until that node has joined with newer software.",
                 published_);
      return false;
    }
    diag_trace(VUXSRV, 0,
               "th_upgrade:9 Shutdown CacheMaster. prev AV [%d] new calc av [%d] my sv [%d]",
               published_, target_, own.qelm_pubdata_software_version);
    abort_with(threads_, QELIX_ERR_VERSION);
  }

  // The steps before the active version changes; false when the upgrade is given up.
  bool prepare() {
    const bool dev = ctx_->qelix_ctx_dev_version;
    if (target_ > VERSION_11_2 && published_ < VERSION_11_2) {
      write_record(Step::FORMAT_BEGINS, "11.1", "Upgrade VUX format");
      upgrade_format(threads_, qela_upgrade_mode::EXTERNAL);
      write_record(Step::FORMAT_ENDED, "12.1", "VUX format upgraded");
    }
    if (udp_upgradeintg_env_set(dev, "abort_after_vux_upgrade")) return false;
    if (target_ <= VERSION_11_2) return true;
    if (!upgrade_membership()) return false;
    return (dev && !udp_upgradeintg_env_set(dev, nullptr)) || upgrade_resources();
  }

  bool upgrade_membership() {
    write_record(Step::MEMBERSHIP_BEGINS, "12.5", "Upgrade JAT");
    const uint32_t timeout_ms = cluster_.qelath_jatctx_misscount * MEMBERSHIP_MS_PER_MISSCOUNT;
    if (uint32_t rc = cm_set_active_version(cluster_.huxctx, target_, timeout_ms)) {
      diag_trace(VUXSRV, 0,
                 "th_upgrade:12.7 Did not successfully complete JAT upgrade. Ret [%d]. Timeout "
                 "[%dms]. Abort upgrade.",
                 rc, timeout_ms);
      return false;
    }
    write_record(Step::MEMBERSHIP_ENDED, "12.8", "JAT upgraded");
    return true;
  }

  bool upgrade_resources() {
    write_record(Step::RESOURCES_REQUESTED, "13.1", "Upgrade YEB");
    const uint32_t misscount = cluster_.qelath_jatctx_misscount;
    const uint32_t polls = misscount != 0 ? misscount * RESOURCE_POLLS_PER_MISSCOUNT
                                          : RESOURCE_POLLS_WITHOUT_MISSCOUNT;
    const bool asked = res_answer_upgrade(threads_->sctx, cluster_.yebv_grp_hdl) == 0;
    Step step = Step::RESOURCES_REQUESTED;
    for (uint32_t poll = 0; asked && poll < polls; ++poll) {
      qelm_sleep_ms(RESOURCE_POLL_MS);
      std::string data;
      end_unless_ok(threads_, cm_group_get_private(cluster_.yebv_grp_hdl, data));
      step = record_from<qelath_upgrade_rec>(data).qelath_upgrade_rec_state;
      if (step == Step::RESOURCES_ENDED) {
        diag_trace(VUXSRV, 1,
                   "th_upgrade:13.4 YEB upgrade ended. Retrieved global data. State [%d]",
                   static_cast<int>(step));
        return true;
      }
    }
    diag_trace(VUXSRV, 0,
               "th_upgrade:13.6 Did not receive YEB UPGRADE END event. State [%d].Abort upgrade.",
               static_cast<int>(step));
    return false;
  }

  void activate() {
    const uint32_t previous = published_;
    if (uint32_t rc = th_upgrade_config(threads_, previous, target_, flags_)) {
      diag_trace(VUXSRV, 0, "th_upgrade:17 Failed [%d] in upgrade config as part of AV change", rc);
      abort_with(threads_, rc);
    }
    if (target_ < previous) return;
    th_aavc(threads_, previous, target_, flags_);
    publish();
    if (target_ > VERSION_10_2) write_record(Step::VERSION_CHANGED, "19", "AV changed");
    if (previous >= VERSION_11_2_0_2 || target_ < VERSION_11_2_0_2) return;
    if (uint32_t rc = qelath_update_grppubdata(threads_)) {
      diag_trace(VUXSRV, 0,
                 "th_upgrade:22 Failed to update and publish group public data. Retval [%d]", rc);
      abort_with(threads_, rc);
    }
  }

  void publish() {
    published_ = target_;
    threads_->qelmctx->change_pubdata(
        [this](qelm_pubdata& own) { own.qelm_pubdata_active_version = target_; });
    if (uint32_t rc = th_publish_pubdata(threads_)) {
      diag_trace(VUXSRV, 0,
                 "th_upgrade:18 Cache Writer failed to update pubdata (%d). Shutdown Cache Writer.",
                 rc);
      end_unless_ok(threads_, rc);
    }
  }

  void write_record(Step step, const char* log_step, const char* meaning) {
    const qelath_upgrade_rec record{RECORD_VERSION, published_, target_, step, {}};
    const uint32_t rc = cm_group_set_private(cluster_.yebv_grp_hdl, bytes_of(record));
    diag_trace(VUXSRV, 1,
               "th_upgrade:%s AV [%d]. State [%d]. %s. Updated global data to the yeb version "
               "group. Return [%d]",
               log_step, target_, static_cast<int>(step), meaning, rc);
    end_unless_ok(threads_, rc);
  }

  qelath_ctx* threads_;
  qelix_ctx* ctx_;
  const qelath_jatctx& cluster_;
  qelath_trigger trigger_;
  uint32_t flags_;
  uint32_t published_ = 0;  // the active version that this node has published
  uint32_t target_ = 0;
};

void qelath_upgrade(qelath_ctx* threads) {
  qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  if (!a_wait_ready(ctx)) return;
  const uint32_t master = threads->jatctx->mastership().master;
  if (master != threads->jatctx->nodenum) {
    diag_trace(VUXSRV, 0, "th_upgrade:6  This node [%d] is not master [%d]",
               threads->jatctx->nodenum, master);
    abort_with(threads, QELIX_ERR_INTERNAL);
  }
  finish_abandoned_import(threads);
  for (;;) {
    threads->qelath_ctx_upgrade_sema.wait();
    if (a_get_state(ctx) == qelix_state::INVALID) return;
    Cycle(threads).run();
  }
}

}  // namespace

uint32_t th_upgrade_spawn(qelath_ctx* threads) {
  if (threads->qelath_ctx_upgrade_tid != 0) {
    diag_trace(VUXSRV, 1, "th_upgrade_spawn: TID non NULL. Upgrade thread already spawned.");
    return QELIX_OK;
  }
  if (const int error = th_spawn(
          threads, "upgrade", [threads] { qelath_upgrade(threads); },
          threads->qelath_ctx_upgrade_tid)) {
    diag_trace(VUXSRV, 0, "th_upgrade_spawn: Upgrade thread spawn failed [%d]", error);
    return QELIX_ERR_INTERNAL;
  }
  return QELIX_OK;
}

uint32_t th_check_upgrade_request(qelath_ctx* threads, bool force) {
  uint32_t version = 0;
  return th_calc_av(threads, version, false, force ? QELIX_FLAG_FORCE : 0);
}

void th_wake_upgrade(qelath_ctx* threads, qelath_trigger trigger, std::string_view version,
                     bool force) {
  {
    const std::lock_guard lock(threads->qelath_ctx_upgrade_mx);
    if (trigger >= threads->qelath_ctx_upgrade_trigger) {
      threads->qelath_ctx_upgrade_trigger = trigger;
      threads->qelath_ctx_upgrade_trigger_av = version;
      threads->qelath_ctx_force_upgrade = force;
    }
  }
  threads->qelath_ctx_upgrade_sema.post();
}
