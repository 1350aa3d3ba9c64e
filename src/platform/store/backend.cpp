#include "platform/store/backend.h"

#include <algorithm>

#include "platform/diag.h"
#include "platform/durable_file.h"

using namespace store;

qelp_ctx::qelp_ctx(std::string node_home, uint32_t store_kind, uint32_t context_level)
    : home(std::move(node_home)), kind(store_kind), level(context_level) {
  // A server has a cache of its own, and must outwait a paused predecessor.
  mirrors.options.large_page_cache = !is_server();
  if (is_server()) mirrors.options.patience.limit.reset();
  mirrors.options.patience.cancelled = &is_closing;
}

bool qelp_ctx::follow_config() {
  std::string text;
  if (read_whole_file(node_config_path(home), text) == 0 && text == config_text && is_open) {
    return false;
  }
  NodeConfig next = load_config(home);
  const DeviceLocations locations = devices_of(next, kind);
  if (count_devices(locations) == 0) {
    throw Failure(QELIX_ERR_NOT_CONFIGURED, node_config_path(home) + " names no device");
  }
  const bool differs = locations != devices();
  const bool spans_hosts =
      kind == QELIX_KIND_VUX && next.membership.provider == MembershipConfig::Provider::ETCD;
  mirrors.options.journal = spans_hosts ? Journal::ROLLBACK : Journal::WRITE_AHEAD;
  devices_of(next, kind) = devices();  // until the new ones are in use
  config = std::move(next);
  use_devices(locations);
  config_text = std::move(text);
  return differs;
}

void qelp_ctx::use_devices(const DeviceLocations& locations) {
  const DeviceLocations paths = device_paths(config, kind, locations);
  if (is_server()) claims = claim_devices(paths, Claim::SHARED);
  mirrors.configure(paths, locations);
  devices_of(config, kind) = locations;
}

void qelp_ctx::open() {
  Header header;
  const auto look = [&](Transaction& view) { header = view.header(); };
  read(look, Quorum::MAJORITY);
  // This node died between recording a new set of devices and writing it to its configuration.
  if (is_server() && header.devices != devices() && header.changed_by == config.node_number &&
      header.previous_devices == devices()) {
    diag_trace(VUXAPI, 0, "qelp_init: completing this node's interrupted change of a device");
    // Perhaps only the device that goes has the record.
    Transaction(mirrors, Access::WRITE, Quorum::MAJORITY).catch_up();
    update_config(home, [&](NodeConfig& stored) { devices_of(stored, kind) = header.devices; });
    follow_config();
    read(look, Quorum::MAJORITY);
  }
  if (header.format > QELP_FORMAT_CURRENT) {
    throw Failure(QELIX_ERR_VERSION, "the store's format is newer than this software");
  }
  key_memory.reset(is_master());
  is_open = true;
}

void qelp_ctx::close() {
  is_open = false;
  key_memory.reset(false);
  mirrors.configure({});
  claims.clear();
}

// A store that records other devices than those in use here has moved on. If the node's
// configuration knows where to, that is followed. Otherwise a tool reads the keys only while the
// devices that this node holds are a majority of the store's, which every commit since has met. A
// server reads what it needs to join, and serves no reads of its own before the master repairs it.
void qelp_ctx::read(const Work& work, Quorum quorum) {
  for (bool may_follow = true;; may_follow = follow_config()) {
    Transaction view(mirrors, Access::READ, quorum);
    if (view.header().devices == devices()) return work(view);
    if (!may_follow) {
      if (!is_server() && !holds_majority_of(view.header().devices)) {
        view.refuse_reads(stale_config());
      }
      return work(view);
    }
  }
}

bool qelp_ctx::holds_majority_of(const DeviceLocations& locations) const {
  const auto is_named = [&](const Mirror& mirror) {
    return mirror.header && std::ranges::count(locations, mirror.location) != 0;
  };
  const auto named = static_cast<uint32_t>(std::ranges::count_if(mirrors.all, is_named));
  return 2 * named > count_devices(locations);
}

void qelp_ctx::level_and_commit(Quorum quorum, const Work& authorise, const Work& work) {
  bool has_outrun = false;
  for (;;) {
    std::optional<Transaction> held(std::in_place, mirrors, Access::WRITE, quorum);
    Transaction& change = *held;
    if (change.header().devices != devices()) {
      held.reset();
      if (follow_config()) continue;
      throw stale_config();
    }
    authorise(change);
    if (change.catch_up()) continue;

    // A device that is away may hold one more commit, of a writer that died. An empty commit takes
    // that number, so that no change that is acknowledged from here on can lose against it.
    if (change.is_degraded() && change.header().stamp != mirrors.own_stamp && !has_outrun) {
      change.change_header();
      change.commit();
      has_outrun = true;
      continue;
    }
    work(change);
    for (const Transaction::Change& row : change.changes()) key_memory.forget(row.name);
    change.commit();
    // What a master has just written holds until it writes again: nobody else writes.
    for (const Transaction::Learned& known : change.lasting()) {
      key_memory.remember(*known.key.get(), known.info);
    }
    return;
  }
}

void qelp_ctx::require_mastership(const Header& header) {
  if (epoch ? *epoch == header.epoch : !is_server() || is_master()) return;
  key_memory.reset(false);
  throw Failure(QELIX_ERR_NOT_MASTER, "another server is the store's master");
}

void qelp_ctx::write(const Work& work) {
  level_and_commit(
      Quorum::HALF, [&](Transaction& change) { require_mastership(change.header()); }, work);
}

// On a majority, so that the new epoch meets every half on which a predecessor could commit.
void qelp_ctx::take_over() {
  mirrors.revive();
  uint64_t raised = 0;
  level_and_commit(
      Quorum::MAJORITY, [](Transaction&) {},
      [&](Transaction& change) { raised = ++change.change_header().epoch; });
  epoch = raised;
  key_memory.reset(true);
}

void qelp_ctx::recover() {
  mirrors.revive();
  bool has_blanks = false;
  write([&](Transaction&) { has_blanks = mirrors.create_missing(); });
  if (has_blanks) write([](Transaction&) {});
}

Failure store::stale_config() {
  return {QELIX_ERR_STALE_CONFIG, "the store has other devices than etc/node.ini names"};
}

uint32_t store::hand_out(std::string_view bytes, void* buffer, uint32_t& size) {
  const uint32_t capacity = std::exchange(size, static_cast<uint32_t>(bytes.size()));
  if (bytes.size() > (buffer == nullptr ? 0 : capacity)) {
    return report(QELIX_ERR_BUF_TOO_SMALL, "the buffer is too small");
  }
  std::ranges::copy(bytes, static_cast<char*>(buffer));
  return QELIX_OK;
}
