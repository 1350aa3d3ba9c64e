// The order in which waiters of several owners are served, weighed by what each costs: fair
// queueing. Each owner's waiters go in the order they came. An owner that begins to wait has its
// first waiter stamped with its cost counted from the owners' common clock, or from the owner's own
// last stamp where that lies further; an owner that goes on waiting has its next one stamped from
// its last. The lowest stamp goes next. The clock moves on by each turn served, shared out among
// the owners that wait, as if all of them were served at once. So a small request of one owner goes
// ahead of other owners' heavy ones, even those that came before it, and an owner that asks much,
// or often, gets its share of what is served and no more.
// What a turn costs is known once it is over. What it cost beyond its weight, up to
// `TURN_MOST_OWED`, so that a turn that was long for reasons not its owner's holds the owner back
// for a while only, is charged to its owner's stamps and moves the clock on likewise; and the
// owner's next waiter is stamped as if it will cost as much beyond its own weight, which its turn
// then settles. So owners whose every turn is long are known to be heavy before each turn, and a
// light owner's small request still goes ahead of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

using TurnCost = uint64_t;  // in microseconds of what is served
// The most that one turn is charged beyond what it was weighed at.
inline constexpr TurnCost TURN_MOST_OWED = 200'000;

template <typename Item>
class WeighedOrder {
 public:
  // An order that does not remember forgets each owner once its waiters are gone, as where each
  // waiter is an owner of its own, and charges nothing.
  explicit WeighedOrder(bool remembers = true) : remembers_(remembers) {}

  [[nodiscard]] bool empty() const { return heads_.empty(); }
  [[nodiscard]] size_t size() const {
    size_t count = 0;
    for (const void* owner : heads_) count += owners_.at(owner).waiting.size();
    return count;
  }

  // What the next waiter costs. Not when empty.
  [[nodiscard]] TurnCost next_cost() const { return owners_.at(*next()).waiting.front().cost; }

  void push(const void* owner, Item item, TurnCost cost) {
    const bool known = owners_.contains(owner);
    Owner& own = owners_[owner];
    own.waiting.push_back({item, cost});
    if (own.waiting.size() > 1) return;
    // What an owner that was never served costs nobody knows: it counts from the clock.
    stamp_first(own, std::max(known ? held_clock() : clock_, own.last));
    heads_.push_back(owner);
  }

  // The next waiter. Not when empty.
  Item pop() {
    const auto first = next();
    const void* owner = *first;
    Owner& own = owners_.at(owner);
    const Waiting served = own.waiting.front();
    own.waiting.pop_front();
    own.last = own.first;
    own.stamped_more = own.likely_more;
    clock_ += (served.cost + own.stamped_more) / heads_.size();
    if (!own.waiting.empty()) {
      stamp_first(own, own.last);
    } else {
      heads_.erase(first);
      forget_if_idle(owner);
    }
    return served.item;
  }

  // A turn of `owner`, served already, cost `more` than it was weighed at.
  void charge(const void* owner, TurnCost more) {
    // With nobody waiting there is nobody to make up to.
    if (!remembers_ || heads_.empty()) return;
    Owner& own = owners_[owner];
    const TurnCost stamped = std::exchange(own.stamped_more, 0);
    own.likely_more = std::min(more, TURN_MOST_OWED);
    if (own.waiting.empty()) {
      own.last = std::max(own.last - stamped, held_clock()) + own.likely_more;
    } else {
      // Its next waiter follows the turn, which began where the waiter counted from if it
      // began before the waiter came.
      own.last = std::max(own.last, own.start) - stamped + own.likely_more;
      own.start = own.last;
      own.first = own.start + own.waiting.front().cost + own.likely_more;
    }
    const size_t heads = heads_.size();
    clock_ = own.likely_more >= stamped
                 ? clock_ + (own.likely_more - stamped) / heads
                 : clock_ - std::min(clock_, (stamped - own.likely_more) / heads);
    sweep();
  }

 private:
  struct Waiting {
    Item item;
    TurnCost cost;
  };
  struct Owner {
    std::deque<Waiting> waiting;
    TurnCost last = 0;          // the stamp of its last turn, with what was charged since
    TurnCost start = 0;         // what the stamp of its first waiter counts from
    TurnCost first = 0;         // the stamp of its first waiter
    TurnCost likely_more = 0;   // what its next turn is thought to cost beyond its weight
    TurnCost stamped_more = 0;  // what its turn under way was so stamped with, until charged
    uint64_t arrival = 0;       // of its first waiter, which settles equal stamps
  };

  void stamp_first(Owner& own, TurnCost from) {
    own.start = from;
    own.first = from + own.waiting.front().cost + own.likely_more;
    own.arrival = arrivals_++;
  }

  // The clock runs ahead of the owners that wait where their turns are known to be long only once
  // they are over. An owner known from its earlier turns counts from where the first of them
  // counts from, if that is less: so it never goes behind one that would have been served as far
  // by then.
  [[nodiscard]] TurnCost held_clock() const {
    TurnCost held = clock_;
    for (const void* owner : heads_) held = std::min(held, owners_.at(owner).start);
    return held;
  }

  [[nodiscard]] std::vector<const void*>::const_iterator next() const {
    return std::ranges::min_element(
        heads_, [&](const void* a, const void* b) { return goes_before(a, b); });
  }

  [[nodiscard]] bool goes_before(const void* a, const void* b) const {
    const Owner& first = owners_.at(a);
    const Owner& second = owners_.at(b);
    return first.first != second.first ? first.first < second.first
                                       : first.arrival < second.arrival;
  }

  // Once nobody waits there is nobody to make up to: what was charged is forgiven, as an owner
  // that comes later owes nothing to those that were served before.
  void forget_if_idle(const void* owner) {
    if (heads_.empty()) {
      owners_.clear();
      clock_ = 0;
    } else if (!remembers_) {
      owners_.erase(owner);
    }
    // A remembering order keeps the owner whose turn is under way until the turn is charged.
  }

  // Owners that were served linger, to be known when they come again, until the clock passes
  // what they were charged and there are many.
  void sweep() {
    if (owners_.size() <= SWEEP_ABOVE + 2 * heads_.size()) return;
    std::erase_if(owners_, [&](const auto& each) {
      return each.second.waiting.empty() && each.second.last <= clock_;
    });
  }

  static constexpr size_t SWEEP_ABOVE = 16;

  const bool remembers_;
  std::unordered_map<const void*, Owner>
      owners_;                      // that wait, or that are charged beyond the clock
  std::vector<const void*> heads_;  // the owners that wait
  TurnCost clock_ = 0;  // what each waiting owner would have been served by now, at an even share
  uint64_t arrivals_ = 0;
};
