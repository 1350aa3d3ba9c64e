/*
 * Settles under whose name a request runs, and whether this node's view of the cluster fits the
 * sender's. A local client is checked once per connection against the user that the kernel named,
 * while a forwarded request brings its user in the message and is looked up again when the user,
 * the group or the time calls for it. Both ways fill the connection's security context through
 * look_up. The view checks compare the request's incarnation with the cluster context under a
 * shared lock, and wait for th_commit_view to announce a newer one.
 */
#include "threads/requester.h"

#include <chrono>
#include <shared_mutex>

#include "platform/diag.h"
#include "platform/os.h"
#include "records/thread_layer.h"
#include "util/context_state.h"
#include "util/errors.h"
#include "util/tags.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;

// A link between servers carries every user's requests, and the user database is dear to ask.
constexpr auto IDENTITY_LIFETIME = 1s;
constexpr auto JOIN_PATIENCE = 1s;
constexpr auto VIEW_POLL = 50ms;
// With polls of 50 ms, 300 of them make 15 seconds.
constexpr uint32_t DEFAULT_VIEW_POLLS = 300;
constexpr uint32_t CLUSTER_VIEW_LOST = 1;  // as a component's code

// ---- Identity ----

uint32_t identity_failure(qelix_ctx* ctx, uint32_t os_code, const os_status& status) {
  // The system's own code goes into the component error, while the caller gets the general
  // QELIX_ERR_OS.
  u_set_comp_error(ctx, QELIX_COMP_IDENTITY, os_code,
                   {u_fill_errorbuf(ctx, QELIX_MSG_OS_FAILURE, {a_log_rodi(status, VUXSRV)})});
  return QELIX_ERR_OS;
}

// The name of the user that the kernel named for the connection, looked up here, in a worker, so
// that a slow user database holds up no other connection; empty for a user without a name.
uint32_t authenticate(const qelath_procctx& proc, const req_msg& request) {
  os_status status;
  std::string real_name;
  // A user without a name is not a failure of the system: the name stays empty, and the comparison
  // below decides.
  if (const uint32_t rc = os_user_name(status, proc.qelath_proc_peer_user, real_name);
      rc != OS_OK && rc != OS_NOT_FOUND) {
    diag_trace(VUXSRV, 0, "th_process_request: Cannot look up user [%u], retval = %u",
               proc.qelath_proc_peer_user, rc);
    return identity_failure(proc.qelath_proc_ctx_vuxctx, rc, status);
  }
  diag_trace(VUXSRV, 4,
             "th_process_request: Authenticating. username while connect = [%s] username in "
             "message = [%s]",
             real_name.c_str(), request.user_name);
  if (real_name == text_of(request.user_name)) return QELIX_OK;
  diag_trace(VUXSRV, 0,
             "th_process_request:1: Local authentication failure. Real user name [%s] Message user "
             "name [%s]",
             real_name.c_str(), request.user_name);
  return QELIX_ERR_PERMISSION;
}

// Allocated at the connection's first look-up and kept for later ones. It takes over the server's
// own shuxctx and security, which look_up needs for the privilege test; the names and the
// privilege are the requester's.
uint32_t provide_secctx(qelath_procctx& proc) {
  if (proc.qelath_proc_secctx) return QELIX_OK;
  proc.qelath_proc_secctx = u_new<qelixs_sec_ctx>();
  if (!proc.qelath_proc_secctx) {
    diag_trace(VUXSRV, 0, "th_process_request: Could not allocate memory");
    return QELIX_ERR_NO_MEMORY;
  }
  const qelixs_sec_ctx& own = *proc.qelath_proc_ctx_vuxctx->qelix_ctx_secctx;
  u_set_tag(proc.qelath_proc_secctx->qelixs_sec_tag, QELIX_SEC_CTX_TAG);
  proc.qelath_proc_secctx->qelixs_sec_shuxctx = own.qelixs_sec_shuxctx;
  proc.qelath_proc_secctx->qelixs_sec_security = own.qelixs_sec_security;
  return QELIX_OK;
}

// Gives a pointer into the request or to a literal, so the result must be used while the request
// lives. A group that cannot be confirmed does not fail the request, which goes on without a
// group.
const char* confirmed_group(const req_msg& request) {
  if (request.group_name[0] == '\0') {
    diag_trace(VUXSRV, 2, "th_process_request: No group namepassed by client");
    return "";
  }
  os_status status;
  bool member = false;
  const uint32_t rc =
      os_user_in_group_by_name(status, request.user_name, request.group_name, member);
  return rc == OS_OK && member ? request.group_name : "";
}

