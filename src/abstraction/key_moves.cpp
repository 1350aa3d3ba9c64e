#include <string>
#include <utility>

#include "abstraction/key_changes.h"
#include "abstraction/keys.h"
#include "client/requests.h"
#include "platform/diag.h"
#include "platform/store.h"
#include "platform/version.h"
#include "util/context_state.h"
#include "util/key_name.h"

namespace {

bool over_tree(const qela_move& move) { return (move.flags & QELIX_FLAG_MOVE_OVER_TREE) != 0; }

// ---- Before the road is entered ----

uint32_t check_names(const qela_move& move, const QELIXKEY& target) {
  const std::string_view from = move.source.qelix_key_name;
  const std::string_view to = target.qelix_key_name;
  if (to.size() > QELIX_MAX_KEY_NAME) {
    diag_trace(VUXAPI, 1, "a_move_key: keyname too long [%s]", target.name());
    return QELIX_ERR_BAD_ARGUMENT;
  }
  if (from == to || u_is_ancestor(from, to)) {
    diag_trace(VUXAPI, 1, "a_move_key: Src key [%s] cannot be ancestor of tgt key [%s]",
               move.source.name(), target.name());
    return QELIX_ERR_BAD_ARGUMENT;
  }
  // The keys below the source are for the store to measure.
  if (target.qelix_key_depth > QELIX_MAX_KEY_DEPTH) return QELIX_ERR_TOO_DEEP;
  if (!u_is_ancestor(to, from)) return QELIX_OK;
  if (over_tree(move)) {
    diag_trace(VUXAPI, 1,
               "a_move_key: Tgt key [%s] cannot be ancestor of src key [%s] with flags [%d]",
               target.name(), move.source.name(), move.flags);
    return QELIX_ERR_BAD_ARGUMENT;
  }
  diag_trace(VUXAPI, 1, "a_move_key: Tgt key [%s] cannot have subkeys src key [%s] with flags [%d]",
             target.name(), move.source.name(), move.flags);
  return QELIX_ERR_HAS_SUBKEYS;
}

uint32_t check_active_version(const qelix_ctx* ctx) {
  const std::string text = a_active_version_text(ctx);
  const uint32_t version = ver_from_text(text);
  if (version >= VERSION_10_2) return QELIX_OK;
  if (version == 0) {
    diag_trace(VUXAPI, 0, "a_move_key: AV in context is invalid [%s] retval [%d]", text.c_str(),
               QELIX_ERR_VERSION);
  } else {
    diag_trace(VUXAPI, 1,
               "a_move_key: AV [%d] [%s] less than required AV [%d] for operation, retval [%d]",
               version, text.c_str(), VERSION_10_2, QELIX_ERR_VERSION);
  }
  return QELIX_ERR_VERSION;
}

bool cache_refuses(const Road& road, const char* role, const QELIXKEY& key, uint32_t required) {
  if (!road.cache_refuses(key.qelix_key_name, required)) return false;
  diag_trace(VUXAPI, 1,
             "a_move_key: Key found in cache. User doesn't have permission to operate on %s key "
             "[%s]",
             role, key.name());
  return true;
}

uint32_t check_at_server_level(Road& road, const qela_move& move, const QELIXKEY& target) {
  if (const uint32_t rc = check_active_version(road.ctx())) return rc;
  if (const uint32_t rc = road.choose()) return rc;
  if (cache_refuses(road, "src", move.source, QELIX_PERM_DELETE) ||
      cache_refuses(road, "ptgt", move.target_parent, QELIX_PERM_CREATE) ||
      cache_refuses(road, "tgt", target, QELIX_PERM_DELETE)) {
    return QELIX_ERR_PERMISSION;
  }
  SubkeyList subkeys;
  if (!over_tree(move)) ch_get_enum_info(road.cache(), target.qelix_key_name, subkeys);
  return subkeys.count > 0 ? QELIX_ERR_HAS_SUBKEYS : QELIX_OK;
}

void drop_copies(const Road& road, const qela_move& move, const QELIXKEY& target) {
  road.update_cache([&] {
    qelas_drop_for_move(road.cache(), move.source.qelix_key_name, target.qelix_key_name,
                        road.dropping());
  });
}

// ---- In the store ----

uint32_t open_both_ends(const Road& road, const qela_move& move, qela_move_keys& keys) {
  if (const uint32_t rc =
          road.open(move.source, keys.source, "Got backend handle for src key from cache")) {
    diag_trace(VUXAPI, 1, "a_move_key: Failed to open backend handle for src key [%d]", rc);
    return rc;
  }
  if (const uint32_t rc = road.open(move.target_parent, keys.target_parent)) {
    diag_trace(VUXAPI, 1, "a_move_key: Failed open backend handle for ptgt key [%d]", rc);
    return rc;
  }
  if (const uint32_t rc = road.permit_tree(keys.source, QELIX_PERM_DELETE)) {
    diag_trace(VUXAPI, 1, "a_move_key: Error [%d] in cprecurse in check to move src key [%s]", rc,
               move.source.name());
    return rc;
  }
  const uint32_t rc = road.permit(keys.target_parent, QELIX_PERM_CREATE);
  if (rc == QELIX_ERR_PERMISSION) {
    diag_trace(VUXAPI, 1, "a_move_key: No permission to create under parent tgt key");
  }
  return rc;
}

uint32_t permit_replacement(const Road& road, const qela_move& move, const StoreKey& target) {
  diag_trace(VUXAPI, 4, "a_move_key: opened tgt key");
  if (over_tree(move)) {
    const uint32_t rc = road.permit_tree(target, QELIX_PERM_DELETE);
    if (rc != QELIX_OK) {
      diag_trace(VUXAPI, 1, "a_move_key: Error [%d] in cprecurse in check to move tgt key [%s]", rc,
                 target.name());
    }
    return rc;
  }
  if (const uint32_t rc = road.permit(target, QELIX_PERM_DELETE)) {
    diag_trace(VUXAPI, 1, "a_move_key: No permission to move tgt key [%s]", target.name());
    return rc;
  }
  SubkeyList subkeys;
  qelp_enum_subkey(road.store(), target, subkeys);  // should it fail, the move itself decides
  return subkeys.count > 0 ? QELIX_ERR_HAS_SUBKEYS : QELIX_OK;
}

uint32_t open_target(const Road& road, const qela_move& move, const QELIXKEY& target,
                     StoreKey& existing) {
  const uint32_t rc =
      road.open(target.qelix_key_name, existing, "Got backend handle for tgt key from cache");
  if (rc == QELIX_OK) return permit_replacement(road, move, existing);
  if (rc == QELIX_ERR_NO_KEY) return QELIX_OK;
  diag_trace(VUXAPI, 0, "a_move_key: Error [%d]trying to open tgt key [%s]", rc, target.name());
  return rc;
}

uint32_t move_in_store(const Road& road, const qela_move& move, QELIXKEY& target,
                       qela_move_keys& keys) {
  if (const uint32_t rc = open_both_ends(road, move, keys)) return rc;
  if (const uint32_t rc = open_target(road, move, target, keys.target)) return rc;
  if (const uint32_t rc = road.invalidate({.op_id = move_op_for(move.flags),
                                           .key_name = move.source.qelix_key_name,
                                           .depth = move.source.qelix_key_depth,
                                           .subkey_name = target.qelix_key_name})) {
    return rc;
  }
  if (road.stops_short()) return QELIX_OK;
  StoreKey moved;
  if (const uint32_t rc =
          qelp_move_key(road.store(), keys.source, keys.target_parent,
                        qelu_get_keydepth(target.qelix_key_name).last, moved, move.flags)) {
    return rc;
  }
  drop_copies(road, move, target);
  road.adopt(target, std::move(moved));
  road.hold_alone("a_move_key", target.qelix_key_name);
  return QELIX_OK;
}

// ---- By a request ----

uint32_t move_by_request(Road& road, const qela_move& move, const QELIXKEY& target) {
  drop_copies(road, move, target);
  if (road.stops_short()) return QELIX_OK;
  qelix_security security{};
  const uint32_t rc = qelac_move_key(road.client(), move.source, target.qelix_key_name, move.flags,
                                     security, road.seq());
  diag_trace(VUXAPI, 4, "a_move_key: returned from qelac layer retval [%d]", rc);
  if (rc != QELIX_OK || !road.has_cache()) return rc;
  road.update_cache(
      [&] { ch_set_security(road.cache(), target.qelix_key_name, security, road.keeping()); });
  diag_trace(VUXAPI, 4, "a_move_key: Inserted result tgtkey [%s] in CacheLocal cache",
             target.name());
  diag_trace(VUXAPI, 4, "a_move_key: Set [%s] sec in CacheLocal cache", target.name());
  return QELIX_OK;
}

uint32_t move_on(Road& road, const qela_move& move, QELIXKEY& target, qela_move_keys& keys) {
  if (road.ctx()->bootlevel == QELIX_LEVEL_UNCHECKED_WRITE) return QELIX_ERR_NOT_AT_LEVEL;
  if (road.has_cache()) {
    if (const uint32_t rc = check_at_server_level(road, move, target)) return rc;
  }
  if (const uint32_t rc = road.enter_to_change()) return rc;
  if (is_check_pass(move.flags) && !road.in_check_pass()) {
    // Outside a batch there is nothing to keep what a check pass opens, and no move would follow.
    diag_trace(VUXAPI, 0, "a_move_key: NULL backend keyhandle passed");
    return QELIX_ERR_NULL_POINTER;
  }
  return road.uses_store() ? move_in_store(road, move, target, keys)
                           : move_by_request(road, move, target);
}

}  // namespace

