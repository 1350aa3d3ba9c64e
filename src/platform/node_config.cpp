/*
 * Loads, saves and updates a home's configuration file and finds nodes in it by number or host.
 * Saving first parses its own output and compares, then replaces the file whole, so a reader needs
 * no lock. Changes that depend on the present content go through node_config_update, which holds
 * an flock on a separate file from its second load to its save; node_config_save alone takes no
 * lock.
 */
#include "platform/node_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/descriptor.h"
#include "platform/durable_file.h"

namespace {

constexpr mode_t READABLE_BY_ALL = 0644;  // every client reads it
constexpr mode_t OWNER_ONLY = 0600;       // whoever can open the lock file can hold the lock

// The lock is on a file of its own, since the configuration is replaced by every change.
Descriptor lock_config(const std::string& home, std::string& error) {
  const std::string path = home + "/etc/node.lock";
  Descriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, OWNER_ONLY));
  int failure = file ? inherit_owner(file.get(), node_config_path(home)) : errno;
  // flock waits for the present holder; a signal can break the wait off with EINTR, and then it is
  // tried again.
  while (failure == 0 && ::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) failure = errno;
  }
  if (failure == 0) return file;
  error = "cannot lock " + node_config_path(home) + ": " + error_number_text(failure);
  return {};
}

}  // namespace

const ClusterNode* NodeConfig::node_by_number(uint32_t number) const {
  const auto node = std::find_if(nodes.begin(), nodes.end(),
                                 [&](const ClusterNode& each) { return each.number == number; });
  // Points into nodes, so it is void once the vector grows or the configuration goes.
  return node == nodes.end() ? nullptr : &*node;
}

const ClusterNode* NodeConfig::node_by_host(std::string_view host) const {
  const auto node = std::find_if(nodes.begin(), nodes.end(),
                                 [&](const ClusterNode& each) { return each.host == host; });
  return node == nodes.end() ? nullptr : &*node;
}

std::optional<NodeConfig> node_config_load(const std::string& home, std::string& error) {
  // With an empty home the path would be /etc/node.ini, in the system's own directory.
  if (home.empty()) {
    error = "no home directory is set";
    return std::nullopt;
  }
  const std::string path = node_config_path(home);
  std::string text;
  if (const int failure = read_whole_file(path, text)) {
    error = "cannot read " + path + ": " + error_number_text(failure);
    return std::nullopt;
  }
  std::optional<NodeConfig> config = node_config_parse(text, error);
  if (!config) error = path + ": " + error;
  return config;
}

bool node_config_save(const std::string& home, const NodeConfig& config, std::string& error) {
  const std::string path = node_config_path(home);
  const std::string text = node_config_text(config);
  // Stays as it is when the text parses but gives a different configuration; a failed parse puts
  // its own reason here.
  std::string reason = "a value has a line break in it or a blank at its edge, or has no place";
  if (node_config_parse(text, reason) != config) {
    error = "cannot save " + path + ": " + reason;
    return false;
  }
  if (const int failure = replace_file_durably(path, text, READABLE_BY_ALL)) {
    error = "cannot write " + path + ": " + error_number_text(failure);
    return false;
  }
  return true;
}

bool node_config_update(const std::string& home, const std::function<bool(NodeConfig&)>& change,
                        std::string& error) {
  if (!node_config_load(home, error)) return false;  // no lock file in what is not a home
  const Descriptor lock = lock_config(home, error);
  if (!lock) return false;
  // Loaded again, since another process may have saved a change between the first load and the
  // lock.
  std::optional<NodeConfig> config = node_config_load(home, error);
  return config && change(*config) && node_config_save(home, *config, error);
}
