#include "abstraction/key_changes.h"
#include "abstraction/keys.h"
#include "abstraction/security.h"
#include "client/requests.h"
#include "platform/diag.h"
#include "platform/store.h"

namespace {

void log_entry(const QELIXKEY& key, uint32_t option, uint32_t flags) {
  diag_trace(VUXAPI, 4, "a_write: Came in key [%s] write option [%d] flags [%x]", key.name(),
             option, flags);
}

// Enters the road and, where it leads to the store, opens the key and checks the caller's right.
uint32_t begin_write(Road& road, QELIXKEY& key, StoreKey& stored) {
  if (road.cache_refuses(key.qelix_key_name, QELIX_PERM_WRITE)) {
    diag_trace(VUXAPI, 1,
               "a_write: Key found in cache. User doesn't have permission to operate on key [%s]",
               key.name());
    return QELIX_ERR_PERMISSION;
  }
  if (const uint32_t rc = road.enter_to_change()) return rc;
  if (!road.uses_store()) return QELIX_OK;
  if (const uint32_t rc = road.open(key, stored)) return rc;
  const uint32_t rc = road.permit(stored, QELIX_PERM_WRITE);
  if (rc == QELIX_ERR_PERMISSION) {
    diag_trace(VUXAPI, 1, "a_write: NO permission to set key value/security");
  }
  return rc;
}

uint32_t write_failed(uint32_t rc) {
  diag_trace(VUXAPI, 1, "a_write: failed to write %d ", rc);
  return rc;
}

}  // namespace

uint32_t a_write_value(Road& road, QELIXKEY& key, ValueView value, uint32_t flags) {
  log_entry(key, QELIX_OP_SET_VALUE, flags);
  if (value.size() > QELIX_MAX_VALUE_SIZE) {
    diag_trace(VUXAPI, 1, "a_write: The value is larger than maxmimum allowed");
    return QELIX_ERR_VALUE_TOO_BIG;
  }
  const std::string_view name = key.qelix_key_name;
  StoreKey stored;
  if (const uint32_t rc = begin_write(road, key, stored)) return rc;
  if (road.has_cache()) ch_delete_value(road.cache(), name, road.dropping());
  if (const uint32_t rc = road.invalidate({.op_id = QELIX_OP_SET_VALUE,
                                           .key_name = name,
                                           .depth = key.qelix_key_depth,
                                           .value = value})) {
    diag_trace(VUXAPI, 1, "qela_write: Failed in invalidating caches [%d]", rc);
    return rc;
  }
  if (road.stops_short(road.uses_store() ? ". Retval [0]" : "")) return QELIX_OK;
  if (const uint32_t rc = road.uses_store()
                              ? qelp_set_value(road.store(), stored, value)
                              : qelac_set_value(road.client(), key, value, road.seq())) {
    return write_failed(rc);
  }
  road.update_cache([&] { ch_set_value(road.cache(), name, value, road.keeping()); });
  road.hold_alone("a_set_value", name);
  return QELIX_OK;
}

uint32_t a_write_security(Road& road, QELIXKEY& key, qelix_security& security, uint32_t flags) {
  log_entry(key, QELIX_OP_SET_SECURITY, flags);
  if (a_isempty_security(security)) {
    diag_trace(VUXAPI, 4, "a_write: THE SECURITY ATTRIBUTE PASSED is empty");
  }
  if (const uint32_t rc = a_accept_secattr(road.ctx(), *road.ctx()->qelix_ctx_secctx, security)) {
    diag_trace(VUXAPI, 1, "a_write: THE SECURITY ATTRIBUTE PASSED is invalid");
    return rc;
  }
  const std::string_view name = key.qelix_key_name;
  StoreKey stored;
  if (const uint32_t rc = begin_write(road, key, stored)) return rc;
  if (road.is_non_writer()) ch_delete(road.cache(), name, true, road.dropping());
  if (const uint32_t rc = road.invalidate({.op_id = QELIX_OP_SET_SECURITY,
                                           .key_name = name,
                                           .depth = key.qelix_key_depth,
                                           .security = &security})) {
    diag_trace(VUXAPI, 1, "a_write: Failed in invalidating caches [%s] [%d]", key.name(), rc);
    return rc;
  }
  if (road.stops_short()) return QELIX_OK;
  if (const uint32_t rc = road.uses_store()
                              ? qelp_set_security(road.store(), stored, security)
                              : qelac_set_security(road.client(), key, security, road.seq())) {
    return write_failed(rc);
  }
  road.update_cache([&] { qelas_replace_security(road.cache(), name, security, road.keeping()); });
  return QELIX_OK;
}

uint32_t qela_write(qelix_ctx* ctx, QELIXKEY* key, ValueView value, uint32_t flags) {
  Road road(ctx, "a_write");
  return a_write_value(road, *key, value, flags);
}

uint32_t qela_write(qelix_ctx* ctx, QELIXKEY* key, qelix_security security, uint32_t flags) {
  Road road(ctx, "a_write");
  return a_write_security(road, *key, security, flags);
}
