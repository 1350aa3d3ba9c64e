/*
 * Checks that a context's boot level allows an administrative operation and then passes the work
 * to one of three layers. Client contexts go through `qelacctx` to the node's server, server
 * contexts use the cluster and thread layers, and storage levels call the store directly on
 * `backend_ctx`. Killing a peer and registering a callback also need a privileged user. Reading
 * and writing a block share find_block, which turns the caller's key into an address and checks
 * permission before the store is reached. Results are return codes, with details going to the
 * trace.
 */
#include "abstraction/administration.h"

#include <cstring>

#include "abstraction/security.h"
#include "client/requests.h"
#include "platform/diag.h"
#include "platform/membership.h"
#include "platform/store.h"
#include "records/key.h"
#include "server/writer_check.h"
#include "threads/thread_layer.h"
#include "util/context_state.h"
#include "util/switches.h"

namespace {

// Traces the refusal itself under the caller's name, so callers only have to return the error.
bool is_server(const qelix_ctx* ctx, const char* caller) {
  if (!ctx->is_server())
    diag_trace(VUXAPI, 0, "%s: Invalid boot level [%d].", caller, ctx->bootlevel);
  return ctx->is_server();
}

// The flag in the security context is only an input; udp_superuser_env_set gives the answer.
bool is_privileged(const qelix_ctx* ctx) {
  return udp_superuser_env_set(ctx->qelix_ctx_dev_version,
                               ctx->qelix_ctx_secctx->qelixs_sec_privuser != 0);
}

bool writes_blocks(const qelix_ctx* ctx) {
  return ctx->bootlevel == QELIX_LEVEL_STORAGE || ctx->bootlevel == QELIX_LEVEL_FORMAT;
}

// Each level that may write may also read. The two levels added here can read only, so
// qela_set_block refuses them.
bool reads_blocks(const qelix_ctx* ctx) {
  return writes_blocks(ctx) || ctx->bootlevel == QELIX_LEVEL_STORAGE_REREAD ||
         ctx->bootlevel == QELIX_LEVEL_STORAGE_READ;
}

// The answer has two sources: the id comes from the server, the device ids from this node's own
// configuration. If the second fails, `id` has already been set.
uint32_t get_id_as_client(qelix_ctx* ctx, uint32_t& id, DeviceIds* device_ids) {
  if (uint32_t rc = qelac_get_id(ctx->qelacctx, id)) {
    diag_trace(VUXAPI, 0, "a_get_id: Client failed to get VUX id. Retval[%d]", rc);
    return rc;
  }
  if (device_ids == nullptr) return QELIX_OK;
  std::string error;
  const uint32_t rc = qelp_get_dev(ctx->metactx, ctx->qelix_ctx_type, *device_ids, error);
  if (rc != QELIX_OK) {
    diag_trace(VUXAPI, 0, "a_get_id: Client failed to get device hash ids. Retval[%d]", rc);
  }
  return rc;
}

// What differs between reading and writing a block, so that find_block can serve both.
struct BlockAccess {
  const char* caller;
  const char* verb;
  uint32_t permission;
  uint32_t without_key;  // the result when the key cannot be opened
};
constexpr BlockAccess READ_BLOCK{"a_get_block", "read", QELIX_PERM_READ, QELIX_ERR_NO_KEY};
// Writing asks for QELIX_PERM_MOVE on the key, and a key that cannot be opened gives a different
// error than it does for reading.
constexpr BlockAccess WRITE_BLOCK{"a_set_block", "write", QELIX_PERM_MOVE, QELIX_ERR_BAD_HANDLE};

// A block that is named by its number is subject to the devices' own file modes alone.
uint32_t find_block(qelix_ctx* ctx, const BlockAccess& access, const void* key, uint32_t flags,
                    qelp_block_address& address) {
  // `key` points at the number itself here. It is copied bytewise because an untyped pointer
  // promises no alignment. This flag is tested first and so wins over QELIX_BLOCK_BY_HANDLE.
  if ((flags & QELIX_BLOCK_BY_NUMBER) != 0) {
    std::memcpy(&address.number, key, sizeof address.number);
    return QELIX_OK;
  }
  const char* name = (flags & QELIX_BLOCK_BY_HANDLE) != 0
                         ? static_cast<const QELIXKEY*>(key)->name()
                         : static_cast<const char*>(key);
  qelp_key_info info;
  uint32_t rc = qelp_open(ctx->backend_ctx, name, address.key);
  // The stat supplies the security that the permission check below needs.
  if (rc == QELIX_OK) rc = qelp_key_stat(ctx->backend_ctx, address.key, info);
  if (rc != QELIX_OK) {
    diag_trace(VUXAPI, 1, "%s: Failed to open the key [%s] [%d]", access.caller, name, rc);
    // Whatever went wrong, the caller gets the one code chosen for this access; the real one is
    // only in the trace.
    return access.without_key;
  }
  rc = a_check_permission(ctx, info.security, access.permission);
  if (rc != QELIX_OK) {
    diag_trace(VUXAPI, 1, "%s: No permission to %s the key", access.caller, access.verb);
  }
  return rc;
}

}  // namespace

