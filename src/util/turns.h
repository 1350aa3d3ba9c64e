// Turns at something that serves one holder at a time, given fairly and weighed by what each turn
// costs, in the time that it holds it where the work is done: a turn is weighed before it runs by
// what it is thought to cost, and its holder then says how much more it cost. A node that relays a
// request to the master holds its own lock meanwhile; the master tells it how long the request held
// the master's, and that is the turn's cost there, so the node's waiting is charged to nobody.
// Three classes of holders take them, each in the weighed order of its owners: privileged holders
// first; then the requests that other nodes relay, since each holds up that node's own turns while
// it waits; and the counted users' requests, which are never starved by the relayed: the next of
// them goes once the relayed have been served for as many times its cost as a link has users'
// shares. A small request of a counted user then waits for about one relayed turn, and a heavy one
// for many. An owner with many waiters, or heavy ones, holds up another owner's small request by
// about the one under way.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "util/weighed_order.h"

enum class TurnClass {
  PRIVILEGED,
  RELAYED,  // a request that another node forwards
  COUNTED,
};

// How many counted users' shares of the turns the relayed requests have.
inline constexpr TurnCost RELAY_SHARES = 16;

// What a request is thought to cost before it runs: each operation, or message, about as long as
// the store takes for it, and a microsecond more for each `TURN_BYTES_PER_COST` of the values that
// it brings.
inline constexpr TurnCost TURN_OPERATION_COST = 100;
inline constexpr TurnCost TURN_BYTES_PER_COST = 256;

// Who asks for a turn, and what it is thought to cost before it runs.
struct TurnOf {
  const void* owner;  // a counted user, a privileged holder's connection, or a relayed request
  TurnClass of_class;
  TurnCost cost;
};

class FairTurns {
 public:
  // Waits for the turn.
  void take(const TurnOf& turn);
  // Hands the turn to the next waiter, if any. `more` is how much more the turn cost than it was
  // thought to, which its owner's next turns make up for while others wait.
  void give_back(TurnCost more = 0);
  // How many wait for a turn.
  [[nodiscard]] size_t waiting();

 private:
  struct Waiter {
    std::condition_variable woken;
    bool granted = false;
  };

  [[nodiscard]] WeighedOrder<Waiter*>& order_of(const TurnOf& turn);
  Waiter* next_waiter();

  std::mutex mutex_;  // covers the rest
  bool taken_ = false;
  TurnOf holder_{};
  WeighedOrder<Waiter*> privileged_;
  WeighedOrder<Waiter*> relayed_{false};  // each request is an owner of its own
  WeighedOrder<Waiter*> counted_;
  TurnCost relayed_since_counted_ = 0;  // served of the relayed since the last counted turn
};

// A turn held for a scope.
class [[nodiscard]] FairTurn {
 public:
  FairTurn(FairTurns& turns, const TurnOf& turn) : turns_(turns) { turns_.take(turn); }
  FairTurn(const FairTurn&) = delete;
  FairTurn& operator=(const FairTurn&) = delete;
  ~FairTurn() { turns_.give_back(); }

 private:
  FairTurns& turns_;
};
