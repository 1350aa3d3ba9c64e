#include "server/batch_cache.h"

#include "abstraction/ancestors.h"
#include "platform/store.h"
#include "server/cache_upkeep.h"
#include "server/invalidation.h"
#include "util/context_state.h"

namespace {

// Repeats a batch on the cache in its order, so that what a later operation moved or deleted does
// not stay behind.
class BatchReplay {
 public:
  BatchReplay(qelath_ctx* threads, uint32_t source_node, qelch_access access)
      : threads_(threads), cache_(threads->qelchctx), source_node_(source_node), access_(access) {}

  void apply(const QELIXOPR& operation, const QELIXRES& result) const {
    const uint32_t op = operation.qelix_opr_type;
    const char* name = operation.qelix_opr_name;
    if (is_create_op(op)) {
      create(operation, result);
    } else if (is_move_op(op)) {
      move(operation, result.qelix_res_backend);
    } else if (is_delete_key_op(op)) {
      ch_delete(cache_, name, true, access_);
    } else if (op == QELIX_OP_SET_SECURITY) {
      qelas_replace_security(cache_, name, operation.qelix_opr_security, access_);
    } else if (op == QELIX_OP_SET_VALUE) {
      set_value("qelas_set_value", name, operation.value());
    } else {
      ch_delete_value(cache_, name, access_);
      held_here_alone("as_bulcache: delete_value", name);
    }
  }

 private:
  void held_here_alone(const char* caller, const char* name) const {
    qelas_reset_sharing_map(threads_, caller, name, threads_->jatctx->nodenum);
  }

  void set_value(const char* caller, const char* name, ValueView value) const {
    if (ch_set_value(cache_, name, value, access_) != QELIX_OK) {
      ch_delete_value(cache_, name, access_);
    }
    qelas_reset_sharing_map(threads_, caller, name, source_node_);
  }

  // With the attribute that the key has at the end of the batch, if it is still there then.
  void insert(const StoreKey& key) const {
    qelp_key_info info;
    if (qelp_key_stat(threads_->backend_ctx, key, info) != QELIX_OK) return;
    ch_insert(cache_, key.name(), key, &info.security, access_);
  }

  void create(const QELIXOPR& operation, const QELIXRES& result) const {
    const StoreKey& key = result.qelix_res_backend;
    const bool made = result.qelix_res_disposition != QELIX_KEY_EXISTED;
    if (made) a_inva_parent_enum_subkey(threads_->qelath_ctx_vuxctx, key.name());
    insert(key);
    if (operation.qelix_opr_type == QELIX_OP_CREATE_N_SET_KEY) {
      set_value("as_bulcache", key.name(), operation.value());
    } else if (made) {
      held_here_alone("as_bulcache", key.name());
    }
  }

  void move(const QELIXOPR& operation, const StoreKey& moved) const {
    qelas_drop_for_move(cache_, operation.qelix_opr_backend.name(), moved.name(), access_);
    insert(moved);
    held_here_alone("as_bulcache", moved.name());
  }

  qelath_ctx* threads_;
  qelch_ctx* cache_;
  uint32_t source_node_;
  qelch_access access_;
};

}  // namespace

void as_bulcache(qelath_ctx* threads, QELIXBAT& batch, uint32_t source_node, uint32_t accesstype) {
  const qelch_access access{accesstype, a_peek_seq_id(threads->qelath_ctx_vuxctx)};
  const BatchReplay replay(threads, source_node, access);
  qelas_update_cache(threads->qelchctx, [&] {
    auto result = batch.qelix_bat_results.begin();
    for (const QELIXOPR& operation : batch.qelix_bat_ops) {
      replay.apply(operation, *result);
      ++result;
    }
  });
}
