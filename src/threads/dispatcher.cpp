/*
 * Takes a request through a series of checks and on to the handler that a table, indexed by
 * operation id, holds for it. A remote request first needs this node to be the master; then
 * sender, texts, requester, active version, operation, privilege and contents are checked in that
 * order. The first check to fail ends the request with one reply that carries its code. Once a
 * handler runs, nothing here replies on its behalf, so each handler has to finish the request
 * itself, as check_storage does.
 */
#include "threads/dispatcher.h"

#include <array>
#include <string>

#include "messaging/context.h"
#include "platform/diag.h"
#include "platform/store.h"
#include "records/thread_layer.h"
#include "server/handlers.h"
#include "server/request_frame.h"
#include "threads/requester.h"
#include "util/context_state.h"
#include "util/errors.h"
#include "util/switches.h"

namespace {

constexpr uint32_t EMULATED_DELAY_MS = 360000;

// Kept out of line: a reply is large, and the usual request should not pay for one.
[[gnu::noinline]] uint32_t reply_with(qelath_procctx& proc, uint32_t code) {
  res_msg reply{};
  qelas_finish(proc, code, reply);
  return code;
}

// Replies on success and on failure alike; only a failure also records the error text in the
// context. The flags are there to fit the table's handler signature.
uint32_t check_storage(qelath_procctx& proc, req_msg& request, uint32_t /*flags*/) {
  std::string error;
  const uint32_t rc = qelp_check_storage(proc.metactx, request.key_name, error, QELIX_KIND_VUX);
  if (rc != QELIX_OK) {
    diag_trace(
        VUXSRV, 0,
        "th_process_request: Failed to verify the VUX location [%s]. Retval:[%u]. Error:[%s]",
        request.key_name, rc, error.c_str());
    u_set_comp_error(proc.qelath_proc_ctx_vuxctx, QELIX_COMP_RAW_TEXT, rc, {error});
  }
  return reply_with(proc, rc);
}

// ---- The operations ----

enum class Access { ANYONE, PRIVILEGED };

// The defaults describe an operation that does not exist: a null handler is what check_operation
// takes for unknown, so an id without a row in the table is refused.
struct Operation {
  uint32_t (*handler)(qelath_procctx&, req_msg&, uint32_t flags) = nullptr;
  const char* name = "";
  Access access = Access::ANYONE;
  uint32_t flags = 0;
};

// Built at compile time and sized by QELIX_OP_CHECK_STORAGE. A row for a higher id does not
// compile until the size grows with it.
constexpr auto OPERATIONS = [] {
  using enum Access;
  std::array<Operation, QELIX_OP_CHECK_STORAGE + 1> table{};
  table[QELIX_OP_GET_VALUE] = {qelas_get_value, "qelas_get_value"};
  table[QELIX_OP_GET_SECURITY] = {qelas_get_security, "qelas_get_security"};
  table[QELIX_OP_OPEN] = {qelas_open, "qelas_open"};
  table[QELIX_OP_ENUM_SUBKEY] = {qelas_enum_subkey, "qelas_enum_subkey"};
  table[QELIX_OP_DELETE_VALUE] = {qelas_delete_value, "qelas_delete_value"};
  table[QELIX_OP_DELETE_KEY] = {qelas_delete_key, "qelas_delete_key"};
  // Copies the row as it stands now, so it must come after the row it copies; placed earlier, it
  // would copy a null handler and the operation would be refused as unknown.
  table[QELIX_OP_DELETE_KEY_RECURSE] = table[QELIX_OP_DELETE_KEY];
  table[QELIX_OP_SET_SECURITY] = {qelas_set_security, "qelas_set_security"};
  table[QELIX_OP_SET_VALUE] = {qelas_set_value, "qelas_set_value"};
  table[QELIX_OP_CREATE_KEY] = {qelas_create_key, "qelas_create_key"};
  table[QELIX_OP_CREATE_N_SET_KEY] = {qelas_create_n_set_key, "qelas_create_n_set_key"};
  table[QELIX_OP_MOVE_KEY] = {qelas_move_key, "qelas_move_key"};
  table[QELIX_OP_MOVE_KEY_DEL_TGT] = table[QELIX_OP_MOVE_KEY];
  table[QELIX_OP_BATCH] = {qelas_batch_execute, "qelas_batch_execute"};
  table[QELIX_OP_GET_ID] = {qelas_get_id, "qelas_get_id"};
  table[QELIX_OP_REPLACE_DEV] = {qelas_replace_dev, "qelas_replace_dev", PRIVILEGED};
  table[QELIX_OP_BACKUP] = {qelas_backup, "qelas_backup", PRIVILEGED};
  table[QELIX_OP_BACKUP_LOC] = {qelas_backup_loc, "qelas_backup_loc", PRIVILEGED};
  table[QELIX_OP_UPGRADE_CLUSTER] = {qelas_upgrade_cluster, "qelas_upgrade_cluster", PRIVILEGED};
  table[QELIX_OP_UPGRADE_CLUSTER_FORCE] = table[QELIX_OP_UPGRADE_CLUSTER];
  // The forced upgrade shares handler and privilege with the plain one; the flag, which
  // run_operation passes on, is the only difference.
  table[QELIX_OP_UPGRADE_CLUSTER_FORCE].flags = QELIX_FLAG_FORCE;
  table[QELIX_OP_CHECK_STORAGE] = {check_storage, "qelp_check_storage", PRIVILEGED};
  return table;
}();

// ---- The gates ----

struct VersionGate {
  uint32_t required = 0;  // 0: any active version will do
  const char* subject = "operation";
};

VersionGate gate_of(const qelix_ctx* ctx, const req_msg& request) {
  switch (request.op_id) {
    case QELIX_OP_MOVE_KEY_DEL_TGT:
    case QELIX_OP_MOVE_KEY:
    case QELIX_OP_REPLACE_DEV: return {VERSION_10_2};
    case QELIX_OP_BACKUP:
      return ctx->is_node_local() ? VersionGate{VERSION_11_2, "NAX backup operation"}
                                  : VersionGate{VERSION_11_1_0_1, "VUX backup operation"};
    case QELIX_OP_BATCH: return {VERSION_11_2};
    // Only a location that starts with '+' needs the newer version: "+DATA" is gated, while
    // "/backup" gets 0 and passes under any version.
    case QELIX_OP_BACKUP_LOC: return {request.key_name[0] == '+' ? VERSION_11_2_0_3 : 0};
    case QELIX_OP_CHECK_STORAGE: return {VERSION_11_2_0_4, "operation [27]"};
    default: return {};
  }
}

uint32_t check_active_version(const qelix_ctx* ctx, const req_msg& request) {
  const VersionGate gate = gate_of(ctx, request);
  if (gate.required == 0) return QELIX_OK;
  const std::string text = a_active_version_text(ctx);
  // A text that yields 0 is below every nonzero requirement, so the request is refused; the branch
  // below only picks the fitting log line. A version equal to the requirement passes.
  const uint32_t version = ver_from_text(text);
  if (version >= gate.required) return QELIX_OK;
  if (version == 0) {
    diag_trace(VUXSRV, 0, "th_process_request: AV in ctx is invalid [%s] retval [%u]", text.c_str(),
               QELIX_ERR_VERSION);
  } else {
    diag_trace(VUXSRV, 0,
               "th_process_request: AV [%u] [%s] less than required AV [%u] for %s, retval [%u]",
               version, text.c_str(), gate.required, gate.subject, QELIX_ERR_VERSION);
  }
  return QELIX_ERR_VERSION;
}

void emulate_delay(const qelath_procctx& proc, uint32_t op_id) {
  // Operation 0 is never delayed, so a configured id of 0 turns the delay off. Otherwise the
  // thread sleeps 360000 ms, six minutes, with the connection's request mutex still held by the
  // caller.
  if (op_id == 0 || op_id != proc.qelathctx->qelath_ctx_delay_op_id) return;
  diag_trace(VUXSRV, 0,
             "th_process_request: Emulate delay req for op_id [%u]. Delay amount [%u ms].", op_id,
             EMULATED_DELAY_MS);
  qelm_sleep_ms(EMULATED_DELAY_MS);
  diag_trace(VUXSRV, 0, "th_process_request: Emulate delay req for op_id [%u]. Done delaying.",
             op_id);
}

uint32_t check_operation(const qelath_procctx& proc, uint32_t op_id) {
  // The bounds test must come first, as it keeps an id from the message from indexing past the
  // table.
  if (op_id >= OPERATIONS.size() || OPERATIONS[op_id].handler == nullptr) {
    diag_trace(VUXSRV, 0, "th_process_request: Unknown operation [%u] retval [%u]", op_id,
               QELIX_ERR_UNKNOWN_OPERATION);
    return QELIX_ERR_UNKNOWN_OPERATION;
  }
  // The superuser test runs only for PRIVILEGED operations; the others pass on the first half.
  const bool allowed = OPERATIONS[op_id].access == Access::ANYONE ||
                       udp_superuser_env_set(proc.qelath_proc_ctx_vuxctx->qelix_ctx_dev_version,
                                             proc.qelath_proc_secctx->qelixs_sec_privuser != 0);
  return allowed ? QELIX_OK : QELIX_ERR_PERMISSION;
}

// 0 when the request may go to its handler.
uint32_t refusal_of(qelath_procctx& proc, req_msg& request) {
  const qelix_ctx* ctx = proc.qelath_proc_ctx_vuxctx;
  if (!proc.is_local() && !th_await_sender(proc, request)) return QELIX_ERR_NOT_MASTER;
  // Must stay ahead of everything that reads the texts as C strings, such as the trace below; a
  // field without its terminator would be read past its end.
  if (!qelas_texts_terminated(request)) return QELIX_ERR_BAD_ARGUMENT;
  if (const uint32_t rc = th_identify_requester(proc, request)) return rc;
  diag_trace(VUXSRV, 3,
             "th_process_request: RECEIVED MESSAGE FROM CLIENT: keyname = [%s], nodenum = %u, "
             "op_id = %u, type = %u username = [%s] groupname = [%s]",
             request.key_name, request.src_node_num, request.op_id, request.msg_type,
             request.user_name, request.group_name);

  if (const uint32_t rc = check_active_version(ctx, request)) return rc;
  // The table does hold a handler for this operation, so check_operation alone would let it
  // through on a node-local context.
  if (request.op_id == QELIX_OP_REPLACE_DEV && ctx->is_node_local()) {
    diag_trace(VUXSRV, 0, "th_process_request: replace disk op is not support for NAX");
    return QELIX_ERR_UNKNOWN_OPERATION;
  }
  // Comes before check_operation, so a request refused there for its privilege is delayed as well.
  emulate_delay(proc, request.op_id);
  if (const uint32_t rc = check_operation(proc, request.op_id)) return rc;
  // Runs last, when the operation is known and permitted; a nonzero result becomes the refusal
  // code.
  return qelas_validate_request(proc, request);
}

uint32_t run_operation(qelath_procctx& proc, req_msg& request) {
  // The index is not checked here. The id must have passed check_operation, either just now or
  // when a request that arrives in parts began.
  const Operation& operation = OPERATIONS[request.op_id];
  diag_trace(VUXSRV, 4, "th_process_request: Calling %s", operation.name);
  const uint32_t rc = operation.handler(proc, request, operation.flags);
  diag_trace(VUXSRV, 3, "th_process_request: Completed op [%u] return [%u]", request.op_id, rc);
  return rc;
}

}  // namespace

uint32_t th_process_request(qelath_procctx& proc) {
  req_msg& request = proc.qelath_proc_ctx_reqmsg;
  // Other message types are no error here: they get no reply and no handler.
  if (request.msg_type != QELM_MSG_REQ) return QELIX_OK;
  // The rest of a request that sent more has come. It passed the checks when it began.
  if (proc.qelath_proc_exchange.whole) return run_operation(proc, request);

  if (!proc.is_local()) {
    // The view is judged as it was when the request was refused: the reply may well change it.
    const auto [master, incarnation] = proc.jatctx->mastership();
    if (master != proc.jatctx->nodenum) {
      diag_trace(VUXSRV, 0, "th_process_request:0: Remote request received by non master");
      // The reply goes out before the views are reconciled, and the incarnation handed on is the
      // one read together with the master above.
      reply_with(proc, QELIX_ERR_NOT_MASTER);
      th_reconcile_views(proc, request, incarnation);
      return QELIX_ERR_NOT_MASTER;
    }
  }
  if (const uint32_t refusal = refusal_of(proc, request)) return reply_with(proc, refusal);
  return run_operation(proc, request);
}
