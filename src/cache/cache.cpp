#include "cache/cache.h"

#include <algorithm>
#include <new>

#include "cache/cache_context.h"
#include "util/field_dump.h"

namespace {

bool counts_use(qelch_access access) { return (access.accesstype & qelch_access::LOCAL_USE) != 0; }

bool ch_isempty_security(const qelix_security& security) {
  if (security.user_name[0] != '\0' || security.group_name[0] != '\0') return false;
  diag_trace(VUXCAC, 4, "ch_isempty_security: security attribute is empty");
  return true;
}

// Records a pushed change; false for a copy that has been overtaken.
bool record_or_check(qelch_ctx* cache, const char* function, std::string_view name,
                     qelch_access access, qelch_change type) {
  if ((access.accesstype & qelch_access::RECORD) != 0) {
    cache->actions.ch_insert_actiontable(name, access.seqid, type);
  } else if ((access.accesstype & qelch_access::CHECK) != 0 &&
             !cache->actions.ch_is_action_compat(name, access, type)) {
    diag_trace(VUXCAC, 1, "%s: Key [%.*s] with seqid [%d]. No cache update allowed.", function,
               VIEW_ARGS(name), access.seqid);
    return false;
  }
  return true;
}

// The frame of the operations that cache the key and then put something into its element. A `store`
// that runs out of memory must not leave the older content behind.
template <typename Store>
uint32_t insert_and_store(qelch_ctx* cache, const char* function, std::string_view name,
                          qelch_access access, qelch_change type, Store store) try {
  ch_trace_call(function, name);
  const std::lock_guard lock(cache->lock);
  if (!record_or_check(cache, function, name, access, qelch_change::INSERT) ||
      (type != qelch_change::INSERT && !record_or_check(cache, function, name, access, type))) {
    return QELCH_OVERTAKEN;
  }
  hashelement* element = cache->tables.ch_keycached(name);
  const bool was_cached = element != nullptr;
  if (was_cached) {
    diag_trace(VUXCAC, 4, "ch_insert: Key is already cached");
  } else if ((element = cache->tables.find_or_insert(name)) == nullptr) {
    return QELIX_ERR_INTERNAL;
  }
  store(*element);
  return was_cached && type == qelch_change::INSERT ? QELCH_ALREADY_CACHED : QELIX_OK;
} catch (const std::bad_alloc&) {
  return QELIX_ERR_NO_MEMORY;
}

// The frame of the operations that drop something from the key's element.
uint32_t drop_content(qelch_ctx* cache, const char* function, std::string_view name,
                      qelch_access access, qelch_change type, void (hashelement::*drop)()) {
  ch_trace_call(function, name);
  const std::shared_lock lock(cache->lock);
  if (!record_or_check(cache, function, name, access, type)) return QELCH_OVERTAKEN;
  return ch_on_element(cache, name, [&](hashelement& element) {
    (element.*drop)();
    return QELIX_OK;
  });
}

}  // namespace

uint32_t ch_init(qelch_ctx** cache, qelix_ctx* ctx) try {
  *cache = nullptr;
  const char* component = diag_register_component(VUXCAC, "VUX cache component");
  diag_trace(VUXCAC, 2, "ch_init: Successfully registered comp [%s] in huxd.", component);
  Owned<qelch_ctx> made = u_new<qelch_ctx>();
  if (!made) {
    diag_trace(VUXCAC, 4, "ch_init: Failed to allocate the memory for cache context");
    return QELIX_ERR_NO_MEMORY;
  }
  made->qelch_ctx_vuxctx = ctx;
  *cache = made.release();
  return QELIX_OK;
} catch (const std::bad_alloc&) {
  return QELIX_ERR_NOT_INITIALISED;
}

void ch_terminate(qelch_ctx* cache) { u_delete(cache); }

