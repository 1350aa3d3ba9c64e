// Open keys, and how a master knows that what it read of one still holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/store.h"

struct qelp_key {
  std::atomic<uint32_t> references{1};
  uint32_t depth = 0;
  uint64_t generation = 0;  // in which the size and the attribute were read; 0: never
  std::unique_ptr<char[]> name;
  size_t name_size = 0;
  size_t name_hash = 0;
  uint32_t value_size = 0;
  qelix_security security{};
  std::mutex mutex;  // for the generation, the size and the attribute
};

namespace store {

StoreKey make_key(std::string_view name);

inline std::string_view name_of(const StoreKey& key) {
  return {key.get()->name.get(), key.get()->name_size};
}

// Names are spread over a fixed number of counters, and a change advances its name's counter. Only
// recall may be called without the store's mutex.
class KeyMemory {
 public:
  // Worth trusting only in a master, whose changes are the only ones.
  void reset(bool trusted);
  void forget(std::string_view name);
  void remember(qelp_key& key, const qelp_key_info& info);
  std::optional<qelp_key_info> recall(qelp_key& key) const;

 private:
  // So many that a master's writes seldom make it forget the keys that they did not change: a
  // batch advances a counter for each of its keys.
  static constexpr size_t COUNTERS = size_t{1} << 16;

  [[nodiscard]] uint64_t generation_of(size_t name_hash) const;

  bool trusted_ = false;
  // Made when it is first trusted, and all 0 while it is not.
  std::unique_ptr<std::atomic<uint64_t>[]> counters_;
  std::atomic<std::atomic<uint64_t>*> generations_{nullptr};
};

}  // namespace store
