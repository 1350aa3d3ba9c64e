#include "threads/master_links.h"

#include <optional>
#include <string>

#include "messaging/context.h"
#include "platform/diag.h"
#include "platform/membership.h"
#include "threads/listener.h"
#include "util/text.h"

namespace {

using std::chrono::steady_clock;

// Short against the schedule of new attempts, which the passes of the elector keep.
constexpr uint32_t LINK_WAIT_MS = QELM_REDIAL_MS / 4;

struct MasterAddress {
  std::string text;
  qelm_scheme scheme;
};

MasterAddress huxc_address(const std::string& host, const char* kind, const qelm_pubdata& data) {
  diag_trace(VUXMAS, 2, "th_connect_master: Using HUXC type to connect");
  diag_trace(VUXMAS, 2, "th_connect_master:10: Master %s [%s]", kind, host.c_str());
  return {qelm_tcp_address(host, data.qelm_pubdata_qelm_con.remote_listening_port),
          qelm_scheme::HUXC};
}

// A name that lacks its fields gives an address that the IPC layer refuses.
MasterAddress zorv_address(std::string_view name) {
  const std::string host(qelm_zorv_field_of(name, qelm_zorv_field::HOST));
  diag_trace(VUXMAS, 2, "th_connect_master: Using ZORV type to connect");
  diag_trace(VUXMAS, 2, "th_connect_master:10: Master host name [%s]", host.c_str());
  return {host + ":" + std::string(qelm_zorv_field_of(name, qelm_zorv_field::REMOTE_PORT)),
          qelm_scheme::ZORV};
}

// Whether there is a published name depends on the master's active version, not on this node's.
std::optional<MasterAddress> address_of(qelath_ctx* threads, uint32_t master,
                                        const qelm_pubdata& data) {
  if (data.qelm_pubdata_active_version < VERSION_11_2) {
    std::string host;
    if (const uint32_t rc = cm_private_name_by_node(threads->jatctx->huxctx, master, host)) {
      diag_trace(VUXMAS, 0, "th_connect_master: cm_private_name_by_node returned %u", rc);
      return std::nullopt;
    }
    return huxc_address(host, "node name", data);
  }

  qelm_dump_pubdata(VUXMAS, &data);
  const std::string name(text_of(data.qelm_pubdata_priv_nodename));
  if (name.empty()) {
    diag_trace(VUXMAS, 0, "th_connect_master: Master nodename is empty");
    diag_trace(VUXMAS, 4, "th_connect_master: Master [%u] nodename is is empty", master);
    return std::nullopt;
  }
  return name.starts_with(QELM_ZORV_PREFIX) ? zorv_address(name)
                                            : huxc_address(name, "private IP", data);
}

uint32_t open_link(qelath_ctx* threads, const MasterAddress& address, std::atomic<ipc_handle>& link,
                   uint32_t tries = 1) {
  ipc_handle con = IPC_NO_HANDLE;
  const uint32_t rc =
      qelm_connect(threads->qelmctx, con, address.text, LINK_WAIT_MS, address.scheme, tries);
  link = con;
  return rc;
}

// One link of the two, as MasterLinks holds it.
struct Link {
  std::atomic<ipc_handle>& handle;
  uint32_t& result;
  qelm_redial& redial;
};

bool is_due_again(qelath_ctx* threads, const Link& link) {
  if (link.result == QELIX_ERR_CONNECTION_LOST) {
    return qelm_dial_is_lost(threads->qelmctx, link.handle, link.redial);
  }
  return steady_clock::now() - link.redial.begun >= std::chrono::milliseconds(QELM_REDIAL_MS);
}

// The attempt is given up on a socket of its own, so no packet of it can make the next one fail.
void dial_again(qelath_ctx* threads, const MasterLinks& links, const Link& link) {
  diag_trace(VUXMAS, 1, "qelath_master: Dialling the master at [%s] again after [%u], stage [%u]",
             links.address.c_str(), link.result,
             static_cast<uint32_t>(ipc_dial_progress(threads->qelmctx->zorvctx, link.handle)));
  th_close_endpoint(threads, link.handle);
  link.redial.begun = steady_clock::now();
  link.result =
      open_link(threads, {links.address, links.scheme}, link.handle, qelm_tries_of(link.redial));
}

void tend_link(qelath_ctx* threads, const MasterLinks& links, const Link& link) {
  if (link.result == QELIX_OK || links.address.empty()) return;
  if (is_due_again(threads, link)) return dial_again(threads, links, link);
  if (link.result != QELIX_ERR_CONNECTION_LOST) return;
  link.result = qelm_waitconnect(threads->qelmctx, link.handle, LINK_WAIT_MS, nullptr);
}

uint32_t result_of(const MasterLinks& links) {
  if (links.made()) return QELIX_OK;
  return links.pending() ? QELIX_ERR_MASTER_PENDING : QELIX_ERR_INTERNAL;
}

}  // namespace

