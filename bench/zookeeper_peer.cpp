/*
 * Runs three ZooKeeper servers as Java processes and talks to them in two ways. role() asks a
 * server for its state over a plain TCP connection, which needs no session, while reads and writes
 * use the C client's synchronous calls, declared because THREADED is defined before its header.
 * The constructor fixes all ports first, since every configuration file lists all servers.
 * connect() binds the session to a single member, so the client cannot wander to another.
 */
#include <arpa/inet.h>
#include <sys/socket.h>

#include <filesystem>

#define THREADED
#include <zookeeper/zookeeper.h>

#include "peer.h"

namespace {

constexpr const char* NODE = "/key";
constexpr int SESSION_MS = 30'000;

// Sends one of the four-letter commands and gives its answer.
std::string ask(uint16_t port, std::string_view command) {
  const Descriptor connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address{AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}};
  const timeval patience{.tv_sec = 1};
  // Bounds the wait for a server that accepts the connection but does not answer.
  setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  send(connection.get(), command.data(), command.size(), MSG_NOSIGNAL);
  char answer[1024];
  // MSG_WAITALL gathers an answer that arrives in pieces, until the server closes the connection
  // or the buffer is full. An error gives -1, which becomes an empty answer, and so Role::NONE.
  const ssize_t length = recv(connection.get(), answer, sizeof answer, MSG_WAITALL);
  return {answer, static_cast<size_t>(std::max<ssize_t>(length, 0))};
}

class ZooKeeperPeer : public Peer {
 public:
  ZooKeeperPeer() {
    // The client's levels begin at 1 for errors, so 0 silences its log.
    zoo_set_debug_level(static_cast<ZooLogLevel>(0));
    for (size_t member = 0; member < MEMBERS; ++member) {
      ports_.push_back(free_port());
      members_ += "server." + std::to_string(member + 1) +
                  "=127.0.0.1:" + std::to_string(free_port()) + ":" + std::to_string(free_port()) +
                  "\n";
    }
  }

  [[nodiscard]] std::string name() const override { return "ZooKeeper"; }
  [[nodiscard]] std::string client_name() const override { return "its C client"; }

  void start(size_t member) override {
    const std::string data = directory_ / std::to_string(member);
    // Does nothing if the directory exists, so a restarted member finds its earlier data.
    std::filesystem::create_directory(data);
    write_file(data + "/myid", std::to_string(member + 1));
    write_file(data + "/zoo.cfg",
               "tickTime=2000\ninitLimit=10\nsyncLimit=5\nadmin.enableServer=false\n"
               "clientPortAddress=127.0.0.1\nclientPort=" +
                   std::to_string(ports_[member]) + "\ndataDir=" + data + "\n" + members_);
    launch(member, {"java", "-cp", "/usr/share/java/zookeeper.jar",
                    "org.apache.zookeeper.server.quorum.QuorumPeerMain", data + "/zoo.cfg"});
  }

  Role role(size_t member) override {
    const std::string status = ask(ports_[member], "srvr");
    if (contains(status, "Mode: leader")) return Role::LEADER;
    return contains(status, "Mode: follower") ? Role::FOLLOWER : Role::NONE;
  }

  void connect(size_t member) override {
    member_ = member;
    const std::string host = "127.0.0.1:" + std::to_string(ports_[member]);
    // The new session is made before reset() closes the old one. zookeeper_init returns without
    // waiting for the connection.
    session_.reset(zookeeper_init(host.c_str(), nullptr, SESSION_MS, nullptr, nullptr, 0));
  }

  bool write(const std::string& value) override {
    const int size = static_cast<int>(value.size());
    // Version -1 matches any version, so the write is unconditional. The first write finds no node
    // and creates it instead.
    int code = zoo_set(session_.get(), NODE, value.data(), size, -1);
    if (code == ZNONODE) {
      code =
          zoo_create(session_.get(), NODE, value.data(), size, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    }
    if (code != ZOK) connect(member_);  // at once, rather than after the client's own back-off
    return code == ZOK;
  }

  bool read() override {
    char value[64];
    int size = sizeof value;
    return zoo_get(session_.get(), NODE, 0, value, &size, nullptr) == ZOK;
  }

 private:
  std::vector<uint16_t> ports_;
  std::string members_;
  size_t member_ = 0;
  std::unique_ptr<zhandle_t, int (*)(zhandle_t*)> session_{nullptr, zookeeper_close};
};

}  // namespace

std::unique_ptr<Peer> make_zookeeper_peer() { return std::make_unique<ZooKeeperPeer>(); }
