// Addresses, the home's socket, and who is let in as whom.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <atomic>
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

// A non-blocking connection to the socket at `path`, or to the loopback port, as `user`; none
// once the backlog is full. A loopback caller whose handshake does not end at once has found it
// full: the kernel drops its packets.
Descriptor try_to_call(const std::string& path, uint16_t port, uid_t user, int& error) {
  Descriptor caller;
  std::thread([&] {
    // The system call itself changes the calling thread alone.
    if (syscall(SYS_setresuid, user, user, user) != 0) return;
    sockaddr_un local{.sun_family = AF_UNIX};
    path.copy(local.sun_path, sizeof local.sun_path - 1);
    const sockaddr_in loopback{
        .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    const bool tcp = path.empty();
    caller.reset(socket(tcp ? AF_INET : AF_UNIX,
                        (tcp ? SOCK_STREAM : SOCK_SEQPACKET) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const auto* address = tcp ? reinterpret_cast<const sockaddr*>(&loopback)
                              : reinterpret_cast<const sockaddr*>(&local);
    const socklen_t length = tcp ? sizeof loopback : sizeof local;
    if (connect(caller.get(), address, length) == 0) return;
    error = errno;
    pollfd done{.fd = caller.get(), .events = POLLOUT, .revents = 0};
    if (error == EINPROGRESS && poll(&done, 1, BRIEFLY) == 1) return;
    if (error == EINPROGRESS) error = EAGAIN;
    caller.reset();
  }).join();
  return caller;
}

// At the home's socket, or at the loopback port of a home whose clients use TCP.
class OwnersSocket : public testing::TestWithParam<Transport> {};

// Another user's callers fill all the room that the listener keeps for callers, and the backlog of
// the home's socket or port; nobody takes them. Root still connects at once, at the socket beside
// it, which they may not call.
TEST_P(OwnersSocket, RootCallsBesideAnotherUserWhoFillsItsBacklog) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can call as another user";
  constexpr uid_t NOBODY = 65534;
  const Site site(GetParam());
  const bool tcp = GetParam() == Transport::LOOPBACK;
  rlimit usual{};
  getrlimit(RLIMIT_NOFILE, &usual);
  const rlimit raised{.rlim_cur = usual.rlim_max, .rlim_max = usual.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);  // a port's backlog is long
  const std::string run = site.process.home + "/run/";
  const std::string path = tcp ? "" : run + "k";
  const std::string owners =
      (tcp ? run + "tcp_" + std::to_string(site.port) : run + "k") + std::string(IPC_OWNERS_SOCKET);
  struct stat status {};
  ASSERT_EQ(stat(owners.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600U);
  EXPECT_EQ(status.st_uid, 0U);

  std::vector<Descriptor> flood;
  int error = 0;
  const auto full_by = std::chrono::steady_clock::now() + DEADLINE;
  while (std::chrono::steady_clock::now() < full_by) {
    Descriptor caller = try_to_call(path, site.port, NOBODY, error);
    if (caller) {
      flood.push_back(std::move(caller));
    } else if (error == EAGAIN) {
      // Full: once the listener has stopped taking callers it stays so.
      std::this_thread::sleep_for(std::chrono::milliseconds(BRIEFLY));
      if (!try_to_call(path, site.port, NOBODY, error) && error == EAGAIN) break;
    } else {
      FAIL() << "errno " << error;
    }
  }
  ASSERT_EQ(error, EAGAIN);
  EXPECT_FALSE(try_to_call(owners, 0, NOBODY, error));
  EXPECT_EQ(error, EACCES);

  ipc_handle endpoint = IPC_NO_HANDLE;
  ASSERT_EQ(ipc_connect(site.ipc, site.address(), site.flags(), endpoint), IPC_OK);
  ipc_event event;
  EXPECT_EQ(ipc_wait(site.ipc, endpoint, BRIEFLY, event), IPC_OK);
  std::cout << flood.size() << " callers of another user wait\n";
  flood.clear();
  setrlimit(RLIMIT_NOFILE, &usual);
}

INSTANTIATE_TEST_SUITE_P(, OwnersSocket, testing::Values(Transport::SOCKET, Transport::LOOPBACK),
                         [](const auto& row) {
                           return (std::array{"Socket", "Loopback"})[row.index];
                         });

// The owner of a home may write its run/, and so put a link in place of a socket's name at any
// moment: as soon as the name appears, one that leads to a file that only root may change, a
// symbolic link for the home's socket and a hard one for the owners'. A server that root runs for
// the home must change neither file, however often it starts.
TEST(HomeSockets, LinksPutInPlaceOfThemAsTheyAppearChangeNothingElse) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run a server for another user's home";
  constexpr uid_t OWNER = 1;  // daemon
  constexpr mode_t GUARDED = 0640;
  constexpr size_t STARTS = 2000;
  Site site(Transport::SOCKET);
  ipc_destroy(site.ipc, std::exchange(site.listener, IPC_NO_HANDLE));
  ASSERT_EQ(chown(site.process.home.c_str(), OWNER, OWNER), 0);
  const std::string run = site.process.home + "/run";
  const std::string targets[] = {site.directory / "guarded", site.directory / "guarded.owner"};
  for (const std::string& target : targets) {
    write_file(target, "root's");
    ASSERT_EQ(chmod(target.c_str(), GUARDED), 0);
  }

  std::atomic<bool> attacking = true;
  std::jthread attacker([&] {
    const Descriptor directory(open(run.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::string names[] = {"k", "k" + std::string(IPC_OWNERS_SOCKET)};
    while (attacking) {
      for (size_t i = 0; i < std::size(names); ++i) {
        struct stat present {};
        if (fstatat(directory.get(), names[i].c_str(), &present, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(present.st_mode)) {
          continue;
        }
        const int made = i == 0 ? symlinkat(targets[i].c_str(), directory.get(), "bait")
                                : linkat(AT_FDCWD, targets[i].c_str(), directory.get(), "bait", 0);
        if (made == 0) renameat(directory.get(), "bait", directory.get(), names[i].c_str());
      }
    }
  });
  size_t started = 0;
  for (size_t start = 0; start < STARTS && !HasFailure(); ++start) {
    // A link put in place as the last listener removed the name would keep the next one out.
    for (const char* name : {"/k", "/k.owner"}) unlink((run + name).c_str());
    ipc_handle listener = IPC_NO_HANDLE;
    if (ipc_listen(site.ipc, site.address(), site.flags(), listener) == IPC_OK) ++started;
    ipc_destroy(site.ipc, listener);
    for (const std::string& target : targets) {
      struct stat status {};
      ASSERT_EQ(stat(target.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, GUARDED) << target << " after " << start + 1 << " starts";
      EXPECT_EQ(status.st_uid, 0U) << target << " after " << start + 1 << " starts";
    }
  }
  attacking = false;
  std::cout << started << " of the starts served\n";
  EXPECT_GT(started, 0U);
}

// Keeps the calling thread, and the threads that it starts, on the processor that it runs on;
// while it stops, it runs only when no other thread there wants to.
class OnOneProcessor {
 public:
  OnOneProcessor() {
    sched_getaffinity(0, sizeof usual_, &usual_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  OnOneProcessor(const OnOneProcessor&) = delete;
  OnOneProcessor& operator=(const OnOneProcessor&) = delete;
  ~OnOneProcessor() { sched_setaffinity(0, sizeof usual_, &usual_); }

  static void yield_always(bool always) {
    const sched_param none{};
    sched_setscheduler(0, always ? SCHED_IDLE : SCHED_OTHER, &none);
  }

 private:
  cpu_set_t usual_{};
};

// The successor tries again every few microseconds while the first stops, and each try interrupts
// it wherever it is: at some moment, in some round, between letting go of the claim to the names
// and removing the last of them.
TEST(HomeSockets, AServerThatStopsLeavesItsSuccessorsInPlace) {
  constexpr size_t ROUNDS = 300;
  constexpr timespec RETRY_PAUSE{.tv_sec = 0, .tv_nsec = 20'000};
  Site site(Transport::SOCKET);
  const std::string run = site.process.home + "/run/";
  const OnOneProcessor pinned;
  for (size_t round = 0; round < ROUNDS && !HasFailure(); ++round) {
    ipc_handle successor = IPC_NO_HANDLE;
    std::jthread starting([&] {
      const auto given_up = std::chrono::steady_clock::now() + DEADLINE;
      while (ipc_listen(site.ipc, site.address(), site.flags(), successor) ==
                 IPC_ERR_ADDRESS_IN_USE &&
             std::chrono::steady_clock::now() < given_up) {
        nanosleep(&RETRY_PAUSE, nullptr);
      }
    });
    OnOneProcessor::yield_always(true);
    ipc_destroy(site.ipc, std::exchange(site.listener, IPC_NO_HANDLE));
    OnOneProcessor::yield_always(false);
    starting.join();
    ASSERT_NE(successor, IPC_NO_HANDLE);
    site.listener = successor;
    for (const std::string name : {"k", "k.owner"}) {
      EXPECT_TRUE(std::filesystem::is_socket(run + name)) << name << " in round " << round + 1;
    }
  }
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
