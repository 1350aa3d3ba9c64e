// A string-keyed table with the bucket count and bucket function that its user gives. Each bucket
// is a hash table of its own, so that a few buckets may hold any number of keys. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

template <typename Value>
class StringTable {
 public:
  using BucketFunction = uint32_t (*)(std::string_view key, uint32_t bucket_count);

  StringTable(BucketFunction bucket_of, uint32_t bucket_count)
      : bucket_of_(bucket_of), buckets_(bucket_count) {}

  // False when the key is taken.
  bool strhash_insert(std::string_view key, Value value) {
    return bucket(key).try_emplace(std::string(key), std::move(value)).second;
  }

  // Null when the key is absent; else valid until the key is removed.
  Value* strhash_search(std::string_view key) {
    Bucket& entries = bucket(key);
    const auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second;
  }

  // Hands the value back; an empty one when the key is absent.
  Value strhash_remove(std::string_view key) {
    Bucket& entries = bucket(key);
    const auto found = entries.find(key);
    return found == entries.end() ? Value{} : std::move(entries.extract(found).mapped());
  }

  // Calls visit(key, value), which must not add or remove keys.
  template <typename Visit>
  void strhash_for_each(Visit visit) {
    for (Bucket& entries : buckets_) {
      for (auto& [key, value] : entries) visit(key, value);
    }
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Bucket = std::unordered_map<std::string, Value, Hash, std::equal_to<>>;

  Bucket& bucket(std::string_view key) {
    return buckets_[bucket_of_(key, static_cast<uint32_t>(buckets_.size()))];
  }

  BucketFunction bucket_of_;
  std::vector<Bucket> buckets_;
};
