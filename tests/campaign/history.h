// Checks that what the clients saw of a pair of sibling keys is linearizable: that every call can
// be given one instant between its start and its end at which it took effect. The pair is one
// object, so a batch or a move that was seen half done fails the check too.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What a key holds: one of these two, or the number of the write that stored its value.
using Content = uint32_t;
inline constexpr Content ABSENT = 0;
inline constexpr Content NO_VALUE = 1;
inline constexpr Content FIRST_WRITE = 2;

using PairState = std::array<Content, 2>;

struct Call {
  enum class Kind {
    OPEN,          // result: whether the key exists
    GET,           // result: its content
    LIST,          // result: one bit for each key that exists
    CREATE,        // result, from here on: whether the key existed
    PUT,           // create and set
    SET,           //
    DELETE_VALUE,  //
    DELETE,        //
    MOVE,          // over the other key
    PUT_BOTH,      // a batch; result 1
    SET_AND_MOVE,  // a batch
  };
  using Time = std::chrono::steady_clock::time_point;

  Kind kind = Kind::GET;
  uint32_t key = 0;
  Content value = ABSENT;
  std::optional<uint32_t> result;  // nothing: the call failed, and may or may not take effect
  uint32_t node = 0;
  Time start;
  Time end;

  [[nodiscard]] bool changes() const { return kind >= Kind::CREATE; }
  [[nodiscard]] std::string text() const;
};

class HistoryChecker {
 public:
  // Takes the calls of one round, all of which began after those of the round before had ended. A
  // failed call may still take effect until the end of the round after its own. Gives the reason
  // when the history is not linearizable.
  std::optional<std::string> check_round(const std::vector<Call>& calls);

 private:
  // One way in which the history so far may have run.
  struct Possibility {
    PairState state{ABSENT, ABSENT};
    uint64_t applied = 0;  // the open calls that have taken effect, by slot

    auto operator<=>(const Possibility&) const = default;
  };

  uint32_t open(const Call& call);
  bool close(uint32_t slot);
  [[nodiscard]] std::string explain(uint32_t slot) const;

  std::set<Possibility> possibilities_{Possibility{}};
  std::map<uint32_t, Call> open_calls_;  // by slot
};
