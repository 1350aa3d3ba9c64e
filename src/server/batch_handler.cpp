// A client's batch: its operations follow the request, and are applied all or not at all.
//
// Every operation is checked against the registry as it is before the batch. That is enough. The
// batch refuses to create or move where it deletes or moves away, so an operation can only meet a
// key other than the one it was checked on when the batch itself created that key or moved it
// there. The first is the requester's own; for the second it has shown the right to move, which is
// above every other, and the move has dropped the whole target on every node.
#include <algorithm>
#include <mutex>
#include <string>

#include "abstraction/batches.h"
#include "platform/diag.h"
#include "server/batch_cache.h"
#include "server/cache_upkeep.h"
#include "server/handlers.h"
#include "server/invalidation.h"
#include "server/key_lookup.h"
#include "server/validation.h"
#include "util/key_name.h"
#include "util/scope_exit.h"
#include "util/text.h"

namespace {

struct CheckPass {
  uint32_t op_id;
  const char* name;
  uint32_t (*handler)(qelath_procctx&, req_msg&, uint32_t);
};

constexpr CheckPass CHECK_PASSES[] = {
    {QELIX_OP_DELETE_VALUE, "qelas_delete_value", qelas_delete_value},
    {QELIX_OP_DELETE_KEY_RECURSE, "qelas_delete_key", qelas_delete_key},
    {QELIX_OP_DELETE_KEY, "qelas_delete_key", qelas_delete_key},
    {QELIX_OP_SET_SECURITY, "qelas_set_security", qelas_set_security},
    {QELIX_OP_SET_VALUE, "qelas_set_value", qelas_set_value},
    {QELIX_OP_CREATE_KEY, "qelas_create_key", qelas_create_key},
    {QELIX_OP_CREATE_N_SET_KEY, "qelas_create_n_set_key", qelas_create_n_set_key},
    {QELIX_OP_MOVE_KEY_DEL_TGT, "qelas_move_key", qelas_move_key},
    {QELIX_OP_MOVE_KEY, "qelas_move_key", qelas_move_key},
};

uint32_t check_operation(KeyRequest& call, req_msg& operation) {
  const auto* pass = std::ranges::find(CHECK_PASSES, operation.op_id, &CheckPass::op_id);
  if (pass == std::end(CHECK_PASSES)) {
    diag_trace(VUXSRV, 1, "as_batch_execute: Operation [%d] not supported in batch",
               operation.op_id);
    return QELIX_ERR_BAD_ARGUMENT;
  }
  if (uint32_t rc = qelas_validate_operation(call.proc, operation)) return rc;
  // The invalidation skips the source, so only the node that has dropped its copies may be named.
  operation.src_node_num = call.request.src_node_num;
  diag_trace(VUXSRV, 4, "as_batch_execute: Calling %s", pass->name);
  return pass->handler(call.proc, operation, QELIX_FLAG_BATCH);
}

uint32_t check_operations(KeyRequest& call, const qelm_batch_tbl& table) {
  for (const Owned<req_msg>& operation : table) {
    if (uint32_t rc = check_operation(call, *operation)) {
      diag_trace(VUXSRV, 1, "as_batch_execute: Invalidate failed for op [%d] key [%.*s] with [%d]",
                 operation->op_id, VIEW_ARGS(text_of(operation->key_name)), rc);
      diag_trace(VUXSRV, 1, "as_batch_execute: Invalidate etc failed [%d]", rc);
      return rc;
    }
  }
  return QELIX_OK;
}

// The storage keys of a move's target parent and, when there is one, of its target.
uint32_t as_batch_mvkey_init(KeyRequest& call, std::string_view name, QELIXOPR& operation) {
  OpenedKey parent;
  uint32_t rc = qelas_open_key(call.ctx(), qelu_get_keydepth(name).prefix, parent, call.access());
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 1,
               "as_batch_mvkey_init: Error in trying to open parent target backend handle. "
               "Return:[%d]",
               rc);
    return rc;
  }
  OpenedKey target;
  rc = qelas_open_key(call.ctx(), name, target, call.access());
  if (rc != QELIX_OK && rc != QELIX_ERR_NO_KEY) {
    diag_trace(VUXSRV, 1,
               "as_batch_mvkey_init: Error in trying to open target backend handle. Return:[%d]",
               rc);
    return rc;
  }
  operation.qelix_opr_backend_target_parent = parent.key;
  operation.qelix_opr_backend_target = target.key;
  return QELIX_OK;
}

// A create is named in full, because its relative name may look like a full one.
std::string operation_name(const req_msg& request) {
  if (is_create_op(request.op_id)) return u_join_names(request.key_name, request.subkey_name);
  if (is_move_op(request.op_id)) return std::string(qelu_get_keydepth(request.subkey_name).last);
  return request.key_name;
}

