#include "platform/diag_summary.h"

#include <functional>

namespace {

bool is_over(Date quiet_since, Date now) {
  // A clock set back must not keep the counts back for as long.
  return now < quiet_since || now - quiet_since >= DiagSummaries::WINDOW;
}

uint32_t milliseconds_between(Date since, Date now) {
  using std::chrono::milliseconds;
  return now < since
             ? 0
             : static_cast<uint32_t>(std::chrono::duration_cast<milliseconds>(now - since).count());
}

// The name of the function, which the texts of the log begin with.
std::string_view lead_of(std::string_view format) {
  const size_t colon = format.find(':');
  return colon == std::string_view::npos ? "diag" : format.substr(0, colon);
}

}  // namespace

size_t DiagSummaries::KeyHash::operator()(const Key& key) const {
  return std::hash<std::string_view>()(key.who) ^ std::hash<const void*>()(key.kind);
}

DiagSummaries::Verdict DiagSummaries::admit(const Kind& kind, std::string_view who, Date now) {
  Key key{kind.id, std::string(who)};
  Shard& shard = shards_[KeyHash()(key) % SHARDS];
  const std::lock_guard lock(shard.mutex);
  auto [found, made] = shard.entries.try_emplace(std::move(key), Entry{kind, now});
  if (made) {
    remembered_.fetch_add(1, std::memory_order_relaxed);
    return {.write = true};
  }
  Entry& entry = found->second;
  Verdict verdict;
  if (!is_over(entry.quiet_since, now)) {
    ++entry.counted;
  } else if (entry.counted > 0) {
    // The count of the second that has ended is this second's line; this one is counted anew.
    verdict.summary = summary_of(found->first, entry, now);
    entry = {kind, now, 1};
  } else {
    entry.quiet_since = now;
    verdict.write = true;
  }
  return verdict;
}

std::vector<DiagSummaries::Summary> DiagSummaries::take_due(Date now, bool all) {
  std::vector<Summary> due;
  for (Shard& shard : shards_) {
    const std::lock_guard lock(shard.mutex);
    for (auto it = shard.entries.begin(); it != shard.entries.end();) {
      Entry& entry = it->second;
      if (!all && !is_over(entry.quiet_since, now)) {
        ++it;
      } else if (entry.counted == 0) {
        it = shard.entries.erase(it);
        remembered_.fetch_sub(1, std::memory_order_relaxed);
      } else {
        due.push_back({entry.kind.comp, summary_of(it->first, entry, now)});
        entry.quiet_since = now;
        entry.counted = 0;
        ++it;
      }
    }
  }
  return due;
}

std::string DiagSummaries::summary_of(const Key& key, const Entry& entry, Date now) {
  const uint32_t milliseconds = milliseconds_between(entry.quiet_since, now);
  if (entry.kind.summed != nullptr) return entry.kind.summed->wording(entry.counted, milliseconds);
  std::string text(lead_of(entry.kind.format));
  text += key.who.empty() ? ": callers caused " : ": user [" + key.who + "] caused ";
  text += std::to_string(entry.counted) + (entry.counted == 1 ? " more line" : " more lines") +
          " like \"" + entry.kind.format + "\" in the last " + std::to_string(milliseconds) + " ms";
  return text;
}
