/*
 * Carries out the calls on endpoints that the rest of the program makes through handles. Listening
 * and connecting first settle a route, which decides the terms: a peer check with the cluster key
 * between nodes, a look at the server's user for local TCP, or a socket in the home. The endpoint
 * enters the context's table once it has started, and later calls find it there by handle and
 * type, holding a reference while they work. Receiving and waiting also look at the lease
 * afterwards, so a node that has lost its membership does not act on what came.
 */
#include "platform/ipc.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <utility>

#include "platform/diag.h"
#include "platform/ipc/address.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/container.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/object.h"
#include "platform/ipc/peer_user.h"
#include "platform/os.h"
#include "platform/process.h"

// Endpoints keep bare pointers to the lease and to `os`, so both must outlive them. Members go in
// reverse order, which takes the table down before the lease.
struct ipc_ctx {
  std::string home;
  std::shared_ptr<const Lease> lease;
  os_ctx* os = nullptr;  // knows who may serve the home's local clients
  ipc::HandleTable table;
};

namespace {

using ipc::Connection;
using ipc::Container;
using ipc::Listener;

// Where to listen or connect, and on what terms.
struct Route {
  std::string key;
  ipc::SocketAddress address;
  std::optional<ipc::ClusterKey> cluster_key;  // between nodes
  bool local_tcp = false;                      // within the node, at a port that anyone may take
};

uint32_t find_route(const ipc_ctx* ipc, std::string_view text, uint32_t flags, Route& route) {
  const std::optional<ipc::Address> address = ipc::parse_address(text);
  if (!address) return IPC_ERR_BAD_ADDRESS;
  route.key = address->key;
  if (const uint32_t rc = ipc::resolve(ipc->home, *address, route.address)) return rc;
  // A socket in the home needs neither the local flag nor a cluster key, so both are left out of
  // account for it.
  if (!route.address.is_tcp()) return IPC_OK;

  // What goes without the peer check must not be within reach of another machine.
  if ((flags & IPC_FLAG_LOCAL) != 0) {
    route.local_tcp = true;
    return route.address.is_loopback() ? IPC_OK : IPC_ERR_BAD_ADDRESS;
  }
  route.cluster_key = ipc::load_cluster_key(ipc->home);
  return route.cluster_key ? IPC_OK : IPC_ERR_FAILED;
}

// Root's and the owner's socket in run/: beside the home's socket, or named for the port of a home
// whose local clients use TCP. None between nodes.
std::string owners_key(const Route& route, uint16_t port) {
  // Server and caller both get the name from here, so they meet only if they use the same key or
  // port: port 2700 gives "tcp_2700" and the suffix. An empty result means that there is no such
  // socket.
  if (route.cluster_key) return {};
  if (!route.key.empty()) return route.key + std::string(IPC_OWNERS_SOCKET);
  if (!route.local_tcp || port == 0) return {};
  return "tcp_" + std::to_string(port) + std::string(IPC_OWNERS_SOCKET);
}

std::optional<Listener::OwnersSocket> owners_socket(const ipc_ctx* ipc, const Route& route,
                                                    uint16_t port) {
  struct stat home {};
  const std::string key = owners_key(route, port);
  // The user who owns the home directory is the owner whom the listener is told of. Without a name
  // or a readable home the server goes without this socket.
  if (key.empty() || stat(ipc->home.c_str(), &home) != 0) return std::nullopt;
  Listener::OwnersSocket owners{.key = key, .owner = home.st_uid};
  if (ipc::resolve(ipc->home, ipc::Address{.key = owners.key}, owners.address) != IPC_OK) {
    return std::nullopt;
  }
  return owners;
}

// Root and the home's owner call at their own socket, where a server has one: a socket connected
// there, or waiting for room in its backlog.
Descriptor dial_owners_socket(const ipc_ctx* ipc, Route& route) {
  const std::string key = owners_key(route, route.address.port());
  if (key.empty() || !os_user_is_privileged(ipc->os, os_current_user_id())) return {};
  ipc::SocketAddress owners;
  if (ipc::resolve(ipc->home, ipc::Address{.key = key}, owners) != IPC_OK) return {};
  Descriptor socket = ipc::open_socket(owners);
  // EAGAIN means that a server is there but its backlog is full, so the socket is kept and the
  // dialer waits for room. Any other failure sends the caller to the ordinary address.
  if (!socket || (connect(socket.get(), owners.get(), owners.length) != 0 && errno != EAGAIN)) {
    return {};
  }
  // The route changes only on success, because ipc_connect() falls back on its old address
  // otherwise. With the new one the dialer repeats connect() on this socket and takes EISCONN as
  // connected.
  route.address = std::move(owners);
  return socket;
}

// The process may have slept through its eviction, so the lease counts as of the end of a wait.
uint32_t unless_lapsed(const ipc_ctx* ipc, uint32_t rc) {
  // The wait is finished before this runs, being the argument `rc`. A lapse outranks any result,
  // even IPC_OK.
  return ipc::has_lapsed(ipc->lease.get()) ? IPC_ERR_DAEMON_DOWN : rc;
}

}  // namespace

