#include "abstraction/batches.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "abstraction/keys.h"
#include "abstraction/security.h"
#include "platform/diag.h"
#include "util/key_name.h"
#include "util/scope_exit.h"
#include "util/tags.h"
#include "util/text.h"

namespace {

const char* name_of(const QELIXKEY* handle, const StoreKey& key) {
  return handle != nullptr ? handle->name() : key.name();
}

// A create's parent, a move's source, or the key that is changed.
const char* key_name_of(const QELIXOPR& operation) {
  return name_of(operation.qelix_opr_key, operation.qelix_opr_backend);
}

// ---- Building an operation ----

void take_keys(QELIXOPR& operation, const qela_operation& from) {
  if (from.key == nullptr) {
    qelp_retain(from.backend_key);
    operation.qelix_opr_backend = StoreKey(from.backend_key);
    return;
  }
  operation.qelix_opr_key = from.key;
  operation.qelix_opr_target_parent = from.target_parent;
  operation.qelix_opr_backend = from.key->qelix_key_backend;
  if (!operation.qelix_opr_backend) {
    diag_trace(VUXAPI, 4, "a_batch_oper_init: Backend keyhandle for key [%s] is NULL",
               from.key->name());
  }
}

uint32_t take_subkey_name(QELIXOPR& operation, std::string_view subkey) {
  const std::string_view parent = key_name_of(operation);
  const auto relative = u_ator(parent, subkey);
  if (!relative) {
    diag_trace(VUXAPI, 1, "a_batch_oper_init: Failed to convert to rel keyname ");
    return QELIX_ERR_BAD_ARGUMENT;
  }
  if (parent.size() + 1 + relative->size() > QELIX_MAX_KEY_NAME) {
    diag_trace(VUXAPI, 1, "a_batch_oper_init: Keyname too long [%.*s].[%.*s]", VIEW_ARGS(parent),
               VIEW_ARGS(*relative));
    return QELIX_ERR_BAD_ARGUMENT;
  }
  copy_text(operation.qelix_opr_name, *relative);
  return QELIX_OK;
}

uint32_t take_name(QELIXOPR& operation, const qela_operation& from) {
  if (is_create_op(from.type)) return take_subkey_name(operation, from.name);
  copy_text(operation.qelix_opr_name, is_move_op(from.type) ? from.name : key_name_of(operation));
  return QELIX_OK;
}

uint32_t take_security(const qelix_ctx* ctx, QELIXOPR& operation, const qelix_security& security) {
  if (a_isempty_security(security)) {
    diag_trace(VUXAPI, 4, "a_batch_oper_init: SECURITY ATTRIBUTE PASSED is empty");
    operation.qelix_opr_security = a_default_secattr(*ctx->qelix_ctx_secctx);
    return QELIX_OK;
  }
  if (!a_has_terminated_names(security)) return QELIX_ERR_BAD_ARGUMENT;
  operation.qelix_opr_security = security;
  return QELIX_OK;
}

uint32_t take_value(QELIXOPR& operation, ValueView value) {
  if (value.size() > QELIX_MAX_BATCH_VALUE_SIZE) {
    diag_trace(VUXAPI, 1, "a_batch_oper_init: Value too big [%d]. Max supported [%d]", value.size(),
               QELIX_MAX_BATCH_VALUE_SIZE);
    return QELIX_ERR_BAD_ARGUMENT;
  }
  std::ranges::copy(value.bytes, operation.qelix_opr_value);
  operation.qelix_opr_value_size = value.size();
  operation.qelix_opr_value_type = value.type;
  return QELIX_OK;
}

uint32_t build_operation(qelix_ctx* ctx, Owned<QELIXOPR>& built, const qela_operation& from) {
  if (!is_change_op(from.type)) {
    diag_trace(VUXAPI, 1, "a_batch_oper_init: Invalid operation type [%d] passed.", from.type);
    return QELIX_ERR_BAD_ARGUMENT;
  }
  if (!a_serves_batches(ctx)) return QELIX_ERR_NOT_AT_LEVEL;
  Owned<QELIXOPR> operation = u_new<QELIXOPR>();
  if (!operation) {
    diag_trace(VUXAPI, 0, "a_batch_oper_init: Could not allocate memory for oper");
    return QELIX_ERR_NO_MEMORY;
  }
  u_set_tag(operation->qelix_opr_tag, QELIX_OPERATION_TAG);
  operation->qelix_opr_type = from.type;
  operation->qelix_opr_flags = from.flags;
  take_keys(*operation, from);
  if (const uint32_t rc = take_name(*operation, from)) return rc;
  if (from.security != nullptr) {
    if (const uint32_t rc = take_security(ctx, *operation, *from.security)) return rc;
  }
  if (const uint32_t rc = take_value(*operation, from.value)) return rc;
  built = std::move(operation);
  return QELIX_OK;
}

// ---- Conflicts: a key that one operation makes and one that another removes must lie apart ----

// Each is empty when the operation has no such key.
std::string key_made_by(const QELIXOPR& operation) {
  if (is_create_op(operation.qelix_opr_type)) {
    return u_join_names(key_name_of(operation), operation.qelix_opr_name);
  }
  if (!is_move_op(operation.qelix_opr_type)) return {};
  return u_join_names(
      name_of(operation.qelix_opr_target_parent, operation.qelix_opr_backend_target_parent),
      operation.qelix_opr_name);
}

std::string_view key_removed_by(const QELIXOPR& operation) {
  if (is_delete_key_op(operation.qelix_opr_type)) return operation.qelix_opr_name;
  return is_move_op(operation.qelix_opr_type) ? key_name_of(operation) : "";
}

bool names_conflict(std::string_view queued, uint32_t queued_type, std::string_view added,
                    uint32_t added_type) {
  if (queued.empty()) return false;
  if (queued == added || u_is_ancestor(queued, added)) {
    diag_trace(VUXAPI, 1,
               "a_batch_oper_insert: Key [%.*s] for opid [%d] that is already in the batch cannot "
               "be ancestor of key [%.*s] for opid [%d].",
               VIEW_ARGS(queued), queued_type, VIEW_ARGS(added), added_type);
    return true;
  }
  if (!u_is_ancestor(added, queued)) return false;
  diag_trace(VUXAPI, 1,
             "a_batch_oper_insert: Key [%.*s] for opid [%d] cannot be ancestor of key [%.*s] for "
             "opid [%d] that is already in the batch.",
             VIEW_ARGS(added), added_type, VIEW_ARGS(queued), queued_type);
  return true;
}

// Goes on after the first, so that the log shows every conflict.
bool conflicts_with_batch(QELIXBAT& batch, const QELIXOPR& added) {
  const std::string made = key_made_by(added);
  const std::string_view removed = key_removed_by(added);
  if (made.empty() && removed.empty()) return false;
  bool found = false;
  for (const QELIXOPR& queued : batch.qelix_bat_ops) {
    const auto conflict = [&](std::string_view queued_name, std::string_view added_name) {
      return names_conflict(queued_name, queued.qelix_opr_type, added_name, added.qelix_opr_type);
    };
    if ((!removed.empty() && conflict(key_made_by(queued), removed)) ||
        (!made.empty() && conflict(key_removed_by(queued), made))) {
      found = true;
    }
  }
  return found;
}

uint32_t append(QELIXBAT& batch, Owned<QELIXOPR> operation) {
  batch.set_state(QELIX_BATCH_INSERTING);
  const ScopeExit ready([&] { batch.set_state(QELIX_BATCH_READY); });
  const std::lock_guard lock(batch.qelix_bat_list_mx);
  if (conflicts_with_batch(batch, *operation)) return QELIX_ERR_BAD_ARGUMENT;
  if (batch.qelix_bat_op_num >= QELIX_MAX_BATCH_OPERATIONS) {
    diag_trace(VUXAPI, 1,
               "a_batch_insert: Batch already has [%d] operations. Reached limit. Cannot add any "
               "more. Return [%d]",
               batch.qelix_bat_op_num, QELIX_ERR_BATCH_FULL);
    return QELIX_ERR_BATCH_FULL;
  }
  Owned<QELIXRES> result = u_new<QELIXRES>();
  if (!result) {
    diag_trace(VUXAPI, 0, "a_batch_oper_insert: Problem allocating result");
    return QELIX_ERR_NO_MEMORY;
  }
  u_set_tag(result->qelix_res_tag, QELIX_RESULT_TAG);
  result->qelix_res_type = operation->qelix_opr_type;
  batch.qelix_bat_ops.push_back(operation.release());
  batch.qelix_bat_results.push_back(result.release());
  ++batch.qelix_bat_op_num;
  ++batch.qelix_bat_res_num;
  return QELIX_OK;
}

bool is_key_of(const qelix_ctx* ctx, const QELIXKEY* key) {
  return key == nullptr || key->qelix_key_ctx == ctx;
}

void free_operations_and_results(qelix_ctx* ctx, QELIXBAT& batch, uint32_t flags) {
  const std::lock_guard lock(batch.qelix_bat_list_mx);
  u_invalidate_tag(batch.qelix_bat_tag);
  const bool close_handles = (flags & QELIX_FLAG_CLOSE_HANDLES) != 0;
  while (const Owned<QELIXOPR> operation{batch.qelix_bat_ops.pop_front()}) {
    if (close_handles) a_batch_close_handle(ctx, batch, *operation);
  }
  while (const Owned<QELIXRES> result{batch.qelix_bat_results.pop_front()}) {
    if (result->qelix_res_key != nullptr) a_close_key(ctx, result->qelix_res_key);
  }
}

}  // namespace