// The checks run from the caller's own rights to the cluster's state, and nothing is changed
// before all have passed. `druid` plays no part in choosing the victim; it only goes into the
// alert.
uint32_t qela_kill_peer(qelix_ctx* ctx, const char* host, const char* druid) {
  if (!is_server(ctx, "a_kill_peer")) return QELIX_ERR_NOT_AT_LEVEL;
  if (!is_privileged(ctx)) {
    diag_trace(VUXAPI, 0, "a_kill_peer: Only a privileged user can kill a peer");
    return QELIX_ERR_PERMISSION;
  }
  uint32_t node = QELIX_NO_NODE;
  if (cm_node_by_host(ctx->qelix_huxctx, host, node) != CM_OK) return QELIX_ERR_CLUSTER;
  // A node may not kill itself: if `host` resolves to node 2 and this is node 2, the call ends
  // here.
  if (node == ctx->nodenum) {
    diag_trace(VUXAPI, 0,
               "a_kill_peer: This node [%d] is the node to be killed [%d] [%s]. Not allowed.",
               ctx->nodenum, node, host);
    return QELIX_ERR_BAD_ARGUMENT;
  }
  qelath_jatctx* cluster = ctx->qelathctx->jatctx.get();
  bool is_writer = false;
  // Failing to find out who the writer is also stops the kill, with that error as the result.
  if (uint32_t rc = qelas_amiwriter(cluster, is_writer)) return rc;
  if (!is_writer) {
    diag_trace(VUXAPI, 0,
               "a_kill_peer: This node [%d] [%s] is not the writer. Cannot issue mbr kill.",
               ctx->nodenum, ctx->hostname.c_str());
    return QELIX_ERR_NOT_AT_LEVEL;
  }
  NodeMap victims;
  victims.set(node);
  if (uint32_t rc = cm_group_kill_members(cluster->grp_hdl, victims)) {
    diag_trace(VUXAPI, 0, "a_kill_peer: Failed [%d] to kill node [%d] [%s].", rc, node, host);
    return QELIX_ERR_CLUSTER;
  }
  // The alert is raised only once the kill has succeeded, so it never reports a mere attempt.
  a_alert(ctx, qelix_alert::MEMBER_KILLED, {host, druid, ctx->qelix_ctx_logname});
  return QELIX_OK;
}

uint32_t qela_register_master_change(qelix_ctx* ctx, qelix_master_change_cb callback) {
  if (!is_server(ctx, "a_reg_master_change")) return QELIX_ERR_NOT_AT_LEVEL;
  if (!is_privileged(ctx)) {
    diag_trace(VUXAPI, 0,
               "a_reg_master_change: Only a privileged user can register a master change callback");
    return QELIX_ERR_PERMISSION;
  }
  // The second call is made only after a successful registration. Its result is what the caller
  // sees, so an error from it does not mean that the callback was not registered.
  if (uint32_t rc = th_reg_master_change(ctx->qelathctx, callback)) return rc;
  return th_not_master_change(ctx->qelathctx, nullptr);
}

// Only a client context gets through. A server's own context is refused as well, since the request
// has to travel through `qelacctx`.
uint32_t qela_backup(qelix_ctx* ctx) {
  diag_trace(VUXAPI, 4, "a_backup: Came in qela_backup. Context type: [%d]", ctx->qelix_ctx_type);
  const uint32_t rc = ctx->is_client() ? qelac_backup(ctx->qelacctx) : QELIX_ERR_NOT_AT_LEVEL;
  diag_trace(VUXAPI, 4, "a_backup: Came out of qela_backup. retval: [%d]", rc);
  return rc;
}

