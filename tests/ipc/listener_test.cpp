// Addresses, the home's socket, and who is let in as whom.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "ipc/site.h"
#include "platform/ipc/address.h"
#include "platform/ipc/peer_user.h"
#include "support/process.h"

namespace {

TEST(Addresses, AreParsedStrictly) {
  const std::string key = "huxc://(ADDRESS=(PROTOCOL=ipc)(KEY=";
  const std::string tcp = "huxc://(ADDRESS=(PROTOCOL=tcp)(HOST=";
  const std::pair<std::string, std::optional<ipc::Address>> cases[] = {
      {key + "a)b(_0_QELC))", ipc::Address{.key = "a)b(_0_QELC"}},
      {tcp + "node1))", ipc::Address{.host = "node1"}},
      {tcp + "::1)(PORT=65535))", ipc::Address{.host = "::1", .port = 65535}},
      {"zorvha://node1:7", ipc::Address{.host = "node1", .port = 7}},
      {key + "../etc/x))", {}},
      {key + "..))", {}},
      {key + "))", {}},
      {key + ")", {}},
      {tcp + "node1)(PORT=65536))", {}},
      {tcp + "node1)(PORT=))", {}},
      {"zorvha://node1:7x", {}},
      {"zorvha://:7", {}},
      {"node1:7", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ipc::parse_address(text), expected) << text;
}

TEST(Listeners, RefuseUnknownHostsAndUncheckedOnesBeyondLoopback) {
  const Site site(Transport::NODES);
  ipc_handle other = IPC_NO_HANDLE;
  EXPECT_EQ(ipc_listen(site.ipc, "zorvha://localhost", 0, other), IPC_ERR_BAD_ADDRESS);
  EXPECT_EQ(ipc_listen(site.ipc, "zorvha://0.0.0.0", IPC_FLAG_LOCAL, other), IPC_ERR_BAD_ADDRESS);
  EXPECT_EQ(ipc_listen(site.ipc, site.address(), 0, other), IPC_ERR_ADDRESS_IN_USE);

  write_file(site.process.home + "/fesk/auth/cluster.key", "short");
  EXPECT_EQ(ipc_listen(site.ipc, "zorvha://node1", 0, other), IPC_ERR_FAILED);
}

TEST(HomeSocket, ASecondServerLeavesTheFirstAloneAlsoUnderALongPath) {
  const Site site(Transport::SOCKET, 'k', std::string(200, 'h'));
  ipc_handle second = IPC_NO_HANDLE;
  EXPECT_EQ(ipc_listen(site.ipc, site.address(), site.flags(), second), IPC_ERR_ADDRESS_IN_USE);
  EXPECT_NE(site.connect(), IPC_NO_HANDLE);
  EXPECT_NE(site.accept(), IPC_NO_HANDLE);
}

TEST(HomeSocket, OfADeadServerIsReplaced) {
  Site site(Transport::SOCKET);
  ipc_destroy(site.ipc, site.listener);
  Process dead([&] {
    _exit(static_cast<int>(ipc_listen(site.ipc, site.address(), site.flags(), site.listener)));
    return 1;
  });
  ASSERT_EQ(dead.wait(), 0);
  ASSERT_TRUE(std::filesystem::is_socket(site.process.home + "/run/k"));

  ipc_handle endpoint = IPC_NO_HANDLE;
  EXPECT_EQ(site.connect(site, endpoint), IPC_ERR_REFUSED);
  ASSERT_EQ(ipc_listen(site.ipc, site.address(), site.flags(), site.listener), IPC_OK);
  EXPECT_EQ(site.connect(site, endpoint), IPC_OK);
}

TEST(LocalCallers, AreKnownByTheUserThatTheKernelNames) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can call as another user";
  constexpr uid_t NOBODY = 65534;
  constexpr uid_t NAMELESS = 54321;
  for (const Transport transport : {Transport::SOCKET, Transport::LOOPBACK}) {
    const Site site(transport);
    for (const uid_t user : {0U, NOBODY, NAMELESS}) {
      Descriptor caller;
      // The system call itself changes the calling thread alone.
      std::thread([&] {
        ASSERT_EQ(syscall(SYS_setresuid, user, user, user), 0);
        caller = site.connect_raw();
      }).join();
      uint32_t told = UINT32_MAX;
      EXPECT_EQ(ipc_get_attr_native(site.ipc, site.accept(), IPC_PEER_USER, told), IPC_OK);
      EXPECT_EQ(told, user);
    }
  }
}

// The kernel reports what is left of a closed socket as root's.
TEST(LocalCallers, OneThatHasClosedItsLoopbackSocketIsNobody) {
  ipc::SocketAddress address;
  ASSERT_EQ(ipc::resolve("", {.host = "127.0.0.1"}, address), IPC_OK);
  const Descriptor listening(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(bind(listening.get(), address.get(), address.length), 0);
  ASSERT_EQ(listen(listening.get(), 1), 0);
  Descriptor caller = raw_tcp_socket(ipc::SocketAddress::own_end(listening.get()).port());
  const Descriptor accepted(accept(listening.get(), nullptr, nullptr));

  EXPECT_TRUE(ipc::peer_user_id(accepted.get(), true).has_value());
  caller.reset();
  EXPECT_FALSE(ipc::peer_user_id(accepted.get(), true).has_value());
}

// A non-blocking connection to the socket at `path`, as `user`; none once the backlog is full.
Descriptor try_to_call(const std::string& path, uid_t user, int& error) {
  Descriptor caller;
  std::thread([&] {
    // The system call itself changes the calling thread alone.
    if (syscall(SYS_setresuid, user, user, user) != 0) return;
    sockaddr_un address{.sun_family = AF_UNIX};
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    caller.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connect(caller.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      error = errno;
      caller.reset();
    }
  }).join();
  return caller;
}

// Another user's callers fill all the room that the listener keeps for callers, and the backlog of
// the home's socket; nobody takes them. Root still connects at once, at the socket beside it, which
// they may not call.
TEST(HomeSocket, RootCallsBesideAnotherUserWhoFillsItsBacklog) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can call as another user";
  constexpr uid_t NOBODY = 65534;
  const Site site(Transport::SOCKET);
  const std::string path = site.process.home + "/run/k";
  const std::string owners = path + std::string(IPC_OWNERS_SOCKET);
  struct stat status {};
  ASSERT_EQ(stat(owners.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600U);
  EXPECT_EQ(status.st_uid, 0U);

  std::vector<Descriptor> flood;
  int error = 0;
  const auto full_by = std::chrono::steady_clock::now() + DEADLINE;
  while (std::chrono::steady_clock::now() < full_by) {
    Descriptor caller = try_to_call(path, NOBODY, error);
    if (caller) {
      flood.push_back(std::move(caller));
    } else if (error == EAGAIN) {
      // Full: once the listener has stopped taking callers it stays so.
      std::this_thread::sleep_for(std::chrono::milliseconds(BRIEFLY));
      if (!try_to_call(path, NOBODY, error) && error == EAGAIN) break;
    } else {
      FAIL() << "errno " << error;
    }
  }
  ASSERT_EQ(error, EAGAIN);
  EXPECT_FALSE(try_to_call(owners, NOBODY, error));
  EXPECT_EQ(error, EACCES);

  ipc_handle endpoint = IPC_NO_HANDLE;
  ASSERT_EQ(ipc_connect(site.ipc, site.address(), site.flags(), endpoint), IPC_OK);
  ipc_event event;
  EXPECT_EQ(ipc_wait(site.ipc, endpoint, BRIEFLY, event), IPC_OK);
  std::cout << flood.size() << " callers of another user wait\n";
}

TEST(Listeners, OutlastAShortageOfDescriptors) {
  const Site site(Transport::SOCKET);
  uint32_t own_user = UINT32_MAX;
  uint32_t told = 0;
  const Descriptor first = site.connect_raw();
  ipc_get_attr_native(site.ipc, site.accept(), IPC_PEER_USER, own_user);

  rlimit usual{};
  getrlimit(RLIMIT_NOFILE, &usual);
  const rlimit tight{.rlim_cur = 64, .rlim_max = usual.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<Descriptor> hoard;
  while (Descriptor one{open("/dev/null", O_RDONLY)}) hoard.push_back(std::move(one));
  hoard.pop_back();
  const Descriptor second = site.connect_raw();
  std::this_thread::sleep_for(std::chrono::milliseconds(BRIEFLY));  // lets the listener run into it
  setrlimit(RLIMIT_NOFILE, &usual);

  EXPECT_EQ(ipc_get_attr_native(site.ipc, site.accept(), IPC_PEER_USER, told), IPC_OK);
  EXPECT_EQ(told, own_user);
}

}  // namespace
