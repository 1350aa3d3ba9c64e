/*
 * Moves the registry group's records between the membership service and the copies in the cluster
 * context. A read fetches the bytes into a local record, checks or restamps it, and only then puts
 * it into the shared copy under the context's lock, so a lookup of another node's data need not
 * ask the service. In the other direction, this node's member data and the configured devices go
 * out under one publish mutex. The published device list is also what a node repairs its own
 * configuration from.
 */
#include "threads/group_data.h"

#include <shared_mutex>
#include <string>

#include "messaging/context.h"
#include "platform/diag.h"
#include "platform/membership.h"
#include "platform/store.h"
#include "platform/version.h"
#include "util/context_state.h"
#include "util/errors.h"
#include "util/text.h"

namespace {

constexpr uint32_t GROUP_RECORD_VERSION = 1;

// Takes the lock exclusively, against the shared lock in th_node_pubdata. The value is complete
// before the call, so the lock is held just for the assignment and not during a service call.
template <typename Record>
void store(qelath_jatctx& cluster, Record& field, Record value) {
  const std::lock_guard lock(cluster.qelath_jatctx_rwlock);
  field = std::move(value);
}

uint32_t unreadable_member(qelath_ctx* threads, uint32_t cm_code) {
  u_set_vux_error(threads->qelath_ctx_vuxctx, QELIX_ERR_CLUSTER);
  u_set_comp_error(threads->qelath_ctx_vuxctx, QELIX_COMP_CLUSTER, cm_code);
  return QELIX_ERR_CLUSTER;
}

// Leaves `entry` null on failure.
uint32_t read_member(qelath_ctx* threads, uint32_t node, Owned<qelm_pubdata>& entry) {
  os_status status;
  std::string bytes;
  if (const uint32_t rc = cm_member_get_public(status, threads->jatctx->huxctx,
                                               threads->group_name(), node, bytes)) {
    // A dead member is an expected answer and sets no error in the context; other codes are
    // recorded there as a cluster error.
    const bool died = rc == CM_ERR_MEMBER_DIED;
    diag_trace(VUXMAS, 0, "th_get_pubdata: cm_member_get_public returned [%u]%s", rc,
               died ? "Peer has died." : "");
    a_log_rodi(status, VUXMAS);
    return died ? QELIX_ERR_PEER_DIED : unreadable_member(threads, rc);
  }

  auto data = record_from<qelm_pubdata>(bytes);
  // The name comes from another node's bytes, so its end is forced before anything reads it as a C
  // string.
  data.qelm_pubdata_priv_nodename[QELIX_HOST_NAME_SIZE - 1] = '\0';
  // A successful read may still give a record with nothing in it. That counts as a cluster error
  // with the code CM_OK, since the service itself reported no failure.
  if (data.qelm_pubdata_vuxid == 0 && data.qelm_pubdata_software_version == 0 &&
      data.qelm_pubdata_active_version == 0) {
    diag_trace(VUXMAS, 0, "th_get_pubdata: pubdata for node [%u] was empty", node);
    return unreadable_member(threads, CM_OK);
  }
  entry = u_new<qelm_pubdata>(data);
  if (entry) return QELIX_OK;
  diag_trace(VUXMAS, 0, "th_get_pubdata:1: Cannot allocate memory for member's [%u] pubdata [%zu].",
             node, sizeof data);
  return QELIX_ERR_INTERNAL;
}

qelath_grppubdata group_record(std::string_view devices) {
  qelath_grppubdata record{GROUP_RECORD_VERSION, sizeof record};
  copy_text(record.qelath_grppubdata_devices, devices);
  return record;
}

// Empty when the list does not fit the record.
std::string device_list(const DeviceLocations& devices) {
  std::string list;
  for (const std::string& device : devices) list += device + ">";
  // The test is strict to leave room for the terminating zero: devices +A and +B make +A>+B>, six
  // characters, which need a field of at least seven bytes.
  if (list.size() < sizeof(qelath_grppubdata::qelath_grppubdata_devices)) return list;
  diag_trace(VUXMAS, 0,
             "qelath_update_grpdate: Sum of sizes of all the configured devices exceeds the "
             "maximun size of filename which the group public data can hold. Cannot publish "
             "configured devices in group public data.");
  return "";
}

// A failed read leaves the copy without devices, which is no error.
qelath_grppubdata read_group_record(qelath_ctx* threads) {
  qelath_jatctx& cluster = *threads->jatctx;
  std::string bytes;
  if (const uint32_t rc = cm_group_get_public(cluster.huxctx, threads->group_name(), bytes)) {
    diag_trace(VUXMAS, 0, "qelath_get_grppubdata: cm_group_get_public returned [%u]", rc);
  }
  const auto published = record_from<qelath_grppubdata>(bytes);
  // Only the device text is taken over; version and length are stamped anew with this node's own
  // values.
  const qelath_grppubdata record = group_record(text_of(published.qelath_grppubdata_devices));
  store(cluster, cluster.qelath_jatctx_grppubdata, record);
  return record;
}

}  // namespace