uint32_t look_up(qelath_procctx& proc, const req_msg& request) {
  if (const uint32_t rc = provide_secctx(proc)) return rc;
  os_status status;
  os_user_id user = 0;
  // Looked up before any field of the context is written, so an unknown user leaves the
  // connection's previous identity whole.
  if (const uint32_t rc = os_lookup_user_id(status, request.user_name, user)) {
    diag_trace(VUXSRV, 0, "th_process_request:shux_idq_get_user_id_by_name failed,  retval = %u",
               rc);
    return identity_failure(proc.qelath_proc_ctx_vuxctx, rc, status);
  }
  qelixs_sec_ctx& requester = *proc.qelath_proc_secctx;
  copy_text(requester.qelixs_sec_user_name, request.user_name);
  copy_text(requester.qelixs_sec_group_name, confirmed_group(request));
  requester.qelixs_sec_privuser = os_user_is_privileged(requester.qelixs_sec_shuxctx, user) ? 1 : 0;
  return QELIX_OK;
}

uint32_t identify_client(qelath_procctx& proc, req_msg& request) {
  request.src_node_num = proc.jatctx->nodenum;
  if (!proc.qelath_proc_authenticated) {
    if (const uint32_t rc = authenticate(proc, request)) return rc;
    if (const uint32_t rc = look_up(proc, request)) return rc;
    // Set only after both steps have succeeded, so a failed attempt is made again with the next
    // request.
    proc.qelath_proc_authenticated = true;
  }
  // Later requests on the connection are not compared again, so whatever names they carry are
  // overwritten with the ones established at the first. A group that was not confirmed becomes
  // empty here.
  copy_text(request.user_name, proc.qelath_proc_secctx->qelixs_sec_user_name);
  copy_text(request.group_name, proc.qelath_proc_secctx->qelixs_sec_group_name);
  return QELIX_OK;
}

uint32_t identify_forwarded(qelath_procctx& proc, const req_msg& request) {
  const auto now = std::chrono::steady_clock::now();
  // The expiry must be tested first: it is set only after a successful look_up, which is also what
  // creates the security context read next. The group is compared with the claimed one, not the
  // confirmed one. If a user claims "staff" without belonging to it, the context holds an empty
  // group, and comparing with that would cause a new look-up for each request.
  if (now < proc.qelath_proc_identity_expiry &&
      text_of(request.user_name) == proc.qelath_proc_secctx->qelixs_sec_user_name &&
      text_of(request.group_name) == proc.qelath_proc_claimed_group) {
    return QELIX_OK;
  }
  if (const uint32_t rc = look_up(proc, request)) return rc;
  copy_text(proc.qelath_proc_claimed_group, request.group_name);
  // Counted from before the look-up, so a slow user database shortens the lifetime and never
  // stretches it.
  proc.qelath_proc_identity_expiry = now + IDENTITY_LIFETIME;
  return QELIX_OK;
}

// Whom the rest of a forwarded request's lines are blamed on.
void blame_forwarded(const qelath_procctx& proc, const req_msg& request) {
  if (proc.qelath_proc_secctx->qelixs_sec_privuser == 0) diag_blame(text_of(request.user_name));
}

// ---- Views of the cluster. The callers hold the cluster context's lock. ----

uint32_t view_polls(const qelath_jatctx& cluster) {
  const uint32_t misscount = cluster.qelath_jatctx_misscount;
  if (misscount == 0) {
    diag_trace(VUXSRV, 2, "th_process_request: Using constant timeout with [%u] iterations.",
               DEFAULT_VIEW_POLLS);
    return DEFAULT_VIEW_POLLS;
  }
  // Whole polls that fit into the misscount, taken as seconds: 30 seconds at 50 ms give 600.
  const uint32_t polls = std::chrono::seconds(misscount) / VIEW_POLL;
  diag_trace(VUXSRV, 2, "th_process_request: Using misscount [%u] with [%u] iterations.", misscount,
             polls);
  return polls;
}

// A take-over shows in the cluster context only when it is complete, however long that takes.
bool is_taking_over(const qelix_ctx* ctx) {
  const qelix_state state = a_get_state(ctx);
  return state == qelix_state::MASTER_CHANGING || is_upgrade_state(state);
}

bool catch_up(qelath_jatctx& cluster, std::shared_lock<std::shared_mutex>& lock, uint32_t sent_at) {
  // A reference, so that the condition and the traces see the value that the elector has written
  // during a wait.
  const uint32_t& incarnation = cluster.qelath_jatctx_inc_num;
  const auto caught_up = [&] {
    // Having become master explains the request as well, whatever the incarnation says.
    return cluster.master == cluster.nodenum || incarnation >= sent_at;
  };
  for (uint32_t polls = view_polls(cluster); polls > 0;) {
    diag_trace(VUXSRV, 2, "th_process_request:03: Inc num were diff ctx %u, msg %u", incarnation,
               sent_at);
    // The wait gives up the shared lock, without which the elector could not write the view that
    // is awaited. The condition is tested before the first wait, so a view that has caught up
    // already costs no time.
    if (cluster.qelath_jatctx_applied.wait_for(lock, VIEW_POLL, caught_up)) {
      diag_trace(VUXSRV, 2,
                 "th_process_request:04: Recd rcfg. Inc num are same: ctx %u, msg %u. OR This node "
                 "[%u] became master [%u]",
                 incarnation, sent_at, cluster.nodenum, cluster.master);
      return true;
    }
    // Polls during a take-over are not counted. If one lasts 4 seconds, its 80 or so polls come on
    // top of the limit.
    if (!is_taking_over(cluster.qelath_jatctx_vuxctx)) --polls;
  }
  diag_trace(VUXSRV, 0,
             "th_process_request:05: Didnot recv rcfg. Inc num are still diff. Current inc num "
             "[%u] Inc num is msg [%u]",
             incarnation, sent_at);
  return false;
}

