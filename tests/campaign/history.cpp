/*
 * Searches for an order of overlapping calls that explains their results. It walks the starts and
 * ends of a round in time order and carries along the set of states that the pair may be in, each
 * with the open calls already applied to it. A start gives the call a slot; an end drops the
 * states that cannot account for the call. When none is left, the history is not linearizable.
 * Changes without an answer stay open into the next round.
 */
#include "campaign/history.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace {

uint64_t bit(uint32_t slot) { return uint64_t{1} << slot; }

// Applies the call to the state and gives the result that it would have.
uint32_t apply(const Call& call, PairState& state) {
  using enum Call::Kind;
  Content& key = state[call.key];
  Content& other = state[1 - call.key];
  // Taken before the change, because the result tells what the call found, not what it left.
  const bool existed = key != ABSENT;
  switch (call.kind) {
    case OPEN: break;
    case GET: return key;
    case LIST: return (state[0] != ABSENT ? 1 : 0) | (state[1] != ABSENT ? 2 : 0);
    case CREATE: key = existed ? key : NO_VALUE; break;
    case PUT: key = call.value; break;
    case SET: key = existed ? call.value : ABSENT; break;
    case DELETE_VALUE: key = existed ? NO_VALUE : ABSENT; break;
    case DELETE: key = ABSENT; break;
    case MOVE:
    case SET_AND_MOVE:
      if (existed) other = call.kind == MOVE ? key : call.value;
      key = ABSENT;
      break;
    case PUT_BOTH: key = other = call.value; return 1;
  }
  return existed ? 1 : 0;
}

}  // namespace

std::string Call::text() const {
  static constexpr const char* NAMES[] = {"open", "get",      "list",         "create",
                                          "put",  "set",      "delete value", "delete",
                                          "move", "put both", "set and move"};
  std::ostringstream out;
  out << "node " << node << ": " << NAMES[static_cast<int>(kind)] << " key " << key;
  if (value != ABSENT) out << " value " << value;
  out << " gave " << (result ? std::to_string(*result) : "no answer");
  return out.str();
}

uint32_t HistoryChecker::open(const Call& call) {
  uint32_t slot = 0;
  while (open_calls_.contains(slot)) ++slot;
  // Applied calls are marked in 64 bits, so slots 0 to 63 fit; a shift by 64 would be undefined.
  if (slot >= std::numeric_limits<uint64_t>::digits) throw std::length_error("too many open calls");
  open_calls_[slot] = call;
  return slot;
}

// Keeps the possibilities in which the call has taken effect by now, after any of the other open
// calls in any order.
bool HistoryChecker::close(uint32_t slot) {
  std::set<Possibility> kept;
  std::set<Possibility> seen = possibilities_;
  std::vector<Possibility> unexplored(seen.begin(), seen.end());
  while (!unexplored.empty()) {
    const Possibility from = unexplored.back();
    unexplored.pop_back();
    const bool applied = (from.applied & bit(slot)) != 0;
    // An unanswered call may never take effect, so the possibility without it is kept too. The
    // slot's bit is cleared because open gives the slot to a later call, which must not look
    // applied already.
    if (applied || !open_calls_[slot].result) kept.insert({from.state, from.applied & ~bit(slot)});
    if (applied) continue;
    for (const auto& [next, call] : open_calls_) {
      if ((from.applied & bit(next)) != 0) continue;
      Possibility to{from.state, from.applied | bit(next)};
      // An answered call fits only where it would give its recorded result, an unanswered one
      // anywhere. With 5 stored and a write of 6 open, a read of 6 fits only after the write.
      const uint32_t result = apply(call, to.state);
      if (call.result.value_or(result) == result && seen.insert(to).second)
        unexplored.push_back(to);
    }
  }
  // Returning before anything is changed leaves the possibilities and the open call for explain to
  // print.
  if (kept.empty()) return false;
  possibilities_ = std::move(kept);
  open_calls_.erase(slot);
  return true;
}

std::string HistoryChecker::explain(uint32_t slot) const {
  std::ostringstream out;
  out << "nothing explains (" << open_calls_.at(slot).text() << "); the pair could be";
  for (const Possibility& p : possibilities_)
    out << " {" << p.state[0] << ", " << p.state[1] << "}";
  for (const auto& [other, call] : open_calls_) {
    if (other != slot) out << "; meanwhile (" << call.text() << ")";
  }
  return out.str();
}

std::optional<std::string> HistoryChecker::check_round(const std::vector<Call>& calls) {
  const std::map<uint32_t, Call> failed_before = open_calls_;
  std::vector<std::tuple<Call::Time, bool, size_t>> events;  // at one instant, starts come first
  for (size_t i = 0; i < calls.size(); ++i) {
    // A failed read changes nothing and tells nothing, so it is left out. A failed change gets a
    // start but no end, and so stays open.
    if (calls[i].result || calls[i].changes()) events.emplace_back(calls[i].start, false, i);
    if (calls[i].result) events.emplace_back(calls[i].end, true, i);
  }
  std::ranges::sort(events);

  std::vector<uint32_t> slots(calls.size());
  for (const auto& [time, is_end, i] : events) {
    if (!is_end) {
      slots[i] = open(calls[i]);
    } else if (!close(slots[i])) {
      return explain(slots[i]);
    }
  }
  // Calls left from the round before are settled here. This cannot empty the possibilities, as a
  // call without a result is also kept unapplied, and it frees the slots.
  for (const auto& [slot, call] : failed_before) close(slot);
  return std::nullopt;
}