std::optional<qelm_pubdata> th_node_pubdata(qelath_ctx* threads, uint32_t node) {
  const qelath_jatctx& cluster = *threads->jatctx;
  if (node == cluster.nodenum) return threads->qelmctx->pubdata();
  const std::shared_lock lock(cluster.qelath_jatctx_rwlock);
  // The range test must come first, as the table is indexed right after it.
  if (node >= QELIX_MAX_NODES || !cluster.qelath_jatctx_pubdata_table[node]) return std::nullopt;
  // Gives a copy made under the lock, because th_get_pubdata may replace or drop the entry as soon
  // as the lock is released.
  return *cluster.qelath_jatctx_pubdata_table[node];
}

uint32_t th_get_pubdata(qelath_ctx* threads, uint32_t node) {
  qelath_jatctx& cluster = *threads->jatctx;
  Owned<qelm_pubdata> entry;
  const uint32_t rc = read_member(threads, node, entry);
  // A member that may be alive keeps its entry: without one it would miss invalidations.
  if (rc == QELIX_OK || rc == QELIX_ERR_PEER_DIED) {
    // For a dead member the entry is null, so this clears its place in the table. Other failures,
    // such as an empty record or a lack of memory, leave the old data standing.
    store(cluster, cluster.qelath_jatctx_pubdata_table[node], std::move(entry));
  }
  return rc;
}

std::string th_published_bytes(const qelath_ctx* threads) {
  const qelm_pubdata own = threads->qelmctx->pubdata();
  return std::string(bytes_of(own).substr(0, qelm_pubdata_length(own.qelm_pubdata_active_version)));
}

uint32_t th_publish_pubdata(qelath_ctx* threads) {
  // Held from taking the bytes until they are set, so that a slower publisher cannot put an older
  // state over a newer one.
  const std::lock_guard lock(threads->qelath_ctx_publish_mx);
  return cm_member_set_public(threads->jatctx->grp_hdl, th_published_bytes(threads));
}

uint32_t qelath_get_grppubdata(qelath_ctx* threads) {
  read_group_record(threads);
  return QELIX_OK;
}

uint32_t qelath_get_grppridata(qelath_ctx* threads) {
  qelath_jatctx& cluster = *threads->jatctx;
  std::string bytes;
  // A failed read is logged but not returned, and the stored copy is replaced all the same.
  if (const uint32_t rc = cm_group_get_private(cluster.grp_hdl, bytes)) {
    diag_trace(VUXMAS, 0, "qelath_get_grppridata: cm_group_get_private returned [%u]", rc);
  }
  auto record = record_from<qelath_grppridata>(bytes);
  record.qelath_grppridata_version = GROUP_RECORD_VERSION;
  record.qelath_grppridata_length = sizeof record;
  store(cluster, cluster.qelath_jatctx_grppridata, record);

  const auto& prepare = record.master_votes_prepare;
  const auto& commit = record.master_votes_commit;
  diag_trace(VUXMAS, 2,
             "%s master_votes_prepare are (%u/%u) (%u/%u); master_votes_commit are (%u/%u) (%u/%u)",
             "qelath_get_grppridata:", prepare[0][0], prepare[0][1], prepare[1][0], prepare[1][1],
             commit[0][0], commit[0][1], commit[1][0], commit[1][1]);
  return QELIX_OK;
}

