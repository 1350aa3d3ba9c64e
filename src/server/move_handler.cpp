// Moving a key. The request names the source and the target in full.
#include "abstraction/security.h"
#include "platform/diag.h"
#include "records/thread_layer.h"
#include "server/cache_upkeep.h"
#include "server/change_bound.h"
#include "server/handlers.h"
#include "server/invalidation.h"
#include "server/key_lookup.h"
#include "util/key_name.h"
#include "util/text.h"

namespace {

// Decides three things that must agree: whether the target's whole tree is checked, whether a
// target with subkeys is refused, and which flag the store gets.
bool is_over_tree(const KeyRequest& call) { return call.request.op_id == QELIX_OP_MOVE_KEY; }

// The parent must already exist, as a failure to open it ends the move. The moved key becomes a
// new subkey there, hence the right to create.
uint32_t open_target_parent(KeyRequest& call, std::string_view name, OpenedKey& parent) {
  if (uint32_t rc = qelas_open_key(call.ctx(), name, parent, call.access())) return rc;
  const uint32_t rc = call.permit(parent.info.security, QELIX_PERM_CREATE);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 2, "a_move_key: No permission to create under parent tgt key");
  }
  return rc;
}

// Replacing a tree deletes all of it, which the requester must be allowed.
uint32_t check_target_tree(KeyRequest& call, const OpenedKey& target) {
  // The charge comes before the permission check, so a tree refused by the charge is not walked
  // for permissions.
  if (uint32_t rc = qelas_charge_tree(call, target.key)) return rc;
  const uint32_t rc = a_check_permission_tree(call.ctx(), *call.proc.qelath_proc_secctx, target.key,
                                              QELIX_PERM_DELETE);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 2, "a_move_key: Error [%d] in cprecurse check to move tgt key [%s]", rc,
               call.request.subkey_name);
  }
  return rc;
}

// A key that has the target's name is deleted by the move.
uint32_t check_target(KeyRequest& call) {
  const char* name = call.request.subkey_name;
  OpenedKey target;
  uint32_t rc = qelas_open_key(call.ctx(), name, target, call.access());
  // A free name is the plain case: nothing is deleted, so there is nothing to permit or charge.
  if (rc == QELIX_ERR_NO_KEY) return QELIX_OK;
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0, "a_open: Error [%d]trying to open tgt key [%s]", rc, name);
    return rc;
  }
  diag_trace(VUXSRV, 4, "a_move_key: opened tgt key");
  if (call.permit(target.info.security, QELIX_PERM_DELETE) != QELIX_OK) {
    diag_trace(VUXSRV, 2, "a_move_key: No permission to move tgt key [%s]", name);
    return QELIX_ERR_PERMISSION;
  }
  if (is_over_tree(call)) return check_target_tree(call, target);
  SubkeyList subkeys;
  const bool listed = qelp_enum_subkey(call.store(), target.key, subkeys) == QELIX_OK;
  // Without the flag for trees, a single subkey under the target is enough to refuse the move. A
  // target without subkeys is charged as one key.
  if (listed && subkeys.count > 0) return QELIX_ERR_HAS_SUBKEYS;
  return qelas_charge_key(call, target.info);
}

// Opens and checks the source, the target's parent and the target before the other nodes are told
// anything, so a refused move costs them no cached copies. The target's name is split once: the
// prefix is opened as the parent, and the last part becomes the key's new name there.
uint32_t move_on_master(KeyRequest& call) {
  const std::string_view target = call.request.subkey_name;
  const KeyNameParts parts = qelu_get_keydepth(target);
  OpenedKey source;
  OpenedKey parent;
  if (uint32_t rc = qelas_prepare(call, source, QELIX_PERM_MOVE)) return rc;
  if (uint32_t rc = open_target_parent(call, parts.prefix, parent)) return rc;
  if (uint32_t rc = check_target(call)) return rc;

  diag_trace(VUXSRV, 4, "qelas_move_key: Keyname [%s]. Send invalidations", call.request.key_name);
  uint32_t rc = QELIX_OK;
  // On a check pass this returns 0: all the checks above have run, and the store has not been
  // changed.
  if (!call.invalidate(call.request, rc)) return rc;
  StoreKey moved;
  rc = call.written(qelp_move_key(call.store(), source.key, parent.key, parts.last, moved,
                                  is_over_tree(call) ? QELIX_FLAG_MOVE_OVER_TREE : 0));
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 1, "qelas_move_key: Failed in move key. retval [%d]", rc);
    return rc;
  }

  diag_trace(VUXSRV, 4, "qelas_move_key: Successful in move key");
  // The node that forwarded the request takes the name for its cache from this field.
  copy_text(call.reply.backend_subkey_name, target);
  call.reply.backend_subkey_depth = parts.depth;
  qelas_update_cache(call.cache(), [&] {
    // The drop is given the target's name too, so it comes before the insert; in the other order
    // it could remove the new entry. That entry takes the source's attribute, which was read
    // before the move.
    qelas_drop_for_move(call.cache(), call.key_name, target, call.access());
    ch_insert(call.cache(), target, moved, &source.info.security, call.access());
    qelas_reset_sharing_map(call.proc.qelathctx, call.handler, target, call.proc.jatctx->nodenum);
  });
  return QELIX_OK;
}

uint32_t move_on_other_node(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "qelas_move_key: I am not the master, going remote");
  // QELAS_ASK_MASTER is the one code that leads on to the master; any other is the final answer.
  if (uint32_t rc = qelas_lookup_cache(call, QELIX_PERM_DELETE); rc != QELAS_ASK_MASTER) return rc;
  if (uint32_t rc = call.forward()) return rc;
  const std::string_view moved = text_of(call.reply.backend_subkey_name);
  diag_trace(VUXSRV, 4, "qelas_move_key:Successful in moveing key src [%s] tgt [%.*s]",
             call.request.key_name, VIEW_ARGS(moved));
  // forward() has already dropped the copies made stale by the move, so just the key under its new
  // name is added. It goes in without a store key, with the attribute from the master's reply.
  qelas_update_cache(call.cache(), [&] {
    ch_insert(call.cache(), moved, {}, &call.reply.sec_attr, call.access());
  });
  return QELIX_OK;
}

}  // namespace

uint32_t qelas_move_key(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  return qelas_handle({__func__, move_on_master, move_on_other_node}, proc, request, flags);
}
