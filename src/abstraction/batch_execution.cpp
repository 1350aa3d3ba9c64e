#include <mutex>
#include <optional>
#include <utility>

#include "abstraction/batches.h"
#include "abstraction/key_changes.h"
#include "abstraction/keys.h"
#include "client/requests.h"
#include "platform/diag.h"
#include "platform/store.h"
#include "server/batch_cache.h"
#include "util/scope_exit.h"

namespace {

// ---- The check pass ----

void log_call(Road& road, const char* function, const char* call) {
  road.set_function(function);
  diag_trace(VUXAPI, 4, "a_batch_execute: Calling %s", call);
}

// A key that is gone passes: what becomes of its deletion is for the store to say.
uint32_t check_key_deletion(Road& road, QELIXOPR& operation, uint32_t flags) {
  log_call(road, "a_delete",
           operation.qelix_opr_type == QELIX_OP_DELETE_KEY
               ? "qela_delete (delete_key)"
               : "qela_delete_key (delete_key_recurse)");
  const uint32_t rc = a_delete(road, *operation.qelix_opr_key, operation.qelix_opr_type, flags);
  return rc == QELIX_ERR_NO_KEY ? QELIX_OK : rc;
}

uint32_t check_creation(Road& road, QELIXOPR& operation, Owned<QELIXKEY>& made,
                        uint32_t& disposition) {
  qela_creation creation{*operation.qelix_opr_key, operation.qelix_opr_name,
                         operation.qelix_opr_security, std::nullopt};
  if (operation.qelix_opr_type == QELIX_OP_CREATE_N_SET_KEY) {
    log_call(road, "a_create_n_set_key", "qela_create_n_set_key");
    creation.value = operation.value();
  } else {
    log_call(road, "a_create_key", "qela_create_key");
  }
  disposition = QELIX_KEY_CREATED;
  return a_create(road, creation, made, disposition);
}

uint32_t check_move(Road& road, QELIXOPR& operation, Owned<QELIXKEY>& made, uint32_t flags) {
  log_call(road, "a_move_key", "qela_move_key ");
  const qela_move move{*operation.qelix_opr_key, *operation.qelix_opr_target_parent,
                       operation.qelix_opr_name, flags};
  qela_move_keys keys;
  if (const uint32_t rc = a_move(road, move, made, keys)) return rc;
  operation.qelix_opr_backend = std::move(keys.source);
  operation.qelix_opr_backend_target_parent = std::move(keys.target_parent);
  operation.qelix_opr_backend_target = std::move(keys.target);
  return QELIX_OK;
}

uint32_t check_change(Road& road, QELIXOPR& operation, Owned<QELIXKEY>& made,
                      uint32_t& disposition) {
  const uint32_t type = operation.qelix_opr_type;
  const uint32_t flags = operation.qelix_opr_flags | QELIX_FLAG_BATCH;
  QELIXKEY& key = *operation.qelix_opr_key;
  if (is_create_op(type)) return check_creation(road, operation, made, disposition);
  if (is_move_op(type)) return check_move(road, operation, made, flags);
  if (is_delete_key_op(type)) return check_key_deletion(road, operation, flags);
  if (type == QELIX_OP_DELETE_VALUE) {
    log_call(road, "a_delete", "qela_delete (delete_value)");
    return a_delete(road, key, type, flags);
  }
  if (type == QELIX_OP_SET_SECURITY) {
    log_call(road, "a_write", "qela_write (set_security)");
    return a_write_security(road, key, operation.qelix_opr_security, flags);
  }
  log_call(road, "a_write", "qela_write (set_value)");
  return a_write_value(road, key, operation.value(), flags);
}

uint32_t check_operation(Road& road, QELIXOPR& operation, QELIXRES& result) {
  if (QELIXKEY* of_earlier_attempt = std::exchange(result.qelix_res_key, nullptr)) {
    a_close_key(road.ctx(), of_earlier_attempt);
  }
  Owned<QELIXKEY> made;
  if (const uint32_t rc = check_change(road, operation, made, result.qelix_res_disposition)) {
    return rc;
  }
  result.qelix_res_key = made.release();
  if (!road.uses_store() || operation.qelix_opr_backend) return QELIX_OK;
  // Not from the cache alone, which holds no deep keys.
  road.set_function("a_batch_execute");
  const uint32_t rc = road.open(*operation.qelix_opr_key, operation.qelix_opr_backend,
                                "create : Backend hdl from cache");
  if (rc != QELIX_OK)
    diag_trace(VUXAPI, 1, "a_batch_execute: create : Backend hdl absent in cache. Exit.");
  return rc;
}

uint32_t run_check_pass(Road& road, QELIXBAT& batch) {
  road.begin_check_pass();
  auto result = batch.qelix_bat_results.begin();
  for (QELIXOPR& operation : batch.qelix_bat_ops) {
    if (const uint32_t rc = check_operation(road, operation, *result)) {
      diag_trace(VUXAPI, 1, "a_batch_execute: Check batch exec failed [%d]", rc);
      return rc;
    }
    ++result;
  }
  return QELIX_OK;
}

// ---- Handing the batch over ----

uint32_t apply_to_store(const Road& road, QELIXBAT& batch) {
  if (const uint32_t rc = qelp_batch_execute(road.store(), &batch)) {
    diag_trace(VUXAPI, 1, "a_batch_execute: Backend batch exec failed [%d]", rc);
    return rc;
  }
  if (road.is_writer()) {
    as_bulcache(road.ctx()->qelathctx, batch, road.ctx()->nodenum, qelch_access::LOCAL_USE);
  }
  return QELIX_OK;
}

uint32_t send_to_server(Road& road, QELIXBAT& batch) {
  const uint32_t rc = qelac_batch_execute(road.client(), batch, road.seq());
  if (rc != QELIX_OK) diag_trace(VUXAPI, 1, "a_batch_execute: Client batch exec failed [%d]", rc);
  return rc;
}

void settle_handles(const Road& road, QELIXBAT& batch) {
  for (QELIXRES& result : batch.qelix_bat_results) {
    if (result.qelix_res_key != nullptr && !road.has_cache()) {
      result.qelix_res_key->qelix_key_backend = result.qelix_res_backend;
    }
  }
  for (QELIXOPR& operation : batch.qelix_bat_ops) {
    if (is_delete_key_op(operation.qelix_opr_type)) {
      a_batch_close_handle(road.ctx(), batch, operation);
    }
  }
}

uint32_t execute(qelix_ctx* ctx, QELIXBAT& batch) {
  const std::lock_guard lock(batch.qelix_bat_list_mx);
  if (batch.qelix_bat_ops.empty()) {
    diag_trace(VUXAPI, 1, "a_batch_execute: Operation list empty");
    return QELIX_ERR_BATCH_EMPTY;
  }
  Road road(ctx, "a_batch_execute");
  if (const uint32_t rc = road.enter_to_change()) return rc;
  if (const uint32_t rc = run_check_pass(road, batch)) return rc;
  if (!a_serves_batches(ctx)) return QELIX_ERR_NOT_AT_LEVEL;
  if (const uint32_t rc =
          road.uses_store() ? apply_to_store(road, batch) : send_to_server(road, batch)) {
    return rc;
  }
  settle_handles(road, batch);
  return QELIX_OK;
}

}  // namespace

uint32_t qela_batch_execute(qelix_ctx* ctx, QELIXBAT* batch, uint32_t flags) {
  diag_trace(VUXAPI, 4, "a_batch_execute: Came in qela_batch_execute with flags %x", flags);
  batch->set_state(QELIX_BATCH_EXECUTING);
  const ScopeExit executed([batch] { batch->set_state(QELIX_BATCH_EXECUTED); });
  const uint32_t rc = execute(ctx, *batch);
  if (rc != QELIX_OK) {
    diag_trace(VUXAPI, 1, "a_batch_execute: Failed to execute batch. Return [%d]", rc);
  }
  return rc;
}
