#include "platform/ipc/listening_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/ipc.h"
#include "platform/ipc/waiting.h"

namespace ipc {
namespace {

constexpr mode_t OWNER_ONLY = 0600;  // whoever can open the lock file can keep the server out
constexpr mode_t EVERY_USER = 0666;
// The kernel hands out the callers of a home's socket in the order that they came, so one that
// waits in a long backlog waits for all before it, root's behind a flood of other users'. Taken
// from a short one, they are ordered by the listener; the others wait to connect meanwhile, which
// costs a caller that has come in a burst a retry. A TCP caller's retry would cost a second.
constexpr int HOME_SOCKET_BACKLOG = 64;
// Under a flood of strangers the backlog of a port for nodes is always full, and a node's
// connection that finds room waits there for all before it, a second in a long one: longer than a
// node waits for the listener's challenge. Its dialer tries several sockets, one after another,
// and again every 100 ms, so a short one costs it little.
constexpr int NODE_PORT_BACKLOG = 128;

bool is_socket_file(int directory, const std::string& name) {
  struct stat status {};
  return fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISSOCK(status.st_mode);
}

}  // namespace

uint32_t ListeningSocket::open(SocketAddress address, const std::string& key, bool for_nodes) {
  address_ = std::move(address);
  socket_ = open_socket(address_);
  if (!socket_) return code_of_errno("socket");
  if (const uint32_t rc = address_.is_tcp() ? bind_port() : bind_file(key)) return rc;
  const int backlog =
      for_nodes ? NODE_PORT_BACKLOG : (address_.is_tcp() ? SOMAXCONN : HOME_SOCKET_BACKLOG);
  return listen(fd(), backlog) == 0 ? IPC_OK : code_of_errno("listen");
}

void ListeningSocket::close() {
  if (!file_.empty()) unlinkat(address_.directory.get(), std::exchange(file_, {}).c_str(), 0);
  socket_.reset();
  claim_.reset();
}

uint32_t ListeningSocket::open_for_owner(SocketAddress address, const std::string& key,
                                         os_user_id owner) {
  address_ = std::move(address);
  socket_ = open_socket(address_);
  if (!socket_) return code_of_errno("socket");
  const int directory = address_.directory.get();
  if (is_socket_file(directory, key)) unlinkat(directory, key.c_str(), 0);
  if (bind(fd(), address_.get(), address_.length) != 0) return code_of_errno("bind");
  file_ = key;
  if (fchmodat(directory, key.c_str(), OWNER_ONLY, 0) != 0) return code_of_errno("chmod");
  if (geteuid() != owner && fchownat(directory, key.c_str(), owner, -1, AT_SYMLINK_NOFOLLOW) != 0) {
    return code_of_errno("chown");
  }
  return listen(fd(), HOME_SOCKET_BACKLOG) == 0 ? IPC_OK : code_of_errno("listen");
}

uint32_t ListeningSocket::bind_port() {
  // A restarted server must not wait for its predecessor's connections to fade.
  const int on = 1;
  setsockopt(fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return bind(fd(), address_.get(), address_.length) == 0 ? IPC_OK : code_of_errno("bind");
}

// The lock decides between two starters and dies with its process, so a socket file that its
// holder finds is a dead server's. The lock file is never removed: that would open a race.
uint32_t ListeningSocket::bind_file(const std::string& key) {
  const int directory = address_.directory.get();
  claim_.reset(openat(directory, (key + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                      OWNER_ONLY));
  if (!claim_) return code_of_errno("opening the socket's lock file");
  if (flock(claim_.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? IPC_ERR_ADDRESS_IN_USE : code_of_errno("flock");
  }

  if (is_socket_file(directory, key)) unlinkat(directory, key.c_str(), 0);
  if (bind(fd(), address_.get(), address_.length) != 0) return code_of_errno("bind");
  file_ = key;
  return fchmodat(directory, key.c_str(), EVERY_USER, 0) == 0 ? IPC_OK : code_of_errno("chmod");
}

}  // namespace ipc
