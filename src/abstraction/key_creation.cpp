/*
 * Creates keys, with or without a value, for both the single calls and the check pass of a batch.
 * The two entry points set up a Road and a qela_creation, and create_subkey makes the name
 * relative to the parent. a_create then builds the handle and checks name, attribute and value
 * before create_on chooses between three ways: an answer from the cache, a change in the store, or
 * a request to a server. Throughout, a value present in the creation means create-and-set. Cached
 * copies are dropped before a change and filled again only after it has succeeded.
 */
#include <string>
#include <utility>

#include "abstraction/ancestors.h"
#include "abstraction/key_changes.h"
#include "abstraction/keys.h"
#include "abstraction/security.h"
#include "client/requests.h"
#include "platform/diag.h"
#include "platform/store.h"
#include "util/key_name.h"
#include "util/text.h"

namespace {

// ---- At every level ----

uint32_t check_name(const Road& road, const QELIXKEY& key) {
  // Both limits are inclusive: a name of exactly QELIX_MAX_KEY_NAME characters passes, and so does
  // a depth of exactly QELIX_MAX_KEY_DEPTH.
  if (key.qelix_key_name.size() > QELIX_MAX_KEY_NAME) {
    diag_trace(VUXAPI, 0, "%s:2: keyname too long [%s]", road.function(), key.name());
    return QELIX_ERR_BAD_ARGUMENT;
  }
  if (key.qelix_key_depth > QELIX_MAX_KEY_DEPTH) {
    diag_trace(VUXAPI, 4, "%s:3: Depth [%d] for key not supported", road.function(),
               key.qelix_key_depth);
    return QELIX_ERR_TOO_DEEP;
  }
  return QELIX_OK;
}

uint32_t accept_attribute(const Road& road, const qela_creation& creation) {
  qelix_security& security = creation.security;
  // The attribute is completed in place through the reference, so what is later written, sent or
  // cached is the accepted form. This must therefore run before check_value and before any change.
  const uint32_t rc = a_accept_secattr(road.ctx(), *road.ctx()->qelix_ctx_secctx, security);
  if (rc == QELIX_OK) return rc;
  if (creation.value) {
    diag_trace(VUXAPI, 1, "a_create_n_set_key:THE SECURITY ATTRIBUTE PASSED is invalid");
  } else {
    diag_trace(VUXAPI, 1,
               "a_create_key: THE SECURITY ATTRIBUTE PASSED is invalid user [%.*s] group [%.*s]",
               VIEW_ARGS(text_of(security.user_name)), VIEW_ARGS(text_of(security.group_name)));
  }
  return rc;
}

uint32_t value_refused(uint32_t rc) {
  if (rc == QELIX_ERR_PERMISSION) {
    diag_trace(VUXAPI, 1, "a_create_n_set_key: No permission to set value of the key");
  }
  return rc;
}

uint32_t check_value(const Road& road, ValueView value, const qelix_security& security) {
  // The size is tested first, as it needs no look at rights. The right to write is then judged by
  // the new key's own attribute: callers who give the key an attribute that shuts themselves out
  // cannot set its value in the same call.
  if (value.size() > QELIX_MAX_VALUE_SIZE) {
    diag_trace(VUXAPI, 1, "a_create_n_set_key: The value is larger than maxm allowed");
    return QELIX_ERR_VALUE_TOO_BIG;
  }
  return value_refused(a_check_permission(road.ctx(), security, QELIX_PERM_WRITE));
}

// ---- In the store ----

// The right to create is that on the nearest ancestor that exists.
uint32_t permit_creation(const Road& road, const QELIXKEY& key, StoreKey& ancestor) {
  // The ancestor can lie deeper than the parent handle. With a relative name of two parts, X and
  // Y, where X already exists below the parent, the right is asked on X; if X is missing, it is
  // asked on the nearest key above.
  if (const uint32_t rc = a_find_parent(road.ctx(), key.qelix_key_name, ancestor, road.keeping())) {
    diag_trace(VUXAPI, 1, "%s: Failed in trying to get parent keyname", road.function());
    return rc;
  }
  const uint32_t rc = road.permit(ancestor, QELIX_PERM_CREATE);
  if (rc == QELIX_ERR_PERMISSION) {
    diag_trace(VUXAPI, 1, "%s: NO permission to create subkey", road.function());
  }
  return rc;
}

// The right to create below the parent is no right to overwrite the value of a key that is there.
uint32_t permit_overwrite(const Road& road, const QELIXKEY& key) {
  StoreKey existing;
  uint32_t rc = road.open(key.qelix_key_name, existing);
  if (rc == QELIX_OK) rc = road.permit(existing, QELIX_PERM_WRITE);
  // A key that does not exist has no value to protect, so that code turns into success. Other
  // failures are passed on, and a refusal is logged.
  return rc == QELIX_ERR_NO_KEY ? QELIX_OK : value_refused(rc);
}

uint32_t open_parent(const Road& road, const qela_creation& creation, StoreKey& parent) {
  if (creation.value) {
    diag_trace(VUXAPI, 4, "a_create_n_set_key: attempting to open the key [%s]",
               creation.parent.name());
  }
  const uint32_t rc = road.open(creation.parent, parent);
  if (rc == QELIX_OK) return rc;
  if (creation.value) {
    diag_trace(VUXAPI, 1, "a_create_n_set_key: Could not open the key retval [%d]", rc);
  } else {
    diag_trace(VUXAPI, 4, "a_create_key: Could not open the key ");
  }
  return rc;
}

uint32_t drop_copies_everywhere(const Road& road, const qela_creation& creation,
                                const QELIXKEY& key, const StoreKey& ancestor) {
  // A plain create leaves a cached value alone, because the key may exist already and then keeps
  // its value.
  if (creation.value) ch_delete_value(road.cache(), key.qelix_key_name, road.dropping());
  diag_trace(VUXAPI, 4, "%s: Reset real parent key enum info [%s]", road.function(),
             ancestor.name());
  // The list of subkeys goes stale at the nearest existing ancestor, not necessarily at the parent
  // in the call, since that is where a new name first appears.
  ch_reset_enum_info(road.cache(), ancestor.name(), road.dropping());
  qelm_change change{
      .op_id = QELIX_OP_CREATE_KEY, .key_name = ancestor.name(), .subkey_name = key.qelix_key_name};
  if (!creation.value) {
    diag_trace(VUXAPI, 4, "a_create_key: Send invali to other nodes");
  } else {
    diag_trace(VUXAPI, 4, "a_create_n_set_key: Keyname [%s]. Send invalidations", key.name());
    // For a create-and-set the message also carries the attribute and the value. The pointer and
    // the view refer to the creation, which outlives the call to invalidate.
    change.op_id = QELIX_OP_CREATE_N_SET_KEY;
    change.security = &creation.security;
    change.value = *creation.value;
  }
  // This runs before the store is written. If the other nodes cannot be told, the creation ends
  // here with the store untouched, and no node keeps a copy that a later write would make wrong.
  const uint32_t rc = road.invalidate(change);
  if (rc == QELIX_OK) return rc;
  if (creation.value) {
    diag_trace(VUXAPI, 1, "a_create_n_set_key: Failed invalidating remote cache[%d]", rc);
  } else {
    diag_trace(VUXAPI, 1, "a_create_key: Failed invalidating remote cache [%s] [%d]", key.name(),
               rc);
  }
  return rc;
}

uint32_t write_key(const Road& road, const qela_creation& creation, const StoreKey& parent,
                   QELIXKEY& key, uint32_t& disposition) {
  const std::string_view name = key.qelix_key_name;
  StoreKey made;
  if (const uint32_t rc =
          creation.value
              ? qelp_create_n_set_key(road.store(), parent, name, creation.security, made,
                                      disposition, *creation.value)
              : qelp_create_key(road.store(), parent, name, creation.security, made, disposition)) {
    return rc;
  }
  // The handle takes over the opened storage key, so made must not be used after this line.
  road.adopt(key, std::move(made));
  if (creation.value) {
    // A value written by create-and-set is what the store now holds, whether the key is new or
    // not, so it can go into the cache in both cases.
    road.update_cache([&] { ch_set_value(road.cache(), name, *creation.value, road.keeping()); });
    road.hold_alone("a_create_n_set", name);
  } else if (disposition != QELIX_KEY_EXISTED) {  // else the other nodes still hold its value
    road.hold_alone("a_create_set", name);
  }
  return QELIX_OK;
}

uint32_t create_in_store(const Road& road, const qela_creation& creation, QELIXKEY& key,
                         uint32_t& disposition) {
  // The order keeps a refused creation free of effects: rights and opening come first, then the
  // dropping of copies, and the write last. Ancestor and parent are separate keys because the
  // first decides the right and the stale subkey list, while the second is handed to the write.
  StoreKey ancestor;
  if (const uint32_t rc = permit_creation(road, key, ancestor)) return rc;
  StoreKey parent;
  if (const uint32_t rc = open_parent(road, creation, parent)) return rc;
  if (creation.value) {
    if (const uint32_t rc = permit_overwrite(road, key)) return rc;
  }
  // Only the writer tells the other nodes; other roads go straight on to the write.
  if (road.is_writer()) {
    if (const uint32_t rc = drop_copies_everywhere(road, creation, key, ancestor)) return rc;
  }
  // A road that stops short has been through all the checks by now but leaves the store alone. The
  // handle then gets no storage key, and disposition keeps whatever the caller had in it.
  return road.stops_short() ? QELIX_OK : write_key(road, creation, parent, key, disposition);
}

// ---- By a request ----

void keep_answer(const Road& road, const qela_creation& creation, const QELIXKEY& key,
                 uint32_t disposition) {
  const std::string_view name = key.qelix_key_name;
  if (creation.value) {
    // The value sent is the value the key now has, even if the key existed before, so it is cached
    // first in either case.
    ch_set_value(road.cache(), name, *creation.value, road.keeping());
    if (disposition == QELIX_KEY_EXISTED) return;  // with an attribute that the reply does not tell
  }
  ch_set_security(road.cache(), name, creation.security, road.keeping());
  diag_trace(VUXAPI, 4, "%s: Inserted [%s] in CacheLocal cache create state [%d]", road.function(),
             key.name(), disposition);
  diag_trace(VUXAPI, 4, "%s: Set [%s] sec in CacheLocal cache", road.function(), key.name());
}

uint32_t create_by_request(Road& road, const qela_creation& creation, const QELIXKEY& key,
                           uint32_t& disposition) {
  // The local copies go before the request is sent, so a request that fails, or whose outcome
  // stays unknown, leaves no old value or subkey list behind. A client without a cache has nothing
  // to drop.
  if (road.has_cache()) {
    if (creation.value) ch_delete_value(road.cache(), key.qelix_key_name, road.dropping());
    a_inva_parent_enum_subkey(road.ctx(), key.qelix_key_name);
  }
  if (road.stops_short()) return QELIX_OK;
  qelac_created created;
  const uint32_t rc =
      creation.value
          ? qelac_create_n_set_key(road.client(), creation.parent, creation.relative_name,
                                   creation.security, created, *creation.value, road.seq())
          : qelac_create_key(road.client(), creation.parent, creation.relative_name,
                             creation.security, created, road.seq());
  if (creation.value && road.has_cache()) {
    diag_trace(VUXAPI, 4, "a_create_n_set_key: qelac returned retval = %d", rc);
  } else {
    diag_trace(VUXAPI, 4, "%s: returned from qelac layer retval [%d]", road.function(), rc);
  }
  // The reply is used only after success; on failure neither disposition nor the cache is touched.
  if (rc != QELIX_OK) return rc;
  disposition = created.disposition;
  road.update_cache([&] { keep_answer(road, creation, key, disposition); });
  return QELIX_OK;
}

// ---- The frame ----

// A batch runs later than its check pass, when its earlier changes may have removed the key.
bool found_in_cache(const Road& road, const qela_creation& creation, const QELIXKEY& key) {
  qelix_security security;
  // A create-and-set has a value to write even when the key exists, so the cache can answer just a
  // plain create.
  if (creation.value || road.in_check_pass()) return false;
  // A cached attribute is taken as the proof that the key exists.
  if (!road.cached_security(key.qelix_key_name, security)) return false;
  diag_trace(VUXAPI, 4, "a_create_key: Key [%s] already created. Found in cache", key.name());
  StoreKey in_use;
  // The writer opens the key through the cache so that it counts as in use. The result is not
  // looked at, since the answer is already known.
  if (road.is_writer()) qelch_open(road.cache(), key.qelix_key_name, in_use, road.using_key());
  return true;
}

uint32_t create_on(Road& road, const qela_creation& creation, QELIXKEY& key,
                   uint32_t& disposition) {
  // The road must be chosen first, because the look into the cache and the choice below both ask
  // it what it is.
  if (const uint32_t rc = road.choose()) return rc;
  if (found_in_cache(road, creation, key)) {
    disposition = QELIX_KEY_EXISTED;
    return road.vouch_for(QELIX_OK);
  }
  // Reached only when something has to change, so a create that the cache can answer does not
  // enter the road for a change.
  if (const uint32_t rc = road.enter_to_change()) return rc;
  return road.uses_store() ? create_in_store(road, creation, key, disposition)
                           : create_by_request(road, creation, key, disposition);
}

// The name in `creation` may still be a full one.
uint32_t create_subkey(Road& road, qela_creation creation, QELIXKEY** key, uint32_t& disposition) {
  *key = nullptr;
  // A name that cannot be expressed relative to the parent ends the call before a handle is made,
  // and the caller's key pointer is already null by then.
  const auto relative = u_ator(creation.parent.qelix_key_name, creation.relative_name);
  if (!relative) return QELIX_ERR_BAD_ARGUMENT;
  creation.relative_name = *relative;
  Owned<QELIXKEY> handle;
  // a_create fills the handle only on success. After a failure, release() below therefore gives
  // null, and after a success the caller owns the key.
  const uint32_t rc = a_create(road, creation, handle, disposition);
  *key = handle.release();
  return rc;
}

}  // namespace

