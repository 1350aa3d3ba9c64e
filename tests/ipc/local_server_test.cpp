// Who may answer a local client at a port of the loopback address, which any user can take.
#include <arpa/inet.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "ipc/site.h"
#include "platform/ipc/address.h"
#include "platform/ipc/peer_user.h"

namespace {

constexpr uid_t ROOT = 0;
constexpr uid_t NAMELESS = 54321;

uid_t id_of(const char* user) {
  const passwd* entry = getpwnam(user);
  return entry != nullptr ? entry->pw_uid : ROOT;
}

// A message as TCP carries it, behind its length.
std::string framed(const std::string& message) {
  const uint32_t length = htonl(message.size());
  return std::string(reinterpret_cast<const char*>(&length), sizeof length) + message;
}

// How a socket listens: at a free port of the loopback address, or of every IPv6 address and so
// of the IPv4 ones too.
enum class Bound { LOOPBACK, DUAL_STACK };

// A socket that `user` listens on. The kernel gives a socket the user of the thread that makes it,
// so a thread of that user makes it; with `accepts`, that thread also takes the first caller, whose
// end is then that user's as well.
class ForeignListener {
 public:
  ForeignListener(uid_t user, bool accepts, Bound bound = Bound::LOOPBACK) {
    std::promise<void> listening;
    std::future<void> ready = listening.get_future();
    thread_ = std::thread([this, user, accepts, bound, &listening] {
      // The system call itself changes the calling thread alone.
      if (syscall(SYS_setresuid, user, user, user) == 0) listen_at_any_port(bound);
      listening.set_value();
      if (accepts) take_caller();
    });
    ready.wait();
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  ~ForeignListener() {
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] int fd() const { return listening_.get(); }
  [[nodiscard]] uint16_t port() const { return ipc::SocketAddress::own_end(fd()).port(); }

  // All that the first caller sent, once it has gone.
  std::string received() {
    thread_.join();
    if (!caller_) take_caller();
    std::string bytes;
    char buffer[BUFFER_SIZE];
    pollfd more{.fd = caller_.get(), .events = POLLIN, .revents = 0};
    while (poll(&more, 1, PATIENTLY) == 1) {
      const ssize_t size = recv(caller_.get(), buffer, sizeof buffer, 0);
      if (size <= 0) break;
      bytes.append(buffer, size);
    }
    return bytes;
  }

 private:
  static constexpr size_t BUFFER_SIZE = 256;

  void take_caller() {
    pollfd caller{.fd = fd(), .events = POLLIN, .revents = 0};
    if (poll(&caller, 1, PATIENTLY) == 1)
      caller_.reset(accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  void listen_at_any_port(Bound bound) {
    ipc::SocketAddress address;
    const char* host = bound == Bound::LOOPBACK ? "127.0.0.1" : "::";
    if (ipc::resolve("", {.host = host}, address) != IPC_OK) return;
    listening_.reset(socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int only_ipv6 = 0;
    setsockopt(fd(), IPPROTO_IPV6, IPV6_V6ONLY, &only_ipv6, sizeof only_ipv6);
    if (bind(fd(), address.get(), address.length) != 0 || listen(fd(), 1) != 0) listening_.reset();
  }

  Descriptor listening_;
  Descriptor caller_;
  std::thread thread_;
};

class ServerOverLoopback : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != ROOT) GTEST_SKIP() << "only root can listen as another user";
    ASSERT_EQ(chown(home.path().c_str(), HOME_OWNER, HOME_OWNER), 0);
    ASSERT_EQ(ipc_context_create(&process, nullptr, &ipc), IPC_OK);
  }
  void TearDown() override { ipc_context_destroy(ipc); }

  const uid_t NOBODY = id_of("nobody");
  const uid_t HOME_OWNER = id_of("daemon");
  TempDir home;
  pkg_ctx process{home.path()};
  ipc_ctx* ipc = nullptr;
};

TEST_F(ServerOverLoopback, IsTrustedOnlyWhenItsSocketIsRootsOrTheHomeOwnersAndHearsNothingElse) {
  struct Row {
    const char* who;
    uid_t user;
    bool accepts;
    uint32_t outcome;
    std::string name;
    Bound bound = Bound::LOOPBACK;
  };
  for (const Row& row :
       {Row{"nobody, before it accepts", NOBODY, false, IPC_ERR_IMPOSTOR, "nobody"},
        Row{"nobody, once it has accepted", NOBODY, true, IPC_ERR_IMPOSTOR, "nobody"},
        Row{"a user without a name", NAMELESS, false, IPC_ERR_IMPOSTOR, std::to_string(NAMELESS)},
        Row{"nobody, at every address", NOBODY, true, IPC_ERR_IMPOSTOR, "nobody",
            Bound::DUAL_STACK},
        Row{"the owner of the home", HOME_OWNER, true, IPC_OK, "daemon"},
        Row{"root", ROOT, false, IPC_OK, "root"}}) {
    SCOPED_TRACE(row.who);
    ForeignListener listener(row.user, row.accepts, row.bound);
    const std::string address = "huxc://" + qelm_tcp_address("127.0.0.1", listener.port());
    std::string holder;
    EXPECT_EQ(ipc_get_listening_user(ipc, address, IPC_FLAG_LOCAL, holder), IPC_OK);
    EXPECT_EQ(holder, row.name);

    ipc_handle endpoint = IPC_NO_HANDLE;
    ipc_event event;
    uint32_t rc = ipc_connect(ipc, address, IPC_FLAG_LOCAL, endpoint);
    if (rc == IPC_OK) rc = ipc_wait(ipc, endpoint, PATIENTLY, event);
    EXPECT_EQ(rc, row.outcome);
    const std::string request = "request";
    const bool trusted = row.outcome == IPC_OK;
    EXPECT_EQ(ipc_send_sync(ipc, endpoint, request.data(), request.size()) == IPC_OK, trusted);
    ipc_destroy(ipc, endpoint);
    EXPECT_EQ(listener.received(), trusted ? framed(request) : "");
  }
}

// The end that answers belongs to whoever accepted it, and until then to its listener.
TEST_F(ServerOverLoopback, IsTheUserThatHoldsTheAnsweringEnd) {
  ForeignListener listener(NOBODY, false);
  const Descriptor caller = raw_tcp_socket(listener.port());
  EXPECT_EQ(ipc::server_user(caller.get()), NOBODY);

  Descriptor taken(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_EQ(ipc::server_user(caller.get()), ROOT);
  taken.reset();
  EXPECT_EQ(ipc::server_user(caller.get()), std::nullopt);

  std::string holder;
  const std::string nowhere = "huxc://" + qelm_tcp_address("127.0.0.1", listener.port());
  shutdown(listener.fd(), SHUT_RDWR);
  EXPECT_EQ(ipc_get_listening_user(ipc, nowhere, IPC_FLAG_LOCAL, holder), IPC_ERR_REFUSED);
}

}  // namespace
