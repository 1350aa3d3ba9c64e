/*
 * Carries a connection through a transfer of several messages as a state machine kept in
 * qelath_proc_exchange, advanced by one delivered message at a time. Collecting goes from
 * operations or chunks to the repeated request, after which WHOLE lets the request run. Answering
 * goes through chunks and their acknowledgements, and a value first waits for the client's
 * go-ahead. Both directions share the done and count fields. An abort, or a failed send of an
 * acknowledgement or chunk, ends in qelas_end_exchange, which returns to the idle step.
 */
#include "server/client_exchange.h"

#include <algorithm>
#include <utility>

#include "messaging/exchange.h"
#include "messaging/transfer.h"
#include "platform/diag.h"
#include "server/handlers.h"
#include "server/request_frame.h"
#include "util/text.h"

namespace {

using Step = qelath_exchange::Step;

// Gives the memory back, which clearing would keep.
template <typename Container>
void release(Container& container) {
  Container().swap(container);
}

// The first QELM_INLINE_SIZE bytes travel outside the chunks, so chunk 0 starts right behind them
// and chunk 2 starts two full chunks later.
size_t offset_of_chunk(size_t index) { return QELM_INLINE_SIZE + index * QELM_BULK_SIZE; }

qelath_awaited awaited_at(Step step) {
  switch (step) {
    case Step::OPERATIONS:
    case Step::REPEATED_REQUEST: return qelath_awaited::REQUEST;
    case Step::CHUNKS: return qelath_awaited::BULK;
    case Step::GO_AHEAD:
    case Step::CHUNK_ACK: return qelath_awaited::ACK;
    case Step::REQUEST: break;
  }
  // Step::REQUEST means that no exchange is under way, so no particular continuation is awaited.
  return qelath_awaited::NOTHING;
}

// The step and the awaited kind change together here. If they disagreed, a message of one kind
// would be read as another by the step that takes it.
void go_to(qelath_procctx& proc, Step step) {
  proc.qelath_proc_exchange.step = step;
  proc.qelath_proc_ctx_msg_type = awaited_at(step);
}

uint32_t acknowledge(qelath_procctx& proc) {
  return qelm_send_message(qelm_peer(proc), qelm_coded<ack_msg>(QELM_PROTOCOL_CONTINUE));
}

// The client has given up the exchange, and its next message is a new request.
void abandoned(qelath_procctx& proc, const char* caller) {
  diag_trace(VUXMSG, 0, "%s: Aborting protocol. Return [%d]", caller, QELIX_ERR_CONNECTION_LOST);
  qelas_end_exchange(proc);
}

// After the last operation or chunk, the repeated request; otherwise the next.
void count_one_in(qelath_procctx& proc) {
  qelath_exchange& exchange = proc.qelath_proc_exchange;
  if (acknowledge(proc) != QELIX_OK) return qelas_end_exchange(proc);
  // With a count of 3, the first two messages leave the step as it is, and the third raises done
  // from 2 to 3 and moves on to the repeated request.
  if (++exchange.done == exchange.count) go_to(proc, Step::REPEATED_REQUEST);
}

void take_operation(qelath_procctx& proc) {
  const req_msg& operation = proc.qelath_proc_ctx_msg.qelm_union_msg_reqmsg;
  if (operation.num_msg == QELM_PROTOCOL_ABORT) return abandoned(proc, "qelm_rcv_batch_ops");
  // The operation lies in the connection's message buffer, which later messages of the exchange
  // also use, so it is copied out before the next one is awaited.
  Owned<req_msg> copy = u_new<req_msg>(operation);
  if (!copy) {
    diag_trace(VUXSRV, 0, "qelas_batch_execute: Failed alloc op req tbl [%d]", QELIX_ERR_NO_MEMORY);
    // The client is in the middle of the exchange, where no message can tell it.
    qelas_end_exchange(proc);
    ipc_abort(proc.qelmctx->zorvctx, proc.qelath_proc_ctx_con);
    return;
  }
  qelath_exchange& exchange = proc.qelath_proc_exchange;
  // The table was sized to count when collecting began, and done moves on only in count_one_in, so
  // done is the slot of this operation, starting from 0.
  exchange.operations[exchange.done] = std::move(copy);
  diag_trace(VUXMSG, 4, "qelm_rcv_batch_ops: HUXC recv OPER REQ #%d successful", exchange.done);
  count_one_in(proc);
}

void take_chunk(qelath_procctx& proc) {
  const bulk_msg& bulk = proc.qelath_proc_ctx_msg.qelm_union_msg_bulkmsg;
  if (bulk.ret_code == QELM_PROTOCOL_ABORT) return abandoned(proc, "qelm_rcv_bulk_data");
  qelath_exchange& exchange = proc.qelath_proc_exchange;
  const size_t offset = offset_of_chunk(exchange.done);
  // The last chunk may be short. If one and a half chunks follow the inline part, the first call
  // takes QELM_BULK_SIZE bytes and the second only the remaining half, which keeps the copy inside
  // upload.
  const size_t size = std::min<size_t>(exchange.upload.size() - offset, QELM_BULK_SIZE);
  std::copy_n(bulk.buffer, size, exchange.upload.begin() + static_cast<ptrdiff_t>(offset));
  count_one_in(proc);
}

void take_repeated_request(qelath_procctx& proc) {
  if (proc.qelath_proc_ctx_msg.qelm_union_msg_reqmsg.seq_id == QELM_PROTOCOL_ABORT) {
    return abandoned(proc, "qelm_rcv_repeated_request");
  }
  // The collected data stays in place for the handler. The flag stays set until qelas_end_exchange
  // clears it, and that is what makes qelas_continue_exchange report WHOLE.
  proc.qelath_proc_exchange.whole = true;
  go_to(proc, Step::REQUEST);
}

// The last chunk's acknowledgement ends the answer.
void send_next_chunk(qelath_procctx& proc) {
  qelath_exchange& exchange = proc.qelath_proc_exchange;
  // With a count of 2, chunks go out while done is 0 and 1; the call after the second
  // acknowledgement finds 2 and ends.
  if (exchange.done == exchange.count) return qelas_end_exchange(proc);
  auto bulk = qelm_coded<bulk_msg>(QELM_PROTOCOL_CONTINUE);
  const size_t offset = offset_of_chunk(exchange.done);
  exchange.answer.copy(bulk.buffer, QELM_BULK_SIZE, offset);
  if (qelm_send_message(qelm_peer(proc), bulk) != QELIX_OK) return qelas_end_exchange(proc);
  ++exchange.done;
  go_to(proc, Step::CHUNK_ACK);
}

void take_go_ahead(qelath_procctx& proc) {
  const ack_msg& answer = proc.qelath_proc_ctx_msg.qelm_union_msg_ackmsg;
  if (answer.ret_code == QELM_PROTOCOL_ABORT) {
    diag_trace(VUXSRV, 2,
               "qelas_get_value: Failed getting ack from client before bulk xfer. retval = %d",
               QELIX_ERR_COMMUNICATION);
    return qelas_end_exchange(proc);
  }
  // The client's word is acknowledged even when it declines the rest, and only then is its
  // decision acted on.
  if (acknowledge(proc) != QELIX_OK) return qelas_end_exchange(proc);
  if (qelm_decision_of(answer) == QELM_ACK_STOP) {
    diag_trace(VUXSRV, 2, "qelas_get_value: The client declined the rest of the value");
    return qelas_end_exchange(proc);
  }
  send_next_chunk(proc);
}

void take_chunk_ack(qelath_procctx& proc) {
  if (proc.qelath_proc_ctx_msg.qelm_union_msg_ackmsg.ret_code == QELM_PROTOCOL_ABORT) {
    diag_trace(VUXMSG, 0, "qelm_send_bulk_data: aborting protocol");
    return qelas_end_exchange(proc);
  }
  send_next_chunk(proc);
}

}  // namespace

