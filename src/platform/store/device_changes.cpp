// Looking at, changing and repairing the set of devices.
#include "platform/diag.h"
#include "platform/durable_file.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/store/backend.h"

using namespace store;

namespace {

// The configured locations with one slot changed, provided that a store can live on them.
DeviceLocations changed(const NodeConfig& config, uint32_t kind, uint32_t slot,
                        const std::string& location) {
  DeviceLocations locations = devices_of(config, kind);
  // A NAX store has slot 0 alone, whatever the size of the array.
  if (slot >= (kind == QELIX_KIND_NAX ? 1 : locations.size())) {
    throw Failure(QELIX_ERR_BAD_ARGUMENT, "there is no slot " + std::to_string(slot));
  }
  // An empty location takes the device out of its slot; the other slots keep their numbers.
  locations[slot] = location;
  if (count_devices(locations) == 0) {
    throw Failure(QELIX_ERR_BAD_ARGUMENT, "the last device cannot be removed");
  }
  // Called only for what it throws: the paths themselves are not needed here.
  device_paths(config, kind, locations);
  return locations;
}

void save_change(const std::string& home, uint32_t kind, uint32_t slot,
                 const std::string& location) {
  // The change is worked out inside the callback, from the configuration being updated, so the
  // other slots keep what that one says rather than what a caller read earlier.
  update_config(home, [&](NodeConfig& config) {
    devices_of(config, kind) = changed(config, kind, slot, location);
  });
}

// Nothing of anybody else's is written over: only an empty file, or a device that this registry
// once had.
void check_newcomer(const std::string& path, uint32_t registry_id) {
  if (file_exists(path) != FilePresence::PRESENT) return;
  std::optional<Header> header;
  // Whatever keeps the header from being read, the caller learns that the location is unfit; the
  // text of the first error is kept as the reason.
  if (attempt([&] { header = peek_header(path); }) != QELIX_OK) {
    throw Failure(QELIX_ERR_DEVICE_LOCATION, qelp_last_error());
  }
  // A blank device has no header and passes, as does one with this registry's id, even if its
  // contents are old: fill_newcomer() replaces them.
  if (header && header->registry_id != registry_id) {
    throw Failure(QELIX_ERR_DEVICE_LOCATION, path + ": it holds another registry");
  }
}

DeviceLocations check_change(qelp_ctx& backend, uint32_t slot, const std::string& location) {
  backend.follow_config();
  DeviceLocations next = changed(backend.config, backend.kind, slot, location);
  // Emptying a slot or naming the location it already has brings in no newcomer, so there is no
  // file to examine.
  if (location.empty() || next == backend.devices()) return next;
  const std::string path = device_path(backend.config, backend.kind, location);
  for (const Mirror& mirror : backend.mirrors.all) {
    // Files are compared rather than spellings, so a second path to a device in use is caught too.
    if (is_same_file(path, mirror.path)) {
      throw Failure(QELIX_ERR_DEVICE_LOCATION, location + " is a device already");
    }
  }
  backend.read([&](Transaction& view) { check_newcomer(path, view.header().registry_id); });
  return next;
}

void fill_newcomer(qelp_ctx& backend, Transaction& change, const std::string& location) {
  const std::string path = device_path(backend.config, backend.kind, location);
  check_device_path(path);
  Device::create(path);
  Device newcomer(path, backend.mirrors.options);
  // The newcomer has a transaction of its own. Keys and header arrive in one commit, so a failure
  // on the way leaves none of them behind. The header must already name the new set, which is why
  // record_change() calls record_devices() first.
  newcomer.begin(Access::WRITE);
  change.copy_keys_to(newcomer);
  newcomer.put(change.change_header());
  newcomer.commit();
}

// The newcomer is complete before any device names it. The device that goes is told first, so that
// whoever still uses it learns of the new set.
void record_change(qelp_ctx& backend, Transaction& change, uint32_t slot,
                   const DeviceLocations& next) {
  const auto staying = std::ranges::count_if(
      change.current(), [&](const Mirror* mirror) { return mirror->slot != slot; });
  // More than half of the new set must work, the newcomer counting as working. With three devices
  // and slot 1 down, replacing slot 2 leaves 1 + 1 of 3, and 4 > 3 passes; emptying slot 2 leaves
  // 1 of 2, and 2 <= 2 is refused.
  if (2 * (staying + (next[slot].empty() ? 0 : 1)) <= count_devices(next)) {
    throw Failure(QELIX_ERR_NO_QUORUM, "too few of the devices that would be left work");
  }
  change.change_header().record_devices(next, backend.config.node_number);
  if (!next[slot].empty()) fill_newcomer(backend, change, next[slot]);
  change.commit_first(slot);
}

void replace_as_master(qelp_ctx& backend, uint32_t slot, const std::string& location) {
  const DeviceLocations next = check_change(backend, slot, location);
  if (next == backend.devices()) return;
  // A location that the configuration cannot hold must be found out before the store names it.
  NodeConfig trial = backend.config;
  devices_of(trial, backend.kind) = next;
  // The trial is written out and parsed back; a location that does not survive this unchanged
  // makes the two differ.
  if (std::string error; node_config_parse(node_config_text(trial), error) != trial) {
    throw Failure(QELIX_ERR_DEVICE_LOCATION, location + " cannot be written to etc/node.ini");
  }
  backend.mirrors.revive();
  backend.write([&](Transaction& change) { record_change(backend, change, slot, next); });
  // Reached only when the write has not thrown, so a failed change leaves this process on the old
  // set.
  backend.use_devices(next);
}

// A device that the store names, that this node leaves out and that is no older shows that the
// configuration is out of date rather than the device lost.
void refuse_if_outdated(const qelp_ctx& backend, const Header& header) {
  for (const std::string& location : header.devices) {
    if (location.empty() || std::ranges::count(backend.devices(), location) != 0) continue;
    std::optional<Header> other;
    // A device that cannot be read leaves `other` empty and proves nothing, so the search goes on.
    attempt([&] { other = peek_header(device_path(backend.config, backend.kind, location)); });
    if (other && other->registry_id == header.registry_id && other->version() >= header.version()) {
      throw Failure(QELIX_ERR_STALE_CONFIG, "the store has moved on to " + location);
    }
  }
}

DeviceLocations keep_working_devices(qelp_ctx& backend) {
  for (;;) {
    Transaction change(backend.mirrors, Access::WRITE, Quorum::ONE);
    refuse_if_outdated(backend, change.header());
    // When catch_up() returns true, this transaction is dropped and everything, the check for an
    // outdated configuration included, is done again in a new one.
    if (change.catch_up()) continue;
    DeviceLocations kept;
    for (const Mirror* mirror : change.current()) {
      // Survivors keep their slots: if only slots 0 and 2 of three are current, the result has an
      // empty slot 1.
      kept[mirror->slot] = backend.devices()[mirror->slot];
    }
    if (kept != change.header().devices) {
      Header& header = change.change_header();
      header.record_devices(kept, backend.config.node_number);
      ++header.era;  // whatever commits the devices that are given up may hold
    }
    change.commit();
    return kept;
  }
}

DeviceLocations parse_device_list(std::string_view list) {
  DeviceLocations locations;
  for (std::string& location : locations) {
    // LOCATION_END closes each location rather than standing between two. Writing it as ';',
    // "a;b;" gives two locations, while "a;b" leaves "b" over and is refused, as is a list with
    // more locations than slots. Slots that the list does not reach stay empty.
    const size_t end = list.find(LOCATION_END);
    if (end == std::string_view::npos) break;
    location = list.substr(0, end);
    list.remove_prefix(end + 1);
  }
  if (!list.empty() || count_devices(locations) == 0) {
    throw Failure(QELIX_ERR_BAD_ARGUMENT, "the master's list of devices is malformed");
  }
  return locations;
}

Header header_at(const pkg_ctx* process, const std::string& location) {
  const std::string path = location.starts_with('/')
                               ? location
                               : device_path(load_config(process->home), QELIX_KIND_VUX, location);
  std::optional<Header> header = peek_header(path);
  if (!header) throw Failure(QELIX_ERR_NOT_SET_UP, path + ": it holds no registry");
  return std::move(*header);
}

}  // namespace

