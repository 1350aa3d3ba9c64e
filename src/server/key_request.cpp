#include "server/key_request.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <utility>

#include "abstraction/security.h"
#include "messaging/exchange.h"
#include "platform/diag.h"
#include "server/cache_upkeep.h"
#include "server/change_bound.h"
#include "server/handlers.h"
#include "server/invalidation.h"
#include "server/request_frame.h"
#include "server/validation.h"
#include "server/value_upload.h"
#include "util/context_state.h"
#include "util/key_name.h"
#include "util/scope_exit.h"

namespace {

// A forwarded request can wait for the lock while its node dies, joins again and caches the key.
// Executing it then would skip, as the source, a node that has dropped nothing.
bool is_of_a_former_life(const qelath_procctx& proc, const req_msg& request) {
  if (proc.is_local()) return false;
  const std::shared_lock lock(proc.jatctx->qelath_jatctx_rwlock);
  return request.inc_num < proc.jatctx->qelath_jatctx_incarnation[request.src_node_num];
}

bool is_batch(const req_msg& request) {
  return request.op_id == QELIX_OP_BATCH && request.num_msg != 0;
}

bool has_long_answer(const req_msg& request, const res_msg& reply) {
  const uint32_t op = request.op_id;
  return reply.num_msg != 0 && (op == QELIX_OP_GET_VALUE || op == QELIX_OP_ENUM_SUBKEY);
}

// The size of the long answer that the master announces, unless a client would refuse it.
bool size_of_long_answer(const req_msg& request, const res_msg& reply, uint32_t& size) {
  const bool is_value = request.op_id == QELIX_OP_GET_VALUE;
  size = is_value ? reply.value_size : reply.subkeybuflen;
  const uint64_t most = is_value ? QELIX_MAX_VALUE_SIZE
                                 : uint64_t{reply.subkey_num_total} * (QELIX_MAX_COMPONENT + 1);
  return size <= most && reply.num_msg == qelm_calc_num_msgs(size);
}

// What a request weighs in the turns before it runs: each operation, and the value that it brings.
TurnCost cost_of_operation(const req_msg& operation) {
  return TURN_OPERATION_COST +
         std::min<TurnCost>(operation.value_size, QELM_INLINE_SIZE) / TURN_BYTES_PER_COST;
}

}  // namespace

KeyRequest::KeyRequest(const char* handler_name, qelath_procctx& connection, req_msg& message,
                       bool is_check_pass)
    : handler(handler_name),
      proc(connection),
      request(message),
      key_name(message.key_name),
      check_pass(is_check_pass),
      lock_(connection.qelath_proc_ctx_vuxctx->qelix_ctx_rwlock, std::defer_lock),
      value_(message.inline_value()) {}

uint32_t KeyRequest::permit(const qelix_security& security, uint32_t level) const {
  return a_check_permission_int(ctx(), *proc.qelath_proc_secctx, security, level);
}

// Before the lock, and on every node alike: the client may stall or leave here at no cost to
// anybody else, and what it leaves unfinished is never applied.
uint32_t KeyRequest::receive_rest() {
  if (!qelas_sends_more(request)) return QELIX_OK;
  qelath_exchange& exchange = proc.qelath_proc_exchange;
  if (!exchange.whole) {
    diag_trace(VUXSRV, 4, "%s: Num of messages=%d", handler, request.num_msg);
    owed_ = Owed::NOTHING;
    qelas_begin_collecting(proc, request);
    collecting_ = true;
    return QELIX_OK;
  }
  operations_ = std::move(exchange.operations);
  upload_ = std::move(exchange.upload);
  qelas_end_exchange(proc);
  if (is_batch(request)) return QELIX_OK;
  value_.bytes = {upload_.data(), upload_.size()};
  return qelix_check_value_type(value_) ? QELIX_OK : QELIX_ERR_BAD_ARGUMENT;
}