const char* ipc_error_text(uint32_t code) {
  switch (code) {
    case IPC_OK: return "success";
    case IPC_ERR_BAD_HANDLE: return "the endpoint does not exist";
    case IPC_ERR_FAILED: return "the operating system refused; the log has the reason";
    case IPC_ERR_PEER_GONE: return "the connection was lost";
    case IPC_ERR_REFUSED: return "nobody answers at the address";
    case IPC_ERR_DESTROYED: return "the endpoint was closed";
    case IPC_ERR_BAD_ADDRESS: return "the address is not valid here";
    case IPC_ERR_ADDRESS_IN_USE: return "another server listens at the address";
    case IPC_ERR_WRONG_SIZE: return "the message has the wrong size";
    case IPC_ERR_STRANGER: return "the peer does not hold the same cluster key";
    case IPC_ERR_IMPOSTOR: return "another user listens at the address";
    case IPC_ERR_TIMEOUT: return "the time ran out";
    case IPC_ERR_WAIT_AGAIN: return "nothing has happened yet";
    case IPC_ERR_DAEMON_DOWN: return "this node is no longer a member of the cluster";
    default: return "unknown failure";
  }
}

uint32_t ipc_context_create(const pkg_ctx* process, std::shared_ptr<const Lease> lease,
                            ipc_ctx** ipc) {
  *ipc = new (std::nothrow) ipc_ctx{.home = process->home, .lease = std::move(lease)};
  if (*ipc == nullptr) return IPC_ERR_FAILED;
  (*ipc)->os = os_context_init(process->home);
  if ((*ipc)->os != nullptr) return IPC_OK;
  // The caller's pointer is null again before the half-made context is freed, so a failure leaves
  // nothing to destroy.
  ipc_context_destroy(std::exchange(*ipc, nullptr));
  return IPC_ERR_FAILED;
}

void ipc_context_destroy(ipc_ctx* ipc) {
  if (ipc == nullptr) return;
  // Endpoints end first: a dialer may still hold `os`, which is freed next. No other call may be
  // using the context by now.
  ipc->table.destroy_all();
  os_context_destroy(ipc->os);
  delete ipc;
}

uint32_t ipc_listen(ipc_ctx* ipc, std::string_view address, uint32_t flags, ipc_handle& endpoint,
                    ipc_first_callers first) {
  endpoint = IPC_NO_HANDLE;
  Route route;
  if (const uint32_t rc = find_route(ipc, address, flags, route)) return rc;
  auto listener =
      std::make_shared<Listener>(ipc->table, ipc->lease.get(), route.cluster_key, std::move(first));
  // The route's address is given away in the call below, so the port comes in as an argument; the
  // lambda reads only the key and the terms, which stay in place.
  const auto owners_at = [ipc, &route](uint16_t port) { return owners_socket(ipc, route, port); };
  if (const uint32_t rc = listener->start(std::move(route.address), route.key, owners_at)) {
    return rc;
  }
  endpoint = ipc->table.insert(std::move(listener));
  return IPC_OK;
}

