// Builds the thread layer and starts its threads, one after another.
#include <string>

#include "messaging/context.h"
#include "platform/cluster_utils.h"
#include "platform/diag.h"
#include "platform/membership.h"
#include "platform/store.h"
#include "platform/version.h"
#include "threads/active_version.h"
#include "threads/elector.h"
#include "threads/group_data.h"
#include "threads/listener.h"
#include "threads/maintenance.h"
#include "threads/receiver.h"
#include "threads/thread_layer.h"
#include "util/context_state.h"
#include "util/errors.h"
#include "util/switches.h"
#include "util/text.h"
#include "util/versions.h"

namespace {

constexpr uint32_t TEST_SOFTWARE_VERSION = 0x09100200;  // 9.1.0.2.0

// ---- The records ----

void register_component(diag_comp comp, const char* long_name) {
  const char* name = diag_register_component(comp, long_name);
  diag_trace(comp, 2, "th_init: Successfully registered comp [%s] in huxd.", name);
}

uint32_t build_layer(qelix_ctx* ctx) {
  Owned<qelath_ctx> threads = u_new<qelath_ctx>();
  if (!threads) {
    diag_trace(VUXSRV, 0, "qelath_init: alloc ret null for qelath_ctx");
    return QELIX_ERR_NO_MEMORY;
  }
  threads->jatctx = u_new<qelath_jatctx>();
  if (!threads->jatctx) {
    diag_trace(VUXSRV, 0, "qelath_init: alloc returned null");
    return QELIX_ERR_INTERNAL;
  }
  threads->qelath_ctx_vuxctx = ctx;
  threads->sctx = ctx->qelix_sctx;
  threads->metactx = ctx->metactx;
  threads->qelmctx = ctx->qelmctx;
  threads->backend_ctx = ctx->backend_ctx;
  threads->qelchctx = ctx->qelchctx;
  threads->qelath_ctx_cluname = ctx->qelix_ctx_cluname;
  threads->qelath_ctx_user_max_changed_keys = cu_user_max_changed_keys(ctx->metactx);
  threads->qelath_ctx_delay_op_id = udp_delay_req_env_set(ctx->qelix_ctx_dev_version);
  threads->qelath_ctx_failing_mas_conn =
      udp_failing_mas_conn_env_set(ctx->qelix_ctx_dev_version) ? QELATH_FAIL_ONE_LINK : 0;

  qelath_jatctx& cluster = *threads->jatctx;
  cluster.qelath_jatctx_vuxctx = ctx;
  cluster.huxctx = ctx->qelix_huxctx;
  cluster.nodenum = ctx->nodenum;
  if (ctx->is_node_local()) {
    cluster.master = ctx->nodenum;
  } else {
    cluster.qelath_jatctx_misscount = cm_get_misscount(cluster.huxctx);
    cluster.qelath_jatctx_jatmode = cm_query_mode(cluster.huxctx);
  }
  ctx->qelathctx = threads.release();
  return QELIX_OK;
}

uint32_t note_registry_id(qelath_ctx* threads) {
  uint32_t id = 0;
  if (const uint32_t rc = qelp_get_id(threads->backend_ctx, &id, nullptr, nullptr)) return rc;
  diag_trace(VUXSRV, 2, "th_init:2: got vux id from backend vux id = %u, ret code = %u", id,
             QELIX_OK);
  threads->qelmctx->change_pubdata([&](qelm_pubdata& own) {
    own.qelm_pubdata_vuxid = id;
    own.qelm_pubdata_dev_hash_ids = {};
  });
  return QELIX_OK;
}

uint32_t check_software_version(qelath_ctx* threads) {
  qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  if (udp_version_env_set(ctx->qelix_ctx_dev_version)) {
    ctx->qelix_ctx_software_version = ver_to_text(TEST_SOFTWARE_VERSION);
    threads->qelmctx->change_pubdata(
        [](qelm_pubdata& own) { own.qelm_pubdata_software_version = TEST_SOFTWARE_VERSION; });
  }
  const std::string key = ctx->is_node_local() ? "SYSTEM.version.localhost"
                                               : "SYSTEM.version.hostnames." + ctx->hostname;
  std::string stored;
  if (const uint32_t rc = th_backend_get_value(threads->backend_ctx, key, stored)) {
    diag_trace(VUXSRV, 1, "th_init: Failed to open/get software version key [%s] [%u]", key.c_str(),
               rc);
    return QELIX_OK;
  }
  if (u_version_compatible(ctx->qelix_ctx_software_version, stored) == Compatibility::COMPATIBLE) {
    return QELIX_OK;
  }
  diag_trace(VUXSRV, 0, "th_init: SV in context [%s] doesn't match with SV for node [%s]",
             ctx->qelix_ctx_software_version.c_str(), stored.c_str());
  return QELIX_ERR_VERSION;
}

// ---- The cluster as it is before this node joins ----

void log_member(uint32_t node, const qelm_pubdata& data) {
  diag_trace(VUXSRV, 1,
             "th_init:1: FROM PUBDATA Node num [%u]Remote Listening Port [%u] Cache invalidation "
             "port [%u]",
             node, data.qelm_pubdata_qelm_con.remote_listening_port,
             data.qelm_pubdata_qelm_con.cache_invalidation_port);
  if (data.qelm_pubdata_software_version < VERSION_11_2) return;
  diag_trace(VUXSRV, 1,
             "th_init:1.1: FROM PUBDATA Node num [%u]HUXC Private IP or ZORV connect string [%s] ",
             node, data.qelm_pubdata_priv_nodename);
}

uint32_t read_members(qelath_ctx* threads) {
  qelath_jatctx& cluster = *threads->jatctx;
  os_status status;
  // Only a first impression: the elector's first event tells who the members are.
  cm_group_query_members(status, cluster.huxctx, threads->group_name(), cluster.clustermap);
  for (uint32_t node = 0; node < QELIX_MAX_NODES; ++node) {
    if (!cluster.clustermap.test(node) || node == cluster.nodenum) continue;
    const uint32_t rc = th_get_pubdata(threads, node);
    if (rc == QELIX_ERR_PEER_DIED) {
      diag_trace(VUXSRV, 1, "th_init: get_pubdata retval [%u]. Member [%u] might have gone down",
                 rc, node);
      diag_trace(VUXSRV, 1, "th_init: Failed to retrieve pubdata. Expect a rcfg");
    } else if (rc != QELIX_OK) {
      diag_trace(VUXSRV, 0, "th_init:12: Failed in get_pubdata [%u].", rc);
      return QELIX_ERR_INTERNAL;
    } else {
      cluster.qelath_jatctx_hnalive = node;
      log_member(node, *cluster.qelath_jatctx_pubdata_table[node]);
    }
  }
  return QELIX_OK;
}

void publish_name(qelath_ctx* threads, const std::string& name) {
  threads->qelmctx->change_pubdata(
      [&](qelm_pubdata& own) { copy_text(own.qelm_pubdata_priv_nodename, name); });
}

// Nodes of an old cluster publish no name, and find each other by the membership service's.
uint32_t use_private_name(qelath_ctx* threads) {
  qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  if (const uint32_t rc = cm_private_name_by_node(ctx->qelix_huxctx, ctx->nodenum, ctx->nodename)) {
    diag_trace(VUXSRV, 0, "th_init: cm_private_name_by_node() returned [%u]. Return [%u]", rc,
               QELIX_ERR_CLUSTER);
    return QELIX_ERR_CLUSTER;
  }
  diag_trace(VUXSRV, 1,
             "th_init: Upgrade not complete yet. Using private node name [%s] to listen.",
             ctx->nodename.c_str());
  publish_name(threads, ctx->nodename);
  return QELIX_OK;
}

uint32_t choose_address_scheme(qelath_ctx* threads) {
  const qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  uint32_t version = 0;
  if (const uint32_t rc = th_calc_av(threads, version, true, 0)) {
    diag_trace(VUXSRV, 0, "th_init: Decide whether to use ZORV. Failed to calculate AV ret [%u]",
               rc);
    return rc;
  }
  threads->qelath_ctx_use_zorv = version >= VERSION_11_2_0_2;
  diag_trace(VUXSRV, 1, "th_init: Decided to use %s",
             threads->qelath_ctx_use_zorv ? "ZORV" : "HUXC");
  if (threads->qelath_ctx_use_zorv) {
    publish_name(threads, std::string(QELM_ZORV_PREFIX) + "<" + ctx->hostname + ">");
  } else if (version < VERSION_11_2) {
    if (const uint32_t rc = use_private_name(threads)) return rc;
  }
  threads->nodename = ctx->nodename;
  return QELIX_OK;
}

// ---- The threads ----

struct StartedThread {
  const char* name;
  qelix_state state;
  uint32_t (*spawn)(qelath_ctx*);
};

constexpr StartedThread REMOTE_LISTENER{
    "Remote listener", qelix_state::STARTING_REMOTE_LISTENER,
    [](qelath_ctx* threads) { return qelath_listener_spawn(threads, qelath_conntype::REMOTE); }};
constexpr StartedThread LOCAL_LISTENER{
    "Local listener", qelix_state::STARTING_LOCAL_LISTENER,
    [](qelath_ctx* threads) { return qelath_listener_spawn(threads, qelath_conntype::LOCAL); }};
constexpr StartedThread RECEIVER{"Cache mgr invalidation", qelix_state::STARTING_RECEIVER,
                                 qelath_cache_mgr_spawn};
constexpr StartedThread ELECTOR{"Master elector thread", qelix_state::STARTING_ELECTOR,
                                qelath_master_spawn};

// Returns with the thread's report.
uint32_t start(qelath_ctx* threads, const StartedThread& thread) {
  a_set_state(threads->qelath_ctx_vuxctx, thread.state);
  if (const uint32_t rc = thread.spawn(threads)) {
    diag_trace(VUXSRV, 0, "th_init: %s spawn failed [%u]", thread.name, rc);
    return rc;
  }
  threads->qelath_ctx_init_sema.wait();
  if (threads->valid) {
    diag_trace(VUXSRV, 4, "th_init: %s reached valid state", thread.name);
    return QELIX_OK;
  }
  diag_trace(VUXSRV, 0, "th_init: %s did not reach valid state", thread.name);
  const uint32_t rc = u_get_error(threads->qelath_ctx_vuxctx).qelix_err_vux_error;
  return rc != QELIX_OK ? rc : QELIX_ERR_INTERNAL;
}

uint32_t start_node_local(qelath_ctx* threads) {
  if (const uint32_t rc = start(threads, LOCAL_LISTENER)) return rc;
  diag_trace(VUXSRV, 2, "th_init:4: succ");
  return QELIX_OK;
}

uint32_t start_clustered(qelath_ctx* threads) {
  if (const uint32_t rc = read_members(threads)) return rc;
  if (const uint32_t rc = choose_address_scheme(threads)) return rc;
  // The order is that of the ports in the published name.
  for (const StartedThread& thread : {REMOTE_LISTENER, LOCAL_LISTENER, RECEIVER, ELECTOR}) {
    if (const uint32_t rc = start(threads, thread)) return rc;
  }
  if (th_snap_local_spawn(threads) != QELIX_OK) {
    diag_trace(VUXSRV, 1,
               "th_init: warning: spawn failed. VUX backup metadata cannot be copied to NAX.");
  }
  diag_trace(VUXSRV, 2, "th_init:3: succ");
  return QELIX_OK;
}

}  // namespace

uint32_t qelath_init(qelix_ctx* ctx) {
  a_set_state(ctx, qelix_state::STARTING_THREADS);
  register_component(VUXSRV, "VUX server component");
  register_component(VUXMAS, "VUX master thread component");
  if (const uint32_t rc = build_layer(ctx)) return rc;
  qelath_ctx* threads = ctx->qelathctx;
  if (const uint32_t rc = note_registry_id(threads)) return rc;
  if (const uint32_t rc = check_software_version(threads)) return rc;
  return ctx->is_node_local() ? start_node_local(threads) : start_clustered(threads);
}
