#include "platform/store/open_key.h"

#include "platform/store/record.h"

void qelp_retain(qelp_key* key) { key->references.fetch_add(1, std::memory_order_relaxed); }

void qelp_close(qelp_key* key) {
  if (key->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete key;
}

const char* qelp_key_name(const qelp_key* key) { return key->name.get(); }

uint32_t qelp_key_depth(const qelp_key* key) { return key->depth; }

namespace store {
namespace {

// No two stores of a process share a generation, as a key may outlive its store.
uint64_t new_generation() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

size_t hash_of(std::string_view name) { return std::hash<std::string_view>()(name); }

}  // namespace

StoreKey make_key(std::string_view name) {
  auto key = std::make_unique<qelp_key>();
  key->depth = depth_of(name);
  key->name = std::make_unique<char[]>(name.size() + 1);
  key->name_size = name.copy(key->name.get(), name.size());
  key->name_hash = hash_of(name);
  return StoreKey(key.release());
}

void KeyMemory::reset(bool trusted) {
  if (!trusted && !trusted_) return;
  trusted_ = trusted;
  const uint64_t generation = trusted ? new_generation() : 0;
  for (auto& counter : generations_) counter = generation;
}

void KeyMemory::forget(std::string_view name) {
  if (trusted_) generations_[hash_of(name) % COUNTERS] = new_generation();
}

void KeyMemory::remember(qelp_key& key, const qelp_key_info& info) {
  const std::lock_guard lock(key.mutex);
  key.generation = generations_[key.name_hash % COUNTERS];
  key.security = info.security;
  key.value_size = info.value_size;
}

std::optional<qelp_key_info> KeyMemory::recall(qelp_key& key) const {
  const std::lock_guard lock(key.mutex);
  if (key.generation == 0 || key.generation != generations_[key.name_hash % COUNTERS]) {
    return std::nullopt;
  }
  return qelp_key_info{key.security, key.value_size};
}

}  // namespace store
