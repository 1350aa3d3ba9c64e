#include "cache/action_table.h"

#include <algorithm>

#include "platform/diag.h"
#include "util/text.h"

namespace {

bool contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

// Whether a copy of `type` for `name` is out of date after the `later` change of `later_name`.
bool conflicts(qelch_change type, std::string_view name, qelch_change later,
               std::string_view later_name) {
  using enum qelch_change;
  const bool same_key = name == later_name;
  const bool deleted = later == DELETE && contains(name, later_name);
  switch (type) {
    case INSERT: return deleted || (later == INSERT && same_key);
    case SET_VALUE: return deleted || ((later == SET_VALUE || later == DELETE_VALUE) && same_key);
    case SET_SECURITY: return deleted || (later == SET_SECURITY && same_key);
    case SET_ENUM:
      return ((later == SET_ENUM || later == RESET_ENUM) && same_key) ||
             ((later == DELETE || later == INSERT) && contains(later_name, name));
    default: return false;
  }
}

// Sequence numbers wrap around. An answer without one is taken to be older than every change.
bool is_later(uint32_t change, uint32_t answer) {
  if (answer == 0 || static_cast<int32_t>(change - answer) > 0) return true;
  if (change > answer) {
    diag_trace(VUXCAC, 2,
               "ch_is_action_compat: Looks like seq wrapped over [%d] curr action [%d] action from "
               "table",
               answer, change);
  }
  return false;
}

}  // namespace

qelch_ticket ActionTable::take_ticket() {
  const std::lock_guard lock(mutex_);
  return qelch_ticket{last_number_};
}

ActionTable::Entry& ActionTable::entry_to_replace(uint32_t seqid) {
  for (Entry& entry : actiontable) {
    if (entry.number == 0) return entry;
    if (entry.seqid > seqid) {
      diag_trace(VUXCAC, 2,
                 "ch_insert_actiontable: Seq wrapped over. Removed earlier entry. Entry seq id "
                 "[%d] curr seq id [%d]",
                 entry.seqid, seqid);
      return entry;
    }
  }
  return *std::ranges::min_element(actiontable, {}, &Entry::seqid);
}

void ActionTable::ch_insert_actiontable(std::string_view name, uint32_t seqid, qelch_change type) {
  const std::lock_guard lock(mutex_);
  Entry& entry = entry_to_replace(seqid);
  diag_trace(VUXCAC, 4, "ch_insert_actiontable: Action with seqid [%d] replaced", entry.seqid);
  last_forgotten_ = std::max(last_forgotten_, entry.number);
  entry.number = ++last_number_;
  entry.seqid = seqid;
  entry.type = type;
  copy_text(entry.keyname, name);
}

bool ActionTable::ch_is_action_compat(std::string_view name, const qelch_access& copy,
                                      qelch_change type) {
  const auto ticket = static_cast<uint64_t>(copy.ticket);
  const std::lock_guard lock(mutex_);
  if (last_forgotten_ > ticket) return false;
  const auto conflict = std::ranges::find_if(actiontable, [&](const Entry& entry) {
    return entry.number > ticket && is_later(entry.seqid, copy.seqid) &&
           conflicts(type, name, entry.type, entry.keyname);
  });
  if (conflict == actiontable.end()) return true;
  diag_trace(VUXCAC, 1,
             "ch_is_action_compat: Another action [%s] [%d] [%d] found that was incompatible with "
             "this operation [%.*s] [%d] [%d]",
             conflict->keyname, conflict->seqid, static_cast<int>(conflict->type), VIEW_ARGS(name),
             copy.seqid, static_cast<int>(type));
  return false;
}

void ActionTable::clear() {
  const std::lock_guard lock(mutex_);
  actiontable.fill({});
  last_forgotten_ = ++last_number_;
}