bool a_serves_batches(const qelix_ctx* ctx) {
  return ctx->bootlevel == QELIX_LEVEL_STORAGE || ctx->bootlevel == QELIX_LEVEL_FORMAT ||
         ctx->is_server() || ctx->is_client();
}

void a_batch_close_handle(qelix_ctx* ctx, QELIXBAT& batch, QELIXOPR& operation) {
  QELIXKEY* handle = std::exchange(operation.qelix_opr_key, nullptr);
  if (handle == nullptr) return;
  for (QELIXOPR& other : batch.qelix_bat_ops) {
    if (other.qelix_opr_key == handle) other.qelix_opr_key = nullptr;
    if (other.qelix_opr_target_parent == handle) other.qelix_opr_target_parent = nullptr;
  }
  a_close_key(ctx, handle);
}

uint32_t qela_batch_init(qelix_ctx* ctx, QELIXBAT** batch, uint32_t flags) {
  diag_trace(VUXAPI, 4, "a_batch_init: Came in qela_batch_init with flags %x", flags);
  *batch = nullptr;
  if (!a_serves_batches(ctx)) return QELIX_ERR_NOT_AT_LEVEL;
  Owned<QELIXBAT> made = u_new<QELIXBAT>();
  if (!made) {
    diag_trace(VUXAPI, 0, "a_batch_init: Failed to allocate batch.");
    diag_trace(VUXAPI, 0, "a_batch_init: Failed to initialize batch. Return [%d]",
               QELIX_ERR_NO_MEMORY);
    return QELIX_ERR_NO_MEMORY;
  }
  u_set_tag(made->qelix_bat_tag, QELIX_BATCH_TAG);
  made->set_state(QELIX_BATCH_EMPTY);
  *batch = made.release();
  return QELIX_OK;
}