uint32_t qela_backup_loc(qelix_ctx* ctx, std::string_view location) {
  diag_trace(VUXAPI, 4, "qela_backup_loc: Came in qela_backup_loc.");
  const uint32_t rc =
      ctx->is_client() ? qelac_backup_loc(ctx->qelacctx, location) : QELIX_ERR_NOT_AT_LEVEL;
  diag_trace(VUXAPI, 4, "qela_backup_loc: Came out of qela_backup_loc. Retval:[%d]", rc);
  return rc;
}

uint32_t qela_upgrade_cluster(qelix_ctx* ctx, std::string_view version, uint32_t flags) {
  diag_trace(VUXAPI, 4, "a_upgrade_cluster: Came in qela_upgrade_cluster.");
  const uint32_t rc = ctx->is_client() ? qelac_upgrade_cluster(ctx->qelacctx, version, flags)
                                       : QELIX_ERR_NOT_AT_LEVEL;
  diag_trace(VUXAPI, 4, "a_upgrade_cluster: Came out of qela_upgrade_cluster");
  return rc;
}

uint32_t qela_replace_dev(qelix_ctx* ctx, uint32_t slot, const char* location) {
  diag_trace(VUXAPI, 4, "a_replace_dev: Came in qela_replace_dev cfg [%d] Newdev [%s]", slot,
             location);
  return ctx->is_client() ? qelac_replace_dev(ctx->qelacctx, slot, location)
                          : QELIX_ERR_NOT_AT_LEVEL;
}

// Clients have to ask, while servers and the storage levels read the store they have open.
// `device_ids` may be null on either way.
uint32_t qela_get_id(qelix_ctx* ctx, uint32_t& id, DeviceIds* device_ids) {
  diag_trace(VUXAPI, 4, "a_get_id: Came in qela_get_id");
  if (ctx->is_client()) return get_id_as_client(ctx, id, device_ids);
  if (ctx->is_server() || reads_blocks(ctx)) {
    return qelp_get_id(ctx->backend_ctx, &id, device_ids, nullptr);
  }
  // Clears the id so that a caller at the wrong level is not left with an old value.
  id = 0;
  return QELIX_ERR_NOT_AT_LEVEL;
}

// Only reads_blocks counts here; being a server is not enough, as it is for qela_get_id.
uint32_t qela_get_status(qelix_ctx* ctx, qelix_status& status) {
  diag_trace(VUXAPI, 4, "a_get_status: Came in qela_get_status");
  return reads_blocks(ctx) ? qelp_get_status(ctx->backend_ctx, status) : QELIX_ERR_NOT_AT_LEVEL;
}

uint32_t qela_get_block(qelix_ctx* ctx, const void* key, uint32_t location, uint32_t& number,
                        void* buffer, uint32_t& size, uint32_t flags) {
  diag_trace(VUXAPI, 4, "a_get_block: Came in qela_get_block with flags %x", flags);
  if (!reads_blocks(ctx)) return QELIX_ERR_NOT_AT_LEVEL;
  // Only the location is known at first; find_block adds either the number or the opened key.
  qelp_block_address address{.location = location};
  if (uint32_t rc = find_block(ctx, READ_BLOCK, key, flags, address)) return rc;
  return qelp_get_block(ctx->backend_ctx, address, number, buffer, size);
}

uint32_t qela_set_block(qelix_ctx* ctx, const void* key, uint32_t location, std::string_view block,
                        uint32_t flags) {
  diag_trace(VUXAPI, 4, "a_set_block: Came in qela_set_block with flags %x", flags);
  if (!writes_blocks(ctx)) return QELIX_ERR_NOT_AT_LEVEL;
  qelp_block_address address{.location = location};
  if (uint32_t rc = find_block(ctx, WRITE_BLOCK, key, flags, address)) return rc;
  return qelp_set_block(ctx->backend_ctx, address, block);
}

// The block's bytes come from the caller, so there is no key to look up and no permission to
// check. `flags` is only traced.
uint32_t qela_interpret_block(qelix_ctx* ctx, uint32_t number, std::string_view block, char* text,
                              uint32_t& text_size, uint32_t flags) {
  diag_trace(VUXAPI, 4, "a_interpret_block: Came in qela_interpret_block with flags %x", flags);
  if (!reads_blocks(ctx)) return QELIX_ERR_NOT_AT_LEVEL;
  return qelp_interpret_block(ctx->backend_ctx, number, block, text, text_size);
}