void qelas_begin_collecting(qelath_procctx& proc, const req_msg& request) {
  qelath_exchange& exchange = proc.qelath_proc_exchange;
  res_msg go_ahead{};
  if (request.op_id == QELIX_OP_BATCH) {
    exchange.count = request.num_msg;
    exchange.operations.resize(request.num_msg);
    go_to(proc, Step::OPERATIONS);
  } else {
    exchange.count = qelm_calc_num_msgs(request.value_size);
    exchange.upload.resize(request.value_size);
    // The request already holds the start of the value, and take_chunk fills in what lies behind
    // it. The value must be long enough to need chunks, or upload could lack room for the inline
    // part.
    request.inline_value().bytes.copy(exchange.upload.data(), QELM_INLINE_SIZE);
    go_to(proc, Step::CHUNKS);
  }
  exchange.done = 0;
  qelas_finish(proc, QELIX_OK, go_ahead);
}

void qelas_begin_answer(qelath_procctx& proc, res_msg& reply, std::string answer, qelas_rest rest) {
  qelath_exchange& exchange = proc.qelath_proc_exchange;
  exchange.count = qelm_calc_num_msgs(answer.size());
  exchange.done = 0;
  // The exchange takes over the answer because its chunks go out in later calls, after the handler
  // has returned.
  exchange.answer = std::move(answer);
  qelas_finish(proc, QELIX_OK, reply);
  if (rest == qelas_rest::VALUE) return go_to(proc, Step::GO_AHEAD);
  send_next_chunk(proc);
}

qelas_progress qelas_continue_exchange(qelath_procctx& proc) {
  switch (proc.qelath_proc_exchange.step) {
    case Step::OPERATIONS: take_operation(proc); break;
    case Step::CHUNKS: take_chunk(proc); break;
    case Step::REPEATED_REQUEST: take_repeated_request(proc); break;
    case Step::GO_AHEAD: take_go_ahead(proc); break;
    case Step::CHUNK_ACK: take_chunk_ack(proc); break;
    case Step::REQUEST: break;
  }
  // GOES_ON also comes back when the exchange has just ended or been abandoned, so it tells the
  // caller only that there is no request to run.
  return proc.qelath_proc_exchange.whole ? qelas_progress::WHOLE : qelas_progress::GOES_ON;
}

void qelas_end_exchange(qelath_procctx& proc) {
  qelath_exchange& exchange = proc.qelath_proc_exchange;
  release(exchange.operations);
  release(exchange.upload);
  release(exchange.answer);
  exchange.whole = false;
  exchange.done = exchange.count = 0;
  go_to(proc, Step::REQUEST);
}
