// etc/node.ini as text: reading, checking and writing it.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>

#include "platform/ini_file.h"
#include "platform/node_config.h"
#include "records/values.h"

namespace {

using Provider = MembershipConfig::Provider;

// The blank at the end belongs to the prefix: cutting it off "node 3" leaves "3", ready to be read
// as a number.
constexpr std::string_view NODE_SECTION = "node ";                // followed by the node's number
constexpr uint32_t MAX_BASE_PORT = 65535 - 50 - QELIX_MAX_NODES;  // the ports in use lie above it

// Carries a complaint from however deep in the readers up to node_config_parse, which turns it
// into its error text, so callers of the parser do not meet it.
class BadConfig : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The complaint is put together before the call even when the condition holds, so its expression
// must be valid in both cases.
void require(bool condition, const std::string& complaint) {
  if (!condition) throw BadConfig(complaint);
}

// Gives, for example, "[devices] device1". Besides naming an entry in complaints, it is the key by
// which node_config_parse finds repeated entries.
std::string label(const IniEntry& entry) { return "[" + entry.section + "] " + entry.name; }

std::string device_name(size_t slot) { return "device" + std::to_string(slot + 1); }

uint32_t number_within(const std::string& what, std::string_view text, uint32_t low,
                       uint32_t high) {
  const std::optional<uint32_t> number = number_from_text<uint32_t>(text);
  if (number && *number >= low && *number <= high) return *number;
  throw BadConfig(what + " must be a number from " + std::to_string(low) + " to " +
                  std::to_string(high));
}

const std::string& text_value(const IniEntry& entry, size_t size = QELIX_PATH_SIZE) {
  // The size leaves room for a terminating zero, as in a C buffer: a value of exactly `size`
  // characters is already too long.
  require(entry.value.size() < size,
          label(entry) + " is longer than " + std::to_string(size - 1) + " characters");
  // The byte is taken as unsigned, since with a signed char the bytes of UTF-8 text would be
  // negative and count as control characters.
  require(std::none_of(entry.value.begin(), entry.value.end(),
                       [](unsigned char byte) { return byte < ' ' || byte == '\x7f'; }),
          label(entry) + " holds a control character");
  return entry.value;
}

// The names of hosts and of the cluster become the names of directories.
const std::string& name_value(const IniEntry& entry) {
  // An empty name passes here; check_whole is what refuses an empty cluster or host.
  const std::string& name = text_value(entry, QELIX_HOST_NAME_SIZE);
  require(name != "." && name != ".." && name.find('/') == std::string::npos,
          label(entry) + " must be usable as a file name");
  return name;
}

const std::string& address_value(const IniEntry& entry) {
  // Large enough for an address of either family. Only the result of inet_pton matters, and the
  // bytes are thrown away.
  in6_addr address{};
  require(inet_pton(AF_INET, entry.value.c_str(), &address) == 1 ||
              inet_pton(AF_INET6, entry.value.c_str(), &address) == 1,
          label(entry) + " must be a numeric IPv4 or IPv6 address");
  return entry.value;
}

// Each reader gives false for a name that its section does not have.

bool read_identity(const IniEntry& entry, NodeConfig& config) {
  if (entry.name == "cluster") {
    config.cluster_name = name_value(entry);
  } else if (entry.name == "node") {
    // Whether this node has a section of its own cannot be told yet, as the node sections may come
    // later; check_whole looks.
    config.node_number = number_within(label(entry), entry.value, 1, QELIX_MAX_NODES - 1);
  } else if (entry.name == "tcp_base_port") {
    config.tcp_base_port = number_within(label(entry), entry.value, 1, MAX_BASE_PORT);
  } else {
    return false;
  }
  return true;
}

bool read_node(const IniEntry& entry, NodeConfig& config) {
  const uint32_t number =
      number_within("the node of [" + entry.section + "]",
                    entry.section.substr(NODE_SECTION.size()), 1, QELIX_MAX_NODES - 1);
  // The entries of one node must stand together, as only the last node is filled in. A new number
  // opens the next node, so the sections 1, 2, 1 fail at the third, where number 1 is found
  // already but is no longer the last.
  if (config.nodes.empty() || config.nodes.back().number != number) {
    require(config.node_by_number(number) == nullptr, "[" + entry.section + "] is given twice");
    config.nodes.push_back({number});
  }
  if (entry.name == "host") {
    config.nodes.back().host = name_value(entry);
  } else if (entry.name == "address") {
    config.nodes.back().address = address_value(entry);
  } else {
    return false;
  }
  return true;
}

bool read_device(const IniEntry& entry, NodeConfig& config) {
  if (entry.name == "local") {
    config.local_devices[0] = text_value(entry);
    return true;
  }
  for (size_t slot = 0; slot < config.devices.size(); ++slot) {
    // The names count from 1 and the slots from 0: "device1" fills slot 0. A name past the last
    // slot matches none and is reported as unknown.
    if (entry.name != device_name(slot)) continue;
    config.devices[slot] = text_value(entry);
    return true;
  }
  return false;
}

bool read_disk_group(const IniEntry& entry, NodeConfig& config) {
  constexpr const char* NAME_CHARACTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
  require(!entry.name.empty() && entry.name.find_first_not_of(NAME_CHARACTERS) == std::string::npos,
          label(entry) + " must be named with capital letters, digits, _ and -");
  // This refuses an empty value as well, so each group that was read has a directory.
  require(entry.value.starts_with('/'), label(entry) + " must be an absolute path");
  config.disk_groups[entry.name] = text_value(entry);
  return true;
}

// The membership settings that are plain text. Both read_membership and membership_text go through
// the table, so a setting added here is read and written alike.
struct MembershipText {
  const char* name;
  std::string MembershipConfig::*member;
};
constexpr MembershipText MEMBERSHIP_TEXTS[] = {
    {"directory", &MembershipConfig::directory}, {"prefix", &MembershipConfig::prefix},
    {"ca_file", &MembershipConfig::ca_file},     {"cert_file", &MembershipConfig::cert_file},
    {"key_file", &MembershipConfig::key_file},
};

bool read_membership(const IniEntry& entry, MembershipConfig& membership) {
  for (const MembershipText& text : MEMBERSHIP_TEXTS) {
    if (entry.name != text.name) continue;
    membership.*text.member = text_value(entry);
    return true;
  }
  if (entry.name == "provider") {
    require(entry.value == "embedded" || entry.value == "etcd",
            label(entry) + " must be embedded or etcd");
    membership.provider = entry.value == "etcd" ? Provider::ETCD : Provider::EMBEDDED;
  } else if (entry.name == "misscount") {
    membership.misscount =
        number_within(label(entry), entry.value, 1, MembershipConfig::MAX_MISSCOUNT);
  } else if (entry.name == "endpoint") {
    require(entry.value.starts_with("http://") || entry.value.starts_with("https://"),
            label(entry) + " must be an http:// or https:// URL");
    // Endpoints add up in the order of their lines instead of replacing each other, which is why
    // node_config_parse lets this one name repeat.
    membership.endpoints.push_back(text_value(entry));
  } else {
    return false;
  }
  return true;
}

bool read_users(const IniEntry& entry, NodeConfig& config) {
  if (entry.name != "max_changed_keys") return false;
  config.user_max_changed_keys = number_within(label(entry), entry.value, 1, UINT32_MAX);
  return true;
}

// False for an unknown section as for an unknown name in a known one, so both get the same
// complaint.
bool read_entry(const IniEntry& entry, NodeConfig& config) {
  if (entry.section == "identity") return read_identity(entry, config);
  if (entry.section.starts_with(NODE_SECTION)) return read_node(entry, config);
  if (entry.section == "devices") return read_device(entry, config);
  if (entry.section == "disk groups") return read_disk_group(entry, config);
  if (entry.section == "users") return read_users(entry, config);
  return entry.section == "membership" && read_membership(entry, config.membership);
}

// Checks what no single entry can show: settings that are missing, and values that must agree with
// each other. It has to run after the last entry.
void check_whole(const NodeConfig& config) {
  require(!config.cluster_name.empty(), "[identity] cluster is missing");
  require(config.node_number != 0, "[identity] node is missing");
  require(config.node_by_number(config.node_number) != nullptr,
          "[node " + std::to_string(config.node_number) + "], this node's own, is missing");
  for (const ClusterNode& node : config.nodes) {
    require(!node.host.empty() && !node.address.empty(),
            "[node " + std::to_string(node.number) + "] needs a host and an address");
    // node_by_host gives the first node with the host. If nodes 1 and 2 share one, the search for
    // node 2 finds node 1, and the addresses differ.
    require(config.node_by_host(node.host) == &node, "two nodes have the host " + node.host);
  }
  for (const std::string& device : config.devices) {
    // Empty slots may repeat, but a location that is in use must be counted once, as itself.
    require(device.empty() || std::count(config.devices.begin(), config.devices.end(), device) == 1,
            "two devices have the location " + device);
  }
  // Only the chosen provider's setting is demanded. Those of the other may stand in the file and
  // are kept when it is written.
  if (config.membership.provider == Provider::ETCD) {
    require(!config.membership.endpoints.empty(), "[membership] endpoint is missing");
  } else {
    require(!config.membership.directory.empty(), "[membership] directory is missing");
  }
}

// An empty value is left out.
std::string line(std::string_view name, const std::string& value) {
  // A setting that is left out takes its default when the file is read. Where it is required,
  // node_config_save notices, because its own text no longer parses.
  return value.empty() ? "" : std::string(name) + " = " + value + "\n";
}

std::string identity_text(const NodeConfig& config) {
  return "# What this home knows of its node and its cluster. The registry rewrites the file when\n"
         "# the devices change: it keeps every setting, but only its own comments. A value is the\n"
         "# rest of its line, so a comment needs a line of its own.\n"
         "\n[identity]\n" +
         line("cluster", config.cluster_name) + "# Which of the nodes below this one is.\n" +
         line("node", std::to_string(config.node_number)) +
         "# With tcp_base_port, local clients connect over loopback TCP, to ports above it.\n" +
         line("tcp_base_port", config.tcp_base_port ? std::to_string(*config.tcp_base_port) : "");
}

std::string nodes_text(const NodeConfig& config) {
  // The nodes are written in the order of the vector, and reading keeps that order. The comparison
  // in node_config_save depends on it, since vectors with the same nodes in another order are not
  // equal.
  std::string text = "\n# The nodes of the cluster. Each listens for the others on its address.";
  for (const ClusterNode& node : config.nodes) {
    text += "\n[node " + std::to_string(node.number) + "]\n" + line("host", node.host) +
            line("address", node.address);
  }
  return text;
}

std::string storage_text(const NodeConfig& config) {
  std::string text =
      "\n[devices]\n"
      "# device1 to device5 each hold a whole copy of the cluster registry. Change them through\n"
      "# qelix_replace_dev: a node whose list is out of date cannot write.\n";
  // Each location goes under the name of its own slot, so gaps survive: with slots 0 and 2 in use,
  // device1 and device3 are written and slot 1 reads back empty.
  for (size_t slot = 0; slot < config.devices.size(); ++slot) {
    text += line(device_name(slot), config.devices[slot]);
  }
  // Only slot 0 has a line. A location in another local slot would be lost in the text, and
  // node_config_save refuses such a configuration.
  text += "# The node-local registry.\n" + line("local", config.local_devices[0]);
  text += "\n[disk groups]\n# NAME = directory, for the locations that begin with +NAME.\n";
  for (const auto& [name, directory] : config.disk_groups) text += line(name, directory);
  return text;
}

std::string users_text(const NodeConfig& config) {
  // The range in this text repeats the limits in read_users, 1 and UINT32_MAX, and has to change
  // with them.
  return "\n[users]\n"
         "# Of a user other than root and the home's owner: how many keys one request may move,\n"
         "# delete or create, all the operations of a batch together; a key counts once more for\n"
         "# each KiB of its value. A larger request is refused with 54, since every other request\n"
         "# would wait for as long as it runs. From 1 to 4294967295. The master's applies to the\n"
         "# cluster registry: give every node the same.\n" +
         line("max_changed_keys", std::to_string(config.user_max_changed_keys));
}

std::string membership_text(const MembershipConfig& membership) {
  std::string text =
      "\n[membership]\n"
      "# embedded: the nodes of one machine, which meet in `directory`.\n"
      "# etcd: several hosts. Give an `endpoint` line for each URL, the `prefix` of the cluster's\n"
      "# keys and, for https, `ca_file`, `cert_file` and `key_file`.\n" +
      line("provider", membership.provider == Provider::ETCD ? "etcd" : "embedded");
  // One line for each URL, in order, so that reading them back builds the same list.
  for (const std::string& endpoint : membership.endpoints) text += line("endpoint", endpoint);
  for (const MembershipText& each : MEMBERSHIP_TEXTS) {
    text += line(each.name, membership.*each.member);
  }
  return text + "# A node that is silent for this many seconds is evicted.\n" +
         line("misscount", std::to_string(membership.misscount));
}

}  // namespace

// The handler belongs to the whole body, so a complaint from a reader and one from check_whole end
// the same way: the reason in `error` and no configuration, not even a partly filled one.
std::optional<NodeConfig> node_config_parse(std::string_view text, std::string& error) try {
  const std::optional<std::vector<IniEntry>> entries = ini_entries(text, error);
  if (!entries) return std::nullopt;
  NodeConfig config;
  std::set<std::string> seen;
  for (const IniEntry& entry : *entries) {
    require(read_entry(entry, config), label(entry) + " is not a known setting");
    // The value has been stored by now, over an earlier one of the same name, but the complaint
    // discards the whole configuration. A section may be split in two as long as no name in it
    // repeats.
    require(entry.name == "endpoint" || seen.insert(label(entry)).second,
            label(entry) + " is given twice");
  }
  check_whole(config);
  return config;
} catch (const BadConfig& fault) {
  error = fault.what();
  return std::nullopt;
}

std::string node_config_text(const NodeConfig& config) {
  // Each part after the first begins with a line break of its own, which ends the last line of the
  // nodes or leaves a blank line before the next section.
  return identity_text(config) + nodes_text(config) + storage_text(config) + users_text(config) +
         membership_text(config.membership);
}
