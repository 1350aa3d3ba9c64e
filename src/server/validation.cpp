// A client is any local program, so nothing that a message says is taken on trust.
#include "server/validation.h"

#include "abstraction/security.h"
#include "platform/diag.h"
#include "server/handlers.h"
#include "util/key_name.h"
#include "util/text.h"

namespace {

bool is_read_op(uint32_t op) {
  return op == QELIX_OP_GET_VALUE || op == QELIX_OP_GET_SECURITY || op == QELIX_OP_OPEN ||
         op == QELIX_OP_ENUM_SUBKEY;
}

uint32_t refuse_unless(bool rule) { return rule ? QELIX_OK : QELIX_ERR_BAD_ARGUMENT; }

uint32_t check_new_name(std::string_view parent, uint32_t parent_depth, std::string_view relative) {
  // The 1 is for the separator between the two names. The length is that of the joined name, since
  // neither part alone shows whether the whole fits.
  if (!u_check_keycomp(relative) || parent.size() + 1 + relative.size() > QELIX_MAX_KEY_NAME) {
    return QELIX_ERR_BAD_ARGUMENT;
  }
  // Depths add up: a parent at depth 3 and a relative name of depth 2 make 5. A sum equal to the
  // maximum is still accepted.
  return parent_depth + u_get_depth(relative) > QELIX_MAX_KEY_DEPTH ? QELIX_ERR_TOO_DEEP : QELIX_OK;
}

uint32_t check_move_target(uint32_t op, std::string_view source, std::string_view target) {
  // A key can move neither onto itself nor to a place below itself, as its new parent would then
  // be part of what is moved.
  if (!u_check_keycomp(target) || target == source || u_is_ancestor(source, target)) {
    return QELIX_ERR_BAD_ARGUMENT;
  }
  // Here the target lies above the source. Replacing its tree would delete the source as well, so
  // that is a bad argument. The plain move gets the same answer as for any target with subkeys,
  // since the source is one of those below it.
  if (u_is_ancestor(target, source)) {
    return op == QELIX_OP_MOVE_KEY ? QELIX_ERR_BAD_ARGUMENT : QELIX_ERR_HAS_SUBKEYS;
  }
  return u_get_depth(target) > QELIX_MAX_KEY_DEPTH ? QELIX_ERR_TOO_DEEP : QELIX_OK;
}

uint32_t check_names(const req_msg& request, uint32_t& depth) {
  const std::string_view name = text_of(request.key_name);
  if (!u_check_keycomp(name)) return QELIX_ERR_BAD_ARGUMENT;
  // The depth is handed out before it is tested, so the caller has it even when the name is
  // refused as too deep.
  depth = u_get_depth(name);
  if (depth > QELIX_MAX_KEY_DEPTH) {
    // A program may ask to open any name, and learns that there is no such key.
    return request.op_id == QELIX_OP_OPEN ? QELIX_ERR_NO_KEY : QELIX_ERR_TOO_DEEP;
  }
  // A create gives subkey_name relative to key_name, so the two are judged together; a move gives
  // it in full.
  if (is_create_op(request.op_id)) return check_new_name(name, depth, text_of(request.subkey_name));
  if (is_move_op(request.op_id)) {
    return check_move_target(request.op_id, name, text_of(request.subkey_name));
  }
  return QELIX_OK;
}

// How a long text ends is checked once it has arrived.
uint32_t check_value(const req_msg& request, bool in_batch) {
  // The size is tested first because inline_value() may be read only when the value fits into the
  // request. Outside a batch, such a value must announce no further messages.
  if (request.value_size <= QELM_INLINE_SIZE) {
    return refuse_unless(qelix_check_value_type(request.inline_value()) &&
                         (in_batch || request.num_msg == 0));
  }
  const uint32_t type = request.value_dtype;
  const bool may_be_long =
      type == QELIX_TYPE_TEXT || type == QELIX_TYPE_TEXT_LIST || type == QELIX_TYPE_BYTES;
  if (in_batch || !may_be_long) return QELIX_ERR_BAD_ARGUMENT;
  if (request.value_size > QELIX_MAX_VALUE_SIZE) return QELIX_ERR_VALUE_TOO_BIG;
  // The number of messages must be exactly what the size calls for, so that the two cannot
  // disagree about how much is still to come.
  return refuse_unless(request.num_msg == qelm_calc_num_msgs(request.value_size));
}

uint32_t accept_attribute(qelath_procctx& proc, req_msg& request) {
  qelix_ctx* ctx = proc.qelath_proc_ctx_vuxctx;
  const qelixs_sec_ctx& requester = *proc.qelath_proc_secctx;
  if (uint32_t rc = a_accept_secattr(ctx, requester, request.sec_attr)) return rc;
  // Create-and-set also writes a value, so the new key's own attribute must let the requester
  // write. A plain create needs no such right.
  if (request.op_id != QELIX_OP_CREATE_N_SET_KEY) return QELIX_OK;
  return a_check_permission_int(ctx, requester, request.sec_attr, QELIX_PERM_WRITE);
}

uint32_t check_key_request(qelath_procctx& proc, req_msg& request, bool in_batch) {
  // The depth in the request is overwritten with the one computed from the name, so later steps
  // such as mark_requester do not depend on what the sender put there.
  if (uint32_t rc = check_names(request, request.depth)) return rc;
  if (carries_value(request.op_id)) {
    if (uint32_t rc = check_value(request, in_batch)) return rc;
  }
  return carries_attribute(request.op_id) ? accept_attribute(proc, request) : QELIX_OK;
}

uint32_t check_request(qelath_procctx& proc, req_msg& request) {
  // This has to come first, since the checks below read these fields as terminated texts.
  if (!qelas_texts_terminated(request)) return QELIX_ERR_BAD_ARGUMENT;
  if (is_read_op(request.op_id) || is_change_op(request.op_id)) {
    return check_key_request(proc, request, false);
  }
  const size_t text_length = text_of(request.key_name).size();
  switch (request.op_id) {
    // For a batch, num_msg is the number of operations that follow; the maximum itself is allowed.
    case QELIX_OP_BATCH: return refuse_unless(request.num_msg <= QELIX_MAX_BATCH_OPERATIONS);
    case QELIX_OP_REPLACE_DEV:
      // These operations carry a path in key_name. It must be shorter than QELIX_PATH_SIZE, which
      // leaves room for the terminator. The device number travels in value_dtype and must lie
      // below QELIX_MAX_DEVICES.
      return refuse_unless(text_length < QELIX_PATH_SIZE &&
                           request.value_dtype < QELIX_MAX_DEVICES);
    case QELIX_OP_BACKUP_LOC:
    case QELIX_OP_CHECK_STORAGE: return refuse_unless(text_length < QELIX_PATH_SIZE);
    case QELIX_OP_UPGRADE_CLUSTER:
    case QELIX_OP_UPGRADE_CLUSTER_FORCE: return refuse_unless(text_length < QELIX_VERSION_SIZE);
    default: return QELIX_OK;
  }
}

// Hands the code back unchanged, so that both validators can wrap their result in it.
uint32_t log_refusal(const req_msg& request, uint32_t rc) {
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 1, "qelas_validate_request: Refused op [%u] on [%.*s] with [%u]",
               request.op_id, VIEW_ARGS(text_of(request.key_name)), rc);
  }
  return rc;
}

}  // namespace

bool qelas_texts_terminated(const req_msg& request) {
  return is_terminated(request.user_name) && is_terminated(request.group_name) &&
         is_terminated(request.key_name) && is_terminated(request.subkey_name) &&
         is_terminated(request.sec_attr.user_name) && is_terminated(request.sec_attr.group_name);
}

bool qelas_is_well_named_change(const req_msg& request) {
  // The depth is thrown away: this is a test on a constant request, which neither fills in the
  // depth nor looks at the value or the attribute.
  uint32_t depth = 0;
  return is_change_op(request.op_id) && qelas_texts_terminated(request) &&
         check_names(request, depth) == QELIX_OK;
}

uint32_t qelas_validate_request(qelath_procctx& proc, req_msg& request) {
  return log_refusal(request, check_request(proc, request));
}

// Differs from a request of its own in that a value must fit into the operation itself: a long one
// is refused, as nothing follows an operation in a batch but the next one.
uint32_t qelas_validate_operation(qelath_procctx& proc, req_msg& operation) {
  return log_refusal(operation, qelas_texts_terminated(operation)
                                    ? check_key_request(proc, operation, true)
                                    : QELIX_ERR_BAD_ARGUMENT);
}
