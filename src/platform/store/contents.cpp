/*
 * Turns a whole registry into the bytes of a backup and back, and lays one down on a set of
 * devices. to_backup and from_backup must agree on the order of the fields, so a change to one
 * needs the same change in the other. What from_backup returns has passed the checks on format,
 * records and tree. install then writes such contents to all of a backend's devices, under a
 * header that outranks those it found there.
 */
#include "platform/store/contents.h"

#include <unordered_set>

#include "platform/store/encoding.h"

namespace store {
namespace {

// Changing this makes every backup written before unreadable.
constexpr std::string_view BACKUP_MARK = "qelix backup 1";

// Holds if no name occurs twice, each key is top-level or has its parent present, and the first
// top-level key exists. An empty list therefore fails. The order of the keys does not matter, as
// all names are collected first.
bool is_tree(const std::vector<KeyRecord>& keys) {
  std::unordered_set<std::string_view> names;
  for (const KeyRecord& key : keys) {
    if (!names.insert(key.name).second) return false;
  }
  const auto is_present = [&](std::string_view name) { return names.contains(name); };
  const auto is_placed = [&](std::string_view name) {
    const std::string_view leaf = leaf_of(name);
    return !leaf.empty() && leaf.find('\0') == std::string_view::npos &&
           (leaf == name || is_present(parent_of(name)));
  };
  return std::ranges::all_of(names, is_placed) && is_present(QELIX_TOP_LEVEL_KEYS[0]);
}

bool is_ruin(const std::string& path) {
  try {
    Device device(path, {});
    device.begin(Access::READ);
    return !device.is_well_formed();
  } catch (const DeviceFailure& fault) {
    // Only corruption counts as ruin. A device that fails for another reason must not be destroyed
    // by install.
    return fault.code == QELIX_ERR_CORRUPT;
  }
}

// It passes every version and epoch on the devices, so that it holds even if only one takes it.
Header first_header(const qelp_ctx& backend, const Contents& contents) {
  Header header{.registry_id = contents.registry_id, .format = contents.format};
  for (const Mirror& mirror : backend.mirrors.all) {
    if (!mirror.header) continue;
    // One past the highest found: epochs 4 and 7 give 8. Mirrors without a header add nothing.
    header.epoch = std::max(header.epoch, mirror.header->epoch + 1);
    header.era = std::max(header.era, mirror.header->era + 1);
    header.commit = std::max(header.commit, mirror.header->commit);
  }
  header.record_devices(backend.devices(), backend.config.node_number);
  return header.successor();
}

void fill(Device& device, const Header& header, const Contents& contents) {
  device.make_tables();
  device.erase_all();
  int64_t id = 0;
  // Ids run from 1 in the order of the keys, so a key has the same number on each device.
  for (const KeyRecord& key : contents.keys) device.insert(Row::of(++id, key));
  device.put(header);
}

}  // namespace

std::string to_backup(const Contents& contents) {
  Encoder out;
  out.put(BACKUP_MARK);
  out.put(contents.kind);
  out.put(contents.registry_id);
  out.put(contents.format);
  out.put(uint64_t{contents.keys.size()});
  for (const KeyRecord& key : contents.keys) out.put(to_block(key));
  return std::move(out).seal();
}

Contents from_backup(std::string_view bytes) {
  const auto require = [](bool holds, const char* otherwise) {
    if (!holds) throw Failure(QELIX_ERR_BAD_FILE, otherwise);
  };
  Decoder in(bytes);
  require(in.text() == BACKUP_MARK, "the file is damaged, cut short, or no backup");
  Contents contents;
  contents.kind = in.number<uint32_t>();
  contents.registry_id = in.number<uint32_t>();
  contents.format = in.number<uint32_t>();
  require(contents.format == QELP_FORMAT_OLD || contents.format == QELP_FORMAT_CURRENT,
          "the file is of a format that this software does not know");
  // The count comes from the file, so no space is reserved by it; the first record that does not
  // decode ends the loop.
  for (auto count = in.number<uint64_t>(); count > 0; --count) {
    std::optional<KeyRecord> key = from_block(in.text());
    if (!key) throw Failure(QELIX_ERR_BAD_FILE, "the file holds a damaged record");
    contents.keys.push_back(std::move(*key));
  }
  require(in.complete() && contents.registry_id != 0 && is_tree(contents.keys),
          "the file holds no whole registry");
  return contents;
}

void install(qelp_ctx& backend, const Contents& contents, Existing existing) {
  Mirrors& mirrors = backend.mirrors;
  // Declared outside the branch so that the claim lasts until the commits below are done.
  std::vector<Descriptor> sole_claim;
  if (existing == Existing::REPLACE) {
    sole_claim =
        claim_devices(device_paths(backend.config, backend.kind, backend.devices()), Claim::SOLE);
  }
  for (const Mirror& mirror : mirrors.all) {
    if (existing == Existing::REPLACE && is_ruin(mirror.path)) Device::destroy(mirror.path);
    Device::create(mirror.path);
  }

  // In place before begin(), because the loop below can throw or return early.
  const MirrorsGuard guard(mirrors);
  mirrors.begin(Access::WRITE);
  for (const Mirror& mirror : mirrors.all) {
    if (mirror.failure) throw Failure(*mirror.failure);
    if (mirror.header && existing == Existing::KEEP) return;
  }
  const Header header = first_header(backend, contents);
  // All devices are filled before the first commit, so a failure while filling leaves none of them
  // committed.
  for (Mirror& mirror : mirrors.all) fill(*mirror.device, header, contents);
  for (Mirror& mirror : mirrors.all) mirror.device->commit();
}

}  // namespace store
