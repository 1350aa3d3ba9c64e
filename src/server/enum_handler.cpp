// Listing the subkeys of a key.
#include <algorithm>
#include <string>
#include <utility>

#include "platform/diag.h"
#include "server/cache_upkeep.h"
#include "server/handlers.h"
#include "server/key_lookup.h"

namespace {

// An empty list has no reply body: it becomes QELIX_ERR_NO_MORE_SUBKEYS, the code that
// enumerate_on_other_node looks for when a forwarded request comes back.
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
  // copy() stops at the end of the field and adds no terminator, so a reader must go by
  // subkeybuflen. That length is the whole list's: were the field 4 bytes, a list of 10 would put
  // 4 here and still report 10.
  subkeys.names.copy(reply.subkey_buf, sizeof reply.subkey_buf);
  diag_trace(VUXSRV, 4, "as_enum_subkey: NUMBER Of MESSAGES = %d", reply.num_msg);
  if (reply.num_msg == 0) return QELIX_OK;
  call.long_answer = subkeys.names;
  call.answer_at_length(qelas_rest::SUBKEYS);
  return QELIX_OK;
}

uint32_t enumerate_on_master(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "qelas_enum_subkey : I AM THE MASTER NODE [%s]\n", call.request.key_name);
  OpenedKey opened;
  // This comes before the cache lookup, so a request that it turns down gets no list even if one
  // is cached.
  if (uint32_t rc = qelas_prepare(call, opened, QELIX_PERM_ENUMERATE)) return rc;
  SubkeyList subkeys;
  if (ch_get_enum_info(call.cache(), call.key_name, subkeys) == QELIX_OK) {
    diag_trace(VUXSRV, 4, "as_enum_subkey:enum subkey buf cached");
  } else {
    diag_trace(VUXSRV, 4, "oas_enum_subkey: calling qelp_enum_subkey");
    if (uint32_t rc = qelp_enum_subkey(call.store(), opened.key, subkeys)) return rc;
    // A count of 0 is kept too, and send_list then gives the next caller the same answer without a
    // visit to the store.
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

// The master has sent the whole list, which forward() has fetched when it is long.
uint32_t pass_list_on(KeyRequest& call) {
  const res_msg& reply = call.reply;
  if (reply.num_msg == 0) {
    // The length was set by the sender, so the read is held to the field's own size.
    const size_t size = std::min<size_t>(reply.subkeybuflen, sizeof reply.subkey_buf);
    const SubkeyList subkeys{.names = std::string(reply.subkey_buf, size),
                             .count = reply.subkey_num_total};
    if (!subkeys.names.empty()) keep_list(call, subkeys);
    return QELIX_OK;
  }
  diag_trace(VUXSRV, 4, "qelas_enum_subkey: BULK DATA CASE ... Cache Local ");
  // The text is lent to the list for caching and then moved back, which spares a copy of a long
  // answer. It must be back in long_answer before answer_at_length is called.
  SubkeyList subkeys{.names = std::move(call.long_answer), .count = reply.subkey_num_total};
  keep_list(call, subkeys);
  call.long_answer = std::move(subkeys.names);
  call.answer_at_length(qelas_rest::SUBKEYS);
  return QELIX_OK;
}

uint32_t enumerate_on_other_node(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "oas_enum_subkey:I am not the master, going remote");
  SubkeyList subkeys;
  uint32_t rc = qelas_lookup_cache(call, QELIX_PERM_ENUMERATE, &subkeys);
  if (rc == QELIX_OK) return send_list(call, subkeys);
  // Only QELAS_ASK_MASTER leads on to the master; another failure of the lookup is the client's
  // answer.
  if (rc != QELAS_ASK_MASTER) return rc;

  rc = call.forward();
  if (rc == QELIX_OK) return pass_list_on(call);
  diag_trace(VUXSRV, 4,
             "qelas_enum_subkey: returned from  qelas_forward_request keyname [%s] retval [%d]",
             call.request.key_name, rc);
  // The master's finding that there are no subkeys is worth keeping as well, as an empty list.
  if (rc == QELIX_ERR_NO_MORE_SUBKEYS) keep_list(call, {});
  return rc;
}

}  // namespace

uint32_t qelas_enum_subkey(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  return qelas_handle({__func__, enumerate_on_master, enumerate_on_other_node}, proc, request,
                      flags);
}
