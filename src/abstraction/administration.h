// The administrative operations, each at the levels that serve it: any other gives
// QELIX_ERR_NOT_AT_LEVEL. Arguments have passed the exported functions' checks.
#pragma once

#include <cstdint>
#include <string_view>

#include "records/context.h"
#include "records/values.h"

// ---- Inside the cluster registry's server ----

uint32_t qela_kill_peer(qelix_ctx* ctx, const char* host, const char* druid);
uint32_t qela_register_master_change(qelix_ctx* ctx, qelix_master_change_cb callback);

// ---- Through the node's server ----

uint32_t qela_backup(qelix_ctx* ctx);
uint32_t qela_backup_loc(qelix_ctx* ctx, std::string_view location);
uint32_t qela_upgrade_cluster(qelix_ctx* ctx, std::string_view version, uint32_t flags);
uint32_t qela_replace_dev(qelix_ctx* ctx, uint32_t slot, const char* location);

// ---- On the store ----

uint32_t qela_get_id(qelix_ctx* ctx, uint32_t& id, DeviceIds* device_ids);
uint32_t qela_get_status(qelix_ctx* ctx, qelix_status& status);

// `key` is what the QELIX_BLOCK_BY_* of `flags` says.
uint32_t qela_get_block(qelix_ctx* ctx, const void* key, uint32_t location, uint32_t& number,
                        void* buffer, uint32_t& size, uint32_t flags);
uint32_t qela_set_block(qelix_ctx* ctx, const void* key, uint32_t location, std::string_view block,
                        uint32_t flags);
uint32_t qela_interpret_block(qelix_ctx* ctx, uint32_t number, std::string_view block, char* text,
                              uint32_t& text_size, uint32_t flags);
