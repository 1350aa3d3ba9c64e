#include "platform/ipc/listening_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/ipc.h"
#include "platform/ipc/waiting.h"

namespace ipc {
namespace {

constexpr mode_t OWNER_ONLY = 0600;  // whoever can open the lock file can keep the server out
constexpr mode_t EVERY_USER = 0666;

bool is_socket_file(int directory, const std::string& name) {
  struct stat status {};
  return fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISSOCK(status.st_mode);
}

}  // namespace

uint32_t ListeningSocket::open(SocketAddress address, const std::string& key) {
  address_ = std::move(address);
  socket_ = open_socket(address_);
  if (!socket_) return code_of_errno("socket");
  if (const uint32_t rc = address_.is_tcp() ? bind_port() : bind_file(key)) return rc;
  return listen(fd(), SOMAXCONN) == 0 ? IPC_OK : code_of_errno("listen");
}

void ListeningSocket::close() {
  if (!file_.empty()) unlinkat(address_.directory.get(), std::exchange(file_, {}).c_str(), 0);
  socket_.reset();
  claim_.reset();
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
