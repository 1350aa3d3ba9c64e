// The frame of a key operation: which way it goes, and what it holds on the way.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "cache/cache.h"
#include "messaging/exchange.h"
#include "platform/store_key.h"
#include "records/context.h"
#include "records/key.h"
#include "server/cache_upkeep.h"

inline constexpr const char* FROM_CACHE = "Got backend handle from cache";

// The storage key of `name`. At level 1 it comes from the cache or goes into it, and the caller
// holds the context's lock. `function` names the caller in the log, here and below; `if_cached` is
// what it says there when the cache had the key.
uint32_t a_open_store_key(qelix_ctx* ctx, const char* function, std::string_view name,
                          StoreKey& key, qelch_access access, const char* if_cached = FROM_CACHE);

// An operation either uses the store or sends a request. At level 1 the writer does the first and
// every other node the second, both under the context's lock and with the cache around them. The
// steps that concern the cache alone do nothing at the other levels.
class Road {
 public:
  Road(qelix_ctx* ctx, const char* function) : ctx_(ctx), function_(function) {}

  // The writer check, which may wait. It is made once, and never under the context's lock.
  uint32_t choose();
  // Chooses and, at level 1, takes the context's lock for the rest of the road's life. The second
  // refuses the levels that only read.
  uint32_t enter();
  uint32_t enter_to_change();

  // Lends an entered road to the changes of a batch, which then stop short of the store and of the
  // request.
  void begin_check_pass() { check_pass_ = true; }
  [[nodiscard]] bool in_check_pass() const { return check_pass_; }
  // True, after a line in the log, when a change must stop here.
  [[nodiscard]] bool stops_short(const char* remark = "") const;
  void set_function(const char* function) { function_ = function; }

  [[nodiscard]] qelix_ctx* ctx() const { return ctx_; }
  [[nodiscard]] const char* function() const { return function_; }
  [[nodiscard]] qelp_ctx* store() const { return ctx_->backend_ctx; }
  [[nodiscard]] qelac_ctx* client() const { return ctx_->qelacctx; }
  [[nodiscard]] qelch_ctx* cache() const { return ctx_->qelchctx; }
  [[nodiscard]] bool has_cache() const { return ctx_->is_server(); }
  [[nodiscard]] bool is_writer() const { return role_ == Role::WRITER; }
  [[nodiscard]] bool is_non_writer() const { return role_ == Role::NON_WRITER; }
  [[nodiscard]] bool uses_store() const { return !ctx_->is_client() && !is_non_writer(); }

  // ---- The cache ----

  // Where a request leaves the master's sequence number.
  uint32_t& seq() { return seq_; }
  // For dropping copies; for caching what the store or the master has just answered; and the same
  // for a key to which the caller is given a handle.
  [[nodiscard]] qelch_access dropping() const;
  [[nodiscard]] qelch_access keeping() const;
  [[nodiscard]] qelch_access using_key() const;

  // For what follows a change that has been made, and that therefore must not fail any more.
  template <typename Update>
  void update_cache(Update update) const {
    if (has_cache()) qelas_update_cache(cache(), update);
  }

  // Whether the attribute is cached, which also says that the key exists.
  bool cached_security(std::string_view name, qelix_security& security) const;
  [[nodiscard]] bool cache_refuses(std::string_view name, uint32_t required) const;
  // The result of a read, unless this node may no longer speak for the registry. It is asked
  // after the read: a node that still belongs to the cluster now has missed no invalidation.
  [[nodiscard]] uint32_t vouch_for(uint32_t result) const;

  // ---- The store ----

  uint32_t open(std::string_view name, StoreKey& key, const char* if_cached = FROM_CACHE) const;
  uint32_t open(QELIXKEY& handle, StoreKey& key, const char* if_cached = FROM_CACHE) const;
  // The caller's permission on the key as it is now, or the store's failure.
  [[nodiscard]] uint32_t permit(const StoreKey& key, uint32_t required) const;
  [[nodiscard]] uint32_t permit_tree(const StoreKey& key, uint32_t required) const;
  // Gives the key that the store has just made or moved to its new handle; the writer caches it.
  void adopt(QELIXKEY& handle, StoreKey key) const;

  // ---- The writer's duties towards the other nodes ----

  // The store may be changed only after 0: a copy that outlived the change would be served for
  // ever.
  [[nodiscard]] uint32_t invalidate(qelm_change change) const;
  // Only for a new key, or after an invalidation that reached every holder of the value.
  void hold_alone(const char* caller, std::string_view name) const;

 private:
  enum class Role { NONE, WRITER, NON_WRITER };

  qelix_ctx* ctx_;
  const char* function_;
  Role role_ = Role::NONE;
  bool check_pass_ = false;
  std::unique_lock<std::shared_mutex> lock_;
  uint32_t seq_ = 0;
  qelch_ticket ticket_{};
};
