/*
 * Works out which active version the cluster may run, persists a raised one and announces it. The
 * calculation starts from this node's software version and lowers it to the smallest one found
 * among the nodes that count, then compares the result with the persisted version. Software
 * versions reach the registry in two steps: one thread notes them in a queue under
 * qelath_ctx_upgrade_mx, another takes the queue and writes them. Reads for the calculation go
 * straight to the store, while writes go through the abstraction layer. A forced raise leaves a
 * key behind that makes later calculations return the persisted version.
 */
#include "threads/active_version.h"

#include <algorithm>
#include <optional>

#include "abstraction/own_keys.h"
#include "abstraction/security.h"
#include "messaging/context.h"
#include "platform/membership.h"
#include "platform/registry_utils.h"
#include "platform/store.h"
#include "platform/version.h"
#include "threads/group_data.h"
#include "util/context_state.h"
#include "util/errors.h"
#include "util/text.h"

namespace {

constexpr const char* FORCE_KEY = "SYSTEM.version.activeversion.force";
// Together with the pause this waits up to 25 * 200 ms, or 5 seconds, for a value to appear.
constexpr uint32_t EMPTY_VERSION_READS = 25;
constexpr uint32_t EMPTY_VERSION_PAUSE_MS = 200;
constexpr size_t MAX_HOST_LIST = 1023;

std::string key_by_number(uint32_t node) {
  return "SYSTEM.version.node_numbers.node" + std::to_string(node);
}

std::string key_by_host(const std::string& host) { return "SYSTEM.version.hostnames." + host; }

// The caller gets the general QELIX_ERR_CLUSTER, while the membership layer's own code and the
// logged status are kept in the component error.
uint32_t cluster_failure(qelath_ctx* threads, const os_status& status, uint32_t cm_code) {
  u_set_comp_error(threads->qelath_ctx_vuxctx, QELIX_COMP_CLUSTER, cm_code,
                   {a_log_rodi(status, VUXSRV)});
  return QELIX_ERR_CLUSTER;
}

// A result of 0 from ver_from_text counts as unreadable, which leaves 0 free to mean that there is
// no version. On failure the caller's version is overwritten with 0.
uint32_t parse(std::string_view text, uint32_t& version) {
  version = ver_from_text(text);
  return version != 0 ? QELIX_OK : QELIX_ERR_VERSION;
}

// A key without a value may be one that is just being written.
uint32_t read_persisted_version(qelp_ctx* backend, uint32_t& version) {
  version = 0;
  for (uint32_t attempt = 1; attempt <= EMPTY_VERSION_READS; ++attempt) {
    std::string text;
    // A missing key ends the loop at once with version still 0, which callers read as no persisted
    // version.
    if (th_backend_get_value(backend, QELATH_ACTIVE_VERSION_KEY, text) != QELIX_OK) break;
    if (parse(text, version) == QELIX_OK) break;
    diag_trace(VUXSRV, 0,
               "th_calc_av:2': Failed in ver_from_text of av. Try #%dAV read from VUX [%s] AV size "
               "[%zu]",
               attempt, text.c_str(), text.size());
    // Only an empty text is worth another try. One that is there but cannot be parsed is an error
    // straight away.
    if (!text.empty()) return QELIX_ERR_VERSION;
    qelm_sleep_ms(EMPTY_VERSION_PAUSE_MS);
  }
  return QELIX_OK;
}

// For a node that has recorded no version. One that is not a member has none to count.
uint32_t published_version(qelath_ctx* threads, uint32_t node, const std::string& host,
                           std::optional<uint32_t>& version) {
  const qelath_jatctx& cluster = *threads->jatctx;
  if (node == cluster.nodenum) return QELIX_OK;  // the minimum starts from the own version
  {
    // The lock ends with this block, so the membership query further down runs without holding it.
    const std::shared_lock lock(cluster.qelath_jatctx_rwlock);
    // QELIX_OK with an empty version tells the caller to leave the node out of the minimum.
    if (!cluster.clustermap.test(node)) return QELIX_OK;
    if (const auto& entry = cluster.qelath_jatctx_pubdata_table[node]) {
      version = entry->qelm_pubdata_software_version;
      return QELIX_OK;
    }
  }
  // A node that died while it joined stays in the map, without an entry, until the next event.
  os_status status;
  std::string data;
  const uint32_t rc =
      cm_member_get_public(status, cluster.huxctx, threads->group_name(), node, data);
  // The node died in the meantime, so it is left out just like one that is not a member.
  if (rc == CM_ERR_MEMBER_DIED) return QELIX_OK;
  version = record_from<qelm_pubdata>(data).qelm_pubdata_software_version;
  // A published version of 0 counts as missing, as otherwise it would drag the minimum down to 0.
  if (rc == CM_OK && version != 0U) return QELIX_OK;
  diag_trace(VUXSRV, 0,
             "th_calc_av:112: SV key [%s] for node [%d] and hostname [%s] does not exist. Member "
             "public data is not available even when it is part of the group.",
             key_by_host(host).c_str(), node, host.c_str());
  return QELIX_ERR_VERSION;
}

uint32_t node_version(qelath_ctx* threads, uint32_t node, const std::string& host,
                      uint32_t persisted, std::optional<uint32_t>& version) {
  // The persisted version decides how records are looked up: by host name from 11.2 on, by node
  // number before that. With nothing persisted it is 0, and the number is used.
  const bool by_host = persisted >= VERSION_11_2;
  const std::string key = by_host ? key_by_host(host) : key_by_number(node);
  std::string text;
  const uint32_t rc = th_backend_get_value(threads->backend_ctx, key, text);
  // emplace() puts a 0 into the optional and hands parse a reference to it. A record that cannot
  // be parsed fails the whole calculation instead of being skipped.
  if (rc == QELIX_OK) return parse(text, version.emplace());
  // Only a missing key may fall back to another source. Any other error says nothing about the
  // node's version.
  if (rc != QELIX_ERR_NO_KEY) return rc;
  if (by_host) return published_version(threads, node, host, version);
  diag_trace(VUXSRV, 1,
             "th_calc_av:103: SV key [%s] for node [%d] does not exist. Default to 10.1.0.2.0",
             key.c_str(), node);
  // A node without a record thus counts as old software and holds the minimum down, instead of
  // being ignored.
  version = VERSION_10_1_0_2;
  return QELIX_OK;
}

void append_host(std::string& hosts, const std::string& host) {
  const std::string addition = hosts.empty() ? host : ", " + host;
  // The separator counts towards the limit: at 1015 characters, the eight of ", node12" just fit.
  // A host that does not fit is missing from the log text only, as its version has been counted
  // already.
  if (hosts.size() + addition.size() <= MAX_HOST_LIST) hosts += addition;
}

uint32_t lowest_software_version(qelath_ctx* threads, uint32_t persisted, bool force,
                                 uint32_t& lowest) {
  // Starting from the own version means that there is always a result, even if no other node
  // contributes, and that it never exceeds what this node can run.
  if (uint32_t rc = parse(threads->qelath_ctx_vuxctx->qelix_ctx_software_version, lowest)) {
    return rc;
  }
  cm_handle* membership = threads->jatctx->huxctx;
  os_status status;
  NodeMap nodes;
  // Without force, a configured node that is down still holds the version back. With force only
  // the active ones are asked.
  if (uint32_t rc = cm_node_list(status, membership,
                                 force ? cm_nodes::ACTIVE : cm_nodes::CONFIGURED, nodes)) {
    return cluster_failure(threads, status, rc);
  }
  std::string hosts;
  for (uint32_t node = 0; node < QELIX_MAX_NODES; ++node) {
    if (!nodes.test(node)) continue;
    std::string host;
    // A member that this node's configuration does not know yet has no name to look up.
    if (cm_host_by_node(membership, node, host) != CM_OK) host = std::to_string(node);
    std::optional<uint32_t> version;
    if (uint32_t rc = node_version(threads, node, host, persisted, version)) return rc;
    if (!version) continue;
    // With an own version of 9 and nodes at 7 and 8, lowest goes from 9 to 7 and stays there.
    lowest = std::min(lowest, *version);
    append_host(hosts, host);
  }
  if (force) {
    diag_trace(VUXSRV, 1,
               "th_calc_av: Force Upgrade. Only the active nodes %s are used to calculated the new "
               "active version [%d].",
               hosts.c_str(), lowest);
  }
  return QELIX_OK;
}

// The step numbers in the log tell a first master's bookkeeping from that of the main loop.
void record_software_version(qelath_ctx* threads, const qelath_node_version& noted) {
  const auto [node, published, first_time] = noted;
  std::string host;
  const bool by_host = published >= VERSION_11_2;
  // Without a host name there is no key to write under, so nothing is recorded.
  if (by_host && cm_host_by_node(threads->jatctx->huxctx, node, host) != CM_OK) return;
  const std::string key = by_host ? key_by_host(host) : key_by_number(node);
  const std::string text = ver_to_text(published);

  std::string stored_text;
  uint32_t stored = 0;
  int step = first_time ? 109 : 102;
  // A failed read does not stop the recording, since a node that comes up for the first time has
  // no key yet. Only the step number in the log changes.
  if (uint32_t rc = th_backend_get_value(threads->backend_ctx, key, stored_text)) {
    diag_trace(VUXMAS, 1,
               first_time ? "105: Failed to open/get sw version key [%s] [%d]"
                          : "th_master:101: Failed open/get sw ver key [%s] [%d]",
               key.c_str(), rc);
    step = first_time ? 106 : 103;
  } else if (parse(stored_text, stored) != QELIX_OK) {
    diag_trace(VUXMAS, 0, "%d:Failed in ver_from_text in sv [%s] for node [%d]",
               first_time ? 107 : 101, stored_text.c_str(), node);
    // A stored text that cannot be parsed is left alone, since it cannot be told whether the
    // published version is higher.
    return;
  } else {
    diag_trace(VUXMAS, 2, "%d: node [%d] Persist SV [%d] Pubdata SV [%d]", first_time ? 108 : 104,
               node, stored, published);
    // Keeps a record from being lowered: with 8 stored, a published 7 or 8 changes nothing and 9
    // is written.
    if (stored >= published) return;
  }
  diag_trace(VUXMAS, 1, "%d: Updating persisted SV for node [%d] to [%s]", step, node,
             text.c_str());
  qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  // The result is only logged, so the remaining noted versions are still recorded after a failure.
  const uint32_t rc = a_write_text(ctx, key, text, a_system_secattr(ctx));
  diag_trace(VUXMAS, 1, "%d: Updated SV for node [%d] to [%s] retval [%d]", step, node,
             text.c_str(), rc);
}

uint32_t queue_active_version(qelix_ctx* ctx, OwnBatch& batch, uint32_t raised) {
  std::string text;
  uint32_t stored = 0;
  uint32_t rc = a_read_text(ctx, QELATH_ACTIVE_VERSION_KEY, QELIX_VERSION_SIZE, text);
  if (rc == QELIX_OK) rc = parse(text, stored);
  // A missing key is fine and leaves stored at 0, so the first version is written. A stored text
  // that cannot be parsed stops the raise.
  if (rc != QELIX_OK && rc != QELIX_ERR_NO_KEY) return rc;
  if (stored < raised) batch.write_text(QELATH_ACTIVE_VERSION_KEY, ver_to_text(raised));
  return QELIX_OK;
}

// From 11.2 on the resource services keep their configuration elsewhere; the old is set aside.
uint32_t queue_old_configuration(qelix_ctx* ctx, OwnBatch& batch) {
  int number = 0;
  for (const std::string component : {"CUR", "SEC"}) {
    const std::string name = "YEB." + component;
    OpenKey key;
    // Opened only to learn whether the key exists, so that no rename of a missing key enters the
    // batch.
    const uint32_t rc = a_open_key(ctx, name, key);
    ++number;
    if (rc == QELIX_OK) {
      // Renames YEB.CUR to CUROLD and YEB.SEC to SECOLD, out from under the YEB key.
      batch.rename(name, component + "OLD");
    } else if (rc == QELIX_ERR_NO_KEY) {
      diag_trace(VUXSRV, 1, "ath_upgrade_config: YEB conf #%d %s does not exist.", number,
                 name.c_str());
    } else {
      return rc;
    }
  }
  return QELIX_OK;
}

// Everything is queued in one batch and executed at the end, so an error while queueing returns
// before anything is written.
uint32_t persist_active_version(qelix_ctx* ctx, uint32_t previous, uint32_t raised, bool force) {
  OwnBatch batch(ctx);
  if (uint32_t rc = queue_active_version(ctx, batch, raised)) return rc;
  // This is the key that th_calc_av looks for. While it exists, the nodes' software versions are
  // not consulted there.
  if (force) batch.write_text(FORCE_KEY, ver_to_text(raised));
  if (previous < VERSION_11_2 && raised > VERSION_11_2) {
    if (uint32_t rc = queue_old_configuration(ctx, batch)) return rc;
  }
  const uint32_t rc = batch.execute();
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0, "th_upgrade_config: Failed to Execute the batch. Return:[%d]", rc);
  }
  return rc;
}

}  // namespace

