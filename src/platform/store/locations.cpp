/*
 * Turns the locations of devices and backups into file paths, checks them, and claims devices
 * through lock files. A location is a full path, or a disk group marked with a plus sign whose
 * directory comes from the node's configuration. The helpers throw Failure with the code they are
 * handed, which keeps device faults and backup faults apart. device_paths keeps the slots in their
 * places, empty ones included, and claim_devices passes over the empty ones.
 */
#include "platform/store/locations.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "platform/durable_file.h"
#include "platform/store/encoding.h"
#include "platform/store/failure.h"

namespace store {
namespace {

constexpr char GROUP_MARK = '+';
constexpr char GROUP_END = ':';

bool is_in_group(const std::string& location) { return location.starts_with(GROUP_MARK); }

// Of "+NAME" or "+NAME:file".
std::string group_directory(const NodeConfig& config, const std::string& location, uint32_t code) {
  // For "+data:file" the colon is at 5, so four characters are taken and the name is "data",
  // looked up as "DATA". Without a colon the count is huge and substr stops at the end of the
  // text.
  std::string name = location.substr(1, location.find(GROUP_END) - 1);
  // The cast to uint8_t is needed because toupper is not defined for negative values, which a
  // plain char may hold.
  for (char& letter : name) letter = static_cast<char>(std::toupper(static_cast<uint8_t>(letter)));
  const auto group = config.disk_groups.find(name);
  if (group == config.disk_groups.end()) {
    throw Failure(code, location + ": etc/node.ini names no such disk group");
  }
  return group->second;
}

// Names come from the registry and from other nodes, and must not lead out of the directory.
std::string file_in(const std::string& directory, const std::string& name, uint32_t code) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw Failure(code, "[" + name + "] is not the name of a file");
  }
  return directory + "/" + name;
}

std::string file_in_group(const NodeConfig& config, const std::string& path, uint32_t code) {
  // A missing colon must be handled apart: npos + 1 wraps round to 0, and the whole location would
  // pass for the file name. The empty name given instead is refused by file_in, as is that of
  // "+DATA:".
  const size_t end = path.find(GROUP_END);
  return file_in(group_directory(config, path, code),
                 end == std::string::npos ? "" : path.substr(end + 1), code);
}

void require_absolute(const std::string& location, uint32_t code) {
  if (!location.starts_with('/')) {
    throw Failure(code, "[" + location + "] is neither a full path nor a disk group");
  }
}

void require_access(const std::string& path, mode_t type, int access, uint32_t code) {
  struct stat status {};
  // A failed stat is passed over here, since the access check that follows fails as well and
  // reports the reason.
  if (::stat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) != type) {
    throw Failure(code, path + (type == S_IFDIR ? ": not a directory" : ": not a plain file"));
  }
  // AT_EACCESS asks for the effective user and group, the ones that count when the file is opened;
  // without it the real ones would be tested.
  if (::faccessat(AT_FDCWD, path.c_str(), access, AT_EACCESS) != 0) {
    throw Failure(code, path + ": " + error_number_text(errno));
  }
}

std::filesystem::path resolved(const std::string& path) {
  std::error_code error;
  // Accepts a path whose last parts do not exist yet. If it cannot be resolved, the path is
  // compared as it was given.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  return error ? std::filesystem::path(path) : canonical;
}

}  // namespace

NodeConfig load_config(const std::string& home) {
  std::string error;
  std::optional<NodeConfig> config = node_config_load(home, error);
  if (!config) throw Failure(QELIX_ERR_NOT_CONFIGURED, error);
  return std::move(*config);
}

void update_config(const std::string& home, const std::function<void(NodeConfig&)>& change) {
  std::string error;
  const auto always = [&](NodeConfig& config) {
    change(config);
    return true;
  };
  if (!node_config_update(home, always, error)) throw Failure(QELIX_ERR_NOT_CONFIGURED, error);
}

std::string device_path(const NodeConfig& config, uint32_t kind, const std::string& location) {
  constexpr uint32_t code = QELIX_ERR_DEVICE_LOCATION;
  // Taking the byte as unsigned keeps letters beyond ASCII allowed: 0xC3 is 195 here, but as a
  // signed char it would be negative and pass for a control character.
  const auto is_banned = [](uint8_t byte) { return byte == LOCATION_END || byte < ' '; };
  if (location.size() >= QELIX_PATH_SIZE || std::ranges::any_of(location, is_banned)) {
    throw Failure(code, "a location has at most 260 characters, and no '>' or control character");
  }
  if (!is_in_group(location)) {
    require_absolute(location, code);
    return location;
  }
  if (location.find(GROUP_END) != std::string::npos) return file_in_group(config, location, code);
  // A group without a file name gets a default one, named after this host for a local store and
  // after the cluster otherwise. With the cluster "c1" and a group at /disks, "+DATA" becomes
  // /disks/c1.vux.
  const bool is_local = (kind & QELIX_KIND_NAX) != 0;
  return file_in(group_directory(config, location, code),
                 is_local ? config.self().host + ".nax" : config.cluster_name + ".vux", code);
}