uint32_t ch_dump_ctx(qelch_ctx* cache) {
  const FieldDump dump(VUXCAC, "ch_dump_ctx", "qelchctx");
  if (dump.missing(cache)) return QELIX_ERR_INTERNAL;
  const std::shared_lock lock(cache->lock);
  cache->tables.dump();
  dump.pointer("qelch_ctx_vuxctx", cache->qelch_ctx_vuxctx);
  return QELIX_OK;
}

qelch_ticket ch_take_ticket(qelch_ctx* cache) { return cache->actions.take_ticket(); }

void ch_clear_actiontable(qelch_ctx* cache) {
  diag_trace(VUXCAC, 2, "ch_clear_actiontable: Clearing the action table");
  const std::lock_guard lock(cache->lock);  // no copy stands between its test and its store
  cache->actions.clear();
}

uint32_t qelch_open(qelch_ctx* cache, std::string_view name, StoreKey& key, qelch_access access) {
  return ch_with_element(cache, __func__, name, [&](hashelement& element) {
    if (!element.backend_keyhandle) return QELCH_NO_HANDLE;
    key = element.backend_keyhandle;
    if (counts_use(access)) ++element.localaccess_count;
    return QELIX_OK;
  });
}

uint32_t ch_close(qelch_ctx* cache, std::string_view name) {
  return ch_with_element(cache, __func__, name, [](hashelement& element) {
    if (element.localaccess_count > 0) --element.localaccess_count;
    return QELIX_OK;
  });
}

uint32_t qelch_get_security(qelch_ctx* cache, std::string_view name, qelix_security& security) {
  return ch_with_element(cache, __func__, name, [&](const hashelement& element) {
    if (ch_isempty_security(element.keysecurity)) return QELIX_ERR_INTERNAL;
    security = element.keysecurity;
    return QELIX_OK;
  });
}

uint32_t ch_get_enum_info(qelch_ctx* cache, std::string_view name, SubkeyList& subkeys) {
  subkeys = {};
  return ch_with_element(cache, __func__, name, [&](const hashelement& element) {
    if (element.enum_subkey_num_total == 0) {
      diag_trace(VUXCAC, 4, "ch_get_enum_info: Enum subkey info not cache");
      return QELIX_ERR_INTERNAL;
    }
    if (element.enum_subkey_num_total == hashelement::NO_SUBKEYS) {
      diag_trace(VUXCAC, 4, "ch_get_enum_info: Key has not subkeys");
      return QELIX_OK;
    }
    subkeys.names.assign(element.enum_subkey_list.data(), element.enum_subkey_list.size());
    subkeys.count = element.enum_subkey_num_total;
    return QELIX_OK;
  });
}

uint32_t ch_get_value(qelch_ctx* cache, std::string_view name, uint32_t& type,
                      std::span<char> buffer, uint32_t& size) {
  return ch_with_element(cache, __func__, name, [&](const hashelement& element) {
    if (!element.keyvalue_cached) return QELCH_NO_VALUE;
    type = element.datatype;
    size = static_cast<uint32_t>(element.keyvalue.size());
    diag_trace(VUXCAC, 4, "ch_get_value: key [%s] value size [%d] dtype [%d]",
               element.keyname.c_str(), size, type);
    if (size > buffer.size()) return QELIX_ERR_BUF_TOO_SMALL;
    std::ranges::copy(element.keyvalue, buffer.begin());
    return QELIX_OK;
  });
}

uint32_t ch_insert(qelch_ctx* cache, std::string_view name, const StoreKey& key,
                   const qelix_security* security, qelch_access access) {
  const auto store = [&](hashelement& element) {
    if (security != nullptr) element.keysecurity = *security;
    if (!key) return;
    element.backend_keyhandle = key;
    if (counts_use(access)) ++element.localaccess_count;
  };
  return insert_and_store(cache, __func__, name, access, qelch_change::INSERT, store);
}

