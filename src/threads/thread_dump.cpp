// The thread layer's records in the log. The server goes on serving meanwhile.
#include <shared_mutex>
#include <string>
#include <vector>

#include "abstraction/security.h"
#include "messaging/exchange.h"
#include "platform/membership.h"
#include "server/invalidation.h"
#include "threads/group_data.h"
#include "threads/listener.h"
#include "threads/thread_layer.h"
#include "util/field_dump.h"
#include "util/text.h"

namespace {

std::string indexed(const char* field, uint32_t index) {
  return std::string(field) + "[" + std::to_string(index) + "]";
}

uint32_t node_count(const qelath_jatctx& cluster) {
  if (cluster.huxctx == nullptr) return 1;
  return cm_get_attribute(cluster.huxctx, cm_attribute::NODE_MAP_BITS);
}

void dump_view(const FieldDump& dump, const qelath_jatctx& cluster) {
  const std::shared_lock lock(cluster.qelath_jatctx_rwlock);
  dump.number("master", static_cast<int32_t>(cluster.master));
  dump.number("qelath_jatctx_inc_num", cluster.qelath_jatctx_inc_num);
  dump.number("qelath_jatctx_hnalive", cluster.qelath_jatctx_hnalive);
  for (uint32_t node = 0; node < node_count(cluster); ++node) {
    diag_trace(VUXSRV, 0, "qelath_dump_jatctx: jatctx->clustermap[%u] is %s", node,
               cluster.clustermap.test(node) ? "set" : "not set");
    dump.number(indexed("qelath_jatctx_incarnation", node),
                cluster.qelath_jatctx_incarnation[node]);
  }
  dump.nested("qelath_jatctx_default_map",
              [&] { qelu_dump_bitmap(VUXSRV, 0, cluster.qelath_jatctx_default_map.bytes); });
  dump.text("qelath_jatctx_grppubdata",
            text_of(cluster.qelath_jatctx_grppubdata.qelath_grppubdata_devices));
}

void qelath_dump_jatctx(qelath_ctx* threads) {
  const qelath_jatctx& cluster = *threads->jatctx;
  const FieldDump dump(VUXSRV, __func__, "jatctx");
  dump_view(dump, cluster);
  dump.number("nodenum", cluster.nodenum);
  dump.pointer("grp_hdl", cluster.grp_hdl);
  dump.pointer("yebv_grp_hdl", cluster.yebv_grp_hdl);
  dump.pointer("huxctx", cluster.huxctx);
  dump.handle("qelath_jatctx_local_master_con", cluster.qelath_jatctx_local_master_con);
  dump.handle("qelath_jatctx_default_master_con", cluster.qelath_jatctx_default_master_con);
  dump.pointer("qelath_jatctx_vuxctx", cluster.qelath_jatctx_vuxctx);
  dump.number("qelath_jatctx_misscount", cluster.qelath_jatctx_misscount);
  dump.number("qelath_jatctx_jatmode", cluster.qelath_jatctx_jatmode);
  for (uint32_t node = 0; node < node_count(cluster); ++node) {
    const std::optional<qelm_pubdata> data = th_node_pubdata(threads, node);
    dump.nested(indexed("qelath_jatctx_pubdata_table", node),
                [&] { qelm_dump_pubdata(VUXSRV, data ? &*data : nullptr); });
  }
}

void qelath_dump_select_q(const qelath_select_q& link) {
  const FieldDump dump(VUXSRV, __func__, "proc_ctx_link");
  dump.number("qelath_select_q_reqtype", static_cast<uint32_t>(link.qelath_select_q_reqtype));
  dump.handle("qelath_select_q_con", link.qelath_select_q_con);
  dump.text("qelath_select_q_str", text_of(link.qelath_select_q_str));
}

// The caller holds the listener's table, which keeps the select thread from the record.
void qelath_dump_proc_ctx(qelath_procctx& proc) {
  const FieldDump dump(VUXSRV, __func__, "procctx");
  dump.pointer("qelathctx", proc.qelathctx);
  dump.handle("qelath_proc_ctx_con", proc.qelath_proc_ctx_con);
  dump.text("qelath_proc_ctx_constr", text_of(proc.qelath_proc_ctx_constr));
  dump.pointer("backend_ctx", proc.backend_ctx);
  dump.pointer("qelmctx", proc.qelmctx);
  dump.pointer("qelchctx", proc.qelchctx);
  dump.pointer("jatctx", proc.jatctx);
  dump.pointer("metactx", proc.metactx);
  dump.pointer("qelath_proc_ctx_vuxctx", proc.qelath_proc_ctx_vuxctx);
  dump.number("qelath_proc_conntype", static_cast<uint32_t>(proc.qelath_proc_conntype));
  if (proc.is_local()) dump.number("qelath_proc_peer_user", proc.qelath_proc_peer_user);
  dump.number("qelath_proc_ctx_msg_type",
              static_cast<uint32_t>(proc.qelath_proc_ctx_msg_type.load()));
  dump.number("qelath_proc_deadline", proc.qelath_proc_deadline.load());
  dump.nested("qelath_proc_ctx_link", [&] { qelath_dump_select_q(*proc.qelath_proc_ctx_link); });

  const std::unique_lock request(proc.qelath_proc_ctx_mx, std::try_to_lock);
  if (!request) {
    diag_trace(VUXSRV, 0, "qelath_dump_proc_ctx: procctx is busy with a request");
    return;
  }
  dump.number("qelath_proc_authenticated", proc.qelath_proc_authenticated);
  dump.number("qelath_proc_exchange.step", static_cast<uint32_t>(proc.qelath_proc_exchange.step));
  dump.number("qelath_proc_exchange.charged", proc.qelath_proc_exchange.charged);
  dump.nested("qelath_proc_secctx",
              [&] { qela_dump_qelixs_sec_ctx(proc.qelath_proc_secctx.get()); });
  dump.nested("qelath_proc_ctx_reqmsg",
              [&] { qelm_dump_req_msg(VUXSRV, &proc.qelath_proc_ctx_reqmsg); });
  dump.nested("qelath_proc_ctx_msg",
              [&] { qelm_dump_union_msg(VUXSRV, &proc.qelath_proc_ctx_msg); });
}

// One at a time, so that the select thread gets the table in between.
void dump_connections(qelath_listener_ctx& listener) {
  std::vector<std::string> keys;
  {
    const std::lock_guard table(listener.qelath_listener_ctx_ht_mx);
    listener.qelath_listener_ctx_ht.strhash_for_each(
        [&](const std::string& key, const auto& /*proc*/) { keys.push_back(key); });
  }
  for (const std::string& key : keys) {
    const std::lock_guard table(listener.qelath_listener_ctx_ht_mx);
    const Owned<qelath_procctx>* proc = listener.qelath_listener_ctx_ht.strhash_search(key);
    if (proc == nullptr) continue;
    diag_trace(VUXSRV, 0,
               "qelath_dump_listener_ctx: begin dumping hash value with key %s in "
               "listener_ctx->qelath_listener_ctx_ht",
               key.c_str());
    qelath_dump_proc_ctx(**proc);
  }
}

void qelath_dump_listener_ctx(qelath_listener_ctx* listener) {
  const FieldDump dump(VUXSRV, __func__, "listener_ctx");
  if (dump.missing(listener)) return;
  dump.handle("qelath_listener_ctx_tid", listener->qelath_listener_ctx_tid);
  dump.handle("con_qelath_listener_ctx", listener->con_qelath_listener_ctx);
  dump.text("addr", listener->addr);
  dump.pointer("qelathctx", listener->qelathctx);
  dump.number("qelath_listener_ctx_ltype",
              static_cast<uint32_t>(listener->qelath_listener_ctx_ltype));
  dump.number("qelath_listener_ctx_thnum", listener->qelath_listener_ctx_thnum);
  {
    const std::lock_guard queue(listener->qelath_listener_ctx_q_mx);
    dump.number("qelath_listener_ctx_thnum_inuse", listener->qelath_listener_ctx_thnum_inuse);
    dump.number("qelath_listener_ctx_qcount", listener->qelath_listener_ctx_qcount);
  }
  dump_connections(*listener);
}

void dump_threads(const FieldDump& dump, qelath_ctx& threads) {
  dump.handle("qelath_ctx_master_tid", threads.qelath_ctx_master_tid);
  dump.handle("qelath_ctx_cachemgr_tid", threads.qelath_ctx_cachemgr_tid);
  dump.handle("qelath_ctx_connmgr_tid", threads.qelath_ctx_connmgr_tid);
  dump.handle("qelath_ctx_snap_tid", threads.qelath_ctx_snap_tid);
  dump.handle("qelath_ctx_snap_local_tid", threads.qelath_ctx_snap_local_tid);
  dump.handle("qelath_ctx_upgrade_tid", threads.qelath_ctx_upgrade_tid);
  const std::lock_guard lock(threads.qelath_ctx_upgrade_mx);
  dump.number("qelath_ctx_upgrade_trigger",
              static_cast<uint32_t>(threads.qelath_ctx_upgrade_trigger));
  dump.text("qelath_ctx_upgrade_trigger_av", threads.qelath_ctx_upgrade_trigger_av);
  dump.number("qelath_ctx_force_upgrade", threads.qelath_ctx_force_upgrade);
}

void dump_invalidation(const FieldDump& dump, qelath_ctx& threads) {
  dump.text("cache_invalidation_addr", threads.cache_invalidation_addr);
  dump.handle("cachemgrcon_qelath_ctx", threads.cachemgrcon_qelath_ctx);
  {
    const std::lock_guard lock(threads.qelath_ctx_invalidate_action_mx);
    dump.handle("qelath_ctx_invalidate_action_con", threads.qelath_ctx_invalidate_action_con);
  }
  dump.number("qelath_ctx_pending_node", threads.qelath_ctx_pending_node);
  for (uint32_t node = 0; node < node_count(*threads.jatctx); ++node) {
    std::unique_lock table(threads.qelath_ctx_table_mx);
    dump.optional_text(indexed("qelath_ctx_nodename_table", node),
                       threads.qelath_ctx_nodename_table[node]);
    qelath_endpt* endpoint = threads.invalidate_con_table[node].get();
    table.unlock();
    dump.nested(indexed("invalidate_con_table", node), [&] { qelath_dump_endpt(endpoint); });
  }
}

}  // namespace

