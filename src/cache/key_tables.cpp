#include "cache/key_tables.h"

#include <algorithm>
#include <charconv>

#include "platform/diag.h"
#include "util/field_dump.h"
#include "util/hash.h"
#include "util/text.h"

namespace {

constexpr uint32_t TAIL_SEED = 0x4903193D;
constexpr uint32_t TAIL_MASK = 0x7FFFFFFF;
constexpr std::string_view TAIL_MARK = "_@@";
constexpr uint32_t FIRST_TABLES = 5;
constexpr uint32_t LOW_MARK_PERCENT = 20;
constexpr uint32_t HIGH_MARK_PERCENT = 80;
constexpr uint32_t FIRST_CHILD_SLOTS = 10;

uint32_t ch_hash_size_for_depth(uint32_t depth) {
  constexpr std::array<uint32_t, 4> UPPER_LEVELS = {5, 40, 80, 400};
  constexpr uint32_t DEEPER_LEVELS = 40;
  return depth <= UPPER_LEVELS.size() ? UPPER_LEVELS[depth - 1] : DEEPER_LEVELS;
}

uint32_t ch_hash_func(std::string_view hashkey, uint32_t bucket_count) {
  const uint32_t bucket = u_hash_str(hashkey, bucket_count);
  diag_trace(VUXCAC, 4, "ch_hash_func: Slot for hashkey %.*s with hashtable size %d is %d",
             VIEW_ARGS(hashkey), bucket_count, bucket);
  return bucket;
}

Owned<hashelement> ch_hash_create_element(std::string_view name, std::string_view hashkey,
                                          uint32_t depth) {
  Owned<hashelement> element = u_new<hashelement>();
  if (!element) throw std::bad_alloc();
  element->keyname = name;
  element->hashkey = hashkey;
  element->depth = depth;
  element->created = date_now();
  return element;
}

// The one step of linking a child that can fail.
void reserve_child_slot(hashelement& parent) {
  auto& slots = parent.cached_subkey_list;
  if (parent.cached_first_free_subkey < slots.capacity()) return;
  diag_trace(VUXCAC, 4, "ch_hash_update_hashelement: NEED TO UPDATE SUBKEY LIST current size = %zu",
             slots.size());
  slots.reserve(std::max<size_t>(FIRST_CHILD_SLOTS, 2 * slots.size()));
}

void ch_hash_update_hashelement(hashelement& parent, hashelement& child) {
  auto& slots = parent.cached_subkey_list;
  const uint32_t slot = parent.cached_first_free_subkey;
  if (slot == slots.size()) slots.push_back(nullptr);
  slots[slot] = &child;
  child.parent = &parent;
  child.parent_slot = slot;
  const bool full = ++parent.cached_num_subkey == slots.size();
  const auto next_free = full ? slots.end() : std::find(slots.begin() + slot, slots.end(), nullptr);
  parent.cached_first_free_subkey = static_cast<uint32_t>(next_free - slots.begin());
}

void unlink_from_parent(const hashelement& child) {
  hashelement* parent = child.parent;
  if (parent == nullptr) return;
  parent->cached_subkey_list[child.parent_slot] = nullptr;
  --parent->cached_num_subkey;
  parent->cached_first_free_subkey = std::min(parent->cached_first_free_subkey, child.parent_slot);
}

}  // namespace

void hashelement::drop_value() {
  keyvalue_cached = false;
  datatype = QELIX_TYPE_EMPTY;
  keyvalue = GuardedBytes();
}

void hashelement::drop_subkey_list() {
  enum_subkey_num_total = 0;
  enum_subkey_list = GuardedBytes();
}

qelch_ht::qelch_ht(uint32_t depth)
    : hashkey_num_max(ch_hash_size_for_depth(depth)),
      hashkey_num_lwm(hashkey_num_max * LOW_MARK_PERCENT / 100),
      hashkey_num_hwm(hashkey_num_max * HIGH_MARK_PERCENT / 100),
      hashtable(ch_hash_func, hashkey_num_max) {
  diag_trace(VUXCAC, 2,
             "ch_hash_init:1: Hash Table initialized : Depth : [%d] Max num : [%d] LWM num : [%d] "
             "HWM num : [%d]",
             depth, hashkey_num_max, hashkey_num_lwm, hashkey_num_hwm);
}

HashKey::HashKey(const KeyNameParts& name) {
  char* end = std::ranges::copy(name.last.substr(0, QELIX_MAX_COMPONENT), text_.data()).out;
  end = std::ranges::copy(TAIL_MARK, end).out;
  end = std::to_chars(end, text_.data() + SIZE, u_lookup2(name.prefix, TAIL_SEED) & TAIL_MASK).ptr;
  length_ = end - text_.data();
}

KeyTables::KeyTables() {
  for (uint32_t depth = 1; depth <= FIRST_TABLES; ++depth) table_for(depth);
  diag_trace(VUXCAC, 4, "ch_init: Initialized first 5 hashtables");
}