// Begins a connection without waiting for it to stand. On IPC_OK the endpoint may still be
// connecting: the caller goes on with ipc_wait() on it, and a container refuses it until then.
uint32_t ipc_connect(ipc_ctx* ipc, std::string_view address, uint32_t flags, ipc_handle& endpoint,
                     uint32_t tries) {
  endpoint = IPC_NO_HANDLE;
  Route route;
  if (const uint32_t rc = find_route(ipc, address, flags, route)) return rc;
  std::optional<ipc::PeerCheck> check;
  if (route.cluster_key) {
    check = ipc::PeerCheck::begin(ipc::PeerCheck::Side::CONNECTOR, *route.cluster_key);
    if (!check) return ipc::code_of_errno("getentropy");
  }
  Descriptor socket = dial_owners_socket(ipc, route);
  if (!socket) socket = ipc::open_socket(route.address);
  if (!socket) return ipc::code_of_errno("socket");

  // At the owners' socket a home's own directory vouches for the server.
  const bool tcp = route.address.is_tcp();
  // `tcp` was read beforehand because the address moves into the dialer here. The dialer borrows
  // the descriptor, which the connection comes to own below.
  auto dialer =
      std::make_unique<ipc::Dialer>(socket.get(), std::move(route.address), std::move(check),
                                    route.local_tcp && tcp ? ipc->os : nullptr);
  // Several sockets make sense only with a peer check, as the listener's challenge shows which of
  // them it has taken.
  if (route.cluster_key && tcp) dialer->try_on(tries);
  auto connection = std::make_shared<Connection>(std::move(socket), tcp, ipc->lease.get(),
                                                 std::nullopt, std::move(dialer));
  ipc_event event;
  const uint32_t rc = connection->wait(ipc::Deadline::after(0), event);
  // A zero deadline lets the dial go as far as it can at once. IPC_ERR_TIMEOUT means that it is
  // under way; any other failure leaves no endpoint behind.
  if (rc != IPC_OK && rc != IPC_ERR_TIMEOUT) return rc;
  endpoint = ipc->table.insert(std::move(connection));
  return IPC_OK;
}

uint32_t ipc_get_listening_user(ipc_ctx* ipc, std::string_view address, uint32_t flags,
                                std::string& user) {
  if ((flags & IPC_FLAG_LOCAL) == 0) return IPC_ERR_BAD_ADDRESS;
  Route route;
  if (const uint32_t rc = find_route(ipc, address, flags, route)) return rc;
  // A socket in the home ignores the local flag and gets this far, but has no port whose holder
  // could be asked for.
  if (!route.local_tcp) return IPC_ERR_BAD_ADDRESS;
  const std::optional<os_user_id> holder = ipc::listening_user(route.address);
  if (!holder) return IPC_ERR_REFUSED;
  user = ipc::user_label(*holder);
  return IPC_OK;
}

uint32_t ipc_destroy(ipc_ctx* ipc, ipc_handle handle) {
  // Removal comes first, so of two callers that destroy one handle the second gets
  // IPC_ERR_BAD_HANDLE. Calls already at work keep the object alive through their own references.
  const auto object = ipc->table.remove(handle);
  if (!object) return IPC_ERR_BAD_HANDLE;
  object->destroy();
  return IPC_OK;
}

// Ends the connection but leaves its handle in the table, so ipc_destroy() is still due.
uint32_t ipc_abort(ipc_ctx* ipc, ipc_handle endpoint) {
  const auto connection = ipc->table.find_as<Connection>(endpoint);
  if (!connection) return IPC_ERR_BAD_HANDLE;
  connection->abort();
  return IPC_OK;
}

bool ipc_is_open(ipc_ctx* ipc, ipc_handle endpoint) {
  const auto connection = ipc->table.find_as<Connection>(endpoint);
  return connection && connection->is_open();
}

ipc_dial_stage ipc_dial_progress(ipc_ctx* ipc, ipc_handle endpoint) {
  const auto connection = ipc->table.find_as<Connection>(endpoint);
  // An endpoint that is gone or is no connection reads as ANSWERED, the last stage, and so gives
  // no cause to dial anew.
  return connection ? connection->dial_stage() : ipc_dial_stage::ANSWERED;
}

uint32_t ipc_get_attr_string(ipc_ctx* ipc, ipc_handle endpoint, std::string_view attribute,
                             std::string& value) {
  if (attribute == "port") {
    const auto listener = ipc->table.find_as<Listener>(endpoint);
    if (!listener) return IPC_ERR_BAD_HANDLE;
    value = std::to_string(listener->port());
  } else {
    return IPC_ERR_FAILED;
  }
  return IPC_OK;
}

uint32_t ipc_get_attr_native(ipc_ctx* ipc, ipc_handle endpoint, std::string_view attribute,
                             uint32_t& value) {
  if (attribute != IPC_PEER_USER) return IPC_ERR_FAILED;
  const auto connection = ipc->table.find_as<Connection>(endpoint);
  if (!connection) return IPC_ERR_BAD_HANDLE;
  const std::optional<os_user_id> user = connection->peer_user();
  // Connections made by ipc_connect() carry no user and end here.
  if (!user) return IPC_ERR_FAILED;
  value = *user;
  return IPC_OK;
}

