// The error record. It travels whole inside replies and acknowledgements.
#pragma once

#include <cstdint>

#include "qelix.h"

// Component types. Each but the raw text is also the number of the message that words it.
inline constexpr uint32_t QELIX_COMP_NONE = 0;
inline constexpr uint32_t QELIX_COMP_CLUSTER = 102;
inline constexpr uint32_t QELIX_COMP_IPC = 103;
inline constexpr uint32_t QELIX_COMP_IDENTITY = 104;
inline constexpr uint32_t QELIX_COMP_RAW_TEXT = 108;
inline constexpr uint32_t QELIX_COMP_PRIVATE_ADDRESS = 109;

// Messages that become the text of an identity error. Behind each, its arguments.
inline constexpr uint32_t QELIX_MSG_OS_FAILURE = 201;           // diagnostic
inline constexpr uint32_t QELIX_MSG_NOT_OWN_USER = 202;         // user
inline constexpr uint32_t QELIX_MSG_LEVEL_WITHOUT_GROUP = 203;  //
inline constexpr uint32_t QELIX_MSG_NOT_IN_GROUP = 205;         // user, group
inline constexpr uint32_t QELIX_MSG_USER_REFUSED = 206;         // user
inline constexpr uint32_t QELIX_MSG_GROUP_REFUSED = 207;        // group
inline constexpr uint32_t QELIX_MSG_OTHERS_REFUSED = 208;       //

// Other texts of a code.
inline constexpr uint32_t QELIX_MSG_NO_ROOM_FOR_USERS = 301;  // of 52, when all users hold the room

struct qelix_err {
  uint32_t qelix_err_vux_error;  // 0: no error
  char qelix_err_vux_error_msg[QELIX_ERROR_TEXT_SIZE];
  uint32_t qelix_err_comp_type;
  uint32_t qelix_err_comp_error;
  char qelix_err_comp_error_msg[QELIX_ERROR_TEXT_SIZE];
};
static_assert(sizeof(qelix_err) == 2060);