// `incarnation` is this node's when it refused the request. A reconfiguration since, perhaps one
// that the refusal brought about, must not make a request that was ahead look stale.
bool views_agree(qelath_jatctx& cluster, uint32_t sent_at, uint32_t incarnation) {
  std::shared_lock lock(cluster.qelath_jatctx_rwlock);
  // A slow node can reach this process while it means the one that the node ran before.
  const bool for_earlier_life = sent_at < cluster.qelath_jatctx_incarnation[cluster.nodenum];
  if (cluster.master == cluster.nodenum || for_earlier_life) return true;
  // Say this node refused at 9 and last joined at 5. A request sent at 10 is ahead, so this node
  // waits to catch up. One sent at 4 was meant for the process before and was accepted above. One
  // sent at 9 or 7 has no such explanation and gives false, unless this node is the master by now.
  if (sent_at > incarnation) return catch_up(cluster, lock, sent_at);
  if (sent_at == incarnation) {
    diag_trace(VUXSRV, 0,
               "th_process_request:01: Incarnation numbers %u were the same I am nodenum %u Master "
               "is %u",
               incarnation, cluster.nodenum, cluster.master);
  } else {
    diag_trace(
        VUXSRV, 0,
        "th_process_request:02: Inc num were diff ctx %u, msg %u I am nodenum %u Master is %u",
        incarnation, sent_at, cluster.nodenum, cluster.master);
  }
  return false;
}

}  // namespace

uint32_t th_identify_requester(qelath_procctx& proc, req_msg& request) {
  if (proc.is_local()) return identify_client(proc, request);
  const uint32_t rc = identify_forwarded(proc, request);
  if (rc == QELIX_OK) blame_forwarded(proc, request);
  return rc;
}

bool th_await_sender(qelath_procctx& proc, const req_msg& request) {
  qelath_jatctx& cluster = *proc.jatctx;
  const uint32_t sender = request.src_node_num;
  // All three are needed. The incarnation may be reached while the sender is not a member, and a
  // member may lack public data because admit_node lets a join pass when the peer died during the
  // fetch.
  const auto known = [&] {
    return cluster.qelath_jatctx_inc_num >= request.inc_num && cluster.clustermap.test(sender) &&
           cluster.qelath_jatctx_pubdata_table[sender] != nullptr;
  };
  std::shared_lock lock(cluster.qelath_jatctx_rwlock);
  // The wait releases the shared lock so that the elector can apply the join, and holds it again
  // on return, which the trace and the mark below depend on.
  if (!known() && !cluster.qelath_jatctx_applied.wait_for(lock, JOIN_PATIENCE, known)) {
    diag_trace(VUXSRV, 1, "th_process_request: Node [%u] at inc [%u] is no member at inc [%u]",
               sender, request.inc_num, cluster.qelath_jatctx_inc_num);
    return false;
  }
  // Under the lock, so that the node's departure either finds the mark or comes first.
  if (request.inc_num >= cluster.qelath_jatctx_incarnation[sender]) {
    // A request from before the sender's latest join comes from a process that the node ran
    // earlier. If the node joined at 9, a request at 8 is still let through, but the connection is
    // not marked as belonging to the node.
    proc.qelath_proc_peer_node = sender;
  }
  return true;
}

void th_reconcile_views(qelath_procctx& proc, const req_msg& request, uint32_t refused_at) {
  if (!views_agree(*proc.jatctx, request.inc_num, refused_at)) {
    qelix_ctx* ctx = proc.qelath_proc_ctx_vuxctx;
    u_delete_error(ctx);  // the reason belongs in the record that the context's owner can read
    u_set_vux_error(ctx, QELIX_ERR_CLUSTER);
    u_set_comp_error(ctx, QELIX_COMP_CLUSTER, CLUSTER_VIEW_LOST);
    qelix_ctx_abort(ctx);
  }
  // Read afresh, because views_agree may have waited through a reconfiguration.
  const auto [master, incarnation] = proc.jatctx->mastership();
  diag_trace(VUXSRV, 1,
             "th_process_request: Not a problem anymore. Current inc num [%u] Inc num in msg [%u] "
             "OR This node [%u] Master node [%u]",
             incarnation, request.inc_num, proc.jatctx->nodenum, master);
}
