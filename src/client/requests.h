// One function for each request to a server. `seq` receives the master's sequence number of the
// answer; the reads honour QELIX_FLAG_FAIL_FAST. A refusal by the server leaves its error record in
// the calling thread's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/connection_pool.h"
#include "records/values.h"

// The value comes with it for a CACHE_LOCAL client only, and only when it has 1 to 4096 bytes.
struct qelac_opened {
  qelix_security security{};
  uint32_t value_type = QELIX_TYPE_EMPTY;
  std::string value;
};
uint32_t qelac_open(qelac_ctx* client, std::string_view name, qelac_opened& opened, uint32_t& seq,
                    uint32_t flags);

uint32_t qelac_get_value(qelac_ctx* client, const QELIXKEY& key, uint32_t& type, void* buffer,
                         uint32_t& size, uint32_t& seq, uint32_t flags);
uint32_t qelac_get_security(qelac_ctx* client, const QELIXKEY& key, qelix_security& security,
                            uint32_t& seq, uint32_t flags);
uint32_t qelac_enum_subkey(qelac_ctx* client, const QELIXKEY& key, SubkeyList& subkeys,
                           uint32_t& seq, uint32_t flags);

// `subkey` is relative to the parent. The first writes the stored attribute back.
struct qelac_created {
  uint32_t disposition = QELIX_KEY_CREATED;
  std::string name;
};
uint32_t qelac_create_key(qelac_ctx* client, const QELIXKEY& parent, std::string_view subkey,
                          qelix_security& security, qelac_created& created, uint32_t& seq);
uint32_t qelac_create_n_set_key(qelac_ctx* client, const QELIXKEY& parent, std::string_view subkey,
                                const qelix_security& security, qelac_created& created,
                                ValueView value, uint32_t& seq);

uint32_t qelac_set_value(qelac_ctx* client, const QELIXKEY& key, ValueView value, uint32_t& seq);
uint32_t qelac_set_security(qelac_ctx* client, const QELIXKEY& key, const qelix_security& security,
                            uint32_t& seq);
uint32_t qelac_delete_value(qelac_ctx* client, const QELIXKEY& key, uint32_t& seq);
uint32_t qelac_delete_key(qelac_ctx* client, const QELIXKEY& key, bool recursive, uint32_t& seq);
// `target` is a full name; `security` receives the moved key's attribute.
uint32_t qelac_move_key(qelac_ctx* client, const QELIXKEY& source, std::string_view target,
                        uint32_t flags, qelix_security& security, uint32_t& seq);

// The caller holds the batch's list mutex.
uint32_t qelac_batch_execute(qelac_ctx* client, QELIXBAT& batch, uint32_t& seq);

uint32_t qelac_replace_dev(qelac_ctx* client, uint32_t slot, std::string_view location);
uint32_t qelac_backup(qelac_ctx* client);
uint32_t qelac_backup_loc(qelac_ctx* client, std::string_view location);
uint32_t qelac_upgrade_cluster(qelac_ctx* client, std::string_view version, uint32_t flags);
uint32_t qelac_get_id(qelac_ctx* client, uint32_t& id);
