#include "abstraction/keys.h"
#include "abstraction/road.h"
#include "abstraction/security.h"
#include "client/requests.h"
#include "platform/diag.h"
#include "platform/store.h"

namespace {

uint32_t open_to_read(const Road& road, QELIXKEY& key, uint32_t option, StoreKey& stored) {
  diag_trace(VUXAPI, 4, "a_read: read_option %d", option);
  if (const uint32_t rc = road.open(key, stored)) {
    diag_trace(VUXAPI, 1, "a_read: Failed to open the key %d", rc);
    return rc;
  }
  const uint32_t rc = road.permit(stored, QELIX_PERM_READ);
  if (rc == QELIX_ERR_PERMISSION) diag_trace(VUXAPI, 1, "a_read: NO permission to read the key");
  return rc;
}

uint32_t read_value(Road& road, QELIXKEY& key, uint32_t& type, char* buffer, uint32_t& size,
                    uint32_t flags) {
  const std::string_view name = key.qelix_key_name;
  if (road.cache_refuses(name, QELIX_PERM_READ)) return QELIX_ERR_PERMISSION;
  if (road.has_cache()) {
    uint32_t cached_size = size;
    const uint32_t rc = ch_get_value(road.cache(), name, type, {buffer, size}, cached_size);
    if (rc == QELIX_OK || rc == QELIX_ERR_BUF_TOO_SMALL) {
      size = cached_size;
      return rc;
    }
  }
  if (const uint32_t rc = road.enter()) return rc;
  if (road.uses_store()) {
    StoreKey stored;
    if (const uint32_t rc = open_to_read(road, key, QELIX_OP_GET_VALUE, stored)) return rc;
    if (const uint32_t rc = qelp_get_value(road.store(), stored, type, buffer, size)) return rc;
  } else if (const uint32_t rc =
                 qelac_get_value(road.client(), key, type, buffer, size, road.seq(), flags)) {
    return rc;
  }
  if (road.has_cache()) ch_set_value(road.cache(), name, {type, {buffer, size}}, road.keeping());
  return QELIX_OK;
}

uint32_t read_security(Road& road, QELIXKEY& key, qelix_security& security, uint32_t flags) {
  if (road.cached_security(key.qelix_key_name, security)) {
    return a_check_permission(road.ctx(), security, QELIX_PERM_READ);
  }
  if (const uint32_t rc = road.enter()) return rc;
  if (road.uses_store()) {
    StoreKey stored;
    if (const uint32_t rc = open_to_read(road, key, QELIX_OP_GET_SECURITY, stored)) return rc;
    if (const uint32_t rc = qelp_get_security(road.store(), stored, security)) return rc;
  } else if (const uint32_t rc =
                 qelac_get_security(road.client(), key, security, road.seq(), flags)) {
    return rc;
  }
  if (road.has_cache()) ch_set_security(road.cache(), key.qelix_key_name, security, road.keeping());
  return QELIX_OK;
}

template <typename Read>
uint32_t run_read(qelix_ctx* ctx, const QELIXKEY& key, uint32_t option, const Read& read) {
  diag_trace(VUXAPI, 4, "a_read: Came in key [%s] read option [%d]", key.name(), option);
  Road road(ctx, "a_read");
  const uint32_t rc = road.vouch_for(read(road));
  if (rc != QELIX_OK) diag_trace(VUXAPI, 1, "a_read: failed to read key [%d]", rc);
  return rc;
}

}  // namespace

uint32_t a_read(qelix_ctx* ctx, QELIXKEY* key, uint32_t& type, void* buffer, uint32_t& size,
                uint32_t flags) {
  const uint32_t rc = run_read(ctx, *key, QELIX_OP_GET_VALUE, [&](Road& road) {
    return read_value(road, *key, type, static_cast<char*>(buffer), size, flags);
  });
  diag_trace(VUXAPI, 4, "a_read: read_option %d, inout_size = %d", QELIX_OP_GET_VALUE, size);
  return rc;
}

uint32_t a_read(qelix_ctx* ctx, QELIXKEY* key, qelix_security& security, uint32_t flags) {
  qelix_security found{};  // a caller who is refused learns nothing of it
  const uint32_t rc = run_read(ctx, *key, QELIX_OP_GET_SECURITY,
                               [&](Road& road) { return read_security(road, *key, found, flags); });
  if (rc == QELIX_OK) security = found;
  return rc;
}