uint32_t qelp_get_conf(const pkg_ctx* process, uint32_t kind, qelp_conf& conf, std::string& error) {
  return attempt(error, [&] {
    conf = {.home = process->home};
    // A node without a configuration file is no error: the caller gets its home and `configured`
    // left unset.
    if (file_exists(node_config_path(process->home)) == FilePresence::ABSENT) return;
    const NodeConfig config = load_config(process->home);
    conf.devices = devices_of(config, kind);
    // For the VUX kind a configuration file without devices means a local-only node, which counts
    // as configured; other kinds need at least one device.
    conf.local_only = kind == QELIX_KIND_VUX && count_devices(config.devices) == 0;
    conf.configured = conf.local_only || count_devices(conf.devices) != 0;
  });
}

uint32_t qelp_get_dev(const pkg_ctx* process, uint32_t kind, DeviceIds& ids, std::string& error) {
  return attempt(error, [&] {
    const NodeConfig config = load_config(process->home);
    ids = ids_of(devices_of(config, kind));
  });
}

uint32_t qelp_get_devid(const pkg_ctx* process, const std::string& device, uint32_t& id) {
  return attempt([&] { id = header_at(process, device).registry_id; });
}

uint32_t qelp_compare_dev(const pkg_ctx* process, const std::string& first,
                          const std::string& second, std::string& error) {
  return attempt(error, [&] {
    const Header one = header_at(process, first);
    const Header other = header_at(process, second);
    // The ids come first, since commits of different registries say nothing about each other. Only
    // the headers are compared, not the keys.
    if (one.registry_id != other.registry_id) {
      throw Failure(QELIX_ERR_ID_MISMATCH, "the devices hold different registries");
    }
    if (one.version() != other.version()) {
      throw Failure(QELIX_ERR_DEVICES_DIFFER, "the devices are at the commits " +
                                                  std::to_string(one.commit) + " and " +
                                                  std::to_string(other.commit));
    }
  });
}