uint32_t a_create(Road& road, const qela_creation& creation, Owned<QELIXKEY>& key,
                  uint32_t& disposition) {
  // The handle is made from the full name first, because check_name needs the name and the depth
  // that it carries.
  Owned<QELIXKEY> handle = a_new_key_handle(
      road.ctx(), u_join_names(creation.parent.qelix_key_name, creation.relative_name));
  if (!handle) return QELIX_ERR_NO_MEMORY;
  if (const uint32_t rc = check_name(road, *handle)) return rc;
  if (const uint32_t rc = accept_attribute(road, creation)) return rc;
  // Tests whether a value was given, not whether it has any bytes: an empty value still makes this
  // a create-and-set and is checked as one.
  if (creation.value) {
    if (const uint32_t rc = check_value(road, *creation.value, creation.security)) return rc;
  }
  if (const uint32_t rc = create_on(road, creation, *handle, disposition)) {
    diag_trace(VUXAPI, 1, "%s: %sfailed %d", road.function(),
               creation.value ? "" : "qelp_create_key ", rc);
    return rc;
  }
  diag_trace(VUXAPI, 4, "%s: the BACKEND keyname obtained is [%s] depth = [%d]", road.function(),
             handle->name(), handle->qelix_key_depth);
  // The handle is passed on only now. On every earlier return it is freed here, and the caller's
  // key is left as it was.
  key = std::move(handle);
  return QELIX_OK;
}