DeviceLocations device_paths(const NodeConfig& config, uint32_t kind, const DeviceLocations& all) {
  DeviceLocations paths;
  for (size_t slot = 0; slot < all.size(); ++slot) {
    if (all[slot].empty()) continue;
    std::string path = device_path(config, kind, all[slot]);
    // Compares with the slots filled so far. Those still empty do no harm, as is_same_file says no
    // to an empty path.
    if (std::ranges::any_of(paths, [&](const auto& other) { return is_same_file(path, other); })) {
      throw Failure(QELIX_ERR_DEVICE_LOCATION, all[slot] + ": another slot has the same device");
    }
    paths[slot] = std::move(path);
  }
  return paths;
}

void check_device_path(const std::string& path) {
  // The journal is made beside the file.
  require_access(parent_directory(path), S_IFDIR, R_OK | W_OK | X_OK, QELIX_ERR_DEVICE_LOCATION);
  // A file that does not exist yet is fine, as the directory has just been checked. If access
  // fails for another reason, require_access is left to report it.
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) {
    require_access(path, S_IFREG, R_OK | W_OK, QELIX_ERR_DEVICE_LOCATION);
  }
}

std::string backup_directory(const NodeConfig& config, const std::string& location) {
  if (is_in_group(location)) return group_directory(config, location, QELIX_ERR_BACKUP_LOCATION);
  require_absolute(location, QELIX_ERR_BACKUP_LOCATION);
  return location;
}

std::string backup_path(const NodeConfig& config, const std::string& path) {
  return is_in_group(path) ? file_in_group(config, path, QELIX_ERR_BACKUP_LOCATION) : path;
}

std::string backup_path(const NodeConfig& config, const std::string& location,
                        const std::string& name) {
  // A name that carries its own group stands by itself, and `location` is then ignored.
  if (is_in_group(name)) return backup_path(config, name);
  return file_in(backup_directory(config, location), name, QELIX_ERR_BACKUP_LOCATION);
}

void check_backup_directory(const std::string& directory) {
  require_access(directory, S_IFDIR, R_OK | W_OK | X_OK, QELIX_ERR_BACKUP_LOCATION);
}

DeviceIds ids_of(const DeviceLocations& locations) {
  DeviceIds ids{};
  std::ranges::transform(locations, ids.begin(), [](const std::string& location) {
    // An empty slot gets 0, which no used slot can have: the remainder is at most 2147483646, so
    // ids run from 1 to 2147483647. The text itself is hashed, so two spellings of one path get
    // different ids.
    return location.empty() ? 0 : static_cast<uint32_t>(crc64(location) % INT32_MAX) + 1;
  });
  return ids;
}

bool is_same_file(const std::string& first, const std::string& second) {
  if (first.empty() || second.empty()) return false;
  std::error_code error;
  // equivalent sees through links but needs files that exist; the comparison of resolved paths
  // covers devices that have yet to be made.
  return std::filesystem::equivalent(first, second, error) || resolved(first) == resolved(second);
}

std::vector<Descriptor> claim_devices(const DeviceLocations& paths, Claim claim) {
  std::vector<Descriptor> claims;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    // The lock belongs to the open file, so O_CLOEXEC keeps a program started later from holding
    // on to it. O_NOFOLLOW refuses a symbolic link in the lock file's place.
    Descriptor file(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                           S_IRUSR | S_IWUSR));
    if (!file && claim == Claim::SOLE) throw file_failure(path, errno);
    if (!file) continue;  // then the device beside it is out of reach too
    inherit_owner(file.get(), parent_directory(path));
    // A sole claim fails at once if another holds the lock. A shared one waits for a sole holder
    // to let go, and goes together with other shared claims.
    const int mode = claim == Claim::SOLE ? LOCK_EX | LOCK_NB : LOCK_SH;
    if (TEMP_FAILURE_RETRY(::flock(file.get(), mode)) != 0 && errno == EWOULDBLOCK) {
      throw Failure(QELIX_ERR_STORE_IN_USE, path + ": a server has it open");
    }
    claims.push_back(std::move(file));
  }
  return claims;
}

}  // namespace store
