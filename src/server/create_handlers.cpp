// Create key and create-and-set. The request names the parent, and the new key relative to it.
#include <string>

#include "abstraction/ancestors.h"
#include "messaging/exchange.h"
#include "platform/diag.h"
#include "records/thread_layer.h"
#include "server/cache_upkeep.h"
#include "server/change_bound.h"
#include "server/handlers.h"
#include "server/invalidation.h"
#include "server/key_lookup.h"
#include "server/value_upload.h"
#include "util/key_name.h"
#include "util/text.h"

namespace {

// The parent that the request names need not exist, so the search for an ancestor starts from this
// joined name and not from key_name.
std::string new_key_name(const KeyRequest& call) {
  return u_join_names(call.key_name, call.request.subkey_name);
}

void log_created(const KeyRequest& call) {
  diag_trace(VUXSRV, 4, "%s: Successful in creating and setting key. key = %.*s keydepth = %d",
             call.handler, VIEW_ARGS(text_of(call.reply.backend_subkey_name)),
             call.reply.backend_subkey_depth);
}

// The depth is counted from the same name that is copied, so the two agree. A node that forwarded
// the request reads the name, and for a create-and-set also the disposition, back from this reply
// to update its own cache.
void report_key(KeyRequest& call, std::string_view name, uint32_t disposition) {
  copy_text(call.reply.backend_subkey_name, name);
  call.reply.backend_subkey_depth = u_get_depth(name);
  call.reply.create_state = disposition;
}

// The nearest key above `name` that exists, which must let the requester create.
uint32_t open_ancestor(KeyRequest& call, std::string_view name, StoreKey& ancestor) {
  // The keys that earlier creates of the request make are asked first, which saves the walk up.
  // Say only a exists and a batch creates a.b.c.d and then a.b.c.e: charging the first records
  // a.b.c and a.b with ancestor a, so the second finds a.b.c there and gets a at once.
  if (!qelas_made_parent(call, name, ancestor) &&
      a_find_parent(call.ctx(), name, ancestor, call.access()) != QELIX_OK) {
    if (call.request.op_id == QELIX_OP_CREATE_KEY) {
      diag_trace(VUXSRV, 1, "qelas_create_key: Failed in trying to get parent keyname");
    } else {
      diag_trace(VUXSRV, 1, "qelas_create_n_set_key: Failed to get parent keyname");
    }
    return QELIX_ERR_INTERNAL;
  }
  qelp_key_info info;
  if (uint32_t rc = qelp_key_stat(call.store(), ancestor, info)) return rc;
  // Keys missing between the ancestor and the new key have no attribute yet, so the nearest
  // existing key decides whether the requester may create.
  const uint32_t rc = call.permit(info.security, QELIX_PERM_CREATE);
  if (rc != QELIX_OK) diag_trace(VUXSRV, 2, "%s: NO permission to create subkey", call.handler);
  return rc;
}

// The other nodes are told of the ancestor, whose subkey list changes, and of the new key.
bool invalidate_below(KeyRequest& call, const StoreKey& ancestor, std::string_view name,
                      ValueView value, uint32_t& code) {
  diag_trace(VUXSRV, 4, "%s: Reset real parent key enum info [%s]", call.handler, ancestor.name());
  ch_reset_enum_info(call.cache(), ancestor.name(), call.access());
  // A message of its own is built because key_name must be the ancestor that exists, which can lie
  // above the parent named in the request, and subkey_name the full name of the new key.
  req_msg change;
  qelm_fill_req_msg(call.proc.qelmctx,
                    {.op_id = call.request.op_id,
                     .seq_id = call.request.seq_id,
                     .key_name = ancestor.name(),
                     .subkey_name = name,
                     .security = &call.request.sec_attr,
                     .value = value},
                    change);
  // The source node is not among the fields handed to qelm_fill_req_msg, so it is carried over
  // from the request afterwards.
  change.src_node_num = call.request.src_node_num;
  return call.invalidate(change, code);
}

uint32_t report_cached_key(KeyRequest& call, const std::string& name,
                           const qelix_security& security) {
  // Creating a key that exists changes nothing, but the reply gives out its attribute, so the
  // right to read is what counts here.
  if (uint32_t rc = call.permit(security, QELIX_PERM_READ)) {
    diag_trace(VUXSRV, 2, "qelas_create_key: NO permission on key [%s]", name.c_str());
    return rc;
  }
  diag_trace(VUXSRV, 4, "qelas_create_key: Key [%s] already created. Found in cache", name.c_str());
  report_key(call, name, QELIX_KEY_EXISTED);
  call.reply.sec_attr = security;
  return QELIX_OK;
}

uint32_t create_in_store(KeyRequest& call, const StoreKey& ancestor, const std::string& name) {
  diag_trace(VUXSRV, 4, "qelas_create_key: Now calling qelp_create_key");
  OpenedKey made{.info = {.security = call.request.sec_attr}};
  uint32_t disposition = QELIX_KEY_CREATED;
  uint32_t rc = call.written(
      qelp_create_key(call.store(), ancestor, name, made.info.security, made.key, disposition));
  diag_trace(VUXSRV, 4, "qelas_create_key: back from creating key retval = %d", rc);
  const bool existed = disposition == QELIX_KEY_EXISTED;
  // A new key has the requested attribute that made started with. A key that was there already may
  // have another, so its own is read from the store before it is reported and cached.
  if (rc == QELIX_OK && existed) rc = qelp_key_stat(call.store(), made.key, made.info);
  if (rc != QELIX_OK) return rc;

  report_key(call, name, disposition);
  call.reply.sec_attr = made.info.security;
  log_created(call);
  // This comes after the write and after the reply is filled in, so an exception inside costs only
  // the cached entries and the create still succeeds.
  qelas_update_cache(call.cache(), [&] {
    ch_insert(call.cache(), name, made.key, &made.info.security, call.access());
    // The value of a key that existed is still wherever it was.
    if (existed) return;
    qelas_reset_sharing_map(call.proc.qelathctx, "qelas_create", name, call.proc.jatctx->nodenum);
  });
  return QELIX_OK;
}

uint32_t create_on_master(KeyRequest& call) {
  const std::string name = new_key_name(call);
  // A cached attribute is enough to treat the key as existing, so this path needs no ancestor,
  // charge, invalidation or write.
  if (qelix_security security{}; qelch_get_security(call.cache(), name, security) == QELIX_OK) {
    return report_cached_key(call, name, security);
  }
  StoreKey ancestor;
  uint32_t rc = open_ancestor(call, name, ancestor);
  // Charging comes before the other nodes are told and before the store is written, so a refused
  // create leaves both as they were. A plain create brings no value, hence the size of 0.
  if (rc == QELIX_OK) rc = qelas_charge_create(call, name, ancestor, 0);
  if (rc != QELIX_OK) return rc;
  diag_trace(VUXSRV, 4, "qelas_create_key: Send invali to other nodes");
  // A false result can come with QELIX_OK in rc. Nothing is then written here, and that code is
  // returned without a complaint.
  if (invalidate_below(call, ancestor, name, {}, rc)) return create_in_store(call, ancestor, name);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 1, "qelas_create_key: Failed invalidating cache [%s] [%d]", name.c_str(),
               rc);
  }
  return rc;
}