uint32_t a_move(Road& road, const qela_move& move, Owned<QELIXKEY>& moved, qela_move_keys& keys) {
  diag_trace(VUXAPI, 4, "a_move_key: Came in src key [%s] move flags [%d]", move.source.name(),
             move.flags);
  const std::string_view name =
      move.name.empty() ? qelu_get_keydepth(move.source.qelix_key_name).last : move.name;
  Owned<QELIXKEY> target =
      a_new_key_handle(road.ctx(), u_join_names(move.target_parent.qelix_key_name, name));
  if (!target) {
    diag_trace(VUXAPI, 0, "a_move_key: Error allocating memory for target key");
    return QELIX_ERR_NO_MEMORY;
  }
  if (const uint32_t rc = check_names(move, *target)) return rc;
  const uint32_t rc = move_on(road, move, *target, keys);
  diag_trace(VUXAPI, 4, "a_move_key: returning with retval [%d]", rc);
  if (rc == QELIX_OK) moved = std::move(target);
  return rc;
}

uint32_t qela_move_key(qelix_ctx* ctx, QELIXKEY* source, QELIXKEY* target_parent,
                       std::string_view name, QELIXKEY** moved, uint32_t flags) {
  *moved = nullptr;
  Road road(ctx, "a_move_key");
  Owned<QELIXKEY> target;
  qela_move_keys keys;
  if (const uint32_t rc = a_move(road, {*source, *target_parent, name, flags}, target, keys)) {
    return rc;
  }
  a_close_key(ctx, source);
  *moved = target.release();
  return QELIX_OK;
}
