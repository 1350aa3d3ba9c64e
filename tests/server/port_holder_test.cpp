// An unprivileged account that takes the port of a node's stopped server, where local clients
// connect over loopback TCP: it hears nothing of root's calls, and the server names it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "abstraction/context.h"
#include "platform/ipc.h"
#include "platform/ipc/address.h"
#include "platform/node_config.h"
#include "platform/process.h"
#include "server/served_cluster.h"
#include "support/messaging.h"

namespace {

using testing::HasSubstr;

constexpr const char* ACCOUNT = STRANGER;
constexpr uint32_t CLUSTER_PORT_ABOVE_BASE = 50;  // of the cluster registry's server of a node
// A caller that says nothing for this long is hung up on, as a program that answers nothing would.
constexpr int QUIET_MS = 100;

// Listens at the port as ACCOUNT once a byte comes on `control`, until the control is closed, and
// then prints how many callers it had and how many bytes they sent.
int hold_port(uint16_t port, int control) {
  if (!become_user(ACCOUNT)) return 2;
  char go = 0;
  if (read(control, &go, 1) != 1) return 3;
  ipc::SocketAddress address;
  if (ipc::resolve("", {.host = "127.0.0.1", .port = port}, address) != IPC_OK) return 4;
  const Descriptor listening(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(listening.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listening.get(), address.get(), address.length) != 0 ||
      listen(listening.get(), SOMAXCONN) != 0) {
    return 5;
  }
  std::puts("listening");
  std::fflush(stdout);

  size_t callers = 0;
  size_t bytes = 0;
  std::vector<pollfd> watched = {{control, POLLIN, 0}, {listening.get(), POLLIN, 0}};
  while (poll(watched.data(), watched.size(), -1) > 0 && watched[0].revents == 0) {
    const Descriptor caller(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!caller) continue;
    ++callers;
    char buffer[IPC_MAX_MESSAGE_SIZE];
    pollfd more{caller.get(), POLLIN, 0};
    ssize_t size = 0;
    while (poll(&more, 1, QUIET_MS) == 1 &&
           (size = recv(caller.get(), buffer, sizeof buffer, 0)) > 0) {
      bytes += size;
    }
  }
  std::printf("callers %zu bytes %zu\n", callers, bytes);
  return 0;
}

TEST(PortHolder, HearsNothingOfRootsCallsWhichFailAtOnceAndIsNamedByTheServerThatItKeepsOut) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can listen as another user";
  uint16_t port = 0;
  const Descriptor reservation = reserve_loopback_port(port);

  // Made before the test has threads of its own.
  int control[2];
  ASSERT_EQ(pipe2(control, O_CLOEXEC), 0);
  Descriptor go(control[1]);
  Process account([&] {
    close(control[1]);
    return hold_port(port, control[0]);
  });
  close(control[0]);

  Cluster cluster({.nodes = THIRD});
  std::string error;
  ASSERT_TRUE(node_config_update(
      cluster.home(THIRD),
      [&](NodeConfig& config) {
        return (config.tcp_base_port = port - CLUSTER_PORT_ABOVE_BASE, true);
      },
      error));
  cluster.start_all();
  const Client root(cluster.home(THIRD));
  ASSERT_EQ(root.put("DATABASE.a", "before"), QELIX_OK);

  cluster.server(THIRD).signal(SIGTERM);
  ASSERT_EQ(cluster.server(THIRD).wait(), 0);
  ASSERT_EQ(write(go.get(), "g", 1), 1);
  ASSERT_TRUE(account.wait_for_output("listening")) << account.output();

  EXPECT_EQ(root.put("DATABASE.a", "secret"), QELIX_ERR_NOT_THE_SERVER);
  EXPECT_THAT(root.last_error(), HasSubstr(std::string("another user, ") + ACCOUNT));
  qelix_ctx* fresh = nullptr;
  char text[QELIX_ERROR_TEXT_SIZE * 2] = "";
  uint64_t size = sizeof text;
  EXPECT_EQ(
      qela_init(&fresh, pkg_process_init_at(cluster.home(THIRD)), QELIX_LEVEL_CLIENT, text, &size),
      QELIX_ERR_NOT_THE_SERVER);
  EXPECT_THAT(std::string(text), HasSubstr(ACCOUNT));
  if (fresh != nullptr) qela_terminate(fresh);

  Process& refused = cluster.launch(THIRD);
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_THAT(refused.output(),
              HasSubstr(std::string("the user ") + ACCOUNT + " listens at the address"));
  EXPECT_THAT(cluster.log(THIRD), HasSubstr(std::string("The user [") + ACCOUNT + "] listens"));

  go.reset();
  ASSERT_EQ(account.wait(), 0);
  size_t callers = 0;
  size_t bytes = SIZE_MAX;
  ASSERT_EQ(
      std::sscanf(account.output().c_str(), "listening callers %zu bytes %zu", &callers, &bytes), 2)
      << account.output();
  EXPECT_GE(callers, 2U);  // the call and the start-up, so that the account was reached
  EXPECT_EQ(bytes, 0U);

  cluster.start(THIRD);
  EXPECT_EQ(root.get("DATABASE.a"), "before");
}

}  // namespace
