// The counts behind the summaries of the lines that others cause. Of each kind of line and each one
// who causes it, the first is written at once; for a second after each line written, the others
// are only counted, and when the second is over their count is written in one line. So each of
// them writes at most a line a second, however fast it causes them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/diag.h"

class DiagSummaries {
 public:
  static constexpr std::chrono::milliseconds WINDOW{1000};

  // A kind of line: its place in the code, and the wording of its summary if it has one of its own.
  struct Kind {
    const void* id;
    diag_comp comp;
    const DiagSummed* summed;
  };

  // Makes the text of a line that is to be written; it need not outlive the call to admit.
  class LineText {
   public:
    template <typename Make>
    explicit LineText(const Make& make)
        : make_(&make),
          call_([](const void* made) { return (*static_cast<const Make*>(made))(); }) {}
    std::string_view operator()() const { return call_(make_); }

   private:
    const void* make_;
    std::string_view (*call_)(const void*);
  };

  struct Verdict {
    bool write = false;                  // the line itself
    std::optional<std::string> summary;  // due first, of the second that has just ended
  };
  // `text` is made only for a line to be written, which the summary that follows it quotes.
  Verdict admit(const Kind& kind, std::string_view who, Date now, const LineText& text);

  struct Summary {
    diag_comp comp;
    std::string text;
  };
  // Those of the seconds that are over, or of all with `all`; those that stay quiet are forgotten.
  std::vector<Summary> take_due(Date now, bool all);

  // Whether any is counted or remembered, which the thread that writes the summaries waits for.
  [[nodiscard]] bool empty() const { return remembered_.load(std::memory_order_relaxed) == 0; }

 private:
  struct Key {
    const void* kind;
    std::string who;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  struct Entry {
    Kind kind;
    Date quiet_since;  // the last line written
    uint64_t counted = 0;
    std::string example;  // the text of the last line written, which the counted ones are like
  };
  // Other users' lines are spread over several, so that they seldom wait for each other.
  struct Shard {
    std::mutex mutex;  // covers entries
    std::unordered_map<Key, Entry, KeyHash> entries;
  };
  static constexpr size_t SHARDS = 16;

  static std::string summary_of(const Key& key, const Entry& entry, Date now);

  std::array<Shard, SHARDS> shards_;
  std::atomic<size_t> remembered_ = 0;
};
