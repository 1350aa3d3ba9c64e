// etc/node.ini: what a home knows of its node, its cluster and its devices.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qelix.h"

using DeviceLocations = std::array<std::string, QELIX_MAX_DEVICES>;  // an empty slot is ""

struct ClusterNode {
  uint32_t number = 0;  // from 1, below QELIX_MAX_NODES
  std::string host;
  std::string address;  // numeric, IPv4 or IPv6

  bool operator==(const ClusterNode&) const = default;
};

struct MembershipConfig {
  enum class Provider { EMBEDDED, ETCD };

  static constexpr uint32_t MAX_MISSCOUNT = 3600;

  Provider provider = Provider::EMBEDDED;
  uint32_t misscount = 5;              // seconds, from 1 to MAX_MISSCOUNT
  std::string directory;               // embedded
  std::vector<std::string> endpoints;  // etcd, as are the rest
  std::string prefix;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;

  bool operator==(const MembershipConfig&) const = default;
};

// Keys that one request of a user other than root and the home's owner may move or delete, all the
// operations of a batch together; a key counts once more for each KiB of its value. A move of this
// many keys holds the lock for 100 to 200 ms, and one of a fifth as many of 4 KiB each for less.
inline constexpr uint32_t DEFAULT_USER_MAX_CHANGED_KEYS = 8192;

struct NodeConfig {
  std::string cluster_name;
  uint32_t node_number = 0;  // one of `nodes`
  std::vector<ClusterNode> nodes;
  DeviceLocations devices;                         // of the cluster registry
  DeviceLocations local_devices;                   // of the node-local registry: slot 0 only
  std::map<std::string, std::string> disk_groups;  // upper-case name without its "+": directory
  MembershipConfig membership;
  std::optional<uint16_t> tcp_base_port;  // local clients connect over loopback TCP
  uint32_t user_max_changed_keys = DEFAULT_USER_MAX_CHANGED_KEYS;

  [[nodiscard]] const ClusterNode* node_by_number(uint32_t number) const;
  [[nodiscard]] const ClusterNode* node_by_host(std::string_view host) const;
  [[nodiscard]] const ClusterNode& self() const { return *node_by_number(node_number); }

  bool operator==(const NodeConfig&) const = default;
};

inline std::string node_config_path(const std::string& home) { return home + "/etc/node.ini"; }

// The commented text of the file.
std::string node_config_text(const NodeConfig& config);

// Each gives nothing or false with the reason in `error`.
std::optional<NodeConfig> node_config_parse(std::string_view text, std::string& error);
std::optional<NodeConfig> node_config_load(const std::string& home, std::string& error);
// Replaces the file atomically. Refuses a configuration that would not read back the same.
bool node_config_save(const std::string& home, const NodeConfig& config, std::string& error);
// Load, change and save as one step among all processes. A change that gives false saves nothing.
bool node_config_update(const std::string& home, const std::function<bool(NodeConfig&)>& change,
                        std::string& error);

// The secret with which the nodes recognise each other.
inline constexpr size_t CLUSTER_KEY_SIZE = 32;
inline std::string cluster_key_path(const std::string& home) {
  return home + "/fesk/auth/cluster.key";  // raw bytes
}
