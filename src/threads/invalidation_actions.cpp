// What each request of the master does to this node.
#include <string>

#include "abstraction/device_publication.h"
#include "cache/cache.h"
#include "platform/diag.h"
#include "platform/store.h"
#include "server/handlers.h"
#include "threads/maintenance.h"
#include "threads/receiver.h"
#include "util/context_state.h"
#include "util/key_name.h"

namespace {

// ---- Changes of keys ----

bool is_key_name(std::string_view name) {
  // The depth is taken only from a name that passed the syntax check; a depth equal to the maximum
  // is still allowed.
  return u_check_keycomp(name) && u_get_depth(name) <= QELIX_MAX_KEY_DEPTH;
}

bool names_are_valid(const req_msg& request) {
  // These requests use the second name to find copies. QELIX_OP_CREATE_KEY has one too, but it is
  // just logged, so it is not checked.
  const bool has_two = request.op_id == QELIX_OP_CREATE_N_SET_KEY || is_move_op(request.op_id);
  return is_key_name(request.key_name) && (!has_two || is_key_name(request.subkey_name));
}

// A key that this node never cached is simply not found, so no result matters.
void drop_copies(qelch_ctx* cache, const req_msg& request) {
  const qelch_access pushed = qelch_access::pushed(request.seq_id);
  const char* key = request.key_name;
  const char* subkey = request.subkey_name;
  switch (request.op_id) {
    // A set is handled like a delete: the new value is not taken from the request, only the old
    // copy is dropped.
    case QELIX_OP_DELETE_VALUE:
    case QELIX_OP_SET_VALUE:
      diag_trace(VUXSRV, 3, "qelath_invalidate_action: Delete Value [%s]", key);
      ch_delete_value(cache, key, pushed);
      break;
    case QELIX_OP_DELETE_KEY_RECURSE:
      diag_trace(VUXSRV, 3, "qelath_invalidate_action: Delete Key Recurse [%s]", key);
      ch_delete(cache, key, true, pushed);
      break;
    case QELIX_OP_DELETE_KEY:
      diag_trace(VUXSRV, 3, "qelath_invalidate_action: Delete Key [%s]", key);
      ch_delete(cache, key, false, pushed);
      break;
    // A change of security drops the whole subtree, not just the named key, so it passes true as
    // the recursive delete does.
    case QELIX_OP_SET_SECURITY:
      diag_trace(VUXSRV, 3, "qelath_invalidate_action: Set Security [%s]", key);
      ch_delete(cache, key, true, pushed);
      break;
    // Here key_name is the parent and subkey_name the new key. The parent's values may stay; only
    // what is cached about its subkeys is out of date.
    case QELIX_OP_CREATE_KEY:
      diag_trace(VUXSRV, 3,
                 "qelath_invalidate_action: Create Key [%s] Reset enum in real parent [%s]", subkey,
                 key);
      ch_reset_enum_info(cache, key, pushed);
      break;
    case QELIX_OP_CREATE_N_SET_KEY:
      diag_trace(VUXSRV, 3, "qelath_invalidate_action: Create N Set Key. Del value [%s]", subkey);
      ch_delete_value(cache, subkey, pushed);
      diag_trace(VUXSRV, 3, "qelath_invalidate_action: Create N Set Key. Reset enum [%s]", key);
      ch_reset_enum_info(cache, key, pushed);
      break;
    // Handles the moves. Both subtrees go, the source because its keys are no longer there and the
    // target because other contents may have been cached under that name; then the enumeration
    // under the prefix of the target's name is reset.
    default:
      diag_trace(VUXSRV, 3, "qelath_invalidate_action: Move Key Src [%s] Tgt [%s]", key, subkey);
      ch_delete(cache, key, true, pushed);
      ch_delete(cache, subkey, true, pushed);
      ch_reset_enum_info(cache, qelu_get_keydepth(subkey).prefix, pushed);
  }
}

// The master writes whatever the answer, so after a request that makes no sense no copy is safe.
uint32_t reject(qelath_ctx* threads, const req_msg& request) {
  ch_clear_cache(threads->qelchctx, qelch_access::pushed(request.seq_id));
  return QELIX_ERR_BAD_ARGUMENT;
}

// ---- Devices and locations ----

void replace_device(qelix_ctx* ctx, const req_msg& request) {
  diag_trace(VUXSRV, 1, "qelath_invalidate_action: Replacing disk %s", request.subkey_name);
  // A node that cannot replace the device ends here. The two later steps run only after a
  // successful replacement, and their failures are logged and passed over.
  if (const uint32_t rc =
          qelp_replace_dev(ctx->backend_ctx, request.value_dtype, request.key_name, false)) {
    diag_trace(VUXSRV, 0, "qelath_invalidate_action: Failed to replace [%s] [%u]", request.key_name,
               rc);
    a_alert(ctx, qelix_alert::DEVICE_TROUBLE, {request.key_name, ctx->qelix_ctx_logname});
    qelix_ctx_set_invalid_no_abort(ctx);
  }
  if (const uint32_t rc = qela_update_dev(ctx)) {
    diag_trace(VUXSRV, 0, "qelath_invalidate_action: Failed to publish the devices [%u]. Not fatal",
               rc);
  }
  if (const uint32_t rc = qela_modify_dep(ctx)) {
    diag_trace(VUXSRV, 0, "qelath_invalidate_action: Failed to modify dependency [%u]. Not fatal",
               rc);
  }
}

uint32_t verify_location(const qelix_ctx* ctx, const char* location, const char* use,
                         uint32_t flags) {
  diag_trace(VUXSRV, 1, "qelath_invalidate_action: Verifying the %s location %s.", use, location);
  std::string error;
  const uint32_t rc = qelp_check_storage(ctx->metactx, location, error, QELIX_KIND_VUX | flags);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0,
               "qelath_invalidate_action: Failed to verify the %s location [%s]. Retval:[%u]. "
               "Error:[%s]",
               use, location, rc, error.c_str());
  }
  return rc;
}