uint32_t qela_batch_oper_init(qelix_ctx* ctx, Owned<QELIXOPR>& operation,
                              const qela_operation& from) {
  diag_trace(VUXAPI, 4,
             "a_batch_oper_init: Came in qela_batch_oper_init with oper type %d flags %x",
             from.type, from.flags);
  const uint32_t rc = build_operation(ctx, operation, from);
  if (rc != QELIX_OK) {
    diag_trace(VUXAPI, 1, "a_batch_oper_init: Failed to initialize batch oper. Return [%d]", rc);
  }
  return rc;
}

uint32_t qela_batch_insert(qelix_ctx* ctx, QELIXBAT* batch, Owned<QELIXOPR> operation,
                           uint32_t flags) {
  diag_trace(VUXAPI, 4, "a_batch_insert: Came in qela_batch_insert with flags %x", flags);
  const uint32_t rc =
      a_serves_batches(ctx) ? append(*batch, std::move(operation)) : QELIX_ERR_NOT_AT_LEVEL;
  if (rc != QELIX_OK) {
    diag_trace(VUXAPI, 1, "a_batch_insert: Failed to insert operation in batch. Return [%d]", rc);
  }
  return rc;
}

uint32_t qela_batch_terminate(qelix_ctx* ctx, QELIXBAT* batch, uint32_t flags) {
  diag_trace(VUXAPI, 4, "a_batch_terminate: Came in qela_batch_terminate with flags %x", flags);
  if (!a_serves_batches(ctx)) return QELIX_ERR_NOT_AT_LEVEL;
  batch->set_state(QELIX_BATCH_TERMINATED);
  free_operations_and_results(ctx, *batch, flags);
  u_delete(batch);
  return QELIX_OK;
}

bool a_batch_keys_of(const qelix_ctx* ctx, QELIXBAT& batch) {
  const std::lock_guard lock(batch.qelix_bat_list_mx);
  for (const QELIXOPR& operation : batch.qelix_bat_ops) {
    if (!is_key_of(ctx, operation.qelix_opr_key) ||
        !is_key_of(ctx, operation.qelix_opr_target_parent)) {
      return false;
    }
  }
  for (const QELIXRES& result : batch.qelix_bat_results) {
    if (!is_key_of(ctx, result.qelix_res_key)) return false;
  }
  return true;
}
