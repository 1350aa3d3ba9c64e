#include "hosts/network.h"

#include <fcntl.h>
#include <sched.h>

#include <stdexcept>

#include "platform/durable_file.h"
#include "support/files.h"

namespace {

constexpr uint32_t BRIDGE_HOST = 254;

void must(const Arguments& command) {
  const Outcome outcome = run(command);
  if (outcome.status != 0) throw std::runtime_error(command.front() + ": " + outcome.output);
}

Descriptor own_namespace() {
  return Descriptor(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
}

bool become_root_of_own_user_namespace() {
  const std::string user = std::to_string(getuid());
  const std::string group = std::to_string(getgid());
  if (unshare(CLONE_NEWUSER) != 0) return false;
  write_file("/proc/self/setgroups", "deny");
  write_file("/proc/self/uid_map", "0 " + user + " 1");
  write_file("/proc/self/gid_map", "0 " + group + " 1");
  return getuid() == 0;
}

}  // namespace

std::string Network::obstacle() {
  if (unshare(CLONE_NEWNET) != 0 &&
      (!become_root_of_own_user_namespace() || unshare(CLONE_NEWNET) != 0)) {
    return "network namespaces are not allowed here: " + error_number_text(errno);
  }
  // An ordinary user's path lacks them.
  const char* path = getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  const std::string wider = std::string(path == nullptr ? "/usr/bin" : path) + ":/usr/sbin:/sbin";
  setenv("PATH", wider.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  for (const Arguments& probe : {Arguments{"ip", "link", "add", "probe", "type", "veth"},
                                 Arguments{"nft", "add table ip probe"}}) {
    const Outcome outcome = run(probe);
    if (outcome.status != 0) return probe.front() + " is missing or refused: " + outcome.output;
  }
  return "";
}

Network::Network(uint32_t hosts) {
  must({"ip", "link", "set", "lo", "up"});
  must({"ip", "link", "add", "name", "switch", "up", "type", "bridge"});
  must({"ip", "address", "add", address(BRIDGE_HOST) + "/24", "dev", "switch"});
  while (namespaces_.size() < hosts) add_host();
}

void Network::add_host() {
  const Descriptor bridge_namespace = own_namespace();
  if (unshare(CLONE_NEWNET) != 0) throw std::runtime_error("no further network namespace");
  namespaces_.push_back(own_namespace());
  if (setns(bridge_namespace.get(), CLONE_NEWNET) != 0) throw std::runtime_error("no way back");

  const uint32_t host = namespaces_.size();
  const std::string port = "port" + std::to_string(host);
  must({"ip", "link", "add", "name", port, "up", "master", "switch", "type", "veth", "peer", "name",
        "eth0", "netns", namespace_path(host)});
  must(on(host, {"ip", "address", "add", address(host) + "/24", "dev", "eth0"}));
  must(on(host, {"ip", "link", "set", "eth0", "up"}));
  must(on(host, {"ip", "link", "set", "lo", "up"}));
}

std::string Network::namespace_path(uint32_t host) const {
  return "/proc/" + std::to_string(getpid()) + "/fd/" +
         std::to_string(namespaces_.at(host - 1).get());
}

Arguments Network::on(uint32_t host, const Arguments& command) const {
  Arguments whole = {"nsenter", "--net=" + namespace_path(host)};
  whole.insert(whole.end(), command.begin(), command.end());
  return whole;
}

// Dropped on arrival: a sender would be told of a packet that its own host refuses.
void Network::cut(uint32_t host, uint32_t other, const std::vector<uint16_t>& spared) const {
  std::string rules =
      "add table ip cuts; add chain ip cuts in { type filter hook input priority 0; }";
  for (const uint16_t port : spared) {
    for (const char* end : {"sport", "dport"}) {
      rules +=
          "; add rule ip cuts in tcp " + std::string(end) + " " + std::to_string(port) + " accept";
    }
  }
  rules += "; add rule ip cuts in ip saddr ";
  must(on(host, {"nft", rules + address(other) + " drop"}));
  must(on(other, {"nft", rules + address(host) + " drop"}));
}

void Network::isolate(uint32_t host) const {
  for (uint32_t other = 1; other <= namespaces_.size(); ++other) {
    if (other != host) cut(host, other);
  }
}

void Network::heal() const {
  for (uint32_t host = 1; host <= namespaces_.size(); ++host)
    must(on(host, {"nft", "flush ruleset"}));
}
