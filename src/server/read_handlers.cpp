// Open, get value and get security.
#include <shared_mutex>
#include <string>

#include "platform/diag.h"
#include "records/thread_layer.h"
#include "server/cache_upkeep.h"
#include "server/handlers.h"
#include "server/key_lookup.h"
#include "util/text.h"

namespace {

// A node that is handed a value keeps it, so it is marked as a holder or gets a failure. The
// master's own clients need no mark, and no node can cache a key that is too deep.
uint32_t mark_requester(KeyRequest& call) {
  const qelath_jatctx& jatctx = *call.proc.jatctx;
  const uint32_t node = call.request.src_node_num;
  // With the master as node 1, a request from node 2 goes on to be marked, while one from node 1
  // returns here.
  if (node == jatctx.nodenum || call.request.depth > QELCH_HASHTABLE_MAX) return QELIX_OK;
  // The default map is read under the lock of jatctx, which is held until the mark is set, so the
  // map cannot be replaced in between.
  const std::shared_lock lock(jatctx.qelath_jatctx_rwlock);
  const uint32_t rc =
      qelch_set_sharing_map(call.cache(), call.key_name, node, jatctx.qelath_jatctx_default_map);
  if (rc != QELIX_OK) {
    diag_trace(VUXSRV, 0, "%s: qelch_set_sharing_map error [%s] retval [%d]", call.handler,
               call.request.key_name, rc);
  }
  return rc;
}

// Puts a value that fits into the reply, from the cache or else from the store.
uint32_t read_short_value(KeyRequest& call, const StoreKey& key) {
  // Serves values of at most QELM_INLINE_SIZE, which both callers make sure of. Either way out
  // with a value goes through mark_requester, whose failure becomes the result.
  res_msg& reply = call.reply;
  if (ch_get_value(call.cache(), call.key_name, reply.value_dtype, reply.value, reply.value_size) ==
      QELIX_OK) {
    diag_trace(VUXSRV, 4, "%s: Key [%s] found in cache", call.handler, call.request.key_name);
    return mark_requester(call);
  }
  // The size is the room in the buffer on the way in and the length of the value on the way out,
  // so it has to be set anew before the store is asked.
  reply.value_size = sizeof reply.value;
  const uint32_t rc =
      qelp_get_value(call.store(), key, reply.value_dtype, reply.value, reply.value_size);
  diag_trace(VUXSRV, 4, "%s: Back from getting the value [%s], size=%d retval=%d", call.handler,
             call.request.key_name, reply.value_size, rc);
  if (rc != QELIX_OK) {
    // A failed read must not leave a reply that claims to carry a value.
    reply.value_size = reply.value_dtype = 0;
    return rc;
  }
  ch_set_value(call.cache(), call.key_name, reply.inline_value(), call.access());
  return mark_requester(call);
}

// For values above QELM_INLINE_SIZE. The value is read whole into long_answer and is not put into
// the cache here, so there is no holder to mark.
uint32_t read_long_value(KeyRequest& call, const OpenedKey& opened) {
  res_msg& reply = call.reply;
  std::string& value = call.long_answer;
  value.resize(opened.info.value_size);
  uint32_t type = 0;
  uint32_t size = opened.info.value_size;
  const uint32_t rc = qelp_get_value(call.store(), opened.key, type, value.data(), size);
  diag_trace(VUXSRV, 4, "qelas_get_value:2: Back from getting the value [%s] size=%d retval=%d",
             call.request.key_name, size, rc);
  if (rc != QELIX_OK) return rc;
  // The buffer was sized from the key's information; it is now cut to the length that the store
  // reported.
  value.resize(size);

  // The reply takes just the first part, as much as its buffer holds, while the size and the
  // number of messages describe the whole. That number is also how get_value_on_other_node tells a
  // long answer from a complete one.
  value.copy(reply.value, sizeof reply.value);
  reply.value_dtype = type;
  reply.value_size = size;
  reply.num_msg = qelm_calc_num_msgs(size);
  diag_trace(VUXSRV, 4, "qelas_get_value: Num of messages=%d, value_buffer_size = %d",
             reply.num_msg, size);
  diag_trace(VUXSRV, 4, "qelas_get_value: Sending first message back to the client %d", rc);
  // Nothing is sent yet. The frame sends long_answer after the reply, so the string must stay as
  // it is until then.
  call.answer_at_length(qelas_rest::VALUE);
  return QELIX_OK;
}

// Without its attribute a key is never answered from the cache.
void keep_answer(KeyRequest& call, bool with_value) {
  // Called after a successful forward(). The entry with its attribute goes in first, and the value
  // then joins it under the same name, both within one cache update.
  qelas_update_cache(call.cache(), [&] {
    ch_insert(call.cache(), call.key_name, {}, &call.reply.sec_attr, call.access());
    if (with_value) {
      ch_set_value(call.cache(), call.key_name, call.reply.inline_value(), call.access());
    }
  });
}

uint32_t log_open(const KeyRequest& call, uint32_t rc) {
  diag_trace(VUXSRV, 4, "qelas_open:  open key [%s] retval [%d]", call.request.key_name, rc);
  return rc;
}

// A short value comes along, which saves another node the next request.
uint32_t open_on_master(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "qelas_open: I AM THE MASTER NODE, key_name = [%s]", call.request.key_name);
  OpenedKey opened;
  uint32_t rc = qelas_prepare(call, opened, QELIX_PERM_READ);
  // An empty value needs no reading. One of exactly QELM_INLINE_SIZE still comes along; one byte
  // more and the open succeeds without it, leaving the client to ask for the value.
  if (rc == QELIX_OK && opened.info.value_size > 0 && opened.info.value_size <= QELM_INLINE_SIZE) {
    rc = read_short_value(call, opened.key);
  }
  return log_open(call, rc);
}