qelch_ht& KeyTables::table_for(uint32_t depth) {
  Owned<qelch_ht>& table = hashtable_array[depth - 1];
  if (!table) table = u_new<qelch_ht>(depth);
  if (!table) throw std::bad_alloc();
  return *table;
}

hashelement* KeyTables::ch_hash_read(uint32_t depth, std::string_view hashkey) {
  const Owned<qelch_ht>& table = hashtable_array[depth - 1];
  const Owned<hashelement>* found = table ? table->hashtable.strhash_search(hashkey) : nullptr;
  return found != nullptr ? found->get() : nullptr;
}

hashelement* KeyTables::ch_keycached(std::string_view name) {
  const KeyNameParts parts = qelu_get_keydepth(name);
  if (parts.depth == 0) {
    diag_trace(VUXCAC, 4, "ch_keycached: THE KEY IS EMPTY");
    return nullptr;
  }
  if (parts.depth > QELCH_HASHTABLE_MAX) {
    diag_trace(VUXCAC, 4,
               "ch_keycached: Key [%.*s] has depth %d and is > QELCH_HASHTABLE_MAX. Key is not "
               "cached.",
               VIEW_ARGS(name), parts.depth);
    return nullptr;
  }
  const HashKey hashkey(parts);
  hashelement* element = ch_hash_read(parts.depth, hashkey.text());
  if (element == nullptr) {
    diag_trace(VUXCAC, 4, "ch_keycached:Hashkey %.*s not cached", VIEW_ARGS(hashkey.text()));
    return nullptr;
  }
  if (element->keyname != name) {
    diag_trace(VUXCAC, 4, "ch_keycached: Hashkey %s collided, but not cached",
               element->hashkey.c_str());
    return nullptr;
  }
  return element;
}

hashelement* KeyTables::find_or_insert(std::string_view name) {
  const KeyNameParts parts = qelu_get_keydepth(name);
  if (parts.depth == 0 || parts.depth > QELCH_HASHTABLE_MAX) return nullptr;
  const HashKey hashkey(parts);
  if (hashelement* holder = ch_hash_read(parts.depth, hashkey.text())) {
    if (holder->keyname == name) return holder;
    diag_trace(VUXCAC, 2,
               "ch_insert: Collided with key %s, hashkey %s\n Evicting recursively to make space",
               holder->keyname.c_str(), holder->hashkey.c_str());
    ch_hash_t_del(*holder);
  }
  hashelement* parent = parts.depth > 1 ? find_or_insert(parts.prefix) : nullptr;
  return &ch_hash_insert(ch_hash_create_element(name, hashkey.text(), parts.depth), parent);
}

hashelement& KeyTables::ch_hash_insert(Owned<hashelement> element, hashelement* parent) {
  hashelement& filed = *element;
  qelch_ht& table = table_for(filed.depth);
  if (table.hashkey_num > table.hashkey_num_hwm) {
    table.hashkey_num_max *= 2;
    table.hashkey_num_hwm *= 2;
    table.hashkey_num_lwm *= 2;
    diag_trace(VUXCAC, 2,
               "ch_hash_insert:1: Hash Table reconfigured : Depth : [%d] Current num : [%d] Max "
               "num : [%d]",
               filed.depth, table.hashkey_num, table.hashkey_num_max);
  }
  if (parent != nullptr) reserve_child_slot(*parent);
  table.hashtable.strhash_insert(filed.hashkey, std::move(element));
  ++table.hashkey_num;
  if (parent != nullptr) ch_hash_update_hashelement(*parent, filed);
  return filed;
}

void KeyTables::ch_hash_t_del(hashelement& element) {
  for (hashelement* child : element.cached_subkey_list) {
    if (child != nullptr) ch_hash_t_del(*child);
  }
  if (element.localaccess_count != 0) {
    diag_trace(VUXCAC, 2,
               "ch_hash_destfunc: Closing backend handle for key [%s], hashkey [%s] where "
               "accesscount is still [%d]",
               element.keyname.c_str(), element.hashkey.c_str(), element.localaccess_count);
  }
  if (element.sharing_map) orphaned_sharers_ |= *element.sharing_map;
  unlink_from_parent(element);
  qelch_ht& table = table_for(element.depth);
  --table.hashkey_num;
  table.hashtable.strhash_remove(element.hashkey);
}

void KeyTables::dump() {
  const FieldDump dump(VUXCAC, "ch_dump_ctx", "qelchctx");
  for (size_t i = 0; i < hashtable_array.size(); ++i) {
    dump.nested("hashtable_array[" + std::to_string(i) + "]", [&] {
      if (hashtable_array[i]) return ch_dump_hashtable(*hashtable_array[i]);
      diag_trace(VUXCAC, 0, "ch_dump_hashtable: hashtable->hashtable is NULL");
    });
  }
}
