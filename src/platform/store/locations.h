// From the locations that operators name to files, and the node's configuration that lists them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "platform/node_config.h"
#include "records/values.h"

namespace store {

inline constexpr char LOCATION_END = '>';  // in a list of locations

// Each throws QELIX_ERR_NOT_CONFIGURED.
NodeConfig load_config(const std::string& home);
void update_config(const std::string& home, const std::function<void(NodeConfig&)>& change);

template <typename Config>
auto& devices_of(Config& config, uint32_t kind) {
  return (kind & QELIX_KIND_NAX) != 0 ? config.local_devices : config.devices;
}

// Each throws QELIX_ERR_DEVICE_LOCATION. The second refuses two locations of one file.
std::string device_path(const NodeConfig& config, uint32_t kind, const std::string& location);
DeviceLocations device_paths(const NodeConfig& config, uint32_t kind, const DeviceLocations& all);
void check_device_path(const std::string& path);

// Each throws QELIX_ERR_BACKUP_LOCATION.
std::string backup_directory(const NodeConfig& config, const std::string& location);
std::string backup_path(const NodeConfig& config, const std::string& path);
std::string backup_path(const NodeConfig& config, const std::string& location,
                        const std::string& name);
void check_backup_directory(const std::string& directory);

DeviceIds ids_of(const DeviceLocations& locations);

bool is_same_file(const std::string& first, const std::string& second);

// Servers share the devices; replacing a store as a whole needs the sole claim, and gives
// QELIX_ERR_STORE_IN_USE without it. A claim lasts as long as its descriptors.
enum class Claim { SHARED, SOLE };
std::vector<Descriptor> claim_devices(const DeviceLocations& paths, Claim claim);

}  // namespace store