uint32_t create_on_other_node(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "qelas_create_key: key_name = [%s] I AM NOT THE MASTER...FORWARDING",
             call.request.key_name);
  if (qelas_lookup_cache(call, QELIX_PERM_CREATE) == QELIX_OK) {
    diag_trace(VUXSRV, 4, "qelas_create_key: Key [%s] already created. Found in cache",
               call.reply.backend_subkey_name);
    return QELIX_OK;
  }
  if (uint32_t rc = call.forward()) return rc;
  log_created(call);
  qelas_update_cache(call.cache(), [&] {
    // The master did the write, so this node has no StoreKey for the new key: the entry gets an
    // empty one, with the name and attribute taken from the master's reply.
    ch_insert(call.cache(), text_of(call.reply.backend_subkey_name), {}, &call.reply.sec_attr,
              call.access());
  });
  return QELIX_OK;
}

// The right to create below the ancestor is not the right to overwrite a key that is there. Gives
// the attribute that the key will have.
uint32_t check_overwrite(KeyRequest& call, const std::string& name, qelix_security& security) {
  OpenedKey existing;
  const uint32_t rc = qelas_open_key(call.ctx(), name, existing, call.access());
  security = rc == QELIX_OK ? existing.info.security : call.request.sec_attr;
  // A missing key leaves nothing to overwrite, so QELIX_ERR_NO_KEY turns into QELIX_OK and
  // security holds the requested attribute. Other failures stop the create.
  if (rc != QELIX_OK) return rc == QELIX_ERR_NO_KEY ? QELIX_OK : rc;
  if (call.permit(security, QELIX_PERM_WRITE) == QELIX_OK) return QELIX_OK;
  diag_trace(VUXSRV, 2, "qelas_create_n_set_key: NO permission on key [%s]", name.c_str());
  return QELIX_ERR_PERMISSION;
}