uint32_t qelath_dump_ctx(qelath_ctx* threads) {
  const FieldDump dump(VUXSRV, __func__, "qelathctx");
  if (dump.missing(threads)) return QELIX_ERR_INTERNAL;
  dump.number("valid", threads->valid);
  dump.number("qelath_ctx_use_zorv", threads->qelath_ctx_use_zorv);
  dump.optional_text("nodename", threads->nodename);
  dump.optional_text("qelath_ctx_cluname", threads->qelath_ctx_cluname);
  dump.pointer("qelath_ctx_vuxctx", threads->qelath_ctx_vuxctx);
  dump.pointer("sctx", threads->sctx);
  dump.pointer("metactx", threads->metactx);
  dump.pointer("qelmctx", threads->qelmctx);
  dump.pointer("backend_ctx", threads->backend_ctx);
  dump.pointer("qelchctx", threads->qelchctx);
  dump.pointer("qelath_ctx_master_change_cb",
               reinterpret_cast<const void*>(threads->qelath_ctx_master_change_cb.load()));
  dump.number("qelath_ctx_user_max_changed_keys", threads->qelath_ctx_user_max_changed_keys);
  dump.number("qelath_ctx_delay_op_id", threads->qelath_ctx_delay_op_id);
  dump.number("qelath_ctx_failing_mas_conn", threads->qelath_ctx_failing_mas_conn);
  dump_threads(dump, *threads);
  dump.nested("local_listener_ctx", [&] { qelath_dump_listener_ctx(threads->local_listener_ctx); });
  dump.nested("remote_listener_ctx",
              [&] { qelath_dump_listener_ctx(threads->remote_listener_ctx); });
  dump.nested("jatctx", [&] { qelath_dump_jatctx(threads); });
  dump_invalidation(dump, *threads);
  return QELIX_OK;
}
