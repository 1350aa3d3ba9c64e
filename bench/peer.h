// Another coordination service, as three processes on this machine with its default settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/etcd.h"
#include "support/files.h"
#include "support/process.h"

class Peer {
 public:
  static constexpr size_t MEMBERS = 3;

  virtual ~Peer() = default;

  [[nodiscard]] virtual std::string name() const = 0;
  [[nodiscard]] virtual std::string client_name() const = 0;

  // (Re)starts the member.
  virtual void start(size_t member) = 0;
  // Whether the member serves, and whether as the leader.
  enum class Role { NONE, FOLLOWER, LEADER };
  virtual Role role(size_t member) = 0;

  // Both go to the member that was last connected to. A write that is not answered soon fails.
  virtual void connect(size_t member) = 0;
  virtual bool write(const std::string& value) = 0;
  virtual bool read() = 0;

  Process& process(size_t member) { return *processes_[member]; }

 protected:
  // Held until the first member starts, so that no port is handed out twice.
  uint16_t free_port() {
    uint16_t port = 0;
    reserved_ports_.push_back(listen_on_free_port("127.0.0.1", port));
    return port;
  }
  void launch(size_t member, const Arguments& command) {
    reserved_ports_.clear();
    processes_[member] = std::make_unique<Process>(command);
  }

  TempDir directory_;

 private:
  std::vector<Descriptor> reserved_ports_;
  std::vector<std::unique_ptr<Process>> processes_{MEMBERS};
};

std::unique_ptr<Peer> make_etcd_peer();
std::unique_ptr<Peer> make_zookeeper_peer();
