#include "api/api_call.h"

#include <string>
#include <string_view>

#include "messaging/context.h"
#include "platform/diag.h"
#include "platform/os.h"
#include "platform/store.h"
#include "records/key.h"
#include "records/thread_layer.h"
#include "server/writer_check.h"
#include "util/context_state.h"
#include "util/errors.h"
#include "util/tags.h"

namespace {

constexpr uint32_t RETRY_PAUSE_MS = 50;
constexpr uint32_t SHORT_BUDGET = 300;  // of pauses: a server restarts, or learns who is master
constexpr uint32_t LONG_BUDGET = 3600;  // a master is replaced
constexpr uint32_t MAX_RECONFIGURATIONS = 510;
constexpr uint32_t NO_RECONFIGURATION = 1;  // a component code of the cluster services

bool is_master_trouble(uint32_t code) {
  return code == QELIX_ERR_CONNECTION_LOST || code == QELIX_ERR_NOT_MASTER ||
         code == QELIX_ERR_TRANSFER;
}

// ---- The retries of a client: it polls ----

bool is_server_trouble(uint32_t code) {
  return is_master_trouble(code) || code == QELIX_ERR_NO_SERVER;
}

bool passes_soon(uint32_t code) {
  return code == QELIX_ERR_NO_SERVER || code == QELIX_ERR_NOT_MASTER;
}

const char* retry_wording(std::string_view function) {
  if (function == "qelix_create_n_set_key_int") return "Retry";
  if (function.find("_key_security") != std::string_view::npos) return "Attempt retry";
  return "Attempting retry";
}

uint32_t run_as_client(qelix_ctx* ctx, const char* function, uint32_t flags, Attempt attempt,
                       FailFast fail_fast) {
  uint32_t code = attempt();
  if (!is_server_trouble(code)) return code;
  const bool impatient = (flags & QELIX_FLAG_FAIL_FAST) != 0;
  if (impatient && fail_fast == FailFast::ON_ANY_RETRY) {
    diag_trace(VUXAPI, 0,
               "%s: Fail Fast flag is set and the VUX service on local/remote node is temporarily "
               "unavailable. Exiting the API without retrying the operation. Retval:[%d]",
               function, code);
    return QELIX_ERR_FAIL_FAST;
  }
  uint32_t budget = passes_soon(code) ? SHORT_BUDGET : LONG_BUDGET;
  for (uint32_t i = 0; i < budget && is_server_trouble(code); ++i) {
    if (impatient && code == QELIX_ERR_NO_SERVER) {
      diag_trace(VUXAPI, 0,
                 "%s: Fail Fast flag is set and VUX server is not found. Exiting the API.",
                 function);
      break;
    }
    if (budget == LONG_BUDGET && passes_soon(code)) {
      budget = i + SHORT_BUDGET;
      diag_trace(VUXAPI, 4, "%s: iter_count is set to %d", function, budget);
    }
    qelm_sleep_ms(RETRY_PAUSE_MS);
    diag_trace(VUXAPI, 1, "%s: Node Failure. %s #%d", function, retry_wording(function), i);
    u_reset_error(ctx);
    code = attempt();
  }
  return code;
}

// ---- The retries of the cluster registry's server: it follows the change of master ----

struct ServerRetry {
  qelath_jatctx* jatctx;
  uint32_t master;  // to whom the last attempt went
  uint32_t reconfigurations = 0;
  uint32_t iterations = 0;  // of the present failure

