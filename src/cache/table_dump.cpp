#include <chrono>

#include "cache/key_tables.h"
#include "platform/diag.h"
#include "util/field_dump.h"

namespace {

void dump_contents(const FieldDump& dump, const hashelement& element) {
  dump.number("keyvalue_cached", element.keyvalue_cached ? 1 : 0);
  for (size_t i = 0; i < element.keyvalue.size(); ++i) {
    diag_trace(VUXCAC, 0, "ch_dump_hashelement: hashelement->keyvalue[%zu]=0x%x", i,
               static_cast<unsigned char>(element.keyvalue[i]));
  }
  dump.number("keyvalue_size", std::ssize(element.keyvalue));
  dump.number("datatype", element.datatype);
  qela_dump_qelix_security(element.keysecurity);
  const GuardedBytes& list = element.enum_subkey_list;
  if (list.empty()) {
    diag_trace(VUXCAC, 0, "ch_dump_hashelement: skipping hashelement->enum_subkey_list");
  } else {
    dump.text("enum_subkey_list", {list.data(), list.size()});
  }
  dump.number("enum_subkey_list_len", std::ssize(list));
  dump.number("enum_subkey_num_total", static_cast<int32_t>(element.enum_subkey_num_total));
  dump.pointer("backend_keyhandle", element.backend_keyhandle.get());
  dump.number("localaccess_count", element.localaccess_count);
  if (element.sharing_map) qelu_dump_bitmap(VUXCAC, 0, element.sharing_map->bytes);
}

void dump_children(const FieldDump& dump, const hashelement& element) {
  const auto& slots = element.cached_subkey_list;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] == nullptr) {
      diag_trace(VUXCAC, 0, "ch_dump_hashelement: hashelement->cached_subkey_list[%zu] is NULL", i);
    } else {
      dump.text("cached_subkey_list[" + std::to_string(i) + "]", slots[i]->hashkey);
    }
  }
  dump.number("cached_num_subkey", element.cached_num_subkey);
  dump.number("cached_max_subkey", static_cast<int64_t>(slots.capacity()));
  dump.number("cached_first_free_subkey", element.cached_first_free_subkey);
}

void ch_dump_hashelement(hashelement& element) {
  using namespace std::chrono_literals;
  const std::lock_guard lock(element.mutex);
  const FieldDump dump(VUXCAC, "ch_dump_hashelement", "hashelement");
  dump.text("keyname", element.keyname);
  dump.text("hashkey", element.hashkey);
  dump.number("depth", element.depth);
  dump_contents(dump, element);
  dump.number("access_num", element.access_num);
  dump.number("access_timestamp_ms", element.created.time_since_epoch() % 1s / 1ms);
  dump_children(dump, element);
}

}  // namespace

void ch_dump_hashtable(qelch_ht& table) {
  table.hashtable.strhash_for_each([](const std::string& key, const Owned<hashelement>& element) {
    diag_trace(VUXCAC, 0,
               "ch_dump_hashtable: begin dumping hash value with key %s in hashtable->hashtable",
               key.c_str());
    ch_dump_hashelement(*element);
    diag_trace(VUXCAC, 0,
               "ch_dump_hashtable: end dumping hash value with key %s in hashtable->hashtable",
               key.c_str());
  });
  const FieldDump dump(VUXCAC, "ch_dump_hashtable", "hashtable");
  dump.number("hashkey_num", table.hashkey_num);
  dump.number("hashkey_num_max", table.hashkey_num_max);
  dump.number("hashkey_num_lwm", table.hashkey_num_lwm);
  dump.number("hashkey_num_hwm", table.hashkey_num_hwm);
}
