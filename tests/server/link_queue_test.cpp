#include "threads/link_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "threads/user_bounds.h"

namespace {

struct Case {
  const char* name;
  std::vector<int> arrivals;  // the user of each link, or -1 for an uncounted connection
  int busy;  // a user whose links hold its share of workers until all else is taken
  std::vector<size_t> taken;  // the links in the order in which workers take them
};

TEST(LinkQueue, GivesUncountedLinksFirstAndThenOneOfEachUserInEachRound) {
  const Case cases[] = {
      {"uncounted alone, in order", {-1, -1, -1}, -1, {0, 1, 2}},
      {"one user, in order", {0, 0, 0}, -1, {0, 1, 2}},
      {"uncounted ahead of users", {0, 0, -1, 1, -1}, -1, {2, 4, 0, 3, 1}},
      {"users in rounds", {0, 0, 0, 1, 2, 1}, -1, {0, 3, 4, 1, 5, 2}},
      {"a busy user passed over", {0, 0, 1, -1, 1, 2}, 0, {3, 2, 5, 4, 0, 1}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::array<qelath_user_load, 3> users;
    std::vector<qelath_select_q> links(each.arrivals.size());
    LinkQueue queue;
    EXPECT_FALSE(queue.has_takeable(true));
    for (size_t i = 0; i < links.size(); ++i) {
      const int user = each.arrivals[i];
      links[i].qelath_select_q_user = user < 0 ? nullptr : &users.at(user);
      queue.push_back(&links[i]);
    }
    if (each.busy >= 0) users.at(each.busy).workers = QELATH_USER_MAX_WORKERS;
    std::vector<size_t> taken;
    const auto take_all = [&] {
      while (qelath_select_q* link = queue.pop_front()) {
        taken.push_back(static_cast<size_t>(link - links.data()));
      }
    };
    take_all();
    EXPECT_FALSE(queue.has_takeable(true));
    if (each.busy >= 0) {
      EXPECT_FALSE(queue.empty());
      users.at(each.busy).workers = QELATH_USER_MAX_WORKERS - 1;
      EXPECT_TRUE(queue.has_takeable(true));
      EXPECT_FALSE(queue.has_takeable(false));
      take_all();
    }
    EXPECT_EQ(taken, each.taken);
    EXPECT_TRUE(queue.empty());
  }
}

// A user's charge comes once its worker is done: it then waits behind a user that came later, but
// never by more than QELATH_MOST_BEHIND_US, and a charge while nobody waits costs nothing.
TEST(LinkQueue, PutsAUserWhoseLinksHeldWorkersLongBehindTheOthers) {
  std::array<qelath_user_load, 3> users;
  std::array<qelath_select_q, 4> links;
  LinkQueue queue;
  for (const size_t i : {0, 1}) links.at(i).qelath_select_q_user = &users[0];
  links[2].qelath_select_q_user = &users[1];
  links[3].qelath_select_q_user = &users[2];

  queue.push_back(&links[3]);
  EXPECT_EQ(queue.pop_front(), &links[3]);
  queue.charge(users[2], 50'000);
  EXPECT_EQ(users[2].served_us, 0U) << "nobody waited";

  for (const size_t i : {0, 1, 2}) queue.push_back(&links.at(i));
  EXPECT_EQ(queue.pop_front(), &links[0]);
  queue.charge(users[0], 50'000);
  queue.push_back(&links[3]);
  EXPECT_EQ(queue.pop_front(), &links[2]);
  EXPECT_EQ(queue.pop_front(), &links[3]);
  EXPECT_EQ(queue.pop_front(), &links[1]);
  EXPECT_TRUE(queue.empty());

  queue.push_back(&links[0]);
  queue.charge(users[1], 10'000'000);
  EXPECT_EQ(users[1].served_us, 50'000 + QELATH_MOST_BEHIND_US);
  EXPECT_EQ(queue.pop_front(), &links[0]);
}

}  // namespace
