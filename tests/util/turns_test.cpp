#include "util/turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int PRIVILEGED = -1;
constexpr int RELAYED = -2;

struct Arrival {
  std::string name;
  int owner;      // or PRIVILEGED or RELAYED, each with an owner of its own
  TurnCost cost;  // in operations
};

struct Case {
  const char* name;
  std::vector<Arrival> arrivals;
  TurnCost more;  // what the first holder's turn costs beyond what it was thought to, likewise
  std::vector<std::string> order;
};

// The first holder is owner 0's. Waiters come one after another while it holds the turn; each notes
// its name when its turn comes.
TEST(FairTurns, GoToThePrivilegedFirstAndThenInTheOrderWeighedByCost) {
  const Case cases[] = {
      {"equal costs take one turn of each owner in each round",
       {{"a1", 0, 1},
        {"a2", 0, 1},
        {"a3", 0, 1},
        {"b1", 1, 1},
        {"p1", PRIVILEGED, 1},
        {"c1", 2, 1},
        {"b2", 1, 1},
        {"p2", PRIVILEGED, 1}},
       0,
       {"p1", "p2", "a1", "b1", "c1", "a2", "b2", "a3"}},
      {"small requests go ahead of another owner's heavy ones that came first",
       {{"a1", 0, 100}, {"a2", 0, 100}, {"b1", 1, 1}, {"c1", 2, 1}, {"b2", 1, 1}, {"c2", 2, 150}},
       0,
       {"b1", "c1", "b2", "a1", "c2", "a2"}},
      {"a heavy privileged request goes after small privileged ones, and before all others",
       {{"p1", PRIVILEGED, 100}, {"a1", 0, 1}, {"p2", PRIVILEGED, 1}, {"p3", PRIVILEGED, 1}},
       0,
       {"p2", "p3", "p1", "a1"}},
      {"the relayed go first until they have served a counted one's cost once for each share",
       {{"a1", 0, 8},
        {"r1", RELAYED, 100},
        {"r2", RELAYED, 100},
        {"b1", 1, 1},
        {"r3", RELAYED, 100},
        {"p1", PRIVILEGED, 1}},
       0,
       {"p1", "r1", "b1", "r2", "r3", "a1"}},
      {"a turn that cost more than it was thought to puts its owner's next turns back",
       {{"a1", 0, 1}, {"b1", 1, 1}, {"b2", 1, 1}, {"a2", 0, 1}},
       3,
       {"b1", "b2", "a1", "a2"}},
      {"however long a turn took, its owner's next waits for a bounded share of the others': what "
       "it is charged, and as much that its next is thought to cost",
       {{"a1", 0, 1},
        {"b1", 1, 1000},
        {"b2", 1, 1000},
        {"b3", 1, 1000},
        {"b4", 1, 1000},
        {"b5", 1, 1000}},
       100 * TURN_MOST_OWED / TURN_OPERATION_COST,
       {"b1", "b2", "b3", "b4", "a1", "b5"}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::array<int, 3> owners{};
    FairTurns turns;
    std::mutex order_mutex;
    std::vector<std::string> order;
    std::vector<std::jthread> waiters;
    turns.take({owners.data(), TurnClass::COUNTED, TURN_OPERATION_COST});
    for (const Arrival& arrival : each.arrivals) {
      const size_t waiting = turns.waiting();
      waiters.emplace_back([&, arrival] {
        const TurnClass of_class = arrival.owner == PRIVILEGED ? TurnClass::PRIVILEGED
                                   : arrival.owner == RELAYED  ? TurnClass::RELAYED
                                                               : TurnClass::COUNTED;
        const void* owner = of_class == TurnClass::COUNTED
                                ? static_cast<const void*>(&owners.at(arrival.owner))
                                : &arrival;
        const FairTurn held(turns, {owner, of_class, arrival.cost * TURN_OPERATION_COST});
        const std::lock_guard lock(order_mutex);
        order.push_back(arrival.name);
      });
      while (turns.waiting() == waiting) std::this_thread::yield();
    }
    turns.give_back(each.more * TURN_OPERATION_COST);
    waiters.clear();
    EXPECT_EQ(order, each.order);
    EXPECT_EQ(turns.waiting(), 0U);
    // A free turn is taken at once.
    const FairTurn again(turns, {&owners[1], TurnClass::COUNTED, TURN_OPERATION_COST});
  }
}

// Ten owners keep three waiters each, and each of their turns takes `heavy` where it was weighed at
// one operation; once each has had a turn, a light owner comes now and then with one small
// request, which takes a little more than it was weighed at. However long the heavy turns are, and
// for however long they go on, the light request goes right after the turn under way, and the
// heavy owners take turns as equals.
TEST(WeighedOrder, ALightOwnersRequestGoesNextHoweverLongTheOthersTurnsAre) {
  constexpr size_t HEAVY_OWNERS = 10;
  constexpr size_t WAITERS = 3;
  constexpr size_t TURNS = 3000;
  constexpr size_t LIGHT_EVERY = 7;  // heavy turns
  constexpr TurnCost LIGHT_TAKES = 20 * TURN_OPERATION_COST;
  for (const TurnCost heavy : {TURN_MOST_OWED / 4, 2 * TURN_MOST_OWED, 25 * TURN_MOST_OWED}) {
    SCOPED_TRACE(heavy);
    std::array<int, HEAVY_OWNERS + 1> owners{};
    const int* light = &owners.back();
    WeighedOrder<const int*> order;
    for (size_t waiter = 0; waiter < WAITERS; ++waiter) {
      for (size_t i = 0; i < HEAVY_OWNERS; ++i) {
        order.push(&owners.at(i), &owners.at(i), TURN_OPERATION_COST);
      }
    }
    std::array<size_t, HEAVY_OWNERS> served{};
    bool light_waits = false;
    size_t light_came = 0;
    size_t passed_light = 0;  // heavy turns that began while the light request waited
    for (size_t turn = 0; turn < TURNS; ++turn) {
      const int* under_way = order.pop();
      if (under_way == light) {
        light_waits = false;
        order.charge(light, LIGHT_TAKES - TURN_OPERATION_COST);
        continue;
      }
      if (light_waits) ++passed_light;
      ++served.at(static_cast<size_t>(under_way - owners.data()));
      if (!light_waits && turn >= HEAVY_OWNERS && turn % LIGHT_EVERY == 0) {
        order.push(light, light, TURN_OPERATION_COST);
        light_waits = true;
        ++light_came;
      }
      order.charge(under_way, heavy - TURN_OPERATION_COST);
      order.push(under_way, under_way, TURN_OPERATION_COST);
    }
    EXPECT_EQ(passed_light, 0U) << "the light owner came " << light_came << " times";
    const auto [fewest, most] = std::ranges::minmax(served);
    EXPECT_LE(most - fewest, 1U);
  }
}

}  // namespace