uint32_t open_on_other_node(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "qelas_open: I am Cache Local");
  if (uint32_t rc = qelas_lookup_cache(call, QELIX_PERM_READ); rc != QELAS_ASK_MASTER) return rc;
  diag_trace(VUXSRV, 4, "qelas_open: Key [%s] is not cached", call.request.key_name);
  const uint32_t rc = call.forward();
  if (rc == QELIX_OK) {
    diag_trace(VUXSRV, 4, "qelas_open: Key [%s] inserting in Cache Local cache",
               call.request.key_name);
    // Size 0 means that the reply brought no value, so just the attribute is kept, and a later
    // request for the value goes to the master.
    keep_answer(call, call.reply.value_size != 0);
  }
  return log_open(call, rc);
}

uint32_t get_value_on_master(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "qelas_get_value: I AM THE MASTER NODE [%s]", call.request.key_name);
  OpenedKey opened;
  if (uint32_t rc = qelas_prepare(call, opened, QELIX_PERM_READ)) {
    diag_trace(VUXSRV, 4, "qelas_get_value: Failure is qelas_prepare [%d]", rc);
    return rc;
  }
  // Unlike in open, an empty value also goes through read_short_value, as the value itself was
  // asked for.
  if (opened.info.value_size > QELM_INLINE_SIZE) return read_long_value(call, opened);
  return read_short_value(call, opened.key);
}

uint32_t get_value_on_other_node(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "qelas_get_value:I am not the master, going remote");
  if (uint32_t rc = qelas_lookup_cache(call, QELIX_PERM_READ); rc != QELAS_ASK_MASTER) return rc;
  if (uint32_t rc = call.forward()) {
    diag_trace(VUXSRV, 2,
               "qelas_get_value: Unexpected error from qelas_forward_request keyname [%s] retval "
               "[%d]",
               call.request.key_name, rc);
    return rc;
  }
  // A reply that announces further messages holds only the first part of the value. Caching that
  // part would later serve a truncated value, so the attribute alone is kept.
  const bool is_whole = call.reply.num_msg == 0;
  keep_answer(call, is_whole);
  if (!is_whole) {
    diag_trace(VUXSRV, 4, "qelas_get_value: BULK DATA CASE ... Cache Local ");
    // forward() has already fetched the whole into long_answer; this passes it on to this node's
    // own client.
    call.answer_at_length(qelas_rest::VALUE);
  }
  return QELIX_OK;
}

uint32_t get_security_on_master(KeyRequest& call) {
  OpenedKey opened;
  // Opening the key and checking the right to read it is all the work there is, as no value is
  // read.
  return qelas_prepare(call, opened, QELIX_PERM_READ);
}

uint32_t get_security_on_other_node(KeyRequest& call) {
  diag_trace(VUXSRV, 4, "oas_get_security:I am not the master, going remote");
  if (uint32_t rc = qelas_lookup_cache(call, QELIX_PERM_READ); rc != QELAS_ASK_MASTER) return rc;
  if (uint32_t rc = call.forward()) return rc;
  // This request brings no value, so the entry is made without one.
  keep_answer(call, false);
  return QELIX_OK;
}

}  // namespace

uint32_t qelas_open(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  return qelas_handle({__func__, open_on_master, open_on_other_node}, proc, request, flags);
}

uint32_t qelas_get_value(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  return qelas_handle({__func__, get_value_on_master, get_value_on_other_node}, proc, request,
                      flags);
}

uint32_t qelas_get_security(qelath_procctx& proc, req_msg& request, uint32_t flags) {
  return qelas_handle({__func__, get_security_on_master, get_security_on_other_node}, proc, request,
                      flags);
}
