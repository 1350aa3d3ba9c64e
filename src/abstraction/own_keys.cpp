#include "abstraction/own_keys.h"

#include "abstraction/security.h"
#include "util/key_name.h"

uint32_t a_open_key(qelix_ctx* ctx, std::string_view name, OpenKey& key) {
  QELIXKEY* opened = nullptr;
  if (uint32_t rc = qela_open(ctx, &opened, name, 0)) return rc;
  key = OpenKey(opened, {ctx});
  return QELIX_OK;
}

uint32_t a_read_text(qelix_ctx* ctx, std::string_view name, uint32_t capacity, std::string& text) {
  OpenKey key;
  if (uint32_t rc = a_open_key(ctx, name, key)) return rc;
  std::string buffer(capacity, '\0');
  uint32_t type = QELIX_TYPE_EMPTY;
  uint32_t size = capacity;
  if (uint32_t rc = a_read(ctx, key.get(), type, buffer.data(), size, 0)) return rc;
  text = buffer.substr(0, buffer.find('\0'));
  return QELIX_OK;
}

uint32_t a_ensure_key(qelix_ctx* ctx, std::string_view name, const qelix_security& security) {
  OpenKey system;
  if (uint32_t rc = a_open_key(ctx, QELIX_SYSTEM_KEY, system)) return rc;
  QELIXKEY* key = nullptr;
  uint32_t disposition = QELIX_KEY_CREATED;
  if (uint32_t rc = qela_create_key(ctx, system.get(), name, security, &key, disposition, 0)) {
    return rc;
  }
  return a_close_key(ctx, key);
}

uint32_t a_write_text(qelix_ctx* ctx, std::string_view name, const std::string& text,
                      const qelix_security& security) {
  OpenKey system;
  if (uint32_t rc = a_open_key(ctx, QELIX_SYSTEM_KEY, system)) return rc;
  QELIXKEY* key = nullptr;
  uint32_t disposition = QELIX_KEY_CREATED;
  if (uint32_t rc = qela_create_n_set_key(ctx, system.get(), name, security, &key, disposition,
                                          text_value(text), 0)) {
    return rc;
  }
  return a_close_key(ctx, key);
}

OwnBatch::OwnBatch(qelix_ctx* ctx) : ctx_(ctx), failure_(qela_batch_init(ctx, &batch_, 0)) {}

OwnBatch::~OwnBatch() {
  if (batch_ != nullptr) qela_batch_terminate(ctx_, batch_, 0);
}

void OwnBatch::write_text(std::string_view name, const std::string& text) {
  const qelix_security security = a_system_secattr(ctx_);
  queue({.type = QELIX_OP_CREATE_N_SET_KEY,
         .key = open(QELIX_SYSTEM_KEY, keys_),
         .name = name,
         .security = &security,
         .value = text_value(text)});
}

void OwnBatch::delete_value(std::string_view name) {
  queue({.type = QELIX_OP_DELETE_VALUE, .key = open(name, keys_)});
}

void OwnBatch::delete_tree(std::string_view name) {
  queue({.type = QELIX_OP_DELETE_KEY_RECURSE, .key = open(name, deleted_keys_)});
}

void OwnBatch::rename(std::string_view name, std::string_view component) {
  queue({.type = QELIX_OP_MOVE_KEY,
         .key = open(name, keys_),
         .target_parent = open(qelu_get_keydepth(name).prefix, keys_),
         .name = component,
         .flags = QELIX_FLAG_MOVE_OVER_TREE});
}

uint32_t OwnBatch::execute() {
  if (failure_ != QELIX_OK || empty_) return failure_;
  if (uint32_t rc = qela_batch_execute(ctx_, batch_, 0)) return rc;
  for (OpenKey& key : deleted_keys_) static_cast<void>(key.release());
  return QELIX_OK;
}

QELIXKEY* OwnBatch::open(std::string_view name, std::vector<OpenKey>& keeper) {
  if (failure_ != QELIX_OK) return nullptr;
  failure_ = a_open_key(ctx_, name, keeper.emplace_back());
  return keeper.back().get();
}

void OwnBatch::queue(const qela_operation& operation) {
  Owned<QELIXOPR> queued;
  if (failure_ == QELIX_OK) failure_ = qela_batch_oper_init(ctx_, queued, operation);
  if (failure_ == QELIX_OK) failure_ = qela_batch_insert(ctx_, batch_, std::move(queued), 0);
  empty_ = false;
}
