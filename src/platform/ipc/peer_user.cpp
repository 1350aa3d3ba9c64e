#include "platform/ipc/peer_user.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/descriptor.h"
#include "platform/ipc/address.h"

namespace ipc {
namespace {

std::optional<os_user_id> packet_peer(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

in_addr_t host_of(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr_in&>(address.storage).sin_addr.s_addr;
}

// The connection as its other end sees it.
inet_diag_sockid mirrored(int socket) {
  const SocketAddress own = SocketAddress::own_end(socket);
  const SocketAddress peer = SocketAddress::peer_end(socket);
  return {.idiag_sport = htons(peer.port()),
          .idiag_dport = htons(own.port()),
          .idiag_src = {host_of(peer)},
          .idiag_dst = {host_of(own)},
          .idiag_cookie = {INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE}};
}

// Without a remote end the kernel finds the socket that listens at the address.
inet_diag_sockid listening_at(const SocketAddress& address) {
  return {.idiag_sport = htons(address.port()),
          .idiag_src = {host_of(address)},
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

// Taken by a process, whose socket then carries that process's user. Until then an end has no
// socket of its own, and older kernels report it as root's.
bool is_accepted(const inet_diag_msg& end) {
  return end.idiag_state == TCP_ESTABLISHED && end.idiag_inode != 0;
}

// Waiting for a process to take it from its listener's queue.
bool is_queued(const inet_diag_msg& end) {
  return (end.idiag_state == TCP_ESTABLISHED && end.idiag_inode == 0) ||
         end.idiag_state == TCP_SYN_RECV;
}

std::optional<os_user_id> listener_user(const inet_diag_sockid& id) {
  const std::optional<inet_diag_msg> listener = look_up(id);
  if (!listener || listener->idiag_state != TCP_LISTEN || listener->idiag_inode == 0) {
    return std::nullopt;
  }
  return listener->idiag_uid;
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

// A queued end belongs to whoever listens at its address, but only while it is still queued: once
// taken, its listener may have closed and another user's have taken the port. An end that the
// kernel keeps no record of yet (its listener's queue was full, and it answered with a cookie)
// comes into being at whatever listens there when the first bytes arrive.
std::optional<os_user_id> answering_user(int socket) {
  const inet_diag_sockid id = mirrored(socket);
  const std::optional<inet_diag_msg> end = look_up(id);
  if (end && is_accepted(*end)) return end->idiag_uid;
  if (end && !is_queued(*end)) return std::nullopt;
  const std::optional<os_user_id> listener =
      listener_user(listening_at(SocketAddress::peer_end(socket)));
  if (!listener || !end) return listener;
  const std::optional<inet_diag_msg> again = look_up(id);
  if (again && is_accepted(*again)) return again->idiag_uid;
  return again && is_queued(*again) ? listener : std::nullopt;
}

}  // namespace

std::optional<os_user_id> peer_user_id(int socket, bool tcp) {
  return tcp ? loopback_peer(socket) : packet_peer(socket);
}

std::optional<os_user_id> server_user(int socket) {
  const std::optional<os_user_id> user = answering_user(socket);
  return user && is_established(socket) ? user : std::nullopt;
}

std::optional<os_user_id> listening_user(const SocketAddress& address) {
  return listener_user(listening_at(address));
}

std::string user_label(os_user_id user) {
  os_status status;
  std::string name;
  return os_user_name(status, user, name) == OS_OK ? name : std::to_string(user);
}

}  // namespace ipc