uint32_t ch_set_value(qelch_ctx* cache, std::string_view name, ValueView value,
                      qelch_access access) {
  if (value.size() > QELCH_MAX_VALUE_SIZE) {
    ch_delete_value(cache, name, access);
    return QELIX_ERR_INTERNAL;
  }
  const auto store = [&](hashelement& element) {
    element.drop_value();
    element.keyvalue.assign(value.bytes.begin(), value.bytes.end());
    element.datatype = value.type;
    element.keyvalue_cached = true;
    diag_trace(VUXCAC, 4, "ch_set_value: key [%s] size [%d]", element.keyname.c_str(),
               value.size());
  };
  return insert_and_store(cache, __func__, name, access, qelch_change::SET_VALUE, store);
}

uint32_t ch_set_security(qelch_ctx* cache, std::string_view name, const qelix_security& security,
                         qelch_access access) {
  return insert_and_store(cache, __func__, name, access, qelch_change::SET_SECURITY,
                          [&](hashelement& element) { element.keysecurity = security; });
}

uint32_t ch_set_enum_info(qelch_ctx* cache, std::string_view name, const SubkeyList& subkeys,
                          qelch_access access) {
  const auto store = [&](hashelement& element) {
    element.drop_subkey_list();
    element.enum_subkey_list.assign(subkeys.names.begin(), subkeys.names.end());
    element.enum_subkey_num_total = subkeys.count > 0 ? subkeys.count : hashelement::NO_SUBKEYS;
  };
  return insert_and_store(cache, __func__, name, access, qelch_change::SET_ENUM, store);
}

uint32_t ch_delete_value(qelch_ctx* cache, std::string_view name, qelch_access access) {
  return drop_content(cache, __func__, name, access, qelch_change::DELETE_VALUE,
                      &hashelement::drop_value);
}

uint32_t ch_reset_enum_info(qelch_ctx* cache, std::string_view name, qelch_access access) {
  return drop_content(cache, __func__, name, access, qelch_change::RESET_ENUM,
                      &hashelement::drop_subkey_list);
}

uint32_t ch_delete(qelch_ctx* cache, std::string_view name, bool recurse, qelch_access access) {
  ch_trace_call(__func__, name);
  const std::lock_guard lock(cache->lock);
  if (!record_or_check(cache, __func__, name, access, qelch_change::DELETE)) return QELCH_OVERTAKEN;
  hashelement* element = cache->tables.ch_keycached(name);
  const uint32_t result = element != nullptr ? QELIX_OK : QELCH_NOT_CACHED;
  if (element != nullptr) {
    if (!recurse && element->cached_num_subkey != 0) {
      diag_trace(VUXCAC, 1,
                 "ch_delete:trying to delete a key in cache that has childrenkeyname = [%s] num "
                 "subkeys [%d]",
                 element->keyname.c_str(), element->cached_num_subkey);
      return QELIX_ERR_INTERNAL;
    }
    cache->tables.ch_hash_t_del(*element);
  }
  const KeyNameParts parts = qelu_get_keydepth(name);
  if (parts.depth <= 1) {
    diag_trace(VUXCAC, 2, "ch_delete: Deleted top level key[%.*s] from cache.", VIEW_ARGS(name));
  } else if (hashelement* parent = cache->tables.ch_keycached(parts.prefix)) {
    parent->drop_subkey_list();
  }
  return result;
}

uint32_t ch_clear_cache(qelch_ctx* cache, qelch_access access) {
  for (const char* name : QELIX_TOP_LEVEL_KEYS) {
    const uint32_t rc = ch_delete(cache, name, true, access);
    if (rc == QELCH_NOT_CACHED) {
      diag_trace(VUXCAC, 1, "ch_clear_cache: Key [%s] is not cached.", name);
    } else if (rc != QELIX_OK) {
      diag_trace(VUXCAC, 0, "ch_clear_cache: Failed to delete [%s] from cache [%d].", name, rc);
      return rc;
    }
  }
  return QELIX_OK;
}
