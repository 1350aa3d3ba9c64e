#include <utility>

#include "abstraction/key_changes.h"
#include "abstraction/keys.h"
#include "abstraction/road.h"
#include "abstraction/security.h"
#include "client/requests.h"
#include "platform/diag.h"
#include "util/key_name.h"
#include "util/tags.h"
#include "util/text.h"

namespace {

uint32_t permit_open(const Road& road, const QELIXKEY& key, const qelix_security& security) {
  const uint32_t rc = a_check_permission(road.ctx(), security, QELIX_PERM_READ);
  if (rc != QELIX_OK) diag_trace(VUXAPI, 1, "a_open: No permission to open key [%s]", key.name());
  return rc;
}

uint32_t open_cached(const Road& road, const QELIXKEY& key, const qelix_security& security) {
  diag_trace(VUXAPI, 5, "a_open: Key [%s] cached", key.name());
  if (const uint32_t rc = permit_open(road, key, security)) return rc;
  StoreKey in_use;
  if (road.is_writer()) qelch_open(road.cache(), key.qelix_key_name, in_use, road.using_key());
  return QELIX_OK;
}

uint32_t open_in_store(const Road& road, QELIXKEY& key) {
  StoreKey stored;
  if (const uint32_t rc = a_open_store_key(road.ctx(), road.function(), key.qelix_key_name, stored,
                                           road.using_key())) {
    return rc;
  }
  diag_trace(VUXAPI, 4, "a_open: successfully opened the key");
  const uint32_t rc = road.permit(stored, QELIX_PERM_READ);
  if (rc == QELIX_ERR_PERMISSION) diag_trace(VUXAPI, 1, "a_open: NO permission to open the key");
  if (!road.has_cache()) key.qelix_key_backend = std::move(stored);
  return rc;
}

uint32_t open_by_request(Road& road, const QELIXKEY& key, uint32_t flags) {
  qelac_opened opened;
  const uint32_t rc = qelac_open(road.client(), key.qelix_key_name, opened, road.seq(), flags);
  diag_trace(VUXAPI, 4, "a_open: returned after calling qelac_open retval = %d", rc);
  if (!road.has_cache()) return rc;
  if (rc != QELIX_OK) {
    diag_trace(VUXAPI, 4, "a_open: Open failed retval [%d]", rc);
    return rc;
  }
  ch_set_security(road.cache(), key.qelix_key_name, opened.security, road.keeping());
  if (!opened.value.empty()) {
    ch_set_value(road.cache(), key.qelix_key_name, {opened.value_type, opened.value},
                 road.keeping());
  }
  return permit_open(road, key, opened.security);
}

uint32_t open_on(Road& road, QELIXKEY& key, uint32_t flags) {
  if (const uint32_t rc = road.choose()) return rc;
  if (qelix_security security; road.cached_security(key.qelix_key_name, security)) {
    return open_cached(road, key, security);
  }
  if (const uint32_t rc = road.enter()) return rc;
  return road.uses_store() ? open_in_store(road, key) : open_by_request(road, key, flags);
}

}  // namespace

Owned<QELIXKEY> a_new_key_handle(const qelix_ctx* ctx, std::string_view name) {
  Owned<QELIXKEY> key = u_new<QELIXKEY>();
  if (!key) return nullptr;
  key->qelix_key_ctx = ctx;
  key->qelix_key_name = name;
  key->qelix_key_depth = u_get_depth(name);
  u_set_tag(key->qelix_key_tag, QELIX_KEY_TAG);
  return key;
}

uint32_t qela_open(qelix_ctx* ctx, QELIXKEY** key, std::string_view name, uint32_t flags) {
  diag_trace(VUXAPI, 4, "a_open: Came in. keyname = [%.*s]", VIEW_ARGS(name));
  *key = nullptr;
  Owned<QELIXKEY> handle = a_new_key_handle(ctx, name);
  if (!handle) return QELIX_ERR_NO_MEMORY;
  if (handle->qelix_key_depth > QELIX_MAX_KEY_DEPTH) {
    diag_trace(VUXAPI, 4, "a_open:1: Depth [%d] for key to be opened not supported",
               handle->qelix_key_depth);
    return QELIX_ERR_TOO_DEEP;
  }
  Road road(ctx, "a_open");
  const uint32_t rc = road.vouch_for(open_on(road, *handle, flags));
  diag_trace(VUXAPI, 4, "a_open: OUT OF THE SWITCH");
  if (rc != QELIX_OK) {
    diag_trace(VUXAPI, 4, "a_open: Could not open the key, retval [%d]", rc);
    return rc;
  }
  diag_trace(VUXAPI, 4, "a_open: key name obtained is %s", handle->name());
  diag_trace(VUXAPI, 4, "a_open: returning success");
  *key = handle.release();
  return QELIX_OK;
}

uint32_t a_close_key(qelix_ctx* ctx, QELIXKEY* key) {
  if (!u_check_tag(key->qelix_key_tag, QELIX_KEY_TAG)) return QELIX_ERR_BAD_HANDLE;
  diag_trace(VUXAPI, 4, "a_close_key: Came in key name [%s]", key->name());
  // No writer check, which could wait for minutes: only the writer has uses to count down.
  if (ctx->is_server()) ch_close(ctx->qelchctx, key->qelix_key_name);
  diag_trace(VUXAPI, 4, "a_close_key: Now deallocating keyhandle and keyname");
  u_invalidate_tag(key->qelix_key_tag);
  u_delete(key);
  return QELIX_OK;
}
