/*
 * Settles whether a request may work on its key and where the key's data comes from. On the
 * master, control runs from the cached storage key through the store's stat to the permission
 * check, and for a delete or move on to the charge for the change. On another node cached copies
 * alone decide, and whatever they cannot settle becomes QELAS_ASK_MASTER. Both ways judge rights
 * through KeyRequest::permit on the attribute they have just read.
 */
#include "server/key_lookup.h"

#include <string>

#include "abstraction/security.h"
#include "platform/diag.h"
#include "server/change_bound.h"
#include "util/key_name.h"
#include "util/text.h"

namespace {

// `opened` holds what the cache had.
uint32_t complete_open(qelix_ctx* ctx, std::string_view name, OpenedKey& opened,
                       qelch_access access) {
  // Taken before qelp_open can fill the key: it decides below whether a failure removes a cache
  // entry and whether success adds one.
  const bool was_cached = static_cast<bool>(opened.key);
  uint32_t rc = was_cached ? QELIX_OK : qelp_open(ctx->backend_ctx, name, opened.key);
  // A cached key goes through this too, so the attribute that is checked later comes from the
  // store and not from a copy.
  if (rc == QELIX_OK) rc = qelp_key_stat(ctx->backend_ctx, opened.key, opened.info);
  if (rc != QELIX_OK) {
    // Without this the next request would get the same failing key from the cache. A key opened
    // just above is not in the cache yet.
    if (was_cached) ch_delete(ctx->qelchctx, name, true, access);
    opened.key = {};
    return rc;
  }
  if (!was_cached) {
    diag_trace(VUXSRV, 4, "qelas_prepare: successfully opened the key [%.*s]", VIEW_ARGS(name));
    ch_insert(ctx->qelchctx, name, opened.key, &opened.info.security, access);
  }
  return QELIX_OK;
}

// Whether the cache holds all that the read needs: the attribute and, at most, an empty value.
bool copies_answer(KeyRequest& call, qelix_security& security) {
  const uint32_t op = call.request.op_id;
  if (op != QELIX_OP_GET_SECURITY && op != QELIX_OP_GET_VALUE && op != QELIX_OP_OPEN) return false;
  if (qelch_get_security(call.cache(), call.key_name, security) != QELIX_OK) return false;
  if (op == QELIX_OP_GET_SECURITY) return true;
  uint32_t type = 0;
  uint32_t size = 0;
  if (ch_get_value(call.cache(), call.key_name, type, {}, size) != QELIX_OK) return false;
  diag_trace(VUXSRV, 4, "qelas_prepare: Value cached for key [%s]", call.request.key_name);
  return true;
}

// Only QELCH_NO_HANDLE together with sufficient copies skips the store. QELIX_OP_GET_SECURITY with
// a cached attribute then goes on with an empty storage key, while QELIX_OP_DELETE_KEY fails the
// first test of copies_answer and is opened, so the charge below finds a filled `info`.
uint32_t open_and_check(KeyRequest& call, OpenedKey& opened, uint32_t level) {
  const uint32_t found = qelch_open(call.cache(), call.key_name, opened.key, call.access());
  if (found != QELCH_NO_HANDLE || !copies_answer(call, opened.info.security)) {
    if (uint32_t rc = complete_open(call.ctx(), call.key_name, opened, call.access())) return rc;
  }
  // The key's own attribute first: only who may change the key learns how large its tree is.
  if (uint32_t rc = call.permit(opened.info.security, level)) return rc;
  const uint32_t op = call.request.op_id;
  if (op == QELIX_OP_DELETE_KEY) return qelas_charge_key(call, opened.info);
  if (op != QELIX_OP_DELETE_KEY_RECURSE && !is_move_op(op)) return QELIX_OK;
  // A tree whose charge fails is turned down before its permissions are gone through.
  if (uint32_t rc = qelas_charge_tree(call, opened.key)) return rc;
  return a_check_permission_tree(call.ctx(), *call.proc.qelath_proc_secctx, opened.key, level);
}

// The attribute is read again behind the data, because both may have been replaced since it was
// checked: what was written after a right was withdrawn must not go out under that right.
uint32_t confirm_attribute(KeyRequest& call, const qelix_security& checked) {
  qelix_security present{};
  // An attribute that is gone counts as changed. Any differing byte sends the request to the
  // master, even if the new attribute would still permit the read.
  const bool unchanged = qelch_get_security(call.cache(), call.key_name, present) == QELIX_OK &&
                         bytes_of(present) == bytes_of(checked);
  return unchanged ? QELIX_OK : QELAS_ASK_MASTER;
}

// The value lands in the reply before the attribute is confirmed, so the reply's content counts
// only with QELIX_OK.
uint32_t lookup_value(KeyRequest& call, const qelix_security& checked) {
  res_msg& reply = call.reply;
  if (ch_get_value(call.cache(), call.key_name, reply.value_dtype, reply.value, reply.value_size) !=
      QELIX_OK) {
    return QELAS_ASK_MASTER;
  }
  return confirm_attribute(call, checked);
}

// A key that the requester may not read is for the master to judge.
uint32_t lookup_created_key(KeyRequest& call) {
  const std::string name = u_join_names(call.key_name, call.request.subkey_name);
  qelix_security security{};
  // The right to read is enough, since a key that exists is only reported and not created.
  if (qelch_get_security(call.cache(), name, security) != QELIX_OK ||
      call.permit(security, QELIX_PERM_READ) != QELIX_OK) {
    return QELAS_ASK_MASTER;
  }
  copy_text(call.reply.backend_subkey_name, name);
  call.reply.backend_subkey_depth = u_get_depth(name);
  call.reply.sec_attr = security;
  call.reply.create_state = QELIX_KEY_EXISTED;
  return QELIX_OK;
}

// False also covers a name without a copy: it means that nothing speaks against the request here,
// not that it is permitted.
bool copy_refuses(KeyRequest& call, std::string_view name, uint32_t level) {
  qelix_security security{};
  if (qelch_get_security(call.cache(), name, security) != QELIX_OK) return false;
  if (call.permit(security, level) == QELIX_OK) return false;
  diag_trace(VUXSRV, 2, "qelas_lookup_cache: User has no permission to operate on key [%.*s]",
             VIEW_ARGS(name));
  return true;
}

// Gives no QELIX_OK, because the move itself is the master's work. If the target has no copy but
// its prefix has one that denies QELIX_PERM_CREATE, the answer is QELIX_ERR_PERMISSION; if neither
// has a copy, it is QELAS_ASK_MASTER.
uint32_t lookup_move_target(KeyRequest& call, uint32_t level) {
  const std::string_view target = call.request.subkey_name;
  const bool refused = copy_refuses(call, target, level) ||
                       copy_refuses(call, qelu_get_keydepth(target).prefix, QELIX_PERM_CREATE);
  return refused ? QELIX_ERR_PERMISSION : QELAS_ASK_MASTER;
}

uint32_t lookup_permitted(KeyRequest& call, const qelix_security& security, uint32_t level,
                          SubkeyList* subkeys) {
  switch (call.request.op_id) {
    case QELIX_OP_GET_VALUE: return lookup_value(call, security);
    // The checked attribute is the whole answer here, so there is no later data to confirm it
    // against.
    case QELIX_OP_GET_SECURITY: call.reply.sec_attr = security; return QELIX_OK;
    case QELIX_OP_OPEN: return QELIX_OK;
    case QELIX_OP_ENUM_SUBKEY:
      // `subkeys` is dereferenced without a test, so a caller with an enumeration must pass one.
      return ch_get_enum_info(call.cache(), call.key_name, *subkeys) == QELIX_OK
                 ? confirm_attribute(call, security)
                 : QELAS_ASK_MASTER;
    case QELIX_OP_CREATE_KEY: return lookup_created_key(call);
    case QELIX_OP_MOVE_KEY_DEL_TGT:
    case QELIX_OP_MOVE_KEY: return lookup_move_target(call, level);
    default: return QELAS_ASK_MASTER;
  }
}

}  // namespace

