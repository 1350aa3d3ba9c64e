// An open store: its configuration, its mirrors, and the frames that every call on it runs in.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/store.h"
#include "platform/store/locations.h"
#include "platform/store/open_key.h"
#include "platform/store/transaction.h"

struct qelp_ctx {
  using Work = std::function<void(store::Transaction&)>;

  qelp_ctx(std::string node_home, uint32_t store_kind, uint32_t context_level);

  // Runs `work` under the mutex, provided that the store is open.
  template <typename Locked>
  uint32_t call(const Locked& work) {
    return store::attempt([&] {
      const std::lock_guard lock(mutex);
      if (!is_open) throw store::Failure(QELIX_ERR_STORAGE, "the store is closed");
      work();
    });
  }
  uint32_t reading(const Work& work) {
    return call([&] { read(work); });
  }
  uint32_t writing(const Work& work) {
    return call([&] { write(work); });
  }

  // The rest need the mutex, and throw.

  // Follows etc/node.ini; false when the devices stay the same.
  bool follow_config();
  void use_devices(const DeviceLocations& locations);
  void open();
  void close();

  void read(const Work& work, store::Quorum quorum = store::Quorum::HALF);
  // Commits what `work` changed. The devices are brought level with each other first.
  void write(const Work& work);
  void take_over();
  void recover();

  [[nodiscard]] const DeviceLocations& devices() const { return store::devices_of(config, kind); }
  [[nodiscard]] bool is_server() const { return level == QELIX_LEVEL_SERVER; }
  [[nodiscard]] bool is_master() const {
    return epoch.has_value() || (is_server() && kind == QELIX_KIND_NAX);
  }

  const std::string home;
  const uint32_t kind;
  const uint32_t level;

  std::atomic<bool> is_closing{false};  // ends a wait for a device, so that the mutex comes free
  store::KeyMemory key_memory;

  std::mutex mutex;
  bool is_open = false;
  std::string config_text;
  NodeConfig config;
  store::Mirrors mirrors;
  std::vector<Descriptor> claims;
  std::optional<uint64_t> epoch;  // under which this is the master
  qelix_state noticed_state = qelix_state::NONE;

 private:
  void level_and_commit(store::Quorum quorum, const Work& authorise, const Work& work);
  // Whether the devices in use here that hold a registry are more than half of `locations`.
  [[nodiscard]] bool holds_majority_of(const DeviceLocations& locations) const;
  void require_mastership(const store::Header& header);
};

namespace store {

Failure stale_config();

// `size` is the buffer's capacity, and becomes the number of bytes whether or not they fit.
uint32_t hand_out(std::string_view bytes, void* buffer, uint32_t& size);

}  // namespace store
