#include "messaging/context.h"

#include "messaging/ipc_failure.h"
#include "platform/clock.h"
#include "platform/cluster_utils.h"
#include "platform/membership.h"
#include "platform/version.h"
#include "util/allocator.h"
#include "util/switches.h"
#include "util/text.h"

namespace {

// Where the two servers listen above the base port, when local clients use TCP.
constexpr uint32_t NODE_LOCAL_PORT_OFFSET = 12;
constexpr uint32_t CLUSTER_PORT_OFFSET = 50;

void choose_local_form(qelm_ctx& qelm, const qelix_ctx& ctx) {
  const uint32_t emulated_node = udp_node_emulation(ctx.qelix_ctx_dev_version);
  uint32_t& port = qelm.qelm_ctx_pubdata.qelm_pubdata_qelm_con.local_listening_port;
  if (const std::optional<uint32_t> base = cu_tcp_base_port(ctx.metactx)) {
    qelm.qelm_ctx_local_conn_type = qelm_local_conn::TCP;
    port = *base +
           (ctx.is_node_local() ? NODE_LOCAL_PORT_OFFSET : CLUSTER_PORT_OFFSET + emulated_node);
  } else {
    port = emulated_node;
  }
}

uint32_t describe_node(qelm_pubdata& pubdata, const qelix_ctx& ctx) {
  pubdata.qelm_pubdata_software_version = ver_from_text(ctx.qelix_ctx_software_version);
  if (pubdata.qelm_pubdata_software_version == 0) {
    diag_trace(NO_COMP, 0, "qelm_init:10: Could not fill software version in pub data");
    return QELIX_ERR_COMMUNICATION;
  }
  if (ctx.is_node_local()) return QELIX_OK;
  if (ctx.is_server() && ctx.nodename.empty()) {
    diag_trace(VUXMSG, 0, "qelm_init:11: NULL private nodename. Return [%d]",
               QELIX_ERR_COMMUNICATION);
    return QELIX_ERR_COMMUNICATION;
  }
  copy_text(pubdata.qelm_pubdata_priv_nodename, ctx.nodename);
  return QELIX_OK;
}

}  // namespace

uint32_t qelm_init(qelm_ctx** qelm, uint32_t nodenum, qelix_ctx* ctx) {
  if (ctx->metactx == nullptr) {
    diag_trace(NO_COMP, 0, "qelm_init: null metacontext");
    return QELIX_ERR_COMMUNICATION;
  }
  const char* component = diag_register_component(VUXMSG, "VUX message component");
  diag_trace(VUXMSG, 2, "qelm_init: Successfully registered comp [%s] in huxd.", component);

  Owned<qelm_ctx> made = u_new<qelm_ctx>();
  if (!made) {
    diag_trace(VUXMSG, 0, "qelm_init:10:could not allocate memory");
    return QELIX_ERR_COMMUNICATION;
  }
  made->qelm_ctx_vuxctx = ctx;
  made->nodenum = nodenum;
  choose_local_form(*made, *ctx);
  if (const uint32_t rc = describe_node(made->qelm_ctx_pubdata, *ctx)) return rc;

  auto lease = ctx->qelix_huxctx != nullptr ? cm_lease(ctx->qelix_huxctx) : nullptr;
  if (const uint32_t code = ipc_context_create(ctx->metactx, std::move(lease), &made->zorvctx)) {
    diag_trace(VUXMSG, 0, "qelm_init:2: Could not create context %d", code);
    return qelm_report_failure(made.get(), code);
  }
  *qelm = made.release();
  return QELIX_OK;
}

void qelm_terminate(qelm_ctx* qelm) {
  if (qelm == nullptr) return;
  ipc_context_destroy(qelm->zorvctx);
  u_delete(qelm);
}

void qelm_sleep_ms(uint32_t milliseconds) {
  constexpr uint64_t MICROSECONDS_PER_MS = 1000;
  sleep_us(milliseconds * MICROSECONDS_PER_MS);
}

std::string qelm_local_address(const qelm_ctx* qelm) {
  const uint32_t port = qelm->pubdata().qelm_pubdata_qelm_con.local_listening_port;
  if (qelm->qelm_ctx_local_conn_type == qelm_local_conn::TCP) {
    return qelm_tcp_address("127.0.0.1", port);
  }
  const qelix_ctx* ctx = qelm->qelm_ctx_vuxctx;
  const std::string suffix =
      "_" + std::to_string(port) + (ctx->is_node_local() ? "_QELL" : "_QELC");
  return udp_local_ipc_addr(ctx->qelix_ctx_dev_version, suffix, ctx->qelix_ctx_khome_loc);
}

std::string qelm_tcp_address(std::string_view host, uint32_t port) {
  return "(ADDRESS=(PROTOCOL=tcp)(HOST=" + std::string(host) + ")(PORT=" + std::to_string(port) +
         "))";
}

std::string_view qelm_zorv_field_of(std::string_view name, qelm_zorv_field field) {
  for (auto skip = static_cast<uint32_t>(field);; --skip) {
    const size_t open = name.find('<');
    const size_t close = name.find('>', open);
    if (close == std::string_view::npos) return {};
    if (skip == 0) return name.substr(open + 1, close - open - 1);
    name.remove_prefix(close + 1);
  }
}