uint32_t qelath_update_grppubdata(qelath_ctx* threads) {
  const std::string version_text = a_active_version_text(threads->qelath_ctx_vuxctx);
  const uint32_t version = ver_from_text(version_text);
  if (version == 0) {
    diag_trace(VUXMAS, 0, "qelath_update_grppubdata: AV in context is invalid [%s]",
               version_text.c_str());
    return QELIX_ERR_INTERNAL;
  }
  // Too low an active version is no failure, so the caller gets QELIX_OK although nothing was
  // published.
  if (version < VERSION_11_2_0_2) {
    diag_trace(VUXMAS, 4,
               "qelath_update_grppubdata: Skip updating configured devices in group public data. "
               "AV = [%u]",
               version);
    return QELIX_OK;
  }

  // Covers reading the configuration as well as publishing it, so a list read earlier cannot go
  // out after one read later.
  const std::lock_guard lock(threads->qelath_ctx_publish_mx);
  qelp_conf conf;
  std::string error;
  if (const uint32_t rc = qelp_get_conf(threads->metactx, QELIX_KIND_VUX, conf, error);
      rc != QELIX_OK || !conf.configured) {
    diag_trace(VUXMAS, 0,
               "qelath_update_grppubdata: cannot get configured devices from backend. Retval = "
               "[%u] is_configured = [%d]",
               rc, conf.configured);
    return QELIX_ERR_INTERNAL;
  }
  qelath_jatctx& cluster = *threads->jatctx;
  const qelath_grppubdata record = group_record(device_list(conf.devices));
  store(cluster, cluster.qelath_jatctx_grppubdata, record);
  if (const uint32_t rc = cm_group_set_public(cluster.grp_hdl, bytes_of(record))) {
    diag_trace(VUXMAS, 0,
               "qelath_update_grppubdata: Cannot update group public data. JAT retval [%u]", rc);
    return QELIX_ERR_CLUSTER;
  }
  diag_trace(VUXMAS, 1,
             "qelath_update_grppubdata: Successfully updated and published the configured devices "
             "in public data.");
  return QELIX_OK;
}

uint32_t th_repairconf(qelath_ctx* threads) {
  diag_trace(VUXMAS, 0,
             "th_repairconf: Trying to auto repair the VUX configuration by retrieving "
             "configuration from group public data publish by Cache Writer");
  const qelath_grppubdata record = read_group_record(threads);
  const std::string_view devices = text_of(record.qelath_grppubdata_devices);
  // A list never published, one that was too long to publish and a failed read all end here, with
  // the local configuration untouched.
  if (devices.empty()) {
    diag_trace(VUXMAS, 0,
               "th_repairconf: Configured devices in group public data are not published by Cache "
               "Writer. Cannot repair the local VUX configurtion.");
    return QELIX_ERR_INTERNAL;
  }
  const uint32_t rc = qelp_autorepair_conf(threads->backend_ctx, devices);
  if (rc != QELIX_OK) {
    diag_trace(VUXMAS, 0,
               "th_repairconf: Failed to auto repair the local configuration. Retval: [%u]", rc);
  }
  return rc;
}

void th_dereg_groups(qelath_ctx* threads) {
  // Each handle is loaded once, so the null test and the leave work on the same value. The result
  // of leaving is ignored, so trouble with the first group does not keep the node in the second.
  for (cm_group* group : {threads->jatctx->grp_hdl.load(), threads->jatctx->yebv_grp_hdl.load()}) {
    os_status status;
    if (group != nullptr) cm_group_leave(status, group);
  }
}
