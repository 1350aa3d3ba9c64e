#include "platform/ipc/peer_user.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/descriptor.h"
#include "platform/ipc/address.h"
#include "platform/os.h"

namespace ipc {
namespace {

std::optional<os_user_id> packet_peer(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

// The connection as its other end sees it.
inet_diag_sockid mirrored(int socket) {
  const SocketAddress own = SocketAddress::own_end(socket);
  const SocketAddress peer = SocketAddress::peer_end(socket);
  const auto host = [](const SocketAddress& address) {
    return reinterpret_cast<const sockaddr_in&>(address.storage).sin_addr.s_addr;
  };
  return {.idiag_sport = htons(peer.port()),
          .idiag_dport = htons(own.port()),
          .idiag_src = {host(peer)},
          .idiag_dst = {host(own)},
          .idiag_cookie = {INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE}};
}

std::optional<inet_diag_msg> look_up(const inet_diag_sockid& id) {
  const struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } question{
      {.nlmsg_len = sizeof question,
       .nlmsg_type = SOCK_DIAG_BY_FAMILY,
       .nlmsg_flags = NLM_F_REQUEST},
      {.sdiag_family = AF_INET, .sdiag_protocol = IPPROTO_TCP, .idiag_states = ~0U, .id = id}};
  struct {
    nlmsghdr header;
    inet_diag_msg body;
  } answer{};

  // The kernel has answered by the time that the question is sent.
  const Descriptor kernel(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!kernel || send(kernel.get(), &question, sizeof question, 0) < 0 ||
      recv(kernel.get(), &answer, sizeof answer, MSG_DONTWAIT) != sizeof answer ||
      answer.header.nlmsg_type != SOCK_DIAG_BY_FAMILY) {
    return std::nullopt;
  }
  return answer.body;
}

bool is_established(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  return getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
         info.tcpi_state == TCP_ESTABLISHED;
}

// Both ends must be live. A socket that its process has closed is reported as root's, and the
// addresses of one that was reset may be somebody else's by now.
std::optional<os_user_id> loopback_peer(int socket) {
  const std::optional<inet_diag_msg> peer = look_up(mirrored(socket));
  if (!peer || peer->idiag_state != TCP_ESTABLISHED || peer->idiag_inode == 0 ||
      !is_established(socket)) {
    return std::nullopt;
  }
  return peer->idiag_uid;
}

}  // namespace

std::optional<std::string> peer_user_name(int socket, bool tcp) {
  const std::optional<os_user_id> user = tcp ? loopback_peer(socket) : packet_peer(socket);
  if (!user) return std::nullopt;

  os_status status;
  std::string name;
  const uint32_t rc = os_user_name(status, *user, name);
  if (rc == OS_OK) return name;
  return rc == OS_NOT_FOUND ? std::optional<std::string>("") : std::nullopt;
}

}  // namespace ipc