uint32_t create_and_set(KeyRequest& call, ValueView value) {
  const std::string name = new_key_name(call);
  StoreKey ancestor;
  qelix_security security{};
  // The checks that can refuse the request, for the ancestor, the overwrite and the bound, run
  // before the cached value is dropped and the other nodes are told.
  if (uint32_t rc = open_ancestor(call, name, ancestor)) return rc;
  if (uint32_t rc = check_overwrite(call, name, security)) return rc;
  if (uint32_t rc = qelas_charge_create(call, name, ancestor, value.size())) return rc;

  ch_delete_value(call.cache(), name, call.access());
  diag_trace(VUXSRV, 4, "qelas_create_n_set_key: Keyname [%s]. Send invalidations", name.c_str());
  uint32_t rc = QELIX_OK;
  if (!invalidate_below(call, ancestor, name, value, rc)) return rc;
  StoreKey key;
  uint32_t disposition = QELIX_KEY_CREATED;
  rc = call.written(qelp_create_n_set_key(call.store(), ancestor, name, call.request.sec_attr, key,
                                          disposition, value));
  diag_trace(VUXSRV, 4, "qelas_create_n_set_key: back from creating and setting key. retval = %d",
             rc);
  if (rc != QELIX_OK) return rc;

  report_key(call, name, disposition);
  log_created(call);
  qelas_update_cache(call.cache(), [&] {
    // The attribute comes from check_overwrite and not from the request: an existing key is cached
    // with the attribute found in the lookup, and only a new one with the requested attribute.
    ch_insert(call.cache(), name, key, &security, call.access());
    qelas_note_new_value(call, "qelas_create_n_set", name);
  });
  return QELIX_OK;
}

void log_value_case(const KeyRequest& call) {
  if (qelas_is_upload(call.request)) {
    diag_trace(VUXSRV, 4, "qelas_create_n_set: BULK DATA CASE");
  } else {
    diag_trace(VUXSRV, 4, "qelas_create_n_set: SMALL VALUE CASE");
  }
}

uint32_t create_and_set_on_master(KeyRequest& call) {
  log_value_case(call);
  return create_and_set(call, call.value());
}

uint32_t create_and_set_on_other_node(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "qelas_create_n_set: I am Cache Local");
  if (uint32_t rc = call.forward()) {
    diag_trace(VUXSRV, 2,
               "qelas_create_n_set_key: Unexpected error from qelas_forward_request keyname [%s] "
               "retval [%d]",
               call.request.key_name, rc);
    return rc;
  }
  log_value_case(call);
  const bool upload = qelas_is_upload(call.request);
  qelas_update_cache(call.cache(), [&] {
    const std::string_view name = text_of(call.reply.backend_subkey_name);
    // Only a value that fits in the request itself is put in the cache; an uploaded one is longer
    // than the inline part, and caching that part would cut it short.
    if (!upload) ch_set_value(call.cache(), name, call.request.inline_value(), call.access());
    if (call.reply.create_state == QELIX_KEY_EXISTED) return;
    // The requested attribute holds for a new key only. For one that existed, create_state in the
    // master's reply ends the update before this line, so a wrong attribute is not cached.
    ch_set_security(call.cache(), name, call.request.sec_attr, call.access());
  });
  return QELIX_OK;
}

}  // namespace

// qelas_handle receives one function for the master and one for the other nodes. __func__ has to
// be taken here, since inside a helper it would name the helper in the traces.
uint32_t qelas_create_key(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  return qelas_handle({__func__, create_on_master, create_on_other_node}, proc, request, flags);
}

uint32_t qelas_create_n_set_key(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  return qelas_handle({__func__, create_and_set_on_master, create_and_set_on_other_node}, proc,
                      request, flags);
}
