#include "server/key_request.h"

#include <exception>
#include <new>

#include "abstraction/security.h"
#include "messaging/exchange.h"
#include "platform/diag.h"
#include "server/cache_upkeep.h"
#include "server/invalidation.h"
#include "server/request_frame.h"
#include "util/context_state.h"
#include "util/scope_exit.h"

namespace {

// A forwarded request can wait for the lock while its node dies, joins again and caches the key.
// Executing it then would skip, as the source, a node that has dropped nothing.
bool is_of_a_former_life(const qelath_procctx& proc, const req_msg& request) {
  if (proc.is_local()) return false;
  const std::shared_lock lock(proc.jatctx->qelath_jatctx_rwlock);
  return request.inc_num < proc.jatctx->qelath_jatctx_incarnation[request.src_node_num];
}

}  // namespace

KeyRequest::KeyRequest(const char* handler_name, qelath_procctx& connection, req_msg& message,
                       bool is_check_pass)
    : handler(handler_name),
      proc(connection),
      request(message),
      key_name(message.key_name),
      check_pass(is_check_pass),
      lock_(connection.qelath_proc_ctx_vuxctx->qelix_ctx_rwlock, std::defer_lock) {}

uint32_t KeyRequest::permit(const qelix_security& security, uint32_t level) const {
  return a_check_permission_int(ctx(), *proc.qelath_proc_secctx, security, level);
}

void KeyRequest::reply_early() {
  owed_ = Owed::NOTHING;
  qelas_finish(proc, QELIX_OK, reply);
}

bool KeyRequest::invalidate(const req_msg& change, uint32_t& code) const {
  code = qelas_invalidate_remote_all(proc.qelathctx, change);
  if (code != QELIX_OK) {
    diag_trace(VUXSRV, 1, "%s: Failed in invalidating caches [%d]", handler, code);
  }
  if (check_pass) {
    diag_trace(VUXSRV, 4, "%s: Return before backend call as this is part of batch", handler);
  }
  return code == QELIX_OK && !check_pass;
}

uint32_t KeyRequest::written(uint32_t store_result) const {
  if (store_result != QELIX_OK) qelas_drop_copies(ctx(), request);
  return store_result;
}

uint32_t KeyRequest::forward() {
  lock_.lock();
  qelas_drop_copies(ctx(), request);
  const qelch_ticket ticket = ch_take_ticket(cache());
  const uint32_t rc = qelas_forward_request(proc, request, reply);
  access_ = qelch_access::copy(reply.seq_id, ticket);
  return rc;
}

void KeyRequest::number(uint32_t seq_id) {
  request.seq_id = reply.seq_id = seq_id;
  access_ = qelch_access::plain(seq_id);
}

uint32_t KeyRequest::take_road(const KeyHandler& roads) {
  bool is_writer = false;
  if (uint32_t rc = qelas_check_writer(proc, handler, is_writer)) return rc;
  if (is_writer) {
    lock_.lock();
    if (is_of_a_former_life(proc, request)) return QELIX_ERR_NOT_MASTER;
    number(a_next_seq_id(ctx()));
    return roads.on_master(*this);
  }
  const uint32_t rc = roads.on_other_node(*this);
  if (lock_.owns_lock()) lock_.unlock();
  return rc;
}

uint32_t KeyRequest::give_up(uint32_t code, const char* reason) {
  diag_trace(VUXSRV, 0, "%s: Failed on key [%s]: %s", handler, request.key_name, reason);
  reply = {};
  // In the middle of a transfer no message can tell the client, which would wait for ever.
  if (owed_ == Owed::NOTHING) ipc_abort(proc.qelmctx->zorvctx, proc.qelath_proc_ctx_con);
  return code;
}

void KeyRequest::finish(uint32_t code) {
  if (owed_ == Owed::REPLY) {
    qelas_finish(proc, code, reply);
  } else if (owed_ == Owed::FINAL_REPLY) {
    reply.ret_code = code;
    qelm_reply_rpc(qelm_peer(proc), reply);
  }
}

uint32_t qelas_handle(const KeyHandler& handler, qelath_procctx& proc, req_msg& request,
                      uint32_t flags) {
  KeyRequest call(handler.name, proc, request, is_check_pass(flags));
  if (call.check_pass) {
    call.number(a_peek_seq_id(call.ctx()));
    return handler.on_master(call);
  }

  const ScopeExit idle([&] { proc.qelath_proc_ctx_msg_type = qelath_awaited::NOTHING; });
  uint32_t code = QELIX_OK;
  try {
    code = call.take_road(handler);
  } catch (const std::bad_alloc& error) {
    code = call.give_up(QELIX_ERR_NO_MEMORY, error.what());
  } catch (const std::exception& error) {
    code = call.give_up(QELIX_ERR_INTERNAL, error.what());
  }
  call.finish(code);
  return code;
}
