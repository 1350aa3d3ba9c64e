// The last changes that the master pushed to this node. An answer and a later invalidation travel
// on different connections, so the invalidation can arrive first; a copy of that answer would then
// be served for ever. The table recognises such a copy.
//
// Only what was recorded after the copy's ticket was taken can be later than its answer. When some
// of that has been pushed out, or the master has left since, the copy is refused unseen.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "cache/cache.h"

enum class qelch_change : uint32_t {
  INSERT = 1,
  DELETE = 2,
  SET_VALUE = 3,
  DELETE_VALUE = 4,
  SET_SECURITY = 5,
  SET_ENUM = 6,
  RESET_ENUM = 7,
};

class ActionTable {
 public:
  qelch_ticket take_ticket();
  void ch_insert_actiontable(std::string_view name, uint32_t seqid, qelch_change type);
  bool ch_is_action_compat(std::string_view name, const qelch_access& copy, qelch_change type);
  void clear();

 private:
  static constexpr size_t ENTRIES = 5;

  struct Entry {
    uint64_t number = 0;  // in the order of recording; 0: empty
    uint32_t seqid = 0;
    qelch_change type = qelch_change::INSERT;
    char keyname[QELIX_KEY_NAME_SIZE]{};
  };

  Entry& entry_to_replace(uint32_t seqid);

  std::mutex mutex_;  // covers the rest
  std::array<Entry, ENTRIES> actiontable;
  uint64_t last_number_ = 0;
  uint64_t last_forgotten_ = 0;
};