MasterLinks qelath_connect_master(qelath_ctx* threads, uint32_t master, const qelm_pubdata& data) {
  const std::optional<MasterAddress> address = address_of(threads, master, data);
  if (!address) return {};
  diag_trace(VUXMAS, 1, "qelath_connect_master: Attempting to connect to master at address [%s]",
             address->text.c_str());
  qelath_jatctx& cluster = *threads->jatctx;
  MasterLinks links{.address = address->text, .scheme = address->scheme};
  links.local_redial.begun = steady_clock::now();
  links.local_link = open_link(threads, *address, cluster.qelath_jatctx_local_master_con);
  links.default_redial.begun = steady_clock::now();
  links.default_link = open_link(threads, *address, cluster.qelath_jatctx_default_master_con);
  if (!links.made()) {
    diag_trace(VUXMAS, 0,
               "qelath_connect_master:1: could not %sconnect to master  retval1 = %u, retval2 = %u",
               links.pending() ? "yet " : "", links.local_link, links.default_link);
  }
  return links;
}

void th_poll_links(qelath_ctx* threads, MasterLinks& links, const char* step) {
  qelath_jatctx& cluster = *threads->jatctx;
  tend_link(threads, links,
            {cluster.qelath_jatctx_local_master_con, links.local_link, links.local_redial});
  tend_link(threads, links,
            {cluster.qelath_jatctx_default_master_con, links.default_link, links.default_redial});
  if (links.made()) {
    diag_trace(VUXMAS, 1, "qelath_master:%sa: Could connect to masterretval1 = %u, retval2 = %u",
               step, links.local_link, links.default_link);
  } else if (links.pending()) {
    diag_trace(VUXMAS, 2,
               "qelath_master:%sb: Polling, connect to master not complete retval1 = %u, retval2 = "
               "%u",
               step, links.local_link, links.default_link);
  } else {
    diag_trace(VUXMAS, 0,
               "qelath_master:%sc: Could not connect to master retval1 = %u, retval2 = %u", step,
               links.local_link, links.default_link);
  }
}

uint32_t th_links_poll_wait_ms(const MasterLinks& links) {
  return links.pending() ? 0 : QELM_REDIAL_MS;  // the poll of a pending link waits itself
}

bool th_links_are_open(const qelath_ctx* threads) {
  ipc_ctx* ipc = threads->qelmctx->zorvctx;
  return ipc_is_open(ipc, threads->jatctx->qelath_jatctx_local_master_con) &&
         ipc_is_open(ipc, threads->jatctx->qelath_jatctx_default_master_con);
}

MasterLinks th_close_links(qelath_ctx* threads) {
  th_close_endpoint(threads, threads->jatctx->qelath_jatctx_local_master_con);
  th_close_endpoint(threads, threads->jatctx->qelath_jatctx_default_master_con);
  diag_trace(VUXMAS, 2, "qelath_master:3:Finished disconnections");
  return {};
}

void qelath_master_failing_mas_con_fi(qelath_ctx* threads, MasterLinks& links) {
  const uint32_t state = threads->qelath_ctx_failing_mas_conn;
  if (state == 0) return;
  diag_trace(VUXMAS, 1,
             "qelath_master_failing_mas_con_fi: Entering. retval [%u] retval1 [%u] retval2 [%u] "
             "state [%u].",
             result_of(links), links.local_link, links.default_link, state);
  const bool once = state == QELATH_FAIL_ONE_LINK;
  if (!once) links.local_link = QELIX_ERR_COMMUNICATION;
  links.default_link = once ? QELIX_ERR_CONNECTION_LOST : QELIX_ERR_COMMUNICATION;
  threads->qelath_ctx_failing_mas_conn = QELATH_FAIL_BOTH_LINKS;
  diag_trace(VUXMAS, 1,
             "qelath_master_failing_mas_con_fi: Emulate failing %s to VUX MASTER. retval [%u] "
             "retval1 [%u] retval2 [%u] new state [%u]",
             once ? "1 connection" : "2 connections", result_of(links), links.local_link,
             links.default_link, QELATH_FAIL_BOTH_LINKS);
}
