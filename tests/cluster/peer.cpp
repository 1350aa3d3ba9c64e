#include "cluster/peer.h"

#include <stdexcept>

#include "messaging/context.h"
#include "support/wait.h"
#include "util/switches.h"
#include "util/text.h"

namespace {

template <typename Answer>
uint32_t code_of_answer(ipc_ctx* ipc, ipc_handle con) {
  Answer answer{};
  return ipc_recv_sync(ipc, con, &answer, sizeof answer) == IPC_OK ? answer.ret_code
                                                                   : Peer::NO_ANSWER;
}

}  // namespace

Membership::Membership(const std::string& home) : process_{home} {
  os_status status;
  cm_handle* opened = nullptr;
  if (cm_init(status, &process_, &opened) != CM_OK) throw std::runtime_error(status.detail);
  handle_.reset(opened);
}

std::string Membership::published_by(uint32_t node) const {
  os_status status;
  std::string data;
  cm_member_get_public(status, handle(), group(), node, data);
  return data;
}

uint32_t port_of(const Cluster& cluster, uint32_t node, Port port) {
  const auto data = record_from<qelm_pubdata>(Membership(cluster.home(node)).published_by(node));
  const qelm_zorv_field field =
      port == Port::REMOTE ? qelm_zorv_field::REMOTE_PORT : qelm_zorv_field::INVALIDATION_PORT;
  return std::stoul(std::string(qelm_zorv_field_of(data.qelm_pubdata_priv_nodename, field)));
}

Peer::Peer(const Cluster& cluster, uint32_t node, Port port)
    : process_{cluster.home(node)}, port_(port) {
  const bool local = port == Port::LOCAL;
  const std::string address = local ? udp_local_ipc_addr(false, "_0_QELC", process_.home)
                                    : qelm_tcp_address("127.0.0.1", port_of(cluster, node, port));
  const uint32_t limit = std::chrono::milliseconds(DEADLINE).count();
  ipc_event event;
  if (ipc_context_create(&process_, nullptr, &ipc_) != IPC_OK ||
      ipc_connect(ipc_, "huxc://" + address, local ? IPC_FLAG_LOCAL : 0, con_) != IPC_OK ||
      ipc_wait(ipc_, con_, limit, event) != IPC_OK) {
    throw std::runtime_error("cannot connect to " + address);
  }
  ipc_set_attr_native(ipc_, con_, IPC_RECV_TIMEOUT, limit);
}

Peer::~Peer() { ipc_context_destroy(ipc_); }

uint32_t Peer::ask(const req_msg& request) {
  if (ipc_send_sync(ipc_, con_, &request, sizeof request) != IPC_OK) return NO_ANSWER;
  return port_ == Port::INVALIDATION ? code_of_answer<ack_msg>(ipc_, con_)
                                     : code_of_answer<res_msg>(ipc_, con_);
}

req_msg request_for(uint32_t op_id, std::string_view key_name, uint32_t source,
                    uint32_t incarnation) {
  req_msg request{
      .msg_type = QELM_MSG_REQ, .op_id = op_id, .src_node_num = source, .inc_num = incarnation};
  os_status status;
  std::string user;
  os_current_user_name(status, user);
  copy_text(request.user_name, user);
  copy_text(request.key_name, key_name);
  return request;
}

bool comes_to_log(const Cluster& cluster, uint32_t node, std::string_view text) {
  return wait_until([&] { return contains(cluster.log(node), text); });
}
