/*
 * Takes out of a node's cache what a request, a move or a new security attribute has made stale,
 * chosen for requests by their operation. The request path runs inside qelas_update_cache, so an
 * exception part way empties the cache instead of leaving half an update behind. The move and
 * security helpers work on the cache directly.
 */
#include "server/cache_upkeep.h"

#include <string>

#include "abstraction/ancestors.h"
#include "util/key_name.h"

namespace {

void drop_copies(qelix_ctx* ctx, const req_msg& request) {
  qelch_ctx* cache = ctx->qelchctx;
  const qelch_access access = qelch_access::plain();
  const uint32_t op = request.op_id;
  if (op == QELIX_OP_SET_VALUE || op == QELIX_OP_DELETE_VALUE) {
    ch_delete_value(cache, request.key_name, access);
  } else if (op == QELIX_OP_SET_SECURITY || is_delete_key_op(op)) {
    // Always with the subkeys: another node may delete them before the master gets this request.
    ch_delete(cache, request.key_name, true, access);
  } else if (is_move_op(op)) {
    qelas_drop_for_move(cache, request.key_name, request.subkey_name, access);
  } else if (is_create_op(op)) {
    const std::string name = u_join_names(request.key_name, request.subkey_name);
    // A create-and-set may meet a key that exists, whose cached value is then old; a plain create
    // leaves an existing value alone.
    if (op == QELIX_OP_CREATE_N_SET_KEY) ch_delete_value(cache, name, access);
    a_inva_parent_enum_subkey(ctx, name);
  }
}

}  // namespace

void qelas_drop_copies(qelix_ctx* ctx, const req_msg& request) {
  qelas_update_cache(ctx->qelchctx, [&] { drop_copies(ctx, request); });
}

void qelas_drop_for_move(qelch_ctx* cache, std::string_view source, std::string_view target,
                         qelch_access access) {
  ch_delete(cache, source, true, access);
  ch_delete(cache, target, true, access);
  ch_reset_enum_info(cache, qelu_get_keydepth(target).prefix, access);
}

void qelas_replace_security(qelch_ctx* cache, std::string_view name, const qelix_security& security,
                            qelch_access access) {
  // Permission checks such as the one in create_on_master read the cached attribute, so a key
  // still holding the old one must not stay.
  if (ch_set_security(cache, name, security, access) != QELIX_OK) {
    ch_delete(cache, name, true, access);
  }
}
