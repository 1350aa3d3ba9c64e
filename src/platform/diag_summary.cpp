#include "platform/diag_summary.h"

#include <algorithm>
#include <functional>

namespace {

bool is_over(Date quiet_since, Date now) {
  // A clock set back must not keep the counts back for as long.
  return now < quiet_since || now - quiet_since >= DiagSummaries::WINDOW;
}

// A quoted line is cut there: a long key name must not make each remembered kind costly.
constexpr size_t MAX_EXAMPLE = 1024;
constexpr std::string_view CUT_MARK = "...";

// The lines are counted for a second after the one written, however late the count is written.
uint32_t milliseconds_counted(Date since, Date now) {
  using std::chrono::milliseconds;
  if (now < since) return 0;
  const auto counted = std::min<Date::duration>(now - since, DiagSummaries::WINDOW);
  return static_cast<uint32_t>(std::chrono::duration_cast<milliseconds>(counted).count());
}

std::string example_of(std::string_view text) {
  if (text.size() <= MAX_EXAMPLE) return std::string(text);
  return std::string(text.substr(0, MAX_EXAMPLE - CUT_MARK.size())) + std::string(CUT_MARK);
}

// The name of the function, which the texts of the log begin with.
std::string_view lead_of(std::string_view text) {
  const size_t colon = text.find(':');
  return colon == std::string_view::npos ? "diag" : text.substr(0, colon);
}

}  // namespace

size_t DiagSummaries::KeyHash::operator()(const Key& key) const {
  return std::hash<std::string_view>()(key.who) ^ std::hash<const void*>()(key.kind);
}

DiagSummaries::Verdict DiagSummaries::admit(const Kind& kind, std::string_view who, Date now,
                                            const LineText& text) {
  Key key{kind.id, std::string(who)};
  Shard& shard = shards_[KeyHash()(key) % SHARDS];
  const std::lock_guard lock(shard.mutex);
  auto [found, made] = shard.entries.try_emplace(std::move(key), Entry{kind, now});
  Entry& entry = found->second;
  Verdict verdict;
  if (made) {
    remembered_.fetch_add(1, std::memory_order_relaxed);
    verdict.write = true;
  } else if (!is_over(entry.quiet_since, now)) {
    ++entry.counted;
  } else if (entry.counted > 0) {
    // The count of the second that has ended is this second's line; this one is counted anew, like
    // the line before.
    verdict.summary = summary_of(found->first, entry, now);
    entry.quiet_since = now;
    entry.counted = 1;
  } else {
    entry.quiet_since = now;
    verdict.write = true;
  }
  // Made under the lock, so that no summary can come before the line that it quotes.
  if (verdict.write && kind.summed == nullptr) entry.example = example_of(text());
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
  const uint32_t milliseconds = milliseconds_counted(entry.quiet_since, now);
  if (entry.kind.summed != nullptr) return entry.kind.summed->wording(entry.counted, milliseconds);
  std::string text(lead_of(entry.example));
  text += key.who.empty() ? ": callers caused " : ": user [" + key.who + "] caused ";
  text += std::to_string(entry.counted) + (entry.counted == 1 ? " more line" : " more lines") +
          " like \"" + entry.example + "\" in the last " + std::to_string(milliseconds) + " ms";
  return text;
}
