// The links that wait for a worker. Those of uncounted connections go first, in the order they
// came; then those of counted users, in a fair order over the time that each user's links have
// held workers: the waiting user that has been served least goes next, its links in the order they
// came. A user that begins to wait is counted as served as far as the queue's clock, the point up
// to which the last link taken was served, and never gains by its idle time. So a user whose
// requests take long holds up another's quick one by about the link that frees a worker, however
// many or long its own are. A user whose links hold its share of workers already is passed over
// until one of them is done.
#pragma once

#include <deque>
#include <unordered_map>

#include "records/connection.h"
#include "records/list.h"

class LinkQueue {
 public:
  [[nodiscard]] bool empty() const { return first_.empty() && waiting_.empty(); }
  // Whether a worker may take a link: an uncounted one, or, when `counted_too`, a counted one.
  [[nodiscard]] bool has_takeable(bool counted_too) const;
  void push_back(qelath_select_q* link);
  // Null when none may be taken.
  qelath_select_q* pop_front(bool counted_too = true);
  // A link of `user` has held a worker for `microseconds`. While no counted link waits nobody is
  // held up by it, and it costs nothing.
  void charge(qelath_user_load& user, uint64_t microseconds) const;

 private:
  [[nodiscard]] std::deque<qelath_user_load*>::const_iterator next_user() const;

  List<qelath_select_q> first_;
  std::unordered_map<const qelath_user_load*, List<qelath_select_q>> of_users_;  // that wait
  std::deque<qelath_user_load*> waiting_;  // the users that wait, in the order they began to
  uint64_t clock_us_ = 0;
};

// How far a user's charges may put it behind the queue's clock: a long request is made up for
// with the next ones, but the server's waiting in it never holds the user back for long.
inline constexpr uint64_t QELATH_MOST_BEHIND_US = 200'000;