// The caller's text is assigned only on success. The buffer starts zeroed, so a key whose read
// succeeds without data gives an empty text, the case that read_persisted_version waits on.
uint32_t th_backend_get_value(qelp_ctx* backend, std::string_view name, std::string& text) {
  StoreKey key;
  if (uint32_t rc = qelp_open(backend, name, key)) return rc;
  char buffer[QELIX_VERSION_SIZE]{};
  uint32_t type = QELIX_TYPE_EMPTY;
  uint32_t size = sizeof buffer;
  if (uint32_t rc = qelp_get_value(backend, key, type, buffer, size)) return rc;
  text = text_of(buffer);
  return QELIX_OK;
}

uint32_t th_calc_av(qelath_ctx* threads, uint32_t& version, bool want_persisted, uint32_t flags) {
  version = 0;
  uint32_t persisted = 0;
  if (uint32_t rc = read_persisted_version(threads->backend_ctx, persisted)) return rc;

  std::string forced_version;
  const uint32_t force_rc = th_backend_get_value(threads->backend_ctx, FORCE_KEY, forced_version);
  // A missing force key is the normal case. Any other failure must stop here, because it leaves
  // open whether the cluster was forced.
  if (force_rc != QELIX_OK && force_rc != QELIX_ERR_NO_KEY) return force_rc;
  const bool was_forced = force_rc == QELIX_OK;
  if (was_forced) diag_trace(VUXSRV, 1, "th_calc_av: Plexvane was forcibly upgraded.");
  // After a forced raise the nodes left out may still have lower versions on record, and counting
  // them would end in the error below.
  if (want_persisted || was_forced) {
    version = persisted;
    return QELIX_OK;
  }

  const bool force = (flags & QELIX_FLAG_FORCE) != 0;
  if (uint32_t rc = lowest_software_version(threads, persisted, force, version)) return rc;
  // With 9 persisted and a minimum of 7 the call fails, and version still holds the 7. With
  // nothing persisted this cannot be true, as no unsigned number is below 0.
  if (version < persisted) {
    diag_trace(VUXSRV, 0,
               "th_calc_av:10: AV key [%d] Min SVs [%d]. Some node YEB downgraded to an "
               "incompatible version.",
               persisted, version);
    return QELIX_ERR_VERSION;
  }
  if (persisted != 0 && version > persisted) {
    diag_trace(VUXSRV, 1, "th_calc_av: AV can change from [%d] to [%d]", persisted, version);
  }
  return QELIX_OK;
}