// The check pass has tested the permissions, under the lock that is still held.
uint32_t add_operation(KeyRequest& call, QELIXBAT* batch, const req_msg& request) {
  const uint32_t op = request.op_id;
  OpenedKey opened;
  if (uint32_t rc = qelas_open_key(call.ctx(), request.key_name, opened, call.access())) {
    diag_trace(VUXSRV, 1, "as_batch_populate_batch:Failed in prepare [%d] opid [%d]", rc, op);
    return rc;
  }
  const std::string name = operation_name(request);
  Owned<QELIXOPR> operation;
  if (uint32_t rc = qela_batch_oper_init(
          call.ctx(), operation,
          {.type = op,
           .backend_key = opened.key.get(),
           .name = name,
           .security = carries_attribute(op) ? &request.sec_attr : nullptr,
           .value = carries_value(op) ? request.inline_value() : ValueView{}})) {
    diag_trace(VUXSRV, 1, "as_batch_populate_batch: Failed to init batch oper [%d]", rc);
    return rc;
  }
  if (is_move_op(op)) {
    if (uint32_t rc = as_batch_mvkey_init(call, request.subkey_name, *operation)) {
      diag_trace(VUXSRV, 1,
                 "as_batch_populate_batch: Failed to init backend parent and target keyhandle. "
                 "Return:[%d]",
                 rc);
      return rc;
    }
  }
  const uint32_t rc = qela_batch_insert(call.ctx(), batch, std::move(operation), 0);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 1, "as_batch_populate_batch: Failed to insert batch oper [%d]", rc);
  }
  return rc;
}

uint32_t as_batch_populate_batch(KeyRequest& call, QELIXBAT* batch, const qelm_batch_tbl& table) {
  uint32_t rc = QELIX_OK;
  for (auto next = table.begin(); next != table.end() && rc == QELIX_OK; ++next) {
    rc = add_operation(call, batch, **next);
  }
  diag_trace(VUXSRV, rc == QELIX_OK ? 4 : 1, "as_batch_populate_batch: Return [%d]", rc);
  return rc;
}

uint32_t write_batch(KeyRequest& call, QELIXBAT& batch, const qelm_batch_tbl& table) {
  batch.set_state(QELIX_BATCH_EXECUTING);
  const ScopeExit executed([&] { batch.set_state(QELIX_BATCH_EXECUTED); });
  const std::lock_guard lock(batch.qelix_bat_list_mx);
  if (uint32_t rc = qelp_batch_execute(call.store(), &batch)) {
    diag_trace(VUXSRV, 1, "as_batch_execute: Backend batch exec failed [%d]", rc);
    for (const Owned<req_msg>& operation : table) qelas_drop_copies(call.ctx(), *operation);
    return rc;
  }
  as_bulcache(call.proc.qelathctx, batch, call.request.src_node_num, qelch_access::PLAIN);
  return QELIX_OK;
}

// The other nodes drop their copies of what the operations change only once all have passed, and
// all together.
uint32_t check_and_invalidate(KeyRequest& call, const qelm_batch_tbl& table) {
  qelas_batch_changes changes;
  changes.changes.reserve(table.size());
  call.proc.qelath_proc_batch_changes = &changes;
  const ScopeExit checked([&] { call.proc.qelath_proc_batch_changes = nullptr; });
  if (uint32_t rc = check_operations(call, table)) return rc;
  call.proc.qelath_proc_batch_changes = nullptr;
  const uint32_t rc = qelas_invalidate_remote_batch(call.proc.qelathctx, changes);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 1, "as_batch_execute: Failed in invalidating caches [%d]", rc);
  }
  return rc;
}

uint32_t execute(KeyRequest& call, const qelm_batch_tbl& table) {
  if (uint32_t rc = check_and_invalidate(call, table)) return rc;
  QELIXBAT* batch = nullptr;
  if (uint32_t rc = qela_batch_init(call.ctx(), &batch, 0)) return rc;
  const ScopeExit terminate([&] { qela_batch_terminate(call.ctx(), batch, 0); });
  if (uint32_t rc = as_batch_populate_batch(call, batch, table)) return rc;
  return write_batch(call, *batch, table);
}

bool has_operations(const KeyRequest& call) {
  const uint32_t count = call.request.num_msg;
  diag_trace(VUXSRV, 4, "as_batch_execute: Number of operations in batch [%d]", count);
  if (count == 0) {
    diag_trace(VUXSRV, 1, "as_batch_excute: Invalid operation number in batch  [%d]", count);
  }
  return count != 0;
}

uint32_t batch_on_master(KeyRequest& call) {
  if (!has_operations(call)) return QELIX_ERR_BATCH_EMPTY;
  return execute(call, call.operations());
}

uint32_t batch_on_other_node(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "as_batch_execute:I am not the master, going remote");
  if (!has_operations(call)) return QELIX_ERR_BAD_ARGUMENT;
  if (uint32_t rc = call.forward()) {
    diag_trace(VUXSRV, 1, "as_batch_excute: Failed qelas_forward_request retval [%d]", rc);
    return rc;
  }
  diag_trace(VUXSRV, 4, "as_batch_execute: Sequence ID for batch [%d]", call.reply.seq_id);
  return QELIX_OK;
}

}  // namespace

uint32_t qelas_batch_execute(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  return qelas_handle({"as_batch_execute", batch_on_master, batch_on_other_node}, proc, request,
                      flags);
}
