/*
 * Sets up the messaging layers for tests without a server: a home with key and configuration, a
 * context on top of it, and links between two ends in one process. Beside these stand raw sockets
 * that go around the layers, for sending bytes the layers would not send. Whatever fails throws
 * through require, and waits are bounded by DEADLINE, so a silent peer fails the test and does not
 * hang it.
 */
#include "support/messaging.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <stdexcept>

#include "platform/ipc/address.h"
#include "platform/node_config.h"
#include "platform/version.h"
#include "support/wait.h"
#include "util/errors.h"

namespace {

constexpr uint32_t DEADLINE_MS = std::chrono::milliseconds(DEADLINE).count();

void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("cannot " + what);
}

template <typename Address>
Descriptor raw_socket(int family, int type, const Address& address) {
  Descriptor opened(socket(family, type | SOCK_CLOEXEC, 0));
  // Makes a later recv give up after the deadline; receive_raw turns that into a throw.
  const timeval limit{.tv_sec = DEADLINE.count()};
  setsockopt(opened.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  require(connect(opened.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
          "connect");
  return opened;
}

}  // namespace

void make_ipc_home(const std::string& home, char key_byte) {
  // The folders come first, since write_file does not make the ones on its path.
  for (const char* folder : {"/run", "/etc", "/fesk/auth"}) {
    std::filesystem::create_directories(home + folder);
  }
  write_file(cluster_key_path(home), std::string(CLUSTER_KEY_SIZE, key_byte));
  const NodeConfig config{.cluster_name = "test",
                          .node_number = 1,
                          .nodes = {{1, "node1", "127.0.0.1"}},
                          .devices = {home + "/device"},
                          .local_devices = {home + "/local"},
                          .membership = {.directory = home}};
  std::string error;
  const bool saved = node_config_save(home, config, error);
  require(saved, "save the configuration: " + error);
}

Descriptor raw_local_socket(const std::string& path) {
  sockaddr_un address{.sun_family = AF_UNIX};
  // Copies at most one byte less than the array holds; the rest is zero from the initialiser, so
  // the path stays terminated.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  return raw_socket(AF_UNIX, SOCK_SEQPACKET, address);
}

Descriptor raw_tcp_socket(uint32_t port) {
  const sockaddr_in address{
      .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
  return raw_socket(AF_INET, SOCK_STREAM, address);
}

Descriptor reserve_loopback_port(uint16_t& port) {
  ipc::SocketAddress any_port;
  require(ipc::resolve("", {.host = "127.0.0.1"}, any_port) == IPC_OK, "resolve");
  Descriptor reservation = ipc::open_socket(any_port);
  const int on = 1;
  // Has to be set before bind. As this socket never listens, a server that sets the same option
  // can still bind the port while the reservation is held.
  setsockopt(reservation.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  require(bind(reservation.get(), any_port.get(), any_port.length) == 0, "bind");
  port = ipc::SocketAddress::own_end(reservation.get()).port();
  return reservation;
}

void send_raw(const Descriptor& socket, std::string_view bytes) {
  // With MSG_NOSIGNAL a closed peer gives an error and so a throw, where SIGPIPE would end the
  // whole test program. A partial send counts as a failure as well.
  require(send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == std::ssize(bytes),
          "send");
}

std::string receive_raw(const Descriptor& socket) {
  std::string bytes(IPC_MAX_MESSAGE_SIZE, '\0');
  const ssize_t size = recv(socket.get(), bytes.data(), bytes.size(), 0);
  // A reset by the peer passes as the end, and so gives an empty text like an orderly close; a
  // time-out throws.
  require(size >= 0 || errno == ECONNRESET, "receive in time");
  bytes.resize(std::max<ssize_t>(size, 0));
  return bytes;
}

MessagingNode::MessagingNode(uint32_t nodenum) {
  make_ipc_home(home.path());
  ctx.bootlevel = QELIX_LEVEL_CLIENT;
  ctx.qelix_ctx_type = QELIX_KIND_VUX;
  ctx.metactx = &process;
  ctx.qelix_ctx_khome_loc = home.path();
  ctx.qelix_ctx_software_version = ver_to_text(ver_library);
  ctx.qelix_ctx_msghandle = msgfile_open("QELC");
  ctx.qelix_ctx_err_ctx = u_create_error_ctx();
  // Comes last, because it is handed the context that the lines above fill in.
  require(qelm_init(&qelm, nodenum, &ctx) == 0, "start messaging");
}

MessagingNode::~MessagingNode() {
  // Messaging ends first, while the error context it was started with still exists; the home is
  // removed after this body.
  qelm_terminate(qelm);
  u_destroy_error_ctx(ctx.qelix_ctx_err_ctx);
}

ipc_handle MessagingNode::listen_locally() {
  ipc_handle listener = IPC_NO_HANDLE;
  uint32_t port = 0;
  require(qelm_listen(qelm, listener, qelm_local_address(qelm), qelm_scheme::LOCAL, port) == 0,
          "listen");
  return listener;
}

std::string MessagingNode::local_socket_path() const {
  return home / "run/qelix_local_conn_0_QELC";
}

ipc_handle MessagingNode::accept(ipc_handle listener) {
  ipc_handle accepted = IPC_NO_HANDLE;
  require(qelm_waitconnect(qelm, listener, DEADLINE_MS, &accepted) == 0, "accept");
  return accepted;
}

std::pair<ipc_handle, ipc_handle> MessagingNode::link() {
  ipc_handle listener = IPC_NO_HANDLE;
  ipc_handle near = IPC_NO_HANDLE;
  uint32_t port = 0;
  // The order matters: the connection goes to the port that listening has left in `port`.
  // Connecting returns before the accept below, so one thread can make both ends.
  require(qelm_listen(qelm, listener, "node1", qelm_scheme::ZORV, port) == 0 &&
              qelm_connect(qelm, near, qelm_tcp_address("node1", port), DEADLINE_MS,
                           qelm_scheme::HUXC) == 0,
          "make a link");
  const ipc_handle far = accept(listener);
  // The accepted end does not depend on the listener, so the caller is left with just the two
  // ends.
  qelm_disconnect(qelm, listener);
  return {near, far};
}

std::string patterned(size_t size) {
  constexpr size_t PERIOD = 251;
  std::string bytes(size, '\0');
  // Values run from 1 to 251 and start again, so a byte left at zero stands out. As 251 is no
  // divisor of usual chunk sizes, chunks start differently: offset 0 holds 1, offset 4096 holds
  // 81.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(1 + i % PERIOD);
  return bytes;
}
