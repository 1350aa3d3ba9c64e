/*
 * Cuts the connections between a running server and its master from outside, then checks that
 * changes still pass both ways between the two nodes. The links are found through copies of the
 * server's descriptors, so the server itself needs no help.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>

#include "cluster/peer.h"
#include "platform/descriptor.h"
#include "support/client.h"

namespace {

// Copies of the server's links to the master: its only two connections that lead to one port.
std::vector<Descriptor> links_to_master(pid_t server) {
  const Descriptor process(static_cast<int>(syscall(SYS_pidfd_open, server, 0)));
  std::map<in_port_t, std::vector<Descriptor>> by_port;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/fd")) {
    // The entries are named after descriptor numbers.
    const int number = std::stoi(entry.path().filename());
    Descriptor copy(static_cast<int>(syscall(SYS_pidfd_getfd, process.get(), number, 0)));
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    // Files, local sockets and descriptors that could not be copied drop out here.
    if (getpeername(copy.get(), reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET) {
      by_port[peer.sin_port].push_back(std::move(copy));
    }
  }
  for (auto& [port, links] : by_port) {
    if (links.size() == 2) return std::move(links);
  }
  return {};
}

TEST(BrokenLink, IsMadeAgainUnderTheSameMaster) {
  Cluster cluster({.nodes = 2});
  cluster.start_all();
  const Client master(cluster.home(1));
  const Client other(cluster.home(2));
  ASSERT_EQ(other.put("DATABASE.k", "before"), QELIX_OK);

  const std::vector<Descriptor> links = links_to_master(cluster.server(2).pid());
  if (links.empty()) GTEST_SKIP() << "this system does not lend a child's descriptors";
  // A copy refers to the same socket, so shutting it down ends the server's own connection;
  // closing the copy would not.
  for (const Descriptor& link : links) shutdown(link.get(), SHUT_RDWR);

  ASSERT_EQ(other.set("DATABASE.k", "after"), QELIX_OK);
  EXPECT_EQ(master.get("DATABASE.k"), "after");
  ASSERT_EQ(master.set("DATABASE.k", "last"), QELIX_OK);
  EXPECT_EQ(other.get("DATABASE.k"), "last");
}

}  // namespace
