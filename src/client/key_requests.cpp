#include <algorithm>
#include <span>

#include "client/request.h"
#include "client/requests.h"
#include "util/text.h"

namespace {

// Fills `whole` from the part that came with the reply and from the bulk messages behind it.
uint32_t download(ClientRequest& call, const char (&inline_part)[QELM_INLINE_SIZE],
                  std::span<char> whole) {
  std::copy_n(inline_part, std::min<size_t>(whole.size(), QELM_INLINE_SIZE), whole.data());
  return call.after("qelm_rcv_bulk_data()", qelm_rcv_bulk_data(call.server(), whole));
}

uint32_t answer_announcement(ClientRequest& call, uint32_t code) {
  if (call.reply.num_msg == 0) return QELIX_OK;
  return call.after("qelm_send_ack()", qelm_send_ack(call.server(), code));
}

uint32_t read_value(ClientRequest& call, uint32_t& type, std::span<char> buffer, uint32_t& size) {
  const uint32_t value_size = call.reply.value_size;
  if (value_size > QELIX_MAX_VALUE_SIZE || call.reply.num_msg != qelm_calc_num_msgs(value_size)) {
    return call.refuse_reply();
  }
  type = call.reply.value_dtype;
  if (value_size > buffer.size()) {
    diag_trace(ZIZERU, 2, "qelac_get_value:[%s]: Value size larger than size of  buffer passed",
               call.request.key_name);
    answer_announcement(call, QELM_ACK_STOP);  // the size is known, whether or not this arrives
    size = value_size;
    return QELIX_ERR_BUF_TOO_SMALL;
  }

  if (const uint32_t rc = answer_announcement(call, QELM_ACK_GO_ON)) return rc;
  std::ranges::fill(buffer.subspan(value_size), '\0');
  if (const uint32_t rc = download(call, call.reply.value, buffer.first(value_size))) return rc;
  size = value_size;
  return QELIX_OK;
}

uint32_t read_subkeys(ClientRequest& call, SubkeyList& subkeys) {
  const uint32_t count = call.reply.subkey_num_total;
  const uint32_t length = count == 0 ? 0 : call.reply.subkeybuflen;
  if (length > uint64_t{count} * (QELIX_MAX_COMPONENT + 1) ||
      call.reply.num_msg != qelm_calc_num_msgs(length)) {
    return call.refuse_reply();
  }
  if (count == 0) return QELIX_OK;

  std::string names(length, '\0');
  if (const uint32_t rc = download(call, call.reply.subkey_buf, names)) return rc;
  if (std::ranges::count(names, '\0') < count) return call.refuse_reply();
  subkeys = {.names = std::move(names), .count = count};
  return QELIX_OK;
}

uint32_t read_security(const ClientRequest& call, qelix_security& security) {
  qelm_copy_secattr(security, call.reply.sec_attr);
  return QELIX_OK;
}

uint32_t read_created(ClientRequest& call, qelac_created& created) {
  if (!is_terminated(call.reply.backend_subkey_name)) return call.refuse_reply();
  created = {.disposition = call.reply.create_state, .name = call.reply.backend_subkey_name};
  return QELIX_OK;
}

}  // namespace

uint32_t qelac_open(qelac_ctx* client, std::string_view name, qelac_opened& opened, uint32_t& seq,
                    uint32_t flags) {
  ClientRequest call(client, __func__, QELIX_OP_OPEN, flags);
  call.put_name(name);
  return call.run(seq, [&] {
    opened = {};
    const uint32_t size = call.reply.value_size;
    if (client->is_cache_local() && size != 0 && size <= QELM_INLINE_SIZE) {
      opened.value_type = call.reply.value_dtype;
      opened.value = call.reply.inline_value().bytes;
    }
    return read_security(call, opened.security);
  });
}

uint32_t qelac_get_value(qelac_ctx* client, const QELIXKEY& key, uint32_t& type, void* buffer,
                         uint32_t& size, uint32_t& seq, uint32_t flags) {
  ClientRequest call(client, __func__, QELIX_OP_GET_VALUE, flags);
  call.put_key(key);
  const std::span room(static_cast<char*>(buffer), buffer != nullptr ? size : 0);
  return call.run(seq, [&] { return read_value(call, type, room, size); });
}

uint32_t qelac_get_security(qelac_ctx* client, const QELIXKEY& key, qelix_security& security,
                            uint32_t& seq, uint32_t flags) {
  ClientRequest call(client, __func__, QELIX_OP_GET_SECURITY, flags);
  call.put_key(key);
  return call.run(seq, [&] { return read_security(call, security); });
}

uint32_t qelac_enum_subkey(qelac_ctx* client, const QELIXKEY& key, SubkeyList& subkeys,
                           uint32_t& seq, uint32_t flags) {
  subkeys = {};
  ClientRequest call(client, __func__, QELIX_OP_ENUM_SUBKEY, flags);
  call.put_key(key);
  return call.run(seq, [&] { return read_subkeys(call, subkeys); });
}

uint32_t qelac_create_key(qelac_ctx* client, const QELIXKEY& parent, std::string_view subkey,
                          qelix_security& security, qelac_created& created, uint32_t& seq) {
  ClientRequest call(client, __func__, QELIX_OP_CREATE_KEY);
  call.put_key(parent);
  call.put_subkey(subkey);
  call.put_security(security);
  return call.run(seq, [&] {
    const uint32_t rc = read_created(call, created);
    return rc != QELIX_OK ? rc : read_security(call, security);
  });
}

uint32_t qelac_create_n_set_key(qelac_ctx* client, const QELIXKEY& parent, std::string_view subkey,
                                const qelix_security& security, qelac_created& created,
                                ValueView value, uint32_t& seq) {
  ClientRequest call(client, __func__, QELIX_OP_CREATE_N_SET_KEY);
  call.put_key(parent);
  call.put_subkey(subkey);
  call.put_security(security);
  call.put_value(value);
  return call.run(seq, [&] {
    const uint32_t rc = call.finish_upload(value);
    return rc != QELIX_OK ? rc : read_created(call, created);
  });
}

uint32_t qelac_set_value(qelac_ctx* client, const QELIXKEY& key, ValueView value, uint32_t& seq) {
  ClientRequest call(client, __func__, QELIX_OP_SET_VALUE);
  call.put_key(key);
  call.put_value(value);
  return call.run(seq, [&] { return call.finish_upload(value); });
}

uint32_t qelac_set_security(qelac_ctx* client, const QELIXKEY& key, const qelix_security& security,
                            uint32_t& seq) {
  ClientRequest call(client, __func__, QELIX_OP_SET_SECURITY);
  call.put_key(key);
  call.put_security(security);
  return call.run(seq);
}

uint32_t qelac_delete_value(qelac_ctx* client, const QELIXKEY& key, uint32_t& seq) {
  ClientRequest call(client, __func__, QELIX_OP_DELETE_VALUE);
  call.put_key(key);
  return call.run(seq);
}

uint32_t qelac_delete_key(qelac_ctx* client, const QELIXKEY& key, bool recursive, uint32_t& seq) {
  ClientRequest call(client, __func__,
                     recursive ? QELIX_OP_DELETE_KEY_RECURSE : QELIX_OP_DELETE_KEY);
  call.put_key(key);
  return call.run(seq);
}

uint32_t qelac_move_key(qelac_ctx* client, const QELIXKEY& source, std::string_view target,
                        uint32_t flags, qelix_security& security, uint32_t& seq) {
  ClientRequest call(client, __func__, move_op_for(flags));
  call.put_key(source);
  call.put_subkey(target);
  return call.run(seq, [&] { return read_security(call, security); });
}
