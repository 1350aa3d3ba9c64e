// A node's cache of keys: their attributes, small values and subkey lists and, on the master,
// their storage keys and sharing maps. Any thread may call any operation; no other lock of the
// registry is taken under the cache's. Names are full and valid; the cache works out their depths.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/store_key.h"
#include "records/context.h"
#include "records/values.h"

inline constexpr uint32_t QELCH_HASHTABLE_MAX = 32;  // deeper keys are never cached
inline constexpr uint32_t QELCH_MAX_VALUE_SIZE = 4096;

inline constexpr uint32_t QELCH_NO_HANDLE = QELIX_ERR_BAD_HANDLE;  // cached, without a storage key
inline constexpr uint32_t QELCH_NOT_CACHED = 81;
inline constexpr uint32_t QELCH_ALREADY_CACHED = 82;
inline constexpr uint32_t QELCH_NO_VALUE = 84;
inline constexpr uint32_t QELCH_OVERTAKEN = 85;  // a later change conflicts with the copy

// Marks a moment in the history of the changes that the master has pushed to this node.
enum class qelch_ticket : uint64_t {};

// To be taken BEFORE the request whose answer is to be cached leaves for the master.
qelch_ticket ch_take_ticket(qelch_ctx* cache);

// On whose behalf the cache is changed.
struct qelch_access {
  static constexpr uint32_t LOCAL_USE = 1;
  static constexpr uint32_t PLAIN = 2;
  static constexpr uint32_t RECORD = 4;
  static constexpr uint32_t CHECK = 8;

  // The master's handlers, and any node dropping its own copies.
  static qelch_access plain(uint32_t seqid = 0) { return {PLAIN, seqid}; }
  // The master's own key operations, which count their uses of a storage key.
  static qelch_access local_use(uint32_t seqid = 0) { return {LOCAL_USE, seqid}; }
  // A change that the master pushed: it is recorded, whether the key is cached or not.
  static qelch_access pushed(uint32_t seqid) { return {PLAIN | RECORD, seqid}; }
  // A copy of the master's answer: it is refused when a pushed change may have overtaken it.
  static qelch_access copy(uint32_t seqid, qelch_ticket ticket) {
    return {PLAIN | CHECK, seqid, ticket};
  }

  uint32_t accesstype = PLAIN;
  uint32_t seqid = 0;
  qelch_ticket ticket{};
};

uint32_t ch_init(qelch_ctx** cache, qelix_ctx* ctx);
void ch_terminate(qelch_ctx* cache);
uint32_t ch_dump_ctx(qelch_ctx* cache);

// ---- Reading. Each gives QELCH_NOT_CACHED for a key that is not cached. ----

// 0 with the storage key, or QELCH_NO_HANDLE.
uint32_t qelch_open(qelch_ctx* cache, std::string_view name, StoreKey& key, qelch_access access);
uint32_t ch_close(qelch_ctx* cache, std::string_view name);  // ends a local use

// QELIX_ERR_INTERNAL when no attribute, or no list, is cached.
uint32_t qelch_get_security(qelch_ctx* cache, std::string_view name, qelix_security& security);
uint32_t ch_get_enum_info(qelch_ctx* cache, std::string_view name, SubkeyList& subkeys);

// QELCH_NO_VALUE, or the type and the size; a buffer that is too small is left alone.
uint32_t ch_get_value(qelch_ctx* cache, std::string_view name, uint32_t& type,
                      std::span<char> buffer, uint32_t& size);

// ---- Changing. A key that cannot be cached is no failure of a request: results may be ignored.

// Each caches the key with its ancestors first. `key` may be empty and `security` null; on the
// master a storage key comes with its attribute.
uint32_t ch_insert(qelch_ctx* cache, std::string_view name, const StoreKey& key,
                   const qelix_security* security, qelch_access access);
// A value that is too long drops the cached one instead.
uint32_t ch_set_value(qelch_ctx* cache, std::string_view name, ValueView value,
                      qelch_access access);
uint32_t ch_set_security(qelch_ctx* cache, std::string_view name, const qelix_security& security,
                         qelch_access access);
uint32_t ch_set_enum_info(qelch_ctx* cache, std::string_view name, const SubkeyList& subkeys,
                          qelch_access access);

uint32_t ch_delete_value(qelch_ctx* cache, std::string_view name, qelch_access access);
uint32_t ch_reset_enum_info(qelch_ctx* cache, std::string_view name, qelch_access access);
// Also drops the parent's subkey list. Without `recurse` a key with cached children stays.
uint32_t ch_delete(qelch_ctx* cache, std::string_view name, bool recurse, qelch_access access);
uint32_t ch_clear_cache(qelch_ctx* cache, qelch_access access);

// When the master has left: no answer that was asked for before now is cached any more.
void ch_clear_actiontable(qelch_ctx* cache);

// ---- Sharing maps: on the master, the nodes that may hold a key's value ----

// A key without a map starts from `default_map` and from the nodes of every map that left the cache
// with its key.
uint32_t qelch_get_sharing_map(qelch_ctx* cache, std::string_view name, const NodeMap& default_map,
                               NodeMap& map);
uint32_t qelch_set_sharing_map(qelch_ctx* cache, std::string_view name, uint32_t node,
                               const NodeMap& default_map);
// Only after every other node has dropped the value.
uint32_t qelch_reset_sharing_map(qelch_ctx* cache, std::string_view name, uint32_t local_node,
                                 uint32_t node);
void ch_cleanup_sharing_map(qelch_ctx* cache, uint32_t node);
