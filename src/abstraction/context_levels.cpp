/*
 * Builds, stops and frees the parts of a context that depend on its level. a_init_level picks one
 * of five ways: format a store, open it for writing, open it for reading, connect as a client, or
 * bring up a whole server in a fixed series of steps. The steps share nothing but the context: one
 * stores a handle in it and later ones pick it up, so their order matters. On failure nothing is
 * undone here; the handles stay in the context until a_free_level releases them. For a server
 * a_stop_level comes before that, and its answer decides whether freeing is allowed.
 */
#include "abstraction/context_levels.h"

#include <cinttypes>

#include "abstraction/format_upgrade.h"
#include "abstraction/security.h"
#include "cache/cache.h"
#include "client/connection_pool.h"
#include "messaging/context.h"
#include "platform/cluster_utils.h"
#include "platform/diag.h"
#include "platform/membership.h"
#include "platform/os.h"
#include "platform/store.h"
#include "platform/threads.h"
#include "threads/thread_layer.h"
#include "util/context_state.h"
#include "util/errors.h"

namespace {

// Logs how a step of the start-up went, and passes its code on.
uint32_t outcome(uint32_t code, const char* step, const char* part) {
  if (code == QELIX_OK) {
    diag_trace(VUXAPI, 2, "a_init:%s: %s init successful", step, part);
  } else {
    diag_trace(VUXAPI, 0, "a_init:%s!: %s init unsuccessful : [%u]", step, part, code);
  }
  return code;
}

// ---- The store ----

uint32_t with_store_reason(qelix_ctx* ctx, uint32_t code) {
  // Success passes straight through. A failure is recorded in the context together with the
  // store's own text, if there is one, and the code comes back unchanged, so this can be wrapped
  // around a store call without altering what the caller sees.
  if (code == QELIX_OK) return code;
  if (const std::string reason = qelp_last_error(); !reason.empty()) {
    diag_trace(VUXAPI, 1, "a_init: %s", reason.c_str());
    u_set_comp_error(ctx, QELIX_COMP_RAW_TEXT, code, {reason});
  }
  return code;
}

uint32_t open_store(qelix_ctx* ctx) {
  return qelp_init(&ctx->backend_ctx, ctx->metactx, ctx->qelix_ctx_type, ctx->bootlevel);
}

uint32_t set_up_store(qelix_ctx* ctx, const char* step) {
  // The root's attribute is built from the context's security context, which must therefore be in
  // place before a level that may set up a store is started.
  const qelix_security root =
      a_build_secattr(*ctx->qelix_ctx_secctx, QELIX_PERM_ALL, QELIX_PERM_MOVE, QELIX_PERM_NONE);
  const uint32_t rc = with_store_reason(
      ctx, qelp_setup(&ctx->backend_ctx, ctx->metactx, ctx->qelix_ctx_type, ctx->bootlevel, root));
  if (rc != QELIX_OK) diag_trace(VUXAPI, 0, "a_init:%s!: Setup unsuccessful : [%u]", step, rc);
  return rc;
}

uint32_t init_formatter(qelix_ctx* ctx) {
  diag_trace(VUXAPI, 4, "a_init: calling qelp_setup");
  // No attempt is made to open an existing store first; formatting goes directly to the set-up.
  if (const uint32_t rc = set_up_store(ctx, "3")) return rc;
  return outcome(QELIX_OK, "4", "Backend");
}

uint32_t init_writer(qelix_ctx* ctx) {
  uint32_t rc = open_store(ctx);
  // A writer may be the first to use this location. Only the code for a store that was not set up
  // leads to the set-up; any other failure of the opening goes on to the check below and is
  // returned.
  if (rc == QELIX_ERR_NOT_SET_UP) {
    rc = set_up_store(ctx, "5");
    if (rc != QELIX_OK) return rc;
    diag_trace(VUXAPI, 0, "a_init:6a: Backend init successful");
  }
  // A store that was just set up also passes here, with rc at QELIX_OK, so both ways reach the
  // recovery of devices.
  if (outcome(with_store_reason(ctx, rc), "6b", "Backend") != QELIX_OK) return rc;
  qelp_recover(ctx->backend_ctx);  // a device that stays behind does not keep the others from use
  return QELIX_OK;
}

uint32_t init_reader(qelix_ctx* ctx) {
  return outcome(with_store_reason(ctx, open_store(ctx)), "7", "Backend");
}

// ---- A client ----

uint32_t init_client(qelix_ctx* ctx) {
  diag_trace(VUXAPI, 2, "a_init:10: AUTH LOC [%s]", ctx->qelix_ctx_authloc.c_str());
  // Messaging comes first because the client is built on its handle. A client has no place in the
  // cluster and passes 0 where a server passes its node number.
  if (const uint32_t rc = qelm_init(&ctx->qelmctx, 0, ctx)) return outcome(rc, "11", "Messaging");
  diag_trace(VUXAPI, 2, "a_init:11: Messaging init successful.");
  if (const uint32_t rc = qelac_init(&ctx->qelacctx, ctx->qelmctx, qelac_type::DEFAULT, nullptr,
                                     ctx->qelix_ctx_secctx)) {
    // A program may well look for a server that is not up, so this failure is logged quietly.
    diag_trace(VUXAPI, 2, "a_init:12!: Client init unsuccessful : [%u]", rc);
    return rc;
  }
  diag_trace(VUXAPI, 2, "a_init:12: Client init successful.");
  return QELIX_OK;
}

// ---- A server ----

uint32_t cluster_failure(qelix_ctx* ctx, uint32_t cm_code, const os_status& status) {
  // The cluster layer's own code and the logged status go into the context's error; the caller
  // gets just the general cluster code.
  u_set_comp_error(ctx, QELIX_COMP_CLUSTER, cm_code, {a_log_rodi(status, VUXAPI)});
  return QELIX_ERR_CLUSTER;
}

// Joins the cluster layer and learns from it who this node is: number, host name, private address
// and cluster name. The later calls need the handle that cm_init stores in the context. If one of
// them fails, the handle stays there and a_free_level ends it.
uint32_t a_init_huxss(qelix_ctx* ctx) {
  os_status status;
  uint32_t rc = cm_init(status, ctx->metactx, &ctx->qelix_huxctx);
  diag_trace(VUXAPI, 4, "a_init_huxss: cm_init retval [%u]", rc);
  if (rc != CM_OK) {
    diag_trace(VUXAPI, 0, "a_init_huxss: failed to call huxsinit (%u)", rc);
    return cluster_failure(ctx, rc, status);
  }
  ctx->nodenum = cm_local_node_number(ctx->qelix_huxctx);
  diag_trace(VUXAPI, 2, "a_init_huxss: running on node %u", ctx->nodenum);

  rc = cm_host_by_node(ctx->qelix_huxctx, ctx->nodenum, ctx->hostname);
  if (rc != CM_OK) {
    diag_trace(VUXAPI, 0, "a_init_huxss: failed to call cm_host_by_node (%u)", rc);
    u_set_comp_error(ctx, QELIX_COMP_CLUSTER, rc);
    return QELIX_ERR_CLUSTER;
  }
  diag_trace(VUXAPI, 2, "a_init_huxss: inside qela hostname=[%s]", ctx->hostname.c_str());

  const std::optional<std::string> address = cu_private_address(ctx->metactx);
  if (!address) {
    diag_trace(VUXAPI, 0, "a_init_huxss: failed to call cu_private_address (%u)", OS_FAILED);
    u_set_comp_error(ctx, QELIX_COMP_PRIVATE_ADDRESS, OS_FAILED);
    return QELIX_ERR_NO_PRIVATE_ADDRESS;
  }
  ctx->nodename = *address;
  diag_trace(VUXAPI, 2, "a_init_huxss: inside qela nodename=[%s]", ctx->nodename.c_str());

  ctx->qelix_ctx_cluname = cm_cluster_name(ctx->qelix_huxctx);
  diag_trace(VUXAPI, 2, "a_init_huxss: CLUSTER NAME = [%s]", ctx->qelix_ctx_cluname.c_str());
  return QELIX_OK;
}

uint32_t join_cluster(qelix_ctx* ctx) {
  // A node-local server has no cluster to join. Its qelix_huxctx is not set here, which is why
  // later steps test is_node_local() before they touch the cluster lock or the upgrade state.
  return outcome(ctx->is_node_local() ? QELIX_OK : a_init_huxss(ctx), "13", "Plexvane");
}

uint32_t init_cache(qelix_ctx* ctx) {
  diag_trace(VUXAPI, 2, "a_init:14: AUTH LOC : [%s]", ctx->qelix_ctx_authloc.c_str());
  if (const uint32_t rc = ch_init(&ctx->qelchctx, ctx)) {
    diag_trace(VUXAPI, 0, "a_init:15: Cache init unsuccessful : [%u]", rc);
    return rc;
  }
  return outcome(QELIX_OK, "15", "Cache");
}

// The lock keeps a node from opening the store while a format upgrade replaces it.
uint32_t open_shared_store(qelix_ctx* ctx) {
  os_status status;
  if (const uint32_t rc = cm_lock_shared(status, ctx->qelix_huxctx, QELIX_UPGRADE_LOCK)) {
    diag_trace(VUXAPI, 0,
               "a_init:15.1: Failed to acquire the shared cluster lock. Return:[%u] rodi:[%u]", rc,
               status.category);
    return cluster_failure(ctx, rc, status);
  }
  diag_trace(VUXAPI, 2, "a_init:15.2: Successfully acquired the shared cluster lock.");
  // The result is held back rather than returned at once, so that the lock is released after a
  // failed opening too.
  const uint32_t opened = with_store_reason(ctx, open_store(ctx));
  // A failed release outranks the result of the opening: the caller gets the cluster error even if
  // the store opened well.
  if (const uint32_t rc = cm_unlock(status, ctx->qelix_huxctx, QELIX_UPGRADE_LOCK)) {
    diag_trace(VUXAPI, 0,
               "a_init:16.1: Failed to release the shared cluster lock. Return[%u] rodi:[%u]", rc,
               status.category);
    return cluster_failure(ctx, rc, status);
  }
  diag_trace(VUXAPI, 2, "a_init:16.2: Successfully released the shared cluster lock.");
  return opened;
}

uint32_t init_server_store(qelix_ctx* ctx) {
  return outcome(
      ctx->is_node_local() ? with_store_reason(ctx, open_store(ctx)) : open_shared_store(ctx), "16",
      "Backend");
}

uint32_t init_server_messaging(qelix_ctx* ctx) {
  // Uses the node number that join_cluster has stored, so it cannot move ahead of that step.
  return outcome(qelm_init(&ctx->qelmctx, ctx->nodenum, ctx), "17", "Messaging");
}

uint32_t finish_interrupted_upgrade(qelix_ctx* ctx) {
  // This needs the store open, and the cluster handle for the lock. It must be over before the
  // threads start, since it may close the store and import it anew.
  const uint32_t rc = ctx->is_node_local() ? QELIX_OK : a_upgrade_cluster_failure(ctx);
  if (rc != QELIX_OK) {
    diag_trace(VUXAPI, 0, "a_init:17.1: Failed in a_upgrade_cluster_failure. Retval [%u]", rc);
  }
  return rc;
}

uint32_t start_threads(qelix_ctx* ctx) { return outcome(qelath_init(ctx), "18", "Thread"); }

uint32_t init_master_client(qelix_ctx* ctx) {
  // The server's own client needs the messaging handle and the thread context, which is
  // dereferenced here, so this step comes last. A node-local server does without such a client.
  const uint32_t rc = ctx->is_node_local()
                          ? QELIX_OK
                          : qelac_init(&ctx->qelacctx, ctx->qelmctx, qelac_type::CACHE_LOCAL,
                                       ctx->qelathctx->jatctx.get(), ctx->qelix_ctx_secctx);
  // The real code is only in the log; the caller sees QELIX_ERR_INTERNAL for whatever went wrong
  // here.
  return outcome(rc, "19", "Client") == QELIX_OK ? QELIX_OK : QELIX_ERR_INTERNAL;
}

uint32_t init_server(qelix_ctx* ctx) {
  diag_trace(VUXAPI, 4, "a_init: caching level init");
  // Each connection takes a descriptor: every user's, every other node's, and every caller's that
  // has yet to prove itself a node.
  const uint64_t descriptors = os_raise_descriptor_limit();
  diag_trace(VUXAPI, 2, "a_init: up to %" PRIu64 " descriptors may be open", descriptors);
  // The steps run in this order and the first failure ends the series. Messaging needs the node
  // number from the cluster, the shared opening of the store needs the cluster lock, and the
  // client needs both messaging and threads.
  for (const auto step : {join_cluster, init_cache, init_server_store, init_server_messaging,
                          finish_interrupted_upgrade, start_threads, init_master_client}) {
    if (const uint32_t rc = step(ctx)) return rc;
  }
  // The alert names the log only when it can be used; otherwise that argument is empty.
  const std::string log = diag_log_usable() ? ctx->qelix_ctx_logname : "";
  a_alert(ctx, qelix_alert::SERVER_STARTED, {ctx->hostname, log});
  return QELIX_OK;
}

}  // namespace

