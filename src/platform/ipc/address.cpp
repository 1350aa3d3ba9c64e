/*
 * Turns an address text into a key or a host and port, and that into a socket address for which a
 * socket can be opened. parse_address looks at nothing but the text. resolve then makes of a key
 * the path of a Unix socket under the home's run directory, and of a host a numeric IPv4 or IPv6
 * address, with the home's configuration as its only directory of names.
 */
#include "platform/ipc/address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>

#include <charconv>

#include "platform/diag.h"
#include "platform/ipc.h"
#include "platform/ipc/waiting.h"
#include "platform/node_config.h"

namespace ipc {
namespace {

// The suffix is sought only behind the prefix, so the two cannot overlap in a short text. On false
// the text is untouched, which lets parse_address try one form after another.
bool strip(std::string_view& text, std::string_view prefix, std::string_view suffix = {}) {
  if (!text.starts_with(prefix) || !text.substr(prefix.size()).ends_with(suffix)) return false;
  text = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  return true;
}

// The key may come from the environment, and must name nothing outside run/.
std::optional<Address> key_address(std::string_view key) {
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return Address{.key = std::string(key)};
}

std::optional<Address> host_address(std::string_view text, std::string_view before_port) {
  // The last separator splits, so a host may hold colons itself: "::1:7000" gives host "::1" and
  // port 7000.
  const size_t split = text.rfind(before_port);
  Address address{.host = std::string(text.substr(0, split))};
  if (address.host.empty()) return std::nullopt;
  // With no separator, substr has taken the whole text as the host, and the port stays 0.
  if (split == std::string_view::npos) return address;

  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data() + split + before_port.size(), end, address.port);
  // Refuses a port without digits ("h:"), one with something behind it ("h:70x") and one that does
  // not fit 16 bits ("h:65536").
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return address;
}

template <typename Form>
const Form& as(const SocketAddress& address) {
  return reinterpret_cast<const Form&>(address.storage);
}

template <typename Form>
void assign(SocketAddress& address, const Form& form) {
  reinterpret_cast<Form&>(address.storage) = form;
  address.length = sizeof form;
}

bool resolve_numeric(const std::string& host, uint16_t port, SocketAddress& resolved) {
  sockaddr_in v4{.sin_family = AF_INET, .sin_port = htons(port)};
  sockaddr_in6 v6{.sin6_family = AF_INET6, .sin6_port = htons(port)};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    assign(resolved, v4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    assign(resolved, v6);
  } else {
    return false;
  }
  return true;
}

uint32_t resolve_host(const std::string& home, const Address& address, SocketAddress& resolved) {
  if (resolve_numeric(address.host, address.port, resolved)) return IPC_OK;

  std::string reason = "the configuration has no such node";
  const std::optional<NodeConfig> config = node_config_load(home, reason);
  const ClusterNode* node = config ? config->node_by_host(address.host) : nullptr;
  // The address that the configuration gives for a node must be numeric too; it is not looked up a
  // second time.
  if (node != nullptr && resolve_numeric(node->address, address.port, resolved)) return IPC_OK;
  diag_trace(VUXMSG, 0, "ipc: no address for [%s]: %s", address.host.c_str(), reason.c_str());
  return IPC_ERR_BAD_ADDRESS;
}

uint32_t resolve_key(const std::string& home, const std::string& key, SocketAddress& resolved) {
  const std::string run = home + "/run";
  // The descriptor lives on in the result because the path built below may lead through it: closed
  // early, that path would name nothing, or another directory.
  resolved.directory.reset(open(run.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!resolved.directory) return code_of_errno("opening the home's run directory");

  sockaddr_un local{.sun_family = AF_UNIX};
  std::string path = run + "/" + key;
  // The path must stay shorter than sun_path, whose zeroed rest ends it. A longer one is replaced
  // by a short way to the same directory: with descriptor 7 and key "k" it is "/proc/self/fd/7/k",
  // 17 characters however deep the home lies. Only a very long key still fails after that.
  if (path.size() >= sizeof local.sun_path) {
    path = "/proc/self/fd/" + std::to_string(resolved.directory.get()) + "/" + key;
  }
  if (path.size() >= sizeof local.sun_path) return IPC_ERR_BAD_ADDRESS;
  path.copy(local.sun_path, path.size());
  assign(resolved, local);
  return IPC_OK;
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (strip(text, "zorvha://")) return host_address(text, ":");
  if (strip(text, "huxc://(ADDRESS=(PROTOCOL=ipc)(KEY=", "))")) return key_address(text);
  if (strip(text, "huxc://(ADDRESS=(PROTOCOL=tcp)(HOST=", "))")) {
    return host_address(text, ")(PORT=");
  }
  return std::nullopt;
}

bool SocketAddress::is_loopback() const {
  if (storage.ss_family != AF_INET) return false;
  return ntohl(as<sockaddr_in>(*this).sin_addr.s_addr) >> IN_CLASSA_NSHIFT == IN_LOOPBACKNET;
}

uint16_t SocketAddress::port() const {
  if (storage.ss_family == AF_INET) return ntohs(as<sockaddr_in>(*this).sin_port);
  return storage.ss_family == AF_INET6 ? ntohs(as<sockaddr_in6>(*this).sin6_port) : 0;
}

std::string SocketAddress::text() const {
  const void* host = &as<sockaddr_in>(*this).sin_addr;
  if (storage.ss_family == AF_INET6) host = &as<sockaddr_in6>(*this).sin6_addr;
  char buffer[INET6_ADDRSTRLEN] = "?";
  inet_ntop(storage.ss_family, host, buffer, sizeof buffer);
  return std::string(buffer) + ":" + std::to_string(port());
}

SocketAddress SocketAddress::own_end(int socket) {
  SocketAddress address;
  // The length goes in as the room in the storage and comes back as the size of the address.
  getsockname(socket, address.get(), &address.length);
  return address;
}

SocketAddress SocketAddress::peer_end(int socket) {
  SocketAddress address;
  getpeername(socket, address.get(), &address.length);
  return address;
}

uint32_t resolve(const std::string& home, const Address& address, SocketAddress& resolved) {
  return address.key.empty() ? resolve_host(home, address, resolved)
                             : resolve_key(home, address.key, resolved);
}

Descriptor open_socket(const SocketAddress& address) {
  // Sequenced packets keep the bounds of each message, which the packet framing relies on; a TCP
  // stream has none.
  const int type = address.is_tcp() ? SOCK_STREAM : SOCK_SEQPACKET;
  Descriptor opened(socket(address.storage.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (opened && address.is_tcp()) {
    // Accepted sockets inherit it.
    const int on = 1;
    setsockopt(opened.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return opened;
}

}  // namespace ipc