// Repeats the comparison of th_calc_av without looking at the force key. A failed read or
// calculation also gives false, so false does not prove that all nodes are up to date.
bool th_node_left_behind(qelath_ctx* threads, uint32_t flags) {
  uint32_t persisted = 0;
  uint32_t lowest = 0;
  return read_persisted_version(threads->backend_ctx, persisted) == QELIX_OK &&
         lowest_software_version(threads, persisted, (flags & QELIX_FLAG_FORCE) != 0, lowest) ==
             QELIX_OK &&
         lowest < persisted;
}

void th_note_software_version(qelath_ctx* threads, uint32_t node, bool first_time) {
  // The published data is fetched before the mutex is taken, which is then held only for the
  // append.
  const std::optional<qelm_pubdata> published = th_node_pubdata(threads, node);
  if (!published) return;
  const std::lock_guard lock(threads->qelath_ctx_upgrade_mx);
  threads->qelath_ctx_unrecorded_versions.push_back(
      {node, published->qelm_pubdata_software_version, first_time});
}

void th_record_software_versions(qelath_ctx* threads) {
  std::deque<qelath_node_version> noted;
  {
    const std::lock_guard lock(threads->qelath_ctx_upgrade_mx);
    // Swapping empties the shared queue in one short step. The registry writes then run without
    // the mutex, so th_note_software_version does not have to wait for them.
    noted.swap(threads->qelath_ctx_unrecorded_versions);
  }
  for (const qelath_node_version& version : noted) record_software_version(threads, version);
}

