// Set value, set security, delete value and delete key.
//
// On the master copies go first, and the store is written only then: a node that kept a copy past
// the write would serve it for ever.
#include "platform/diag.h"
#include "records/thread_layer.h"
#include "server/cache_upkeep.h"
#include "server/handlers.h"
#include "server/invalidation.h"
#include "server/key_lookup.h"
#include "server/value_upload.h"
#include "util/text.h"

namespace {

// Only QELAS_ASK_MASTER from the cache lookup leads to a forward. Any other result is returned as
// it stands, so a request that can be refused here costs no round trip to the master.
uint32_t forward_unless_refused(KeyRequest& call, uint32_t level) {
  const uint32_t rc = qelas_lookup_cache(call, level);
  return rc == QELAS_ASK_MASTER ? call.forward() : rc;
}

// Opens the key and checks the permission first, so that a refused request leaves caches and store
// untouched.
uint32_t set_value_on_master(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "qelas_set_value: I AM THE MASTER NODE. key = [%s] value = [%.*s]",
             call.request.key_name, VIEW_ARGS(call.request.inline_value().bytes));
  OpenedKey opened;
  if (uint32_t rc = qelas_prepare(call, opened, QELIX_PERM_WRITE)) return rc;

  // This node's own copy goes before the store is written. If a later step fails, the cache merely
  // lacks the value instead of holding one that may differ from the store.
  ch_delete_value(call.cache(), call.key_name, call.access());
  uint32_t rc = QELIX_OK;
  // False ends the request before the write, and rc, which invalidate can set by reference,
  // becomes the answer.
  if (!call.invalidate(call.request, rc)) return rc;
  rc = call.written(qelp_set_value(call.store(), opened.key, call.value()));
  diag_trace(VUXSRV, 4, "qelas_set_value: Back from setting the value [%s] size=%d retval=%d",
             call.request.key_name, call.request.value_size, rc);
  // Only a value that the store has accepted may be cached. For one longer than QELM_INLINE_SIZE,
  // qelas_note_new_value skips the cache and only resets the sharing map.
  if (rc == QELIX_OK) {
    qelas_update_cache(call.cache(),
                       [&] { qelas_note_new_value(call, call.handler, call.key_name); });
  }
  if (qelas_is_upload(call.request)) diag_trace(VUXSRV, 4, "qelas_set_value: BULK DATA CASE");
  return rc;
}

// Once the master has succeeded, this node keeps a short value too, which matches the sharing map
// in which the master has just named it as holder.
uint32_t set_value_on_other_node(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "qelas_set_value:I am not the master, going remote");
  if (uint32_t rc = forward_unless_refused(call, QELIX_PERM_WRITE)) {
    diag_trace(VUXSRV, 2,
               "qelas_set_value: returned from qelas_forward_request keyname [%s] retval [%d]",
               call.request.key_name, rc);
    return rc;
  }
  // A long value must not be cached here, since the master then names itself as the holder and not
  // this node. A value_size of exactly QELM_INLINE_SIZE still counts as short.
  if (qelas_is_upload(call.request)) {
    diag_trace(VUXSRV, 4, "s_set_value: BULK DATA CASE");
    return QELIX_OK;
  }
  qelas_update_cache(call.cache(), [&] {
    ch_set_value(call.cache(), call.key_name, call.request.inline_value(), call.access());
  });
  return QELIX_OK;
}

uint32_t set_security_on_master(KeyRequest& call) {
  OpenedKey opened;
  uint32_t rc = qelas_prepare(call, opened, QELIX_PERM_WRITE);
  // The order of the two tests matters: after a failed prepare nothing is invalidated, and rc
  // keeps the error of prepare.
  if (rc != QELIX_OK || !call.invalidate(call.request, rc)) return rc;
  rc = call.written(qelp_set_security(call.store(), opened.key, call.request.sec_attr));
  if (rc != QELIX_OK) return rc;
  qelas_update_cache(call.cache(), [&] {
    qelas_replace_security(call.cache(), call.key_name, call.request.sec_attr, call.access());
  });
  return QELIX_OK;
}

uint32_t set_security_on_other_node(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "as_set_security:I am not the master, going remote");
  if (uint32_t rc = forward_unless_refused(call, QELIX_PERM_WRITE)) return rc;
  // Reached only after the master's success, so a refused change does not alter the attributes
  // cached here.
  qelas_update_cache(call.cache(), [&] {
    ch_set_security(call.cache(), call.key_name, call.request.sec_attr, call.access());
  });
  return QELIX_OK;
}

uint32_t delete_value_on_master(KeyRequest& call) {
  OpenedKey opened;
  if (uint32_t rc = qelas_prepare(call, opened, QELIX_PERM_WRITE)) {
    diag_trace(VUXSRV, 4, "qelas_delete_value: qelas_prepare failed");
    return rc;
  }
  ch_delete_value(call.cache(), call.key_name, call.access());
  uint32_t rc = QELIX_OK;
  if (!call.invalidate(call.request, rc)) return rc;
  rc = call.written(qelp_delete_value(call.store(), opened.key));
  if (rc != QELIX_OK) return rc;
  // This node is named as holder whoever asked, because a deleted value leaves the requester
  // nothing to keep.
  qelas_reset_sharing_map(call.proc.qelathctx, call.handler, call.key_name,
                          call.proc.jatctx->nodenum);
  return QELIX_OK;
}

// No cache update follows a success, as there is no new value to store.
uint32_t delete_value_on_other_node(KeyRequest& call) {
  return forward_unless_refused(call, QELIX_PERM_WRITE);
}

uint32_t delete_key_on_master(KeyRequest& call) {
  OpenedKey opened;
  uint32_t rc = qelas_prepare(call, opened, QELIX_PERM_DELETE);
  if (rc != QELIX_OK) return rc;
  diag_trace(VUXSRV, 4, "qelas_delete_key: Keyname [%s]. Send invalidations",
             call.request.key_name);
  if (!call.invalidate(call.request, rc)) return rc;
  // The same flag steers the store and the cache, so that both delete to the same extent.
  const bool recursive = call.request.op_id == QELIX_OP_DELETE_KEY_RECURSE;
  rc = qelp_delete_key(call.store(), opened.key, recursive);
  // Whatever the result, since a failure need not mean that the key is still there.
  qelas_update_cache(call.cache(),
                     [&] { ch_delete(call.cache(), call.key_name, recursive, call.access()); });
  return rc;
}

uint32_t delete_key_on_other_node(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "qelas_delete_key: I am not the master, going remote");
  return forward_unless_refused(call, QELIX_PERM_DELETE);
}

}  // namespace

// The name is taken here because __func__ inside the two local functions would give theirs. The
// first function serves the master, the second every other node.
uint32_t qelas_set_value(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  return qelas_handle({__func__, set_value_on_master, set_value_on_other_node}, proc, request,
                      flags);
}

uint32_t qelas_set_security(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  return qelas_handle({__func__, set_security_on_master, set_security_on_other_node}, proc, request,
                      flags);
}

uint32_t qelas_delete_value(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  diag_trace(VUXSRV, 4, "qelas_delete_value: Key name [%s]", request.key_name);
  return qelas_handle({__func__, delete_value_on_master, delete_value_on_other_node}, proc, request,
                      flags);
}

uint32_t qelas_delete_key(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  return qelas_handle({__func__, delete_key_on_master, delete_key_on_other_node}, proc, request,
                      flags);
}