uint32_t qela_create_key(qelix_ctx* ctx, QELIXKEY* parent, std::string_view subkey,
                         qelix_security security, QELIXKEY** key, uint32_t& disposition,
                         uint32_t flags) {
  diag_trace(VUXAPI, 4, "a_create_key: Came in parent key [%s] subkey [%.*s] flags [%x]",
             parent->name(), VIEW_ARGS(subkey), flags);
  Road road(ctx, "a_create_key");
  // The security argument is this function's own copy, so completing the attribute does not alter
  // the caller's. The creation refers to it, which is sound because the copy lives until the call
  // returns. The empty optional makes this a plain create.
  return create_subkey(road, {*parent, subkey, security, std::nullopt}, key, disposition);
}

uint32_t qela_create_n_set_key(qelix_ctx* ctx, QELIXKEY* parent, std::string_view subkey,
                               qelix_security security, QELIXKEY** key, uint32_t& disposition,
                               ValueView value, uint32_t /*flags*/) {
  diag_trace(VUXAPI, 4, "a_create_n_set_key: Came in parent key [%s] subkey [%.*s]", parent->name(),
             VIEW_ARGS(subkey));
  Road road(ctx, "a_create_n_set_key");
  // Passing the value is the only difference from a plain create, and it switches on the value
  // checks, the overwrite check and the caching of the value along the way.
  return create_subkey(road, {*parent, subkey, security, value}, key, disposition);
}