uint32_t ipc_set_attr_native(ipc_ctx* ipc, ipc_handle endpoint, std::string_view attribute,
                             uint32_t value) {
  const auto connection = ipc->table.find_as<Connection>(endpoint);
  if (!connection) return IPC_ERR_BAD_HANDLE;
  if (attribute == IPC_SEND_TIMEOUT) {
    connection->send_timeout_ms = value;
  } else if (attribute == IPC_RECV_TIMEOUT) {
    connection->receive_timeout_ms = value;
  } else {
    return IPC_ERR_FAILED;
  }
  return IPC_OK;
}

uint32_t ipc_send_sync(ipc_ctx* ipc, ipc_handle endpoint, const void* message, size_t size) {
  const auto connection = ipc->table.find_as<Connection>(endpoint);
  if (!connection) return IPC_ERR_BAD_HANDLE;
  return connection->send({static_cast<const char*>(message), size});
}

uint32_t ipc_send_nowait(ipc_ctx* ipc, ipc_handle endpoint, const void* message, size_t size) {
  const auto connection = ipc->table.find_as<Connection>(endpoint);
  if (!connection) return IPC_ERR_BAD_HANDLE;
  return connection->send_nowait({static_cast<const char*>(message), size});
}

uint32_t ipc_recv_sync(ipc_ctx* ipc, ipc_handle endpoint, void* message, size_t size) {
  const auto connection = ipc->table.find_as<Connection>(endpoint);
  if (!connection) return IPC_ERR_BAD_HANDLE;
  // The buffer may have been filled even when the result is IPC_ERR_DAEMON_DOWN.
  return unless_lapsed(ipc, connection->receive({static_cast<char*>(message), size}));
}

uint32_t ipc_container_create(ipc_ctx* ipc, ipc_handle& container) {
  container = IPC_NO_HANDLE;
  auto made = std::make_shared<Container>(ipc->table);
  if (const uint32_t rc = made->open()) return rc;
  container = ipc->table.insert(std::move(made));
  return IPC_OK;
}

uint32_t ipc_associate(ipc_ctx* ipc, ipc_handle container, ipc_handle endpoint,
                       ipc_interest interest) {
  const auto set = ipc->table.find_as<Container>(container);
  if (!set) return IPC_ERR_BAD_HANDLE;
  const auto object = ipc->table.find(endpoint);
  // The endpoint's type picks the way it is watched, and `interest` counts for connections alone.
  // A cast of an empty pointer gives null, so an unknown handle ends as IPC_ERR_BAD_HANDLE, as
  // does a container.
  if (auto* connection = dynamic_cast<Connection*>(object.get())) {
    return set->associate(*connection, interest);
  }
  auto* listener = dynamic_cast<Listener*>(object.get());
  return listener != nullptr ? set->associate(*listener) : IPC_ERR_BAD_HANDLE;
}

uint32_t ipc_interrupt(ipc_ctx* ipc, ipc_handle container) {
  const auto set = ipc->table.find_as<Container>(container);
  if (!set) return IPC_ERR_BAD_HANDLE;
  // The interrupt is queued: one that comes before the wait ends the next wait, and two of them
  // end two.
  set->interrupt();
  return IPC_OK;
}

uint32_t ipc_wait(ipc_ctx* ipc, ipc_handle handle, uint32_t timeout_ms, ipc_event& event) {
  event = {};
  const auto object = ipc->table.find(handle);
  if (!object) return IPC_ERR_BAD_HANDLE;
  const uint32_t rc = unless_lapsed(ipc, object->wait(ipc::Deadline::after(timeout_ms), event));
  // The wait may have filled the event before the lapse was seen, so it is emptied on every
  // failure.
  if (rc != IPC_OK) event = {};
  return rc;
}

uint32_t ipc_dump(ipc_ctx* ipc, ipc_handle handle) {
  const auto object = ipc->table.find(handle);
  if (!object) return IPC_ERR_BAD_HANDLE;
  diag_trace(VUXMSG, 0, "ipc_dump: [%lu] %s", handle, object->describe().c_str());
  return IPC_OK;
}
