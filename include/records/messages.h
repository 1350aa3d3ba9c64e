// The four messages of the request protocol. Each is sent whole, in the host's byte order, with
// zero in every field that its sender does not use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/version.h"
#include "records/codes.h"
#include "records/error.h"
#include "records/values.h"

inline constexpr uint16_t QELM_MSG_BULK = 1;
inline constexpr uint16_t QELM_MSG_REQ = 2;
inline constexpr uint16_t QELM_MSG_RES = 3;
inline constexpr uint16_t QELM_MSG_ACK = 4;

inline constexpr uint32_t QELM_ACK_STOP = 207;   // the client declines the rest of a value
inline constexpr uint32_t QELM_ACK_GO_ON = 208;  // the client asks for it
inline constexpr uint32_t QELM_PROTOCOL_ABORT = 210;
inline constexpr uint32_t QELM_PROTOCOL_CONTINUE = 211;

// This much of a value or list travels in a request or reply; the rest follows in bulk messages.
inline constexpr uint32_t QELM_INLINE_SIZE = 4096;
inline constexpr uint32_t QELM_BULK_SIZE = 8192;

constexpr uint32_t qelm_calc_num_msgs(uint32_t size) {
  return size <= QELM_INLINE_SIZE ? 0 : (size - QELM_INLINE_SIZE - 1) / QELM_BULK_SIZE + 1;
}

// No receiver looks at it, but a node that relays a request at `lock_held` of the master's
// response.
struct qelm_msg_hdr {
  uint32_t length;
  uint16_t kind;
  uint16_t reserved;
  uint8_t version_major;
  uint8_t version_release;
  uint8_t always_one;
  uint8_t always_zero;
  // In the master's response to a request that another server relays: how long the request held
  // the master's lock, in microseconds and at least 1. A master of an earlier version leaves it 0,
  // as does every other sender.
  uint32_t lock_held;
  uint8_t reserved_tail[32];
};
static_assert(sizeof(qelm_msg_hdr) == 48 && offsetof(qelm_msg_hdr, lock_held) == 12);

struct req_msg {
  static constexpr uint16_t KIND = QELM_MSG_REQ;

  qelm_msg_hdr header;
  uint32_t msg_type;  // QELM_MSG_REQ in a request that begins an exchange, else 0
  uint32_t op_id;
  uint32_t islocal;
  uint32_t src_node_num;
  uint32_t dest_node_num;
  uint32_t inc_num;
  char user_name[QELIX_USER_NAME_SIZE];
  char group_name[QELIX_USER_NAME_SIZE];
  char key_name[QELIX_KEY_NAME_SIZE];
  uint32_t depth;
  char subkey_name[QELIX_KEY_NAME_SIZE];
  qelix_security sec_attr;
  char value[QELM_INLINE_SIZE];
  uint32_t value_dtype;
  uint32_t value_size;
  uint32_t seq_id;   // or the abort mark
  uint32_t num_msg;  // bulk messages or batch operations; in an operation, its protocol code

  [[nodiscard]] ValueView inline_value() const {
    return {value_dtype, {value, value_size < QELM_INLINE_SIZE ? value_size : QELM_INLINE_SIZE}};
  }
};
static_assert(sizeof(req_msg) == 6504 && offsetof(req_msg, key_name) == 200 &&
              offsetof(req_msg, sec_attr) == 2252 && offsetof(req_msg, seq_id) == 6496);

struct res_msg {
  static constexpr uint16_t KIND = QELM_MSG_RES;

  qelm_msg_hdr header;
  uint32_t msg_type;
  uint32_t seq_id;
  char user_name[QELIX_USER_NAME_SIZE];
  char group_name[QELIX_USER_NAME_SIZE];
  char value[QELM_INLINE_SIZE];
  char backend_subkey_name[QELIX_KEY_NAME_SIZE];
  uint32_t backend_subkey_depth;
  char subkey_buf[QELM_INLINE_SIZE];
  uint32_t subkey_num_total;
  uint32_t subkeybuflen;
  uint32_t num_msg;
  uint32_t value_size;
  uint32_t create_state;  // a create's disposition, or the registry id
  uint32_t ret_code;      // or the abort mark
  uint32_t value_dtype;
  qelix_security sec_attr;
  qelix_err error;

  [[nodiscard]] ValueView inline_value() const {
    return {value_dtype, {value, value_size < QELM_INLINE_SIZE ? value_size : QELM_INLINE_SIZE}};
  }
};
static_assert(sizeof(res_msg) == 11632 && offsetof(res_msg, subkey_buf) == 5308 &&
              offsetof(res_msg, ret_code) == 9424 && offsetof(res_msg, error) == 9572);

struct bulk_msg {
  static constexpr uint16_t KIND = QELM_MSG_BULK;

  qelm_msg_hdr header;
  uint32_t msg_type;
  uint32_t op_id;
  uint32_t ret_code;
  char buffer[QELM_BULK_SIZE];
};
static_assert(sizeof(bulk_msg) == 8252 && offsetof(bulk_msg, buffer) == 60);

struct ack_msg {
  static constexpr uint16_t KIND = QELM_MSG_ACK;

  qelm_msg_hdr header;
  uint32_t msg_type;
  uint32_t op_id;
  uint32_t ret_code;
  qelix_err error;
};
static_assert(sizeof(ack_msg) == 2120 && offsetof(ack_msg, error) == 60);

struct qelm_union_msg {
  req_msg qelm_union_msg_reqmsg;
  res_msg qelm_union_msg_resmsg;
  bulk_msg qelm_union_msg_bulkmsg;
  ack_msg qelm_union_msg_ackmsg;
};
static_assert(sizeof(qelm_union_msg) == 28508);

// A response keeps its `lock_held`, which the master's server sets before it sends it.
template <typename Message>
void qelm_write_header(Message& message) {
  uint32_t lock_held = 0;
  if constexpr (std::is_same_v<Message, res_msg>) lock_held = message.header.lock_held;
  message.header = {.length = sizeof(Message),
                    .kind = Message::KIND,
                    .version_major = ver_library >> 24,
                    .version_release = (ver_library >> 20) & 0xF,
                    .always_one = 1,
                    .lock_held = lock_held};
}
