// Listing the subkeys of a key.
#include <algorithm>
#include <span>

#include "platform/diag.h"
#include "server/cache_upkeep.h"
#include "server/forwarding.h"
#include "server/handlers.h"
#include "server/key_lookup.h"

namespace {

uint32_t send_list(KeyRequest& call, const SubkeyList& subkeys) {
  if (subkeys.count == 0) {
    diag_trace(VUXSRV, 4, "qelas_enum_subkey: The key has NO SUBKEY");
    return QELIX_ERR_NO_MORE_SUBKEYS;
  }
  diag_trace(VUXSRV, 4, "qelas_enum_subkey: THERE ARE SUBKEYS %d", subkeys.count);
  res_msg& reply = call.reply;
  reply.subkey_num_total = subkeys.count;
  reply.subkeybuflen = static_cast<uint32_t>(subkeys.names.size());
  reply.num_msg = qelm_calc_num_msgs(reply.subkeybuflen);
  subkeys.names.copy(reply.subkey_buf, sizeof reply.subkey_buf);
  diag_trace(VUXSRV, 4, "as_enum_subkey: NUMBER Of MESSAGES = %d", reply.num_msg);
  if (reply.num_msg == 0) return QELIX_OK;

  call.reply_early();
  const uint32_t rc = qelm_send_bulk_data(qelm_peer(call.proc), subkeys.names);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 1, "qelas_enum_subkey: failed to send bulk data");
    diag_trace(VUXSRV, 4, "qelas_enum_subkey: failed to send bulk subkey [%d]", rc);
  }
  return rc;
}

uint32_t enumerate_on_master(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "qelas_enum_subkey : I AM THE MASTER NODE [%s]\n", call.request.key_name);
  OpenedKey opened;
  if (uint32_t rc = qelas_prepare(call, opened, QELIX_PERM_ENUMERATE)) return rc;
  SubkeyList subkeys;
  if (ch_get_enum_info(call.cache(), call.key_name, subkeys) == QELIX_OK) {
    diag_trace(VUXSRV, 4, "as_enum_subkey:enum subkey buf cached");
  } else {
    diag_trace(VUXSRV, 4, "oas_enum_subkey: calling qelp_enum_subkey");
    if (uint32_t rc = qelp_enum_subkey(call.store(), opened.key, subkeys)) return rc;
    ch_set_enum_info(call.cache(), call.key_name, subkeys, call.access());
  }
  return send_list(call, subkeys);
}

void keep_list(KeyRequest& call, const SubkeyList& subkeys) {
  qelas_update_cache(call.cache(), [&] {
    ch_insert(call.cache(), call.key_name, {}, &call.reply.sec_attr, call.access());
    ch_set_enum_info(call.cache(), call.key_name, subkeys, call.access());
  });
}

// Without the memory for a copy the rest is relayed all the same: the master is already sending it.
uint32_t pass_list_on(KeyRequest& call) {
  const res_msg& reply = call.reply;
  SubkeyList subkeys{.count = reply.subkey_num_total};
  qelas_update_cache(call.cache(), [&] { subkeys.names.resize(reply.subkeybuflen); });
  const size_t head = std::min(subkeys.names.size(), sizeof reply.subkey_buf);
  std::copy_n(reply.subkey_buf, head, subkeys.names.data());

  if (reply.num_msg > 0) {
    diag_trace(VUXSRV, 4, "qelas_enum_subkey: BULK DATA CASE ... Cache Local ");
    call.reply_early();
    if (uint32_t rc = qelas_relay_bulk_request(call.proc, reply.num_msg, qelm_direction::TO_CLIENT,
                                               std::span(subkeys.names).subspan(head))) {
      diag_trace(VUXSRV, 1, "qelas_enum_subkey:failed qelas_relay_bulk_request %d", rc);
      return rc;
    }
  }
  if (!subkeys.names.empty()) keep_list(call, subkeys);
  return QELIX_OK;
}

uint32_t enumerate_on_other_node(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "oas_enum_subkey:I am not the master, going remote");
  SubkeyList subkeys;
  uint32_t rc = qelas_lookup_cache(call, QELIX_PERM_ENUMERATE, &subkeys);
  if (rc == QELIX_OK) return send_list(call, subkeys);
  if (rc != QELAS_ASK_MASTER) return rc;

  rc = call.forward();
  if (rc == QELIX_OK) return pass_list_on(call);
  diag_trace(VUXSRV, 4,
             "qelas_enum_subkey: returned from  qelas_forward_request keyname [%s] retval [%d]",
             call.request.key_name, rc);
  if (rc == QELIX_ERR_NO_MORE_SUBKEYS) keep_list(call, {});
  return rc;
}

}  // namespace

uint32_t qelas_enum_subkey(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  return qelas_handle({__func__, enumerate_on_master, enumerate_on_other_node}, proc, request,
                      flags);
}
