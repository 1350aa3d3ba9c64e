#include "platform/ipc/listening_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/ipc.h"
#include "platform/ipc/waiting.h"

namespace ipc {
namespace {

constexpr mode_t OWNER_ONLY = 0600;  // whoever can open the lock file can keep the server out
constexpr mode_t EVERY_USER = 0666;
constexpr mode_t PRIVATE_DIRECTORY = 0700;
constexpr mode_t OTHERS_BITS = 077;
// A socket file is made beside its place, in a directory of this name that nobody else may enter,
// and renamed into place once its mode and owner are set.
constexpr std::string_view NURSERY_SUFFIX = ".new";
constexpr const char* NURSLING = "socket";
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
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

// What a server that died while it made its socket left behind. Whatever stands there, only
// names within it are removed.
void clear_nursery(int directory, const std::string& name) {
  const Descriptor left(openat(directory, name.c_str(), DIRECTORY_FLAGS));
  if (!left) return;
  unlinkat(left.get(), NURSLING, 0);
  unlinkat(directory, name.c_str(), AT_REMOVEDIR);
}

// The directory is checked once it is open: the owner of run/ may have put one of its own in
// place of the one that was made.
Descriptor make_nursery(int directory, const std::string& name) {
  clear_nursery(directory, name);
  if (mkdirat(directory, name.c_str(), PRIVATE_DIRECTORY) != 0) return {};
  Descriptor made(openat(directory, name.c_str(), DIRECTORY_FLAGS));
  struct stat status {};
  if (made && fstat(made.get(), &status) == 0 && status.st_uid == geteuid() &&
      (status.st_mode & OTHERS_BITS) == 0) {
    return made;
  }
  errno = EPERM;
  return {};
}

// The path through the process's own descriptor reaches the directory whatever its name now is.
bool bind_within(int socket, int nursery) {
  sockaddr_un local{.sun_family = AF_UNIX};
  const std::string path = "/proc/self/fd/" + std::to_string(nursery) + "/" + NURSLING;
  path.copy(local.sun_path, sizeof local.sun_path - 1);
  return bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

}  // namespace

uint32_t ListeningSocket::open(SocketAddress address, const std::string& key, bool for_nodes) {
  address_ = std::move(address);
  socket_ = open_socket(address_);
  if (!socket_) return code_of_errno("socket");
  if (const uint32_t rc = address_.is_tcp() ? bind_port() : claim_and_bind(key)) return rc;
  const int backlog =
      for_nodes ? NODE_PORT_BACKLOG : (address_.is_tcp() ? SOMAXCONN : HOME_SOCKET_BACKLOG);
  return listen(fd(), backlog) == 0 ? IPC_OK : code_of_errno("listen");
}

// The lock file goes last: a successor may then make the socket's name anew.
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
  const std::optional<os_user_id> given = geteuid() != owner ? std::optional(owner) : std::nullopt;
  if (const uint32_t rc = bind_file(key, OWNER_ONLY, given)) return rc;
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
uint32_t ListeningSocket::claim_and_bind(const std::string& key) {
  const int directory = address_.directory.get();
  claim_.reset(openat(directory, (key + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                      OWNER_ONLY));
  if (!claim_) return code_of_errno("opening the socket's lock file");
  if (flock(claim_.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? IPC_ERR_ADDRESS_IN_USE : code_of_errno("flock");
  }
  return bind_file(key, EVERY_USER, std::nullopt);
}

// Whoever may write run/ may put a link in place of a name there at any moment, so the mode and
// the owner are set where nobody else can reach, and the rename, which replaces the name alone,
// makes the socket appear whole. Its caller holds the claim to the name, so only a dead server's
// socket may stand there; anything else is left as it is.
uint32_t ListeningSocket::bind_file(const std::string& key, mode_t mode,
                                    std::optional<os_user_id> owner) {
  const int directory = address_.directory.get();
  struct stat present {};
  if (fstatat(directory, key.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISSOCK(present.st_mode)) {
    return IPC_ERR_ADDRESS_IN_USE;
  }
  const std::string nursery_name = key + std::string(NURSERY_SUFFIX);
  const Descriptor nursery = make_nursery(directory, nursery_name);
  if (!nursery) return code_of_errno("making the socket's own directory");
  uint32_t rc = bind_in(nursery.get(), mode, owner);
  if (rc == IPC_OK) {
    rc = renameat(nursery.get(), NURSLING, directory, key.c_str()) == 0 ? IPC_OK
                                                                        : code_of_errno("rename");
  }
  if (rc == IPC_OK) file_ = key;
  clear_nursery(directory, nursery_name);
  return rc;
}

uint32_t ListeningSocket::bind_in(int nursery, mode_t mode, std::optional<os_user_id> owner) {
  if (!bind_within(fd(), nursery)) return code_of_errno("bind");
  if (fchmodat(nursery, NURSLING, mode, 0) != 0) return code_of_errno("chmod");
  if (owner && fchownat(nursery, NURSLING, *owner, -1, AT_SYMLINK_NOFOLLOW) != 0) {
    return code_of_errno("chown");
  }
  return IPC_OK;
}

}  // namespace ipc