uint32_t qelas_open_key(qelix_ctx* ctx, std::string_view name, OpenedKey& opened,
                        qelch_access access) {
  // The result can be ignored, because complete_open goes by whether the key was filled. No right
  // is checked on this way.
  qelch_open(ctx->qelchctx, name, opened.key, access);
  return complete_open(ctx, name, opened, access);
}

uint32_t qelas_prepare(KeyRequest& call, OpenedKey& opened, uint32_t level) {
  const uint32_t rc = open_and_check(call, opened, level);
  if (rc == QELIX_OK) {
    // Only a permitted request gets the attribute into its reply.
    call.reply.sec_attr = opened.info.security;
  } else if (rc == QELIX_ERR_PERMISSION) {
    diag_trace(VUXSRV, 2, "qelas_prepare: NO permission to operate on key [%s]",
               call.request.key_name);
  } else {
    diag_trace(VUXSRV, rc == QELIX_ERR_NO_KEY ? 4 : 1, "qelas_prepare: Error [%d] for key [%s]", rc,
               call.request.key_name);
  }
  return rc;
}

uint32_t qelas_lookup_cache(KeyRequest& call, uint32_t level, SubkeyList* subkeys) {
  const char* name = call.request.key_name;
  qelix_security security{};
  // A missing copy does not prove that the key is missing, so no code of the cache is passed on as
  // the answer.
  if (uint32_t found = qelch_get_security(call.cache(), call.key_name, security)) {
    diag_trace(VUXSRV, 4,
               "qelas_lookup_cache: Not found in Cache Local cache. Key [%s] retval = [%d]", name,
               found);
    return QELAS_ASK_MASTER;
  }
  diag_trace(VUXSRV, 4, "qelas_lookup_cache: Found in Cache Local cache Key [%s] retval = [%d]",
             name, QELIX_OK);
  // The right to create is needed on the nearest key that exists, which only the master knows.
  if (level != QELIX_PERM_CREATE && call.permit(security, level) != QELIX_OK) {
    diag_trace(VUXSRV, 2, "qelas_lookup_cache: User has no premission to operate on key [%s]",
               name);
    return QELIX_ERR_PERMISSION;
  }
  const uint32_t rc = lookup_permitted(call, security, level, subkeys);
  diag_trace(VUXSRV, 4, "qelas_lookup_cache: Key [%s] retval = [%d]", name, rc);
  return rc;
}
