// The links that wait for a worker. Those of uncounted connections go first, in the order they
// came; then those of counted users, one of each user's in each round, so that a user with many
// holds up each other user by one link at most.
#pragma once

#include <deque>
#include <unordered_map>

#include "records/connection.h"
#include "records/list.h"

class LinkQueue {
 public:
  [[nodiscard]] bool empty() const { return first_.empty() && rounds_.empty(); }
  [[nodiscard]] bool has_uncounted() const { return !first_.empty(); }
  [[nodiscard]] bool has_counted() const { return !rounds_.empty(); }
  void push_back(qelath_select_q* link);
  // Null when there is none to give; a counted user's link only when `counted_too`.
  qelath_select_q* pop_front(bool counted_too = true);

 private:
  List<qelath_select_q> first_;
  std::unordered_map<const qelath_user_load*, List<qelath_select_q>> of_users_;  // that wait
  std::deque<const qelath_user_load*> rounds_;  // the users that wait, in the order of their turns
};
