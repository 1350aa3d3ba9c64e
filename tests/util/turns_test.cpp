#include "util/turns.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waiters come one after another while the turn is held; each notes its name when its turn comes.
TEST(FairTurns, GoToThePrivilegedFirstAndThenToOneOfEachOwnerInEachRound) {
  const int a = 0;
  const int b = 0;
  const int c = 0;
  const std::vector<std::pair<std::string, const void*>> arrivals = {
      {"a1", &a},      {"a2", &a}, {"a3", &a}, {"b1", &b},
      {"p1", nullptr}, {"c1", &c}, {"b2", &b}, {"p2", nullptr}};
  FairTurns turns;
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::vector<std::jthread> waiters;
  turns.take(&a);
  for (const auto& [name, owner] : arrivals) {
    const size_t waiting = turns.waiting();
    waiters.emplace_back([&, name, owner] {
      const FairTurn turn(turns, owner);
      const std::lock_guard lock(order_mutex);
      order.push_back(name);
    });
    while (turns.waiting() == waiting) std::this_thread::yield();
  }
  turns.give_back();
  waiters.clear();
  EXPECT_EQ(order, (std::vector<std::string>{"p1", "p2", "a1", "b1", "c1", "a2", "b2", "a3"}));
  EXPECT_EQ(turns.waiting(), 0U);
  // A free turn is taken at once.
  const FairTurn again(turns, &b);
}

}  // namespace