uint32_t th_upgrade_config(qelath_ctx* threads, uint32_t previous, uint32_t raised,
                           uint32_t flags) {
  qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  // The raised version is set in the context before the batch runs, and the previous one is put
  // back if persisting fails.
  a_set_active_version(ctx, raised);
  const uint32_t rc =
      persist_active_version(ctx, previous, raised, (flags & QELIX_FLAG_FORCE) != 0);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0, "ath_upgrade_config: Failed [%d] in upgrade configuration.", rc);
    a_set_active_version(ctx, previous);
    u_set_vux_error(ctx, rc);
  }
  return rc;
}

void th_aavc(qelath_ctx* threads, uint32_t previous, uint32_t raised, uint32_t flags) {
  qelix_ctx* ctx = threads->qelath_ctx_vuxctx;
  const std::string previous_text = ver_to_text(previous);
  const std::string raised_text = ver_to_text(raised);
  diag_trace(VUXSRV, 1, "th_aavc: AV changes from [%s] to [%s]", previous_text.c_str(),
             raised_text.c_str());
  // An ordinary raise needs just the one alert. Only a forced one can leave nodes with other
  // versions, which the rest of the function reports.
  if ((flags & QELIX_FLAG_FORCE) == 0) {
    a_alert(ctx, qelix_alert::ACTIVE_VERSION_CHANGED,
            {std::to_string(previous), previous_text, std::to_string(raised), raised_text,
             ctx->qelix_ctx_logname});
    return;
  }
  std::string others;
  // If the check fails, no alert is raised, since the text in others could not be relied on.
  if (uint32_t rc = cu_version_check(ctx, threads->jatctx->huxctx, raised, others)) {
    diag_trace(VUXSRV, 0, "th_aavc: Failed [%d] in cu_version_check().", rc);
    return;
  }
  a_alert(ctx, qelix_alert::VERSIONS_DIFFER,
          {others, std::to_string(previous), previous_text, std::to_string(raised), raised_text,
           ctx->qelix_ctx_logname});
}