// ---- The notices of a format upgrade ----

uint32_t enter_upgrade_state(qelix_ctx* ctx, qelix_state state, const char* name) {
  // The context takes the new state even if the store's handle does not. The code returned is
  // about the handle alone, and only prepare_for_import passes it on as the answer.
  const uint32_t rc = qelp_set_state(ctx->backend_ctx, state, QELP_STATE_IN_HANDLE);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0,
               "qelath_invalidate_action: Failed to set the state %s in backend handle. Retval "
               "[%u].",
               name, rc);
  }
  a_set_state(ctx, state);
  return rc;
}

uint32_t export_registry(qelix_ctx* ctx) {
  diag_trace(VUXSRV, 1, "qelath_invalidate_action: Exporting VUX");
  enter_upgrade_state(ctx, qelix_state::EXPORTING, "EXPORTING");
  // The answer is the export's own result; a state that could not be set in the handle does not
  // stop it.
  const uint32_t rc = th_upg_oper(ctx, QELIX_OP_EXPORT, 0);
  if (rc != QELIX_OK) diag_trace(VUXSRV, 0, "qelath_invalidate_action: Failed to export the VUX.");
  return rc;
}

uint32_t prepare_for_import(qelix_ctx* ctx, const req_msg& request) {
  diag_trace(VUXSRV, 1, "qelath_invalidate_action: Clear cache. Get ready for import");
  // Copies of the old contents go before the node enters IMPORTING. From then on,
  // th_end_if_importing ends a node that loses its master.
  ch_clear_cache(ctx->qelchctx, qelch_access::pushed(request.seq_id));
  return enter_upgrade_state(ctx, qelix_state::IMPORTING, "IMPORTING");
}

void reopen_store(qelix_ctx* ctx) {
  diag_trace(VUXSRV, 1, "qelath_invalidate_action: Re initializing the VUX backend context");
  enter_upgrade_state(ctx, qelix_state::IMPORTED, "IMPORTED");
  qelp_ctx* backend = ctx->backend_ctx;  // keeps its address, which other threads are reading
  // The state is IMPORTED while the store is closed and opened again, and becomes READY only once
  // qelp_init has succeeded; without an open store the node aborts.
  qelp_terminate(backend, QELP_REOPEN);
  if (const uint32_t rc = qelp_init(&backend, ctx->metactx, ctx->qelix_ctx_type, ctx->bootlevel)) {
    diag_trace(VUXSRV, 0, "qelath_invalidate_action: Backend init unsuccessful : [%u]", rc);
    qelix_ctx_abort(ctx);
  }
  a_set_state(ctx, qelix_state::READY);
}

}  // namespace

// Carries out one request and returns the result. The texts are checked first, since the later
// steps read them as C strings. Changes of keys touch only the cache, while the other requests act
// on the devices, the store or the node's state.
uint32_t qelath_invalidate_action(qelath_ctx* threads, const req_msg& request) {
  if (!qelas_texts_terminated(request)) return reject(threads, request);
  if (is_change_op(request.op_id)) {
    if (!names_are_valid(request)) return reject(threads, request);
    drop_copies(threads->qelchctx, request);
    return QELIX_OK;
  }

  qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  switch (request.op_id) {
    // The answer is QELIX_OK regardless, because a failed replacement ends the node instead of
    // coming back here.
    case QELIX_OP_REPLACE_DEV: replace_device(ctx, request); return QELIX_OK;
    case QELIX_OP_EXPORT: return export_registry(ctx);
    case QELIX_OP_IMPORT: return prepare_for_import(ctx, request);
    case QELIX_OP_REINIT: reopen_store(ctx); return QELIX_OK;
    case QELIX_OP_BACKUP_LOC:
      // Locations travel in key_name but are not names of keys, so names_are_valid is not applied
      // to them.
      return verify_location(ctx, request.key_name, "backup", QELIX_FLAG_BACKUP_LOCATION);
    case QELIX_OP_CHECK_STORAGE: return verify_location(ctx, request.key_name, "VUX", 0);
    // A request not listed here is answered with success and has no effect on this node.
    default: return QELIX_OK;
  }
}
