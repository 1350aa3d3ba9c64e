#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/node_config.h"
#include "support/files.h"
#include "support/process.h"

struct EtcdOptions {
  uint32_t members = 1;
  bool tls = false;  // https, and every client must show a certificate
  // For members on hosts of their own: each one's address, and the command that runs a program
  // there.
  std::vector<std::string> addresses;
  std::function<Arguments(uint32_t member)> launcher;
};

// An etcd of the test's own, running once the constructor returns. Members count from 1. What
// cannot be done throws. For a Cluster: ClusterOptions{.setup = {"-etcd", etcd.url_list()}}.
class Etcd {
 public:
  explicit Etcd(EtcdOptions options = {});

  [[nodiscard]] std::string address(uint32_t member = 1) const;
  [[nodiscard]] uint16_t port(uint32_t member = 1) const { return ports_.at(2 * (member - 1)); }
  [[nodiscard]] const std::vector<uint16_t>& all_ports() const { return ports_; }
  [[nodiscard]] std::string url(uint32_t member = 1) const;
  [[nodiscard]] std::string url_list() const;     // with commas
  [[nodiscard]] MembershipConfig config() const;  // the provider, its endpoints and certificates

  Process& process(uint32_t member = 1) { return *processes_.at(member - 1); }
  void kill_all();
  void start_all();  // those that do not run, with the data they had; waits until all answer

  uint32_t leader();  // waits until there is one
  void compact();     // drops all history

 private:
  [[nodiscard]] std::string peer_url(uint32_t member) const;
  [[nodiscard]] Arguments command(uint32_t member) const;
  // The answer, or nothing.
  [[nodiscard]] std::string post(uint32_t member, const char* path, const std::string& body) const;
  void make_certificate() const;

  EtcdOptions options_;
  TempDir directory_;
  std::vector<uint16_t> ports_;  // for clients and for peers, member by member
  std::vector<std::unique_ptr<Process>> processes_;
};

// A socket that listens on a free port of the IPv4 address.
Descriptor listen_on_free_port(const std::string& address, uint16_t& port);
