// Where the cache keeps its keys: one hash table for each depth, and the tree that links them.
// Nothing here locks; the cache's lock is held, exclusively for whatever adds or removes a key.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "platform/clock.h"
#include "platform/strhash.h"
#include "util/allocator.h"
#include "util/key_name.h"

// A cached key. Its ancestors are cached too.
struct hashelement {
  static constexpr uint32_t NO_SUBKEYS = 0xFFFFFFFF;

  GuardedText keyname;
  GuardedText hashkey;
  uint32_t depth = 0;
  Date created;
  std::atomic<uint32_t> access_num = 0;

  std::mutex mutex;  // covers the next block while the cache's lock is held shared
  bool keyvalue_cached = false;
  uint32_t datatype = QELIX_TYPE_EMPTY;
  GuardedBytes keyvalue;
  qelix_security keysecurity{};  // empty: not cached
  GuardedBytes enum_subkey_list;
  uint32_t enum_subkey_num_total = 0;  // 0: not cached
  StoreKey backend_keyhandle;
  uint32_t localaccess_count = 0;
  std::optional<NodeMap> sharing_map;

  hashelement* parent = nullptr;  // null at the top level
  uint32_t parent_slot = 0;
  std::vector<hashelement*, GuardedAllocator<hashelement*>> cached_subkey_list;  // null: free
  uint32_t cached_num_subkey = 0;
  uint32_t cached_first_free_subkey = 0;

  void drop_value();
  void drop_subkey_list();
};

// The keys of one depth. The capacity and its marks only grow: no key leaves to make room.
struct qelch_ht {
  explicit qelch_ht(uint32_t depth);

  uint32_t hashkey_num = 0;
  uint32_t hashkey_num_max;
  uint32_t hashkey_num_lwm;
  uint32_t hashkey_num_hwm;
  StringTable<Owned<hashelement>> hashtable;
};

// A key is filed under its last component and a hash of the rest, so two keys can collide.
class HashKey {
 public:
  explicit HashKey(const KeyNameParts& name);
  [[nodiscard]] std::string_view text() const { return {text_.data(), length_}; }

 private:
  static constexpr size_t SIZE = 274;

  std::array<char, SIZE> text_;
  size_t length_ = 0;
};

class KeyTables {
 public:
  KeyTables();

  // Null for a key that is not cached, also when another holds its hash key.
  hashelement* ch_keycached(std::string_view name);

  // The key's element, made with those of its ancestors when it is not cached; a key that collides
  // with one of them is displaced. Null for a key that is too deep.
  hashelement* find_or_insert(std::string_view name);

  // Removes the element with everything cached below it.
  void ch_hash_t_del(hashelement& element);

  template <typename Visit>
  void for_each(Visit visit) {
    for (const Owned<qelch_ht>& table : hashtable_array) {
      if (!table) continue;
      table->hashtable.strhash_for_each([&](const auto&, const auto& element) { visit(*element); });
    }
  }

  // The nodes of every sharing map that went with its key. They may still hold the value.
  NodeMap& orphaned_sharers() { return orphaned_sharers_; }

  void dump();

 private:
  qelch_ht& table_for(uint32_t depth);
  hashelement* ch_hash_read(uint32_t depth, std::string_view hashkey);
  hashelement& ch_hash_insert(Owned<hashelement> element, hashelement* parent);

  std::array<Owned<qelch_ht>, QELCH_HASHTABLE_MAX> hashtable_array;  // by depth - 1; made on demand
  NodeMap orphaned_sharers_;
};

void ch_dump_hashtable(qelch_ht& table);
