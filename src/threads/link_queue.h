// The links that wait for a worker. Those of uncounted connections go first, in the order they
// came; then those of counted users, one of each user's in each round, so that a user with many
// holds up each other user by one link at most. A user whose links hold its share of workers
// already is passed over until one of them is done.
#pragma once

#include <deque>
#include <unordered_map>

#include "records/connection.h"
#include "records/list.h"

class LinkQueue {
 public:
  [[nodiscard]] bool empty() const { return first_.empty() && rounds_.empty(); }
  // Whether a worker may take a link: an uncounted one, or, when `counted_too`, a counted one.
  [[nodiscard]] bool has_takeable(bool counted_too) const;
  void push_back(qelath_select_q* link);
  // Null when none may be taken.
  qelath_select_q* pop_front(bool counted_too = true);

 private:
  [[nodiscard]] std::deque<const qelath_user_load*>::const_iterator next_user() const;

  List<qelath_select_q> first_;
  std::unordered_map<const qelath_user_load*, List<qelath_select_q>> of_users_;  // that wait
  std::deque<const qelath_user_load*> rounds_;  // the users that wait, in the order of their turns
};
