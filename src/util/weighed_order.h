// The order in which waiters of several owners are served, weighed by what each costs: fair
// queueing. Each owner's waiters go in the order they came. An owner that begins to wait has its
// first waiter stamped with its cost counted from the owners' common clock, or from the owner's own
// last stamp where that lies further; an owner that goes on waiting has its next one stamped from
// its last. The lowest stamp goes next. The clock moves on by each turn served, shared
// out among the owners that wait, as if all of them were served at once. So a small request of one
// owner goes ahead of other owners' heavy ones, even those that came before it, and an owner that
// asks much, or often, gets its share of what is served and no more. A turn that cost more than it
// was weighed at is charged to its owner's next stamp, and moves the clock on likewise; but a
// charge never puts an owner more than `TURN_MOST_OWED` ahead of the clock, so that a turn that was
// long for reasons not its owner's holds the owner back for a while only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

using TurnCost = uint64_t;  // in microseconds of what is served
// The most that charges may put an owner ahead of the clock.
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
    Owner& own = owners_[owner];
    own.waiting.push_back({item, cost});
    if (own.waiting.size() > 1) return;
    heads_.push_back(owner);
    stamp_first(own, std::max(clock_, own.last));
  }

  // The next waiter. Not when empty.
  Item pop() {
    const auto first = next();
    const void* owner = *first;
    Owner& own = owners_.at(owner);
    const Waiting served = own.waiting.front();
    own.waiting.pop_front();
    own.last = own.first;
    clock_ += served.cost / heads_.size();
    if (!own.waiting.empty()) {
      stamp_first(own, own.last);
    } else {
      heads_.erase(first);
      forget_if_idle(owner, own);
    }
    return served.item;
  }

  // A turn of `owner`, served already, cost `more` than it was weighed at.
  void charge(const void* owner, TurnCost more) {
    // With nobody waiting there is nobody to make up to.
    if (more == 0 || !remembers_ || heads_.empty()) return;
    Owner& own = owners_[owner];
    const TurnCost from = std::max(own.last, clock_);
    const TurnCost most = clock_ + TURN_MOST_OWED;
    const TurnCost owed = from >= most ? 0 : std::min(more, most - from);
    own.last = from + owed;
    if (!own.waiting.empty()) own.first += owed;
    clock_ += owed / heads_.size();
    sweep();
  }

 private:
  struct Waiting {
    Item item;
    TurnCost cost;
  };
  struct Owner {
    std::deque<Waiting> waiting;
    TurnCost last = 0;     // the stamp of its last turn, with what was charged since
    TurnCost first = 0;    // the stamp of its first waiter
    uint64_t arrival = 0;  // of its first waiter, which settles equal stamps
  };

  void stamp_first(Owner& own, TurnCost from) {
    own.first = from + own.waiting.front().cost;
    own.arrival = arrivals_++;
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
  void forget_if_idle(const void* owner, const Owner& own) {
    if (heads_.empty()) {
      owners_.clear();
      clock_ = 0;
    } else if (!remembers_ || own.last <= clock_) {
      owners_.erase(owner);
    }
  }

  // Owners charged after their last turn linger until the clock passes them.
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
