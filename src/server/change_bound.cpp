#include "server/change_bound.h"

#include <algorithm>
#include <string>

#include "platform/diag.h"
#include "platform/store.h"
#include "records/thread_layer.h"
#include "util/errors.h"
#include "util/key_name.h"

namespace {

constexpr uint64_t UNBOUNDED = UINT64_MAX;

bool is_counted(const qelath_procctx& proc) {
  const qelixs_sec_ctx* requester = proc.qelath_proc_secctx.get();
  return requester == nullptr || requester->qelixs_sec_privuser == 0;
}

uint32_t refuse(KeyRequest& call) {
  const uint32_t bound = call.proc.qelathctx->qelath_ctx_user_max_changed_keys;
  diag_trace(VUXSRV, 1, "%s: Refused on key [%s]: it would change more than [%u] keys",
             call.handler, call.request.key_name, bound);
  qelix_ctx* ctx = call.ctx();
  u_set_vux_error(ctx, QELIX_ERR_TOO_MUCH_WORK, {std::to_string(bound)});
  call.reply.error = u_get_error(ctx);
  call.reply.ret_code = QELIX_ERR_TOO_MUCH_WORK;
  return QELIX_ERR_TOO_MUCH_WORK;
}

uint32_t charge(KeyRequest& call, uint64_t weight) {
  uint64_t& left = call.proc.qelath_proc_keys_left;
  if (weight > left) return refuse(call);
  left -= weight;
  return QELIX_OK;
}

// What the missing keys above `name` that the create makes weigh. The check of a batch sees the
// registry as it was before the batch, so the creates of one request that make the same key all
// find the same nearest key above it: one that meets a key made already meets the rest of the
// chain above it, which was charged with it.
uint64_t weigh_ancestors(KeyRequest& call, std::string_view name, const StoreKey& ancestor) {
  qelath_made_ancestors& made = call.proc.qelath_proc_made_ancestors;
  uint64_t weight = 0;
  const uint32_t depth = u_get_depth(name);
  const uint32_t made_below = depth - std::min(ancestor.depth(), depth);
  std::string_view above = name;
  for (uint32_t missing = made_below == 0 ? 0 : made_below - 1; missing > 0; --missing) {
    above = above.substr(0, above.rfind('.'));
    if (!made.try_emplace(std::string(above), ancestor).second) break;
    weight += qelp_weigh_new_key(above, call.request.sec_attr, 0);
  }
  return weight;
}

}  // namespace

void qelas_bound_changes(qelath_procctx& proc) {
  proc.qelath_proc_keys_left =
      is_counted(proc) ? proc.qelathctx->qelath_ctx_user_max_changed_keys : UNBOUNDED;
  // Given back whole: a cleared table would still sweep the buckets of its largest batch.
  if (!proc.qelath_proc_made_ancestors.empty()) {
    qelath_made_ancestors().swap(proc.qelath_proc_made_ancestors);
  }
}

uint32_t qelas_charge_key(KeyRequest& call, const qelp_key_info& key) {
  if (call.proc.qelath_proc_keys_left == UNBOUNDED) return QELIX_OK;
  return charge(call, 1 + key.value_size / QELP_WEIGHED_BYTES);
}

uint32_t qelas_charge_create(KeyRequest& call, std::string_view name, const StoreKey& ancestor,
                             size_t value_size) {
  if (call.proc.qelath_proc_keys_left == UNBOUNDED) return QELIX_OK;
  const uint64_t own = qelp_weigh_new_key(name, call.request.sec_attr, value_size);
  return charge(call, own + weigh_ancestors(call, name, ancestor));
}

bool qelas_made_parent(const KeyRequest& call, std::string_view name, StoreKey& ancestor) {
  const qelath_made_ancestors& made = call.proc.qelath_proc_made_ancestors;
  if (made.empty()) return false;
  const auto found = made.find(name.substr(0, name.rfind('.')));
  if (found == made.end()) return false;
  ancestor = found->second;
  return true;
}

uint32_t qelas_charge_tree(KeyRequest& call, const StoreKey& key) {
  const uint64_t left = call.proc.qelath_proc_keys_left;
  if (left == UNBOUNDED) return QELIX_OK;
  uint64_t weight = 0;
  if (uint32_t rc = qelp_weigh_tree(call.store(), key, left + 1, weight)) return rc;
  return charge(call, weight);
}
