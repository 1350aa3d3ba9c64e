// The numbers that the layers share beyond those of the public header.
#pragma once

#include <cstdint>

#include "qelix.h"

// One numbering for the layer's options, batch operations, requests and invalidations.
inline constexpr uint32_t QELIX_OP_GET_VALUE = 1;
inline constexpr uint32_t QELIX_OP_GET_SECURITY = 2;
inline constexpr uint32_t QELIX_OP_OPEN = 3;
inline constexpr uint32_t QELIX_OP_ENUM_SUBKEY = 4;
inline constexpr uint32_t QELIX_OP_DELETE_VALUE = 6;
inline constexpr uint32_t QELIX_OP_DELETE_KEY_RECURSE = 7;
inline constexpr uint32_t QELIX_OP_DELETE_KEY = 8;
inline constexpr uint32_t QELIX_OP_SET_SECURITY = 10;
inline constexpr uint32_t QELIX_OP_SET_VALUE = 11;
inline constexpr uint32_t QELIX_OP_CREATE_KEY = 12;
inline constexpr uint32_t QELIX_OP_CREATE_N_SET_KEY = 13;
inline constexpr uint32_t QELIX_OP_MOVE_KEY_DEL_TGT = 14;  // the target may have no subkeys
inline constexpr uint32_t QELIX_OP_MOVE_KEY = 15;          // the target may have subkeys
inline constexpr uint32_t QELIX_OP_REPLACE_DEV = 16;
inline constexpr uint32_t QELIX_OP_BACKUP = 17;
inline constexpr uint32_t QELIX_OP_BATCH = 19;
inline constexpr uint32_t QELIX_OP_EXPORT = 20;  // 20 to 22: notices of a format upgrade
inline constexpr uint32_t QELIX_OP_IMPORT = 21;
inline constexpr uint32_t QELIX_OP_REINIT = 22;
inline constexpr uint32_t QELIX_OP_UPGRADE_CLUSTER = 23;
inline constexpr uint32_t QELIX_OP_GET_ID = 24;
inline constexpr uint32_t QELIX_OP_BACKUP_LOC = 25;
inline constexpr uint32_t QELIX_OP_UPGRADE_CLUSTER_FORCE = 26;
inline constexpr uint32_t QELIX_OP_CHECK_STORAGE = 27;

constexpr bool is_create_op(uint32_t op) {
  return op == QELIX_OP_CREATE_KEY || op == QELIX_OP_CREATE_N_SET_KEY;
}
constexpr bool is_move_op(uint32_t op) {
  return op == QELIX_OP_MOVE_KEY_DEL_TGT || op == QELIX_OP_MOVE_KEY;
}
constexpr bool is_delete_key_op(uint32_t op) {
  return op == QELIX_OP_DELETE_KEY || op == QELIX_OP_DELETE_KEY_RECURSE;
}
// The changes of keys: what a batch may hold.
constexpr bool is_change_op(uint32_t op) {
  return is_create_op(op) || is_move_op(op) || is_delete_key_op(op) ||
         op == QELIX_OP_DELETE_VALUE || op == QELIX_OP_SET_SECURITY || op == QELIX_OP_SET_VALUE;
}
constexpr uint32_t move_op_for(uint32_t flags) {
  return (flags & QELIX_FLAG_MOVE_OVER_TREE) != 0 ? QELIX_OP_MOVE_KEY : QELIX_OP_MOVE_KEY_DEL_TGT;
}
// The check pass of a batch: every check and invalidation runs, but nothing is written or sent.
constexpr bool is_check_pass(uint32_t flags) { return (flags & QELIX_FLAG_BATCH) != 0; }

// Results that never leave the library.
inline constexpr uint32_t QELIX_ERR_MASTER_PENDING = 51;  // a link to the master is not made yet
inline constexpr uint32_t QELIX_ERR_PEER_DIED = 52;       // while its published data was read
inline constexpr uint32_t QELIX_ERR_CONNECTION_LOST = 203;
inline constexpr uint32_t QELIX_ERR_NOT_MASTER = 209;

// From INITIATING on these are also the values of the store's state word, where NONE says that no
// format upgrade was ever begun.
enum class qelix_state : uint32_t {
  NONE = 0,
  STARTING_THREADS = 2,
  STARTING_LOCAL_LISTENER = 3,
  STARTING_REMOTE_LISTENER = 4,
  STARTING_RECEIVER = 5,
  STARTING_ELECTOR = 6,
  VALID = 8,
  MASTER_CHANGING = 9,
  READY = 10,
  INVALID = 11,
  CONNECTING = 12,
  CONNECTED = 13,
  INITIATING = 14,
  EXPORTING = 15,
  IMPORTING = 16,
  IMPORTED = 17,
  UPGRADED = 18,
};

constexpr bool is_upgrade_state(qelix_state state) {
  return state >= qelix_state::INITIATING && state <= qelix_state::UPGRADED;
}

// An alert's number is its registry's base plus its offset. Behind each, its arguments.
inline constexpr uint32_t QELIX_ALERT_BASE_VUX = 1000;
inline constexpr uint32_t QELIX_ALERT_BASE_NAX = 2100;
enum class qelix_alert : uint32_t {
  FORMAT_UPGRADED = 1,         // format version
  ACTIVE_VERSION_CHANGED = 5,  // previous number, text; new number, text; log name
  DEVICE_TROUBLE = 6,          // device, log name
  NODE_SILENT = 8,             // host, log name
  SERVER_STARTED = 12,         // host
  MEMBER_KILLED = 15,          // host, tag, log name
  MASTER_LOST_IN_IMPORT = 16,  // tag, log name
  IMPORT_FILE_MISSING = 17,    // tag, log name
  ABORTING = 19,               // host, log name
  VERSIONS_DIFFER = 22,        // hosts; previous number, text; new number, text; log name
  ACTIVE_VERSION_LAGS = 25,    // software version, active version, log name
  MASTER_UNREACHABLE = 26,     // master's host, own host, log name
};

// Packed versions at which the cluster's behaviour changes.
inline constexpr uint32_t VERSION_10_1_0_2 = 0x0A100200;  // assumed of a node that recorded none
inline constexpr uint32_t VERSION_10_2 = 0x0A200000;      // moves, device replacement
inline constexpr uint32_t VERSION_10_2_0_2 = 0x0A200200;  // device ids are published
inline constexpr uint32_t VERSION_11_1_0_1 = 0x0B100100;  // sharing maps, manual backups
inline constexpr uint32_t VERSION_11_2 = 0x0B200000;      // batches, five devices, format 3
inline constexpr uint32_t VERSION_11_2_0_2 = 0x0B200200;  // ZORV addresses, automatic repair
inline constexpr uint32_t VERSION_11_2_0_3 = 0x0B200300;  // backups in disk groups
inline constexpr uint32_t VERSION_11_2_0_4 = 0x0B200400;  // every node checks a new device

inline constexpr uint32_t QELIX_KEY_NAME_SIZE = QELIX_MAX_KEY_NAME + 1;
inline constexpr const char* QELIX_TOP_LEVEL_KEYS[] = {"SYSTEM", "DATABASE", "YEB"};
inline constexpr const char* QELIX_UPGRADE_LOCK = "vux_upgrade_lock";
