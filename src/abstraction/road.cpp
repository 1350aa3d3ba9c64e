#include "abstraction/road.h"

#include <utility>

#include "abstraction/security.h"
#include "platform/diag.h"
#include "platform/lease.h"
#include "platform/membership.h"
#include "platform/store.h"
#include "records/thread_layer.h"
#include "server/invalidation.h"
#include "server/writer_check.h"
#include "util/context_state.h"

namespace {

uint32_t cache_store_key(qelix_ctx* ctx, const StoreKey& key, qelch_access access) {
  qelp_key_info info;
  if (const uint32_t rc = qelp_key_stat(ctx->backend_ctx, key, info)) return rc;
  ch_insert(ctx->qelchctx, key.name(), key, &info.security, access);
  return QELIX_OK;
}

bool only_reads(uint32_t level) {
  return level == QELIX_LEVEL_STORAGE_REREAD || level == QELIX_LEVEL_UNCHECKED_READ ||
         level == QELIX_LEVEL_STORAGE_READ;
}

}  // namespace

uint32_t a_open_store_key(qelix_ctx* ctx, const char* function, std::string_view name,
                          StoreKey& key, qelch_access access, const char* if_cached) {
  if (!ctx->is_server()) return qelp_open(ctx->backend_ctx, name, key);
  if (qelch_open(ctx->qelchctx, name, key, access) == QELIX_OK) {
    diag_trace(VUXAPI, 4, "%s: %s", function, if_cached);
    return QELIX_OK;
  }
  if (const uint32_t rc = qelp_open(ctx->backend_ctx, name, key)) return rc;
  return cache_store_key(ctx, key, access);
}

uint32_t Road::choose() {
  if (!has_cache() || role_ != Role::NONE) return QELIX_OK;
  bool writer = false;
  if (const uint32_t rc = qelas_amiwriter(ctx_->qelathctx->jatctx.get(), writer)) {
    diag_trace(VUXAPI, 0, "%s: qelas_amiwriter returned [%d]", function_, rc);
    return rc;
  }
  role_ = writer ? Role::WRITER : Role::NON_WRITER;
  return QELIX_OK;
}

uint32_t Road::enter() {
  if (ctx_->bootlevel == QELIX_LEVEL_STORAGE_REREAD) return qelp_init_reboot(store());
  if (!has_cache() || lock_.owns_lock()) return QELIX_OK;
  if (const uint32_t rc = choose()) return rc;
  lock_ = std::unique_lock(ctx_->qelix_ctx_rwlock);
  if (is_writer()) {
    seq_ = a_next_seq_id(ctx_);
  } else {
    ticket_ = ch_take_ticket(cache());
  }
  return QELIX_OK;
}

uint32_t Road::enter_to_change() {
  return only_reads(ctx_->bootlevel) ? QELIX_ERR_NOT_AT_LEVEL : enter();
}

bool Road::stops_short(const char* remark) const {
  if (!check_pass_) return false;
  diag_trace(VUXAPI, 4, "%s: Return before %s as this is part of batch%s", function_,
             uses_store() ? "backend call" : "talking to server", remark);
  return true;
}

qelch_access Road::dropping() const { return qelch_access::plain(is_writer() ? seq_ : 0); }

qelch_access Road::keeping() const {
  return is_non_writer() ? qelch_access::copy(seq_, ticket_) : qelch_access::plain(seq_);
}

qelch_access Road::using_key() const {
  return is_writer() ? qelch_access::local_use(seq_) : keeping();
}

bool Road::cached_security(std::string_view name, qelix_security& security) const {
  return has_cache() && qelch_get_security(cache(), name, security) == QELIX_OK;
}

bool Road::cache_refuses(std::string_view name, uint32_t required) const {
  qelix_security security;
  return cached_security(name, security) &&
         a_check_permission(ctx_, security, required) != QELIX_OK;
}

uint32_t Road::vouch_for(uint32_t result) const {
  if (!has_cache()) return result;
  if (ctx_->qelix_ctx_stopping || a_get_state(ctx_) == qelix_state::INVALID) {
    return QELIX_ERR_BAD_CONTEXT;
  }
  if (ctx_->qelix_huxctx != nullptr && !cm_lease(ctx_->qelix_huxctx)->held()) {
    diag_trace(VUXAPI, 0, "%s: This node's lease has lapsed", function_);
    return QELIX_ERR_CLUSTER;
  }
  return result;
}

uint32_t Road::open(std::string_view name, StoreKey& key, const char* if_cached) const {
  return a_open_store_key(ctx_, function_, name, key, keeping(), if_cached);
}

uint32_t Road::open(QELIXKEY& handle, StoreKey& key, const char* if_cached) const {
  if (has_cache()) return open(handle.qelix_key_name, key, if_cached);
  if (!handle.qelix_key_backend) {
    if (const uint32_t rc = open(handle.qelix_key_name, handle.qelix_key_backend)) return rc;
  }
  key = handle.qelix_key_backend;
  return QELIX_OK;
}

uint32_t Road::permit(const StoreKey& key, uint32_t required) const {
  qelp_key_info info;
  if (const uint32_t rc = qelp_key_stat(store(), key, info)) return rc;
  return a_check_permission(ctx_, info.security, required);
}

uint32_t Road::permit_tree(const StoreKey& key, uint32_t required) const {
  return a_check_permission_tree(ctx_, *ctx_->qelix_ctx_secctx, key, required);
}

void Road::adopt(QELIXKEY& handle, StoreKey key) const {
  if (has_cache()) {
    update_cache([&] { cache_store_key(ctx_, key, using_key()); });
  } else {
    handle.qelix_key_backend = std::move(key);
  }
}

uint32_t Road::invalidate(qelm_change change) const {
  if (!is_writer()) return QELIX_OK;
  change.seq_id = seq_;
  req_msg request;
  qelm_fill_req_msg(ctx_->qelmctx, change, request);
  return qelas_invalidate_remote_all(ctx_->qelathctx, request);
}

void Road::hold_alone(const char* caller, std::string_view name) const {
  if (is_writer()) qelas_reset_sharing_map(ctx_->qelathctx, caller, name, ctx_->nodenum);
}
