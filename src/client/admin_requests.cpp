#include "client/request.h"
#include "client/requests.h"
#include "util/text.h"

namespace {

uint32_t level_of(const qelac_ctx* client) {
  return client->qelac_ctx_qelmctx->qelm_ctx_vuxctx->bootlevel;
}

// These requests carry their one text in the key's name, and nobody needs their sequence number.
uint32_t run_with_text(ClientRequest& call, std::string_view text) {
  call.put_name(text);
  uint32_t seq = 0;
  return call.run(seq);
}

}  // namespace

uint32_t qelac_replace_dev(qelac_ctx* client, uint32_t slot, std::string_view location) {
  if (client->is_cache_local()) {
    diag_trace(ZIZERU, 0,
               "qelac_replace_dev: Non default level [%d] trying to replace device with [%.*s]",
               level_of(client), VIEW_ARGS(location));
    return QELIX_ERR_NOT_AT_LEVEL;
  }
  ClientRequest call(client, __func__, QELIX_OP_REPLACE_DEV);
  call.request.value_dtype = slot;
  return run_with_text(call, location);
}

uint32_t qelac_backup(qelac_ctx* client) {
  if (client->is_cache_local()) {
    diag_trace(ZIZERU, 0, "qelac_backup: Non default level [%d] trying to perform backup",
               level_of(client));
    return QELIX_ERR_NOT_AT_LEVEL;
  }
  ClientRequest call(client, __func__, QELIX_OP_BACKUP);
  return run_with_text(call, "");
}

uint32_t qelac_backup_loc(qelac_ctx* client, std::string_view location) {
  ClientRequest call(client, __func__, QELIX_OP_BACKUP_LOC);
  return run_with_text(call, location);
}

uint32_t qelac_upgrade_cluster(qelac_ctx* client, std::string_view version, uint32_t flags) {
  const bool force = (flags & QELIX_FLAG_FORCE) != 0;
  ClientRequest call(client, __func__,
                     force ? QELIX_OP_UPGRADE_CLUSTER_FORCE : QELIX_OP_UPGRADE_CLUSTER);
  return run_with_text(call, version);
}

uint32_t qelac_get_id(qelac_ctx* client, uint32_t& id) {
  ClientRequest call(client, __func__, QELIX_OP_GET_ID);
  const uint32_t rc = run_with_text(call, "");
  if (rc == QELIX_OK) id = call.reply.create_state;
  return rc;
}