uint32_t a_init_level(qelix_ctx* ctx) {
  switch (ctx->bootlevel) {
    case QELIX_LEVEL_FORMAT: return init_formatter(ctx);
    case QELIX_LEVEL_STORAGE:
    case QELIX_LEVEL_UNCHECKED_WRITE: return init_writer(ctx);
    case QELIX_LEVEL_STORAGE_REREAD:
    case QELIX_LEVEL_UNCHECKED_READ:
    case QELIX_LEVEL_STORAGE_READ: return init_reader(ctx);
    case QELIX_LEVEL_CLIENT:
    case QELIX_LEVEL_POOLED_CLIENT: return init_client(ctx);
    case QELIX_LEVEL_SERVER: return init_server(ctx);
    default: return QELIX_ERR_BAD_LEVEL;
  }
}

bool a_stop_level(qelix_ctx* ctx) {
  // Without a thread context there is nothing to wait for, so the caller may go on to free the
  // context. This covers the levels below a server and a server whose start failed before its
  // threads.
  if (ctx->qelathctx == nullptr) return true;
  // The flag and the state change before the threads are told to stop, so a thread that is still
  // at work can already see that the context is going down.
  ctx->qelix_ctx_stopping = true;
  a_set_state(ctx, qelix_state::INVALID);
  qelath_stop(ctx->qelathctx);
  if (!thr_any_running(ctx->qelix_sctx)) return true;
  // The backend stays for the threads, but the devices are free for a restore or another server.
  qelp_terminate(ctx->backend_ctx, QELP_REOPEN);
  diag_flush();
  return false;
}

// Each part goes before those that it uses.
void a_free_level(qelix_ctx* ctx) {
  // The tests for null let this run on a context whose start was cut short. If a server failed at
  // messaging, for example, only the cache, the store and the cluster handle are there to be
  // released.
  if (ctx->qelacctx != nullptr) qelac_terminate(ctx->qelacctx);
  if (ctx->qelathctx != nullptr) qelath_free_ctx(ctx->qelathctx);
  if (ctx->qelchctx != nullptr) ch_terminate(ctx->qelchctx);
  if (ctx->qelmctx != nullptr) qelm_terminate(ctx->qelmctx);
  if (ctx->backend_ctx != nullptr) qelp_terminate(ctx->backend_ctx, 0);
  if (ctx->qelix_huxctx != nullptr) cm_term(ctx->qelix_huxctx);
}
