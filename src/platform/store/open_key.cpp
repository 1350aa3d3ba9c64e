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
  if (!counters_) {
    counters_ = std::make_unique<std::atomic<uint64_t>[]>(COUNTERS);
    generations_.store(counters_.get(), std::memory_order_release);
  }
  const uint64_t generation = trusted ? new_generation() : 0;
  for (size_t i = 0; i < COUNTERS; ++i) counters_[i] = generation;
}

void KeyMemory::forget(std::string_view name) {
  if (trusted_) counters_[hash_of(name) % COUNTERS] = new_generation();
}

uint64_t KeyMemory::generation_of(size_t name_hash) const {
  const std::atomic<uint64_t>* generations = generations_.load(std::memory_order_acquire);
  return generations == nullptr ? 0 : generations[name_hash % COUNTERS].load();
}

void KeyMemory::remember(qelp_key& key, const qelp_key_info& info) {
  const std::lock_guard lock(key.mutex);
  key.generation = generation_of(key.name_hash);
  key.security = info.security;
  key.value_size = info.value_size;
}

std::optional<qelp_key_info> KeyMemory::recall(qelp_key& key) const {
  const std::lock_guard lock(key.mutex);
  if (key.generation == 0 || key.generation != generation_of(key.name_hash)) return std::nullopt;
  return qelp_key_info{key.security, key.value_size};
}

}  // namespace store
