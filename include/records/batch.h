// A batch with its operations and their results. The store is handed these records themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/store_key.h"
#include "records/codes.h"
#include "records/list.h"
#include "records/tag.h"
#include "records/values.h"

enum qelix_batch_state : uint32_t {
  QELIX_BATCH_INITIALISING = 1,
  QELIX_BATCH_EMPTY = 2,
  QELIX_BATCH_INSERTING = 3,
  QELIX_BATCH_READY = 4,
  QELIX_BATCH_EXECUTING = 5,
  QELIX_BATCH_EXECUTED = 6,
  QELIX_BATCH_TERMINATED = 7,
};

// An operation borrows its key handles and holds a reference of its own to each storage key.
struct QELIXOPR {
  ListLink link;
  RecordTag qelix_opr_tag{};
  uint32_t qelix_opr_type = 0;
  QELIXKEY* qelix_opr_key = nullptr;            // a create's parent, a move's source; may be null
  QELIXKEY* qelix_opr_target_parent = nullptr;  // moves
  StoreKey qelix_opr_backend;                   // of qelix_opr_key, or in its place
  StoreKey qelix_opr_backend_target_parent;
  StoreKey qelix_opr_backend_target;
  // A create: the new key's name relative to the parent. A move: the target's last component.
  // Otherwise the key's full name.
  char qelix_opr_name[QELIX_KEY_NAME_SIZE]{};
  qelix_security qelix_opr_security{};
  char qelix_opr_value[QELIX_MAX_BATCH_VALUE_SIZE]{};
  uint32_t qelix_opr_value_size = 0;
  uint32_t qelix_opr_value_type = 0;
  uint32_t qelix_opr_flags = 0;

  [[nodiscard]] ValueView value() const {
    return {qelix_opr_value_type, {qelix_opr_value, qelix_opr_value_size}};
  }
};
static_assert(sizeof(QELIXOPR) == 5344 && offsetof(QELIXOPR, qelix_opr_name) == 72 &&
              offsetof(QELIXOPR, qelix_opr_value) == 1236);

struct QELIXRES {
  ListLink link;
  RecordTag qelix_res_tag{};
  uint32_t qelix_res_type = 0;
  uint32_t qelix_res_ret_code = 0;
  QELIXKEY* qelix_res_key = nullptr;  // owned; made by the check pass of a create or a move
  StoreKey qelix_res_backend;         // the created or moved key, from the store
  char qelix_res_name[QELIX_KEY_NAME_SIZE]{};
  uint32_t qelix_res_disposition = 0;
};
static_assert(sizeof(QELIXRES) == 1088 && offsetof(QELIXRES, qelix_res_disposition) == 1080);

struct BatchMutex {
  static constexpr size_t WIDTH = 144;

  void lock() { mutex.lock(); }
  void unlock() { mutex.unlock(); }

  std::mutex mutex;
  char padding[WIDTH - sizeof(std::mutex)]{};
};

// Operation i and result i stand at the same place of their lists, and the batch owns both.
struct QELIXBAT {
  RecordTag qelix_bat_tag{};
  qelix_batch_state qelix_bat_state = QELIX_BATCH_INITIALISING;  // under qelix_bat_state_mx
  BatchMutex qelix_bat_state_mx;
  BatchMutex qelix_bat_list_mx;  // covers the rest
  uint32_t qelix_bat_op_num = 0;
  List<QELIXOPR> qelix_bat_ops;
  uint32_t qelix_bat_res_num = 0;
  List<QELIXRES> qelix_bat_results;

  qelix_batch_state state() {
    const std::lock_guard lock(qelix_bat_state_mx);
    return qelix_bat_state;
  }
  void set_state(qelix_batch_state state) {
    const std::lock_guard lock(qelix_bat_state_mx);
    qelix_bat_state = state;
  }
};
static_assert(sizeof(QELIXBAT) == 352 && offsetof(QELIXBAT, qelix_bat_ops) == 312 &&
              offsetof(QELIXBAT, qelix_bat_results) == 336);