bool KeyRequest::invalidate(const req_msg& change, uint32_t& code) const {
  if (qelas_batch_changes* batch = check_pass ? proc.qelath_proc_batch_changes : nullptr) {
    // The operation's own message lasts as long as the batch.
    batch->changes.push_back(&change == &request ? &change : &batch->copies.emplace_back(change));
    diag_trace(VUXSRV, 4, "%s: Return before backend call as this is part of batch", handler);
    code = QELIX_OK;
    return false;
  }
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
  relays_ = true;
  lock_in_turn();
  qelas_drop_copies(ctx(), request);
  // The master writes as soon as it has the whole batch, and judges each operation itself. So the
  // copies go before the batch does, whatever this node would think of an operation.
  for (const Owned<req_msg>& operation : operations_) {
    if (qelas_is_well_named_change(*operation)) qelas_drop_copies(ctx(), *operation);
  }
  const qelch_ticket ticket = ch_take_ticket(cache());
  const uint32_t rc = qelas_forward_request(
      proc, request, reply, [this](const qelm_peer& master) { return forward_rest(master); });
  access_ = qelch_access::copy(reply.seq_id, ticket);
  return rc;
}

// After the master's first answer, which agreed.
uint32_t KeyRequest::forward_rest(const qelm_peer& master) {
  if (!operations_.empty()) {
    for (const Owned<req_msg>& operation : operations_) {
      operation->src_node_num = master.qelm->nodenum;
    }
    if (uint32_t rc = qelm_send_batch_ops(master, operations_)) return rc;
    return qelm_rpc(master, request, reply);
  }
  if (!upload_.empty()) {
    if (uint32_t rc = qelm_send_bulk_data(master, {upload_.data(), upload_.size()})) return rc;
    return qelm_rpc(master, request, reply);
  }
  return has_long_answer(request, reply) ? fetch_long_answer(master) : QELIX_OK;
}

uint32_t KeyRequest::fetch_long_answer(const qelm_peer& master) {
  const bool is_value = request.op_id == QELIX_OP_GET_VALUE;
  uint32_t size = 0;
  if (!size_of_long_answer(request, reply, size)) {
    diag_trace(VUXSRV, 0, "%s: The master announced [%u] messages for [%u] bytes", handler,
               reply.num_msg, size);
    return QELIX_ERR_COMMUNICATION;
  }
  long_answer.resize(size);
  const char* head = is_value ? reply.value : reply.subkey_buf;
  std::copy_n(head, std::min<size_t>(size, QELM_INLINE_SIZE), long_answer.data());
  if (is_value) {
    if (uint32_t rc = qelm_send_ack(master, QELM_ACK_GO_ON)) return rc;
  }
  return qelm_rcv_bulk_data(master, long_answer);
}

TurnCost KeyRequest::weight() const {
  TurnCost cost = upload_.empty() ? cost_of_operation(request)
                                  : TURN_OPERATION_COST + upload_.size() / TURN_BYTES_PER_COST;
  for (const Owned<req_msg>& operation : operations_) cost += cost_of_operation(*operation);
  return cost;
}

void KeyRequest::lock_in_turn() {
  const qelath_user_load* user = proc.qelath_proc_user;
  const qelixs_sec_ctx* requester = proc.qelath_proc_secctx.get();
  turn_cost_ = weight();
  if (user != nullptr) {
    ctx()->qelix_ctx_turns.take({user, TurnClass::COUNTED, turn_cost_});
  } else if (proc.is_local() || (requester != nullptr && requester->qelixs_sec_privuser != 0)) {
    // Root's and the owner's requests go first, also those that another node relays.
    ctx()->qelix_ctx_turns.take({&proc, TurnClass::PRIVILEGED, turn_cost_});
  } else {
    // A link carries the requests of many users, and its node waits for each: a relayed request
    // is weighed by its own cost alone.
    ctx()->qelix_ctx_turns.take({this, TurnClass::RELAYED, turn_cost_});
  }
  lock_.lock();
  turn_began_ = std::chrono::steady_clock::now();
}