  // A transfer that fails on the master itself is nothing that another master would cure.
  [[nodiscard]] bool may_cure(uint32_t code) const {
    return is_master_trouble(code) && (code != QELIX_ERR_TRANSFER || master != jatctx->nodenum);
  }
};

// Waits until an attempt that ended with `failure` is worth repeating. A server whose master is
// gone and stays unreplaced does not return.
uint32_t caching_retry(qelix_ctx* ctx, ServerRetry& retry, uint32_t failure) {
  if (retry.reconfigurations >= MAX_RECONFIGURATIONS) {
    diag_trace(NO_COMP, 0, "caching_retry: Reconfig number mre than max nodes [%d]",
               retry.reconfigurations);
    return QELIX_ERR_CLUSTER;
  }
  diag_trace(NO_COMP, 2, "caching_retry: rcfg count [%d], iter count [%d]", retry.reconfigurations,
             retry.iterations);
  if (retry.iterations >= SHORT_BUDGET) {
    diag_trace(NO_COMP, 0, "caching_retry: Master must have failed to get rcfg");
    return QELIX_ERR_CLUSTER;
  }
  ++retry.iterations;
  diag_trace(NO_COMP, 1, "caching_retry: Node Failure. Attempting retry #%d", retry.iterations);
  if (failure == QELIX_ERR_NOT_MASTER) {
    qelm_sleep_ms(RETRY_PAUSE_MS);
    return QELIX_OK;
  }
  if (!qelas_writerchanged(ctx, retry.jatctx, retry.master)) {
    diag_trace(NO_COMP, 0, "caching_retry: Failed to get reconfig on this node");
    u_set_comp_error(ctx, QELIX_COMP_CLUSTER, NO_RECONFIGURATION);
    qelix_ctx_abort(ctx);
  }
  retry.master = retry.jatctx->mastership().master;
  return QELIX_OK;
}

uint32_t run_as_server(qelix_ctx* ctx, const char* function, uint32_t flags, Attempt attempt) {
  qelath_jatctx* jatctx = ctx->qelathctx->jatctx.get();
  ServerRetry retry{jatctx, jatctx->mastership().master};
  uint32_t code = attempt();
  if (is_master_trouble(code) && (flags & QELIX_FLAG_FAIL_FAST) != 0) {
    diag_trace(VUXAPI, 0,
               "%s: Fail Fast flag is set and the VUX service is temporarily unavailable. Exiting "
               "the API without retrying the operation. Retval:[%d]",
               function, code);
    return QELIX_ERR_FAIL_FAST;
  }
  while (retry.may_cure(code)) {
    const uint32_t previous = code;
    if (const uint32_t rc = caching_retry(ctx, retry, previous)) return rc;
    u_reset_error(ctx);
    code = attempt();
    if (code != QELIX_ERR_NOT_MASTER || previous != QELIX_ERR_NOT_MASTER) {
      retry.iterations = 0;
      ++retry.reconfigurations;
    }
  }
  return code;
}

// ---- Recording ----

bool is_store_failure(uint32_t code) {
  switch (code) {
    case QELIX_ERR_NOT_SET_UP:
    case QELIX_ERR_STORAGE:
    case QELIX_ERR_DISK_FULL:
    case QELIX_ERR_ID_MISMATCH:
    case QELIX_ERR_CORRUPT:
    case QELIX_ERR_NO_QUORUM:
    case QELIX_ERR_STALE_CONFIG:
    case QELIX_ERR_BAD_FILE:
    case QELIX_ERR_STORE_IN_USE:
    case QELIX_ERR_NOT_CONFIGURED: return true;
    default: return false;
  }
}

// Elsewhere a failure of the store is the master's, and the reason that this thread knows is old.
bool works_on_own_store(const qelix_ctx* ctx) {
  if (!ctx->is_server()) return !ctx->is_client();
  const qelath_jatctx& jatctx = *ctx->qelathctx->jatctx;
  return jatctx.mastership().master == jatctx.nodenum;
}

void record_failure(qelix_ctx* ctx, uint32_t code) {
  if (is_store_failure(code) && works_on_own_store(ctx)) {
    const std::string reason = qelp_last_error();
    if (!reason.empty()) u_set_comp_error(ctx, QELIX_COMP_RAW_TEXT, code, {reason});
  }
  u_set_vux_error_unless_worded(ctx, code);
}

}  // namespace

bool is_own_context(const qelix_ctx* ctx) {
  return ctx != nullptr && u_check_tag(ctx->qelix_ctx_tag, QELIX_CTX_TAG) &&
         ctx->qelix_ctx_pid == os_pid_self();
}

bool is_usable(const qelix_ctx* ctx) {
  return is_own_context(ctx) && a_get_state(ctx) != qelix_state::INVALID;
}

bool is_open(const qelix_ctx* ctx, const QELIXKEY* key) {
  return key != nullptr && u_check_tag(key->qelix_key_tag, QELIX_KEY_TAG) &&
         key->qelix_key_ctx == ctx;
}

ApiCall::ApiCall(qelix_ctx* ctx, const char* function)
    : ctx_(ctx), function_(function), usable_(is_usable(ctx)) {
  if (usable_) u_reset_error(ctx);
}

uint32_t ApiCall::finish(uint32_t code) const {
  if (code == QELIX_OK) return code;
  if (code == QELIX_ERR_CONNECTION_LOST || code == QELIX_ERR_NOT_MASTER) code = QELIX_ERR_CLUSTER;
  // The code matters more than its text.
  without_exceptions([&] {
    record_failure(ctx_, code);
    return QELIX_OK;
  });
  return code;
}

uint32_t ApiCall::with_retry(uint32_t flags, Attempt attempt, FailFast fail_fast) const {
  return finish(without_exceptions([&] {
    if (ctx_->is_client()) return run_as_client(ctx_, function_, flags, attempt, fail_fast);
    if (ctx_->is_server() && !ctx_->is_node_local()) {
      return run_as_server(ctx_, function_, flags, attempt);
    }
    return attempt();
  }));
}
