// The key operations, each taking the road of the context's level: to the store, to the node's
// server, or through the server's own cache. Arguments have passed the exported functions' checks,
// and nothing is retried here. At level 1 the caller must not hold the context's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "records/context.h"
#include "records/key.h"
#include "records/values.h"

uint32_t qela_open(qelix_ctx* ctx, QELIXKEY** key, std::string_view name, uint32_t flags);
uint32_t a_close_key(qelix_ctx* ctx, QELIXKEY* key);
uint32_t a_enum_subkey(qelix_ctx* ctx, QELIXKEY* key, char* buffer, uint32_t& size,
                       uint32_t& remaining, uint32_t flags);

// The options QELIX_OP_GET_VALUE and QELIX_OP_GET_SECURITY.
uint32_t a_read(qelix_ctx* ctx, QELIXKEY* key, uint32_t& type, void* buffer, uint32_t& size,
                uint32_t flags);
uint32_t a_read(qelix_ctx* ctx, QELIXKEY* key, qelix_security& security, uint32_t flags);

// The options QELIX_OP_SET_VALUE and QELIX_OP_SET_SECURITY.
uint32_t qela_write(qelix_ctx* ctx, QELIXKEY* key, ValueView value, uint32_t flags);
uint32_t qela_write(qelix_ctx* ctx, QELIXKEY* key, qelix_security security, uint32_t flags);

// Deleting a key closes its handle.
uint32_t qela_delete(qelix_ctx* ctx, QELIXKEY* key, uint32_t option, uint32_t flags);

// `subkey` is relative to the parent, or a full name below it.
uint32_t qela_create_key(qelix_ctx* ctx, QELIXKEY* parent, std::string_view subkey,
                         qelix_security security, QELIXKEY** key, uint32_t& disposition,
                         uint32_t flags);
uint32_t qela_create_n_set_key(qelix_ctx* ctx, QELIXKEY* parent, std::string_view subkey,
                               qelix_security security, QELIXKEY** key, uint32_t& disposition,
                               ValueView value, uint32_t flags);

// A move closes `source`.
uint32_t qela_move_key(qelix_ctx* ctx, QELIXKEY* source, QELIXKEY* target_parent,
                       std::string_view name, QELIXKEY** moved, uint32_t flags);

// A key handle that closes itself. Release it after a delete or a move has closed it.
struct KeyCloser {
  void operator()(QELIXKEY* key) const { a_close_key(ctx, key); }
  qelix_ctx* ctx = nullptr;
};
using OpenKey = std::unique_ptr<QELIXKEY, KeyCloser>;
