#include "server/forwarding.h"

#include <mutex>
#include <shared_mutex>

#include "platform/diag.h"
#include "records/thread_layer.h"
#include "server/request_frame.h"

namespace {

// Both ends of a forwarded exchange, with the link to the master to itself.
class Relay {
 public:
  explicit Relay(qelath_procctx& proc)
      : client(proc),
        master(proc.qelmctx, proc.qelath_proc_master_con),
        link_(proc.jatctx->qelath_jatctx_defmas_mx) {}

  const qelm_peer client;
  const qelm_peer master;

 private:
  std::lock_guard<std::mutex> link_;
};

}  // namespace

uint32_t qelas_forward_request(qelath_procctx& proc, req_msg& request, res_msg& reply) {
  qelath_jatctx& jatctx = *proc.jatctx;
  {
    const std::shared_lock lock(jatctx.qelath_jatctx_rwlock);
    proc.qelath_proc_master_con = jatctx.qelath_jatctx_default_master_con;
    request.dest_node_num = jatctx.master;
    request.inc_num = jatctx.qelath_jatctx_inc_num;
  }
  diag_trace(VUXSRV, 4, "qelas_forward_request: op_id = %d, key_name = [%s]", request.op_id,
             request.key_name);
  const std::lock_guard link(jatctx.qelath_jatctx_defmas_mx);
  if (uint32_t rc = qelm_rpc({proc.qelmctx, proc.qelath_proc_master_con}, request, reply)) {
    diag_trace(VUXSRV, 1, "qelas_forward_request: QELM_TIME_OUT or Master Fail");
    reply = {};
    return rc;
  }
  diag_trace(VUXSRV, 4, "qelas_forward_request: returned after receiving message %d",
             reply.ret_code);
  return reply.ret_code;
}

uint32_t qelas_relay_bulk_request(qelath_procctx& proc, uint32_t count, qelm_direction direction,
                                  std::span<char> copy) {
  const bool upload = direction == qelm_direction::TO_MASTER;
  const Relay relay(proc);
  diag_trace(VUXSRV, 4, "qelas_relay_bulk_request: src con is %lu dest con is %lu",
             (upload ? relay.client : relay.master).endpoint,
             (upload ? relay.master : relay.client).endpoint);
  const uint32_t rc = qelm_relay_bulk_request(direction, relay.client, relay.master, count, copy);
  diag_trace(VUXSRV, 4, "qelas_relay_bulk_request: Returned with retval = %d", rc);
  return rc;
}

uint32_t qelas_relay_request_response(qelath_procctx& proc, res_msg& reply) {
  const Relay relay(proc);
  diag_trace(VUXSRV, 4, "qelas_relay_request_response: local is %lu master con is %lu",
             relay.client.endpoint, relay.master.endpoint);
  const uint32_t rc = qelm_relay_request_response(relay.client, relay.master, reply);
  diag_trace(VUXSRV, 4, "qelas_relay_request_response: Returned with retval = %d", rc);
  return rc;
}

uint32_t qelas_relay_ack_request(qelath_procctx& proc) {
  const Relay relay(proc);
  diag_trace(VUXSRV, 4, "qelas_relay_ack_request: src con %lu dest con %lu", relay.client.endpoint,
             relay.master.endpoint);
  const uint32_t rc = qelm_relay_ack_request(relay.client, relay.master);
  diag_trace(VUXSRV, 4, "qelas_relay_ack_request: Returned. retval %d", rc);
  return rc;
}

uint32_t qelas_relay_batch_ops(qelath_procctx& proc, uint32_t count,
                               const std::function<void(const req_msg&)>& before_relay) {
  const Relay relay(proc);
  diag_trace(VUXSRV, 4, "qelas_relay_batch_ops: local is %lu master con is %lu",
             relay.client.endpoint, relay.master.endpoint);
  const uint32_t rc = qelm_relay_batch_ops(relay.client, relay.master, count, before_relay);
  diag_trace(VUXSRV, 4, "qelas_relay_batch_ops: Returned with retval [%d]", rc);
  return rc;
}