// What the turn cost is known once it is over: how long the request held the lock where it was
// done. On the master that is how long it held the master's, which the master tells a node that
// relayed the request. A node that relays holds its own lock meanwhile, also while the master makes
// the request wait as it makes every other, and that waiting is charged to nobody: there the turn
// is charged for what the master tells, and for the long answer that it brought back. A master that
// does not tell leaves the turn at what it was thought to cost, with that answer.
TurnCost KeyRequest::cost_of_turn() const {
  if (relays_) {
    const TurnCost there = reply.header.lock_held;
    return (there != 0 ? there : turn_cost_) + long_answer.size() / TURN_BYTES_PER_COST;
  }
  const auto held = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - turn_began_)
                        .count();
  return static_cast<TurnCost>(std::max<decltype(held)>(held, 0));
}

void KeyRequest::unlock_in_turn() {
  lock_.unlock();
  const TurnCost took = cost_of_turn();
  // Another server is told, and no client: not even one whose request this node relayed.
  reply.header.lock_held =
      proc.is_local() ? 0 : static_cast<uint32_t>(std::clamp<TurnCost>(took, 1, UINT32_MAX));
  ctx()->qelix_ctx_turns.give_back(took > turn_cost_ ? took - turn_cost_ : 0);
}

void KeyRequest::number(uint32_t seq_id) {
  request.seq_id = reply.seq_id = seq_id;
  access_ = qelch_access::plain(seq_id);
}

uint32_t KeyRequest::take_road(const KeyHandler& roads) {
  bool is_writer = false;
  if (uint32_t rc = qelas_check_writer(proc, handler, is_writer)) return rc;
  // The reply goes after the lock: a client that does not read it holds up nobody else.
  const ScopeExit release([this] {
    if (lock_.owns_lock()) unlock_in_turn();
  });
  if (!is_writer) return roads.on_other_node(*this);
  lock_in_turn();
  if (is_of_a_former_life(proc, request)) return QELIX_ERR_NOT_MASTER;
  number(a_next_seq_id(ctx()));
  qelas_bound_changes(proc);
  return roads.on_master(*this);
}

uint32_t KeyRequest::give_up(uint32_t code, const char* reason) {
  diag_trace(VUXSRV, 0, "%s: Failed on key [%s]: %s", handler, request.key_name, reason);
  reply = {};
  // In the middle of a transfer no message can tell the client, which would wait for ever.
  if (owed_ == Owed::NOTHING) ipc_abort(proc.qelmctx->zorvctx, proc.qelath_proc_ctx_con);
  return code;
}

void KeyRequest::finish(uint32_t code) {
  if (owed_ != Owed::REPLY) return;
  if (rest_ && code == QELIX_OK && reply.ret_code == QELIX_OK) {
    return qelas_begin_answer(proc, reply, std::move(long_answer), *rest_);
  }
  qelas_finish(proc, code, reply);
}

bool qelas_sends_more(const req_msg& request) {
  const uint32_t op = request.op_id;
  return is_batch(request) || ((op == QELIX_OP_SET_VALUE || op == QELIX_OP_CREATE_N_SET_KEY) &&
                               qelas_is_upload(request));
}

uint32_t qelas_handle(const KeyHandler& handler, qelath_procctx& proc, req_msg& request,
                      uint32_t flags) {
  KeyRequest call(handler.name, proc, request, is_check_pass(flags));
  if (call.check_pass) {
    call.number(a_peek_seq_id(call.ctx()));
    return handler.on_master(call);
  }

  uint32_t code = QELIX_OK;
  try {
    code = call.receive_rest();
    if (call.collecting_) return QELIX_OK;
    if (code == QELIX_OK) code = call.take_road(handler);
  } catch (const std::bad_alloc& error) {
    code = call.give_up(QELIX_ERR_NO_MEMORY, error.what());
  } catch (const std::exception& error) {
    code = call.give_up(QELIX_ERR_INTERNAL, error.what());
  }
  call.finish(code);
  return code;
}
