#include "abstraction/key_changes.h"
#include "abstraction/keys.h"
#include "client/requests.h"
#include "platform/diag.h"
#include "platform/store.h"

namespace {

uint32_t level_needed(uint32_t option) {
  return is_delete_key_op(option) ? QELIX_PERM_DELETE : QELIX_PERM_WRITE;
}

uint32_t open_to_delete(const Road& road, QELIXKEY& key, uint32_t option, StoreKey& stored) {
  if (const uint32_t rc = road.open(key, stored)) {
    diag_trace(VUXAPI, 1, "a_delete: Failed to open backend handle [%d]", rc);
    return rc;
  }
  if (option == QELIX_OP_DELETE_KEY_RECURSE) {
    const uint32_t rc = road.permit_tree(stored, QELIX_PERM_DELETE);
    if (rc != QELIX_OK) {
      diag_trace(VUXAPI, 1,
                 "a_delete: Error [%d] in cprecurse in check to recursively delete key [%s] ", rc,
                 key.name());
    }
    return rc;
  }
  const uint32_t rc = road.permit(stored, level_needed(option));
  if (rc == QELIX_ERR_PERMISSION) {
    diag_trace(VUXAPI, 1, "a_delete: NO permission to delete %s",
               is_delete_key_op(option) ? "key" : "value");
  }
  return rc;
}

uint32_t invalidate(const Road& road, const QELIXKEY& key, uint32_t option) {
  return road.invalidate(
      {.op_id = option, .key_name = key.qelix_key_name, .depth = key.qelix_key_depth});
}

uint32_t delete_value(Road& road, const QELIXKEY& key, const StoreKey& stored) {
  if (road.has_cache()) ch_delete_value(road.cache(), key.qelix_key_name, road.dropping());
  if (const uint32_t rc = invalidate(road, key, QELIX_OP_DELETE_VALUE)) return rc;
  if (road.stops_short()) return QELIX_OK;
  if (!road.uses_store()) return qelac_delete_value(road.client(), key, road.seq());
  if (const uint32_t rc = qelp_delete_value(road.store(), stored)) return rc;
  road.hold_alone("a_delete_value", key.qelix_key_name);
  return QELIX_OK;
}

// The cache always loses the whole subtree: nothing below a deleted key exists.
uint32_t delete_key(Road& road, const QELIXKEY& key, const StoreKey& stored, uint32_t option) {
  const bool recursive = option == QELIX_OP_DELETE_KEY_RECURSE;
  if (road.is_non_writer()) ch_delete(road.cache(), key.qelix_key_name, true, road.dropping());
  if (const uint32_t rc = invalidate(road, key, option)) return rc;
  if (road.stops_short()) return QELIX_OK;
  if (!road.uses_store()) return qelac_delete_key(road.client(), key, recursive, road.seq());
  if (const uint32_t rc = qelp_delete_key(road.store(), stored, recursive)) return rc;
  road.update_cache([&] { ch_delete(road.cache(), key.qelix_key_name, true, road.dropping()); });
  return QELIX_OK;
}

}  // namespace

uint32_t a_delete(Road& road, QELIXKEY& key, uint32_t option, uint32_t flags) {
  diag_trace(VUXAPI, 4, "a_delete: Came in key [%s] delete option [%d] flags [%x]", key.name(),
             option, flags);
  if (const uint32_t rc = road.choose()) return rc;
  if (road.cache_refuses(key.qelix_key_name, level_needed(option))) {
    diag_trace(VUXAPI, 1,
               "a_delete: Key found in cache. User doesn't have permission to operate on key [%s]",
               key.name());
    return QELIX_ERR_PERMISSION;
  }
  if (const uint32_t rc = road.enter_to_change()) return rc;
  StoreKey stored;
  if (road.uses_store()) {
    if (const uint32_t rc = open_to_delete(road, key, option, stored)) return rc;
  }
  const uint32_t rc = is_delete_key_op(option) ? delete_key(road, key, stored, option)
                                               : delete_value(road, key, stored);
  diag_trace(VUXAPI, 4, "a_delete: returning with retval [%d] ", rc);
  return rc;
}

uint32_t qela_delete(qelix_ctx* ctx, QELIXKEY* key, uint32_t option, uint32_t flags) {
  Road road(ctx, "a_delete");
  if (const uint32_t rc = a_delete(road, *key, option, flags)) return rc;
  if (is_delete_key_op(option)) a_close_key(ctx, key);
  return QELIX_OK;
}