uint32_t qelp_check_storage(const pkg_ctx* process, const std::string& location, std::string& error,
                            uint32_t flags) {
  return attempt(error, [&] {
    // A plain path can be checked before the node is configured.
    const NodeConfig config = location.starts_with('+') ? load_config(process->home) : NodeConfig{};
    if ((flags & QELIX_FLAG_BACKUP_LOCATION) != 0) {
      check_backup_directory(backup_directory(config, location));
    } else {
      // Without the backup bit, `flags` is taken as the kind of store that the location is for.
      check_device_path(device_path(config, flags, location));
    }
  });
}

uint32_t qelp_repair_conf(const pkg_ctx* process, uint32_t slot, const std::string& location,
                          uint32_t kind) {
  // Only the configuration changes: no keys are copied, and the store's own list of devices stays
  // as it is.
  return attempt([&] { save_change(process->home, kind, slot, location); });
}

uint32_t qelp_overwrite_conf(const pkg_ctx* process) {
  return attempt([&] {
    const auto backend =
        std::make_unique<qelp_ctx>(process->home, QELIX_KIND_VUX, QELIX_LEVEL_STORAGE);
    update_config(process->home, [&](NodeConfig& config) {
      backend->follow_config();
      // The store commits its reduced set before the configuration takes it over. If that throws,
      // config.devices is not assigned.
      config.devices = keep_working_devices(*backend);
    });
  });
}

uint32_t qelp_autorepair_conf(qelp_ctx* backend, std::string_view devices) {
  return backend->call([&] {
    update_config(backend->home, [&](NodeConfig& config) {
      config.devices = parse_device_list(devices);
      // Checks the received list before the callback ends; a throw here keeps the backend from
      // following it.
      device_paths(config, QELIX_KIND_VUX, config.devices);
    });
    backend->follow_config();
  });
}

uint32_t qelp_check_dev(qelp_ctx* backend, uint32_t slot, const std::string& location) {
  // The same checks that the master makes before a replacement, with the resulting set thrown
  // away.
  return backend->call([&] { check_change(*backend, slot, location); });
}

uint32_t qelp_replace_dev(qelp_ctx* backend, uint32_t slot, const std::string& location,
                          bool is_master) {
  return backend->call([&] {
    // The master changes the store before its configuration, so if the store refuses, the
    // configuration is left alone. Other nodes skip this step and only record the new location.
    if (is_master) replace_as_master(*backend, slot, location);
    save_change(backend->home, backend->kind, slot, location);
    backend->follow_config();
    diag_trace(VUXAPI, 1, "qelp_replace_dev: slot %u now holds [%s]", slot, location.c_str());
  });
}
