#include <cstring>

#include "abstraction/keys.h"
#include "abstraction/road.h"
#include "client/requests.h"
#include "platform/diag.h"
#include "platform/store.h"

namespace {

constexpr uint32_t UNKNOWN_REMAINDER = 0xFFFFFFFF;

uint32_t list_from_store(const Road& road, QELIXKEY& key, SubkeyList& subkeys) {
  StoreKey stored;
  if (const uint32_t rc = road.open(key, stored)) return rc;
  if (const uint32_t rc = road.permit(stored, QELIX_PERM_ENUMERATE)) {
    if (rc == QELIX_ERR_PERMISSION) diag_trace(VUXAPI, 1, "a_enum_subkey: NO permission to enum");
    return rc;
  }
  diag_trace(VUXAPI, 4, "a_enum_subkey: current num %d", key.qelix_key_enum_index);
  diag_trace(VUXAPI, 4, "a_enum_subkey: calling qelp_enum_subkey");
  return qelp_enum_subkey(road.store(), stored, subkeys);
}

uint32_t list_by_request(Road& road, const QELIXKEY& key, SubkeyList& subkeys, uint32_t flags) {
  diag_trace(VUXAPI, 4, "a_enum_subkey: calling qelac%s", road.has_cache() ? "" : "_");
  const uint32_t rc = qelac_enum_subkey(road.client(), key, subkeys, road.seq(), flags);
  return rc == QELIX_ERR_NO_MORE_SUBKEYS ? QELIX_OK : rc;
}

// A key without subkeys gives 0 and an empty list.
uint32_t fetch_list(Road& road, QELIXKEY& key, SubkeyList& subkeys, uint32_t flags) {
  const std::string_view name = key.qelix_key_name;
  if (const uint32_t rc = road.choose()) return rc;
  if (road.cache_refuses(name, QELIX_PERM_ENUMERATE)) {
    diag_trace(VUXAPI, 1, "a_enum_subkey: No permission to enumerate subkey");
    return QELIX_ERR_PERMISSION;
  }
  if (road.has_cache() && ch_get_enum_info(road.cache(), name, subkeys) == QELIX_OK) {
    diag_trace(VUXAPI, 4, "a_enum_subkey:enum subkey buf cached total subkeys [%d]", subkeys.count);
    return QELIX_OK;
  }
  if (const uint32_t rc = road.enter()) return rc;
  const uint32_t rc = road.uses_store() ? list_from_store(road, key, subkeys)
                                        : list_by_request(road, key, subkeys, flags);
  if (rc == QELIX_OK && road.has_cache()) {
    ch_set_enum_info(road.cache(), name, subkeys, road.keeping());
  }
  return rc;
}

uint32_t begin_enumeration(qelix_ctx* ctx, QELIXKEY& key, uint32_t flags) {
  Road road(ctx, "a_enum_subkey");
  SubkeyList subkeys;
  if (const uint32_t rc = road.vouch_for(fetch_list(road, key, subkeys, flags))) return rc;
  if (subkeys.count == 0) {
    diag_trace(VUXAPI, 4, "a_enum_subkey: %s has NO SUBKEY", road.uses_store() ? "The key" : "Key");
    return QELIX_ERR_NO_MORE_SUBKEYS;
  }
  diag_trace(VUXAPI, 4, "a_enum_subkey: THERE ARE SUBKEYS");
  key.qelix_key_enum_len = static_cast<uint32_t>(subkeys.names.size());
  // Whatever the count claims, the cursor meets an empty name before it leaves the list.
  subkeys.names.append(2, '\0');
  key.qelix_key_enum_buf.assign(subkeys.names.begin(), subkeys.names.end());
  key.qelix_key_enum_total = subkeys.count;
  key.qelix_key_enum_cur = key.qelix_key_enum_buf.data();
  key.qelix_key_enum_index = 1;
  return QELIX_OK;
}

void end_enumeration(QELIXKEY& key) {
  key.qelix_key_enum_buf = GuardedBytes();
  key.qelix_key_enum_len = 0;
  key.qelix_key_enum_total = 0;
  key.qelix_key_enum_cur = nullptr;
  key.qelix_key_enum_index = QELIXKEY::ENUM_IDLE;
}

uint32_t names_left(const QELIXKEY& key) {
  return key.qelix_key_enum_total - static_cast<uint32_t>(key.qelix_key_enum_index - 1);
}

}  // namespace

uint32_t a_enum_subkey(qelix_ctx* ctx, QELIXKEY* key, char* buffer, uint32_t& size,
                       uint32_t& remaining, uint32_t flags) {
  const uint32_t capacity = size;
  size = 0;
  remaining = UNKNOWN_REMAINDER;
  diag_trace(VUXAPI, 4, "a_enum_subkey: Came in key [%s]", key->name());
  if (key->qelix_key_enum_index == QELIXKEY::ENUM_IDLE) {
    if (const uint32_t rc = begin_enumeration(ctx, *key, flags)) return rc;
  }
  if (names_left(*key) == 0 || *key->qelix_key_enum_cur == '\0') {
    end_enumeration(*key);
    return QELIX_ERR_NO_MORE_SUBKEYS;
  }
  size = static_cast<uint32_t>(std::strlen(key->qelix_key_enum_cur)) + 1;
  if (size > capacity) {
    diag_trace(VUXAPI, 1, "a_enum_subkey:1: returning BUF_TOO_SMALL, insize = %d, outsize= %d",
               capacity, size);
    return QELIX_ERR_BUF_TOO_SMALL;
  }
  std::memcpy(buffer, key->qelix_key_enum_cur, size);
  key->qelix_key_enum_cur += size;
  ++key->qelix_key_enum_index;
  remaining = names_left(*key);
  diag_trace(VUXAPI, 4, "a_enum_subkey: BEFORE EXITING current num %d, num_remaining = %d",
             key->qelix_key_enum_index, remaining);
  return QELIX_OK;
}
