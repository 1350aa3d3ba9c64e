#include "platform/store/transaction.h"

#include <algorithm>
#include <unordered_map>

#include "platform/diag.h"
#include "platform/store/encoding.h"
#include "platform/store/open_key.h"

namespace store {

Transaction::Transaction(Mirrors& mirrors, Access access, Quorum quorum)
    : mirrors_(mirrors), guard_(mirrors), quorum_(quorum) {
  mirrors_.begin(access);
  if (find_newest()) return;
  mirrors_.end();
  if (!mirrors_.revive()) throw mirrors_.shortage();
  mirrors_.begin(access);
  if (!find_newest()) throw mirrors_.shortage();
}

bool Transaction::is_quorum(size_t devices) const {
  const size_t configured = mirrors_.all.size();
  if (quorum_ == Quorum::ONE) return devices > 0;
  return quorum_ == Quorum::HALF ? 2 * devices >= configured : 2 * devices > configured;
}

void Transaction::require_quorum() const {
  if (!is_quorum(current_.size())) throw mirrors_.shortage();
}

// The registry is the one that most devices hold.
void Transaction::leave_out_strangers() {
  const auto id_on = [](const Mirror& m) { return m.header ? m.header->registry_id : 0; };
  const auto holders = [&](const Mirror& m) {
    return m.header ? std::ranges::count(mirrors_.all, id_on(m), id_on) : 0;
  };
  const uint32_t id = id_on(*std::ranges::max_element(mirrors_.all, {}, holders));
  for (Mirror& mirror : mirrors_.all) {
    if (!mirror.header || id_on(mirror) == id) continue;
    mirror.drop({QELIX_ERR_ID_MISMATCH, mirror.path + ": it holds another registry"});
  }
}

// Devices of one era never go back to an older commit, so those that hold one never held this.
bool Transaction::lacks_majority(const Mirror& mirror, const std::vector<Mirror*>& holders) {
  const Header& header = *mirror.header;
  const auto lacks = [&](const Mirror* other) {
    return other->header->era == header.era && other->header->version() < header.version() &&
           std::ranges::count(header.devices, other->location) != 0;
  };
  return 2 * static_cast<uint32_t>(std::ranges::count_if(holders, lacks)) >
         count_devices(header.devices);
}

// A blank device cannot vouch for anything, so it does not count. A commit that more than half of
// the devices that it names lack was never acknowledged, and may be in the middle of its undoing:
// it is passed over, and a writer brings its device back level with the others.
bool Transaction::find_newest() {
  leave_out_strangers();
  std::vector<Mirror*> holders;
  for (Mirror& mirror : mirrors_.all) {
    if (mirror.header) holders.push_back(&mirror);
  }
  current_.clear();
  for (Mirror* mirror : holders) {
    if (lacks_majority(*mirror, holders)) continue;
    if (current_.empty() || mirror->header->version() > header_.version()) {
      header_ = *mirror->header;
      current_.clear();
    }
    if (mirror->header->version() == header_.version()) current_.push_back(mirror);
  }
  if (!is_quorum(holders.size())) return false;

  // Exactly half of the devices may be the half that missed a commit.
  std::optional<Header>& seen = mirrors_.newest_seen;
  const bool is_majority = 2 * holders.size() > mirrors_.all.size();
  if (seen && header_.version() < seen->version() && !is_majority) return false;
  if (!seen || header_.version() != seen->version()) seen = header_;
  return true;
}

template <typename Read>
auto Transaction::read(const Read& read) {
  if (refusal_) throw *refusal_;
  while (!current_.empty()) {
    Mirror& mirror = *current_.front();
    try {
      return read(*mirror.device);
    } catch (const DeviceFailure& fault) {
      mirror.drop(fault);
      current_.erase(current_.begin());
    }
  }
  throw mirrors_.shortage();
}

template <typename Write>
void Transaction::on_each(const Write& write) {
  for (Mirror* mirror : current_) mirror->survives([&] { write(*mirror->device); });
  std::erase_if(current_, [](const Mirror* mirror) { return mirror->failure.has_value(); });
}

std::optional<Row> Transaction::find(std::string_view name) {
  return read([&](Device& device) { return device.find(name); });
}

Row Transaction::require(std::string_view name) {
  std::optional<Row> row = find(name);
  if (!row) throw Failure(QELIX_ERR_NO_KEY, "there is no key " + std::string(name));
  return std::move(*row);
}

std::vector<std::string> Transaction::subkeys(std::string_view name) {
  return read([&](Device& device) { return device.subkeys(name); });
}

bool Transaction::has_subkeys(std::string_view name) {
  return read([&](Device& device) { return device.has_subkeys(name); });
}

std::vector<Row> Transaction::descendants(std::string_view name) {
  return read([&](Device& device) { return device.descendants(name); });
}

uint64_t Transaction::count_descendants(std::string_view name, uint64_t limit) {
  return read([&](Device& device) { return device.count_descendants(name, limit); });
}

uint64_t Transaction::weigh_descendants(std::string_view name, uint64_t limit) {
  return read([&](Device& device) { return device.weigh_descendants(name, limit); });
}

std::vector<Row> Transaction::rows_after(int64_t id) {
  return read([&](Device& device) { return device.rows_after(id); });
}

std::optional<Row> Transaction::sound_copy(const Row& row) {
  std::optional<Row> sound;
  on_each([&](Device& device) {
    std::optional<Row> copy = device.find(row.id);
    if (copy && copy->name == row.name && copy->record()) {
      sound = std::move(copy);
    } else {
      diag_trace(VUXAPI, 0, "qelp: block %ld of %s is damaged", row.id, device.path().c_str());
    }
  });
  return sound;
}

KeyRecord Transaction::record_of(const Row& row) {
  std::optional<KeyRecord> record = row.record();
  if (!record) record = sound_copy(row).value_or(row).record();
  if (!record) {
    throw Failure(QELIX_ERR_CORRUPT, "block " + std::to_string(row.id) + ", of the key " +
                                         row.name + ", is damaged on every device");
  }
  return std::move(*record);
}

// Writes only what differs, so that a device that missed one commit costs one commit, and so that
// a damaged block does not replace a sound one.
void Transaction::copy_keys_to(Device& target) {
  std::unordered_map<int64_t, uint64_t> lacking;  // id: checksum
  for_each_row(*this, [&](const Row& row) { lacking.emplace(row.id, row.checksum); });
  target.make_tables();
  for_each_row(target, [&](const Row& row) {
    const auto wanted = lacking.find(row.id);
    if (wanted != lacking.end() && wanted->second == seal_of(row.block) && row.record()) {
      lacking.erase(wanted);
    } else {
      target.erase(row.id);
    }
  });
  for_each_row(*this, [&](const Row& row) {
    if (lacking.contains(row.id)) target.insert(row.record() ? row : sound_copy(row).value_or(row));
  });
}

bool Transaction::catch_up() {
  size_t caught_up = 0;
  for (Mirror& mirror : mirrors_.all) {
    if (mirror.failure || std::ranges::count(current_, &mirror) != 0) continue;
    diag_trace(VUXAPI, 1, "qelp: bringing %s up to commit %lu", mirror.path.c_str(),
               header_.commit);
    const bool done = mirror.survives([&] {
      copy_keys_to(*mirror.device);
      mirror.device->put(header_);
      mirror.device->commit();
    });
    if (done) ++caught_up;
  }
  if (!is_quorum(current_.size() + caught_up)) throw mirrors_.shortage();
  return caught_up > 0;
}

void Transaction::insert(const KeyRecord& record) {
  if (!last_id_) last_id_ = read([](Device& device) { return device.last_id(); });
  const Row row = Row::of(++*last_id_, record);
  changes_.push_back({row.id, row.name, std::nullopt});
  on_each([&](Device& device) { device.insert(row); });
}

void Transaction::update(const Row& row, const KeyRecord& record) {
  const Row changed = Row::of(row.id, record);
  changes_.push_back({row.id, row.name, row});
  on_each([&](Device& device) { device.update(changed); });
}

void Transaction::erase(const Row& row) {
  changes_.push_back({row.id, row.name, row});
  on_each([&](Device& device) { device.erase(row.id); });
}

void Transaction::learn(const StoreKey& key, const qelp_key_info& info) {
  learned_.push_back({key, info, changes_.size()});
}

std::vector<Transaction::Learned> Transaction::lasting() const {
  std::vector<Learned> lasting;
  if (learned_.empty()) return lasting;
  std::unordered_map<std::string_view, size_t> made;  // by each name, up to its last
  for (size_t i = 0; i < changes_.size(); ++i) made[changes_[i].name] = i + 1;
  for (const Learned& learned : learned_) {
    const auto last = made.find(name_of(learned.key));
    if (last != made.end() && last->second == learned.changes) lasting.push_back(learned);
  }
  return lasting;
}

Header& Transaction::change_header() {
  if (!next_header_) next_header_ = header_.successor();
  return *next_header_;
}

void Transaction::commit_first(uint32_t slot) {
  std::stable_partition(current_.begin(), current_.end(),
                        [&](const Mirror* m) { return m->slot == slot; });
}

void Transaction::commit() {
  if (changes_.empty() && !next_header_) return;
  const Header& next = change_header();
  on_each([&](Device& device) { device.put(next); });
  require_quorum();
  const std::vector<Mirror*> asked = current_;
  on_each([](Device& device) { device.commit(); });
  if (!is_quorum(current_.size())) undo(asked);
  require_quorum();
  mirrors_.own_stamp = next.stamp;
  mirrors_.newest_seen = next;
}

// Too few devices took the commit. Left there, it would be the newest and spread to the others.
// A device that reported a failure may have taken it all the same.
void Transaction::undo(const std::vector<Mirror*>& asked) {
  mirrors_.own_stamp = 0;  // the next commit must outrun what stays of this one
  for (const Mirror* mirror : asked) {
    attempt([&] {
      Device device(mirror->path, mirrors_.options);
      undo_on(device);
    });
  }
}

// It keeps the failed commit's number: no device may get more than one ahead of a quorum.
void Transaction::undo_on(Device& device) {
  const Header& failed = change_header();
  const std::optional<Header> found = device.begin(Access::WRITE);
  if (found && found->version() == header_.version()) {
    // It may lie whole in the log all the same, where a crash would revive it. This writes over it.
    device.put(header_);
    device.commit();
  }
  if (!found || found->version() != failed.version()) return;  // not taken, or built upon
  std::for_each(changes_.rbegin(), changes_.rend(), [&](const Change& change) {
    device.erase(change.id);
    if (change.before) device.insert(*change.before);
  });
  Header restored = header_;
  restored.era = failed.era;
  restored.commit = failed.commit;
  restored.stamp = failed.stamp + 1;
  device.put(restored);
  device.commit();
}

}  // namespace store
