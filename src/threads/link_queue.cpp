/*
 * Keeps links without a user in one list and the others in a list per user, and picks among the
 * waiting users by a clock of served time. A user stands in waiting_ just as long as its list in
 * of_users_ holds a link; push_back and pop_front keep the two in step. The class takes no lock of
 * its own.
 */
#include "threads/link_queue.h"

#include <algorithm>

#include "threads/user_bounds.h"

bool LinkQueue::has_takeable(bool counted_too) const {
  return !first_.empty() || (counted_too && next_user() != waiting_.end());
}

void LinkQueue::push_back(qelath_select_q* link) {
  qelath_user_load* user = link->qelath_select_q_user;
  if (user == nullptr) return first_.push_back(link);
  List<qelath_select_q>& own = of_users_[user];
  if (own.empty()) {
    waiting_.push_back(user);
    user->served_us = std::max(user->served_us, clock_us_);
  }
  own.push_back(link);
}

qelath_select_q* LinkQueue::pop_front(bool counted_too) {
  if (qelath_select_q* link = first_.pop_front()) return link;
  if (!counted_too) return nullptr;
  const auto next = next_user();
  if (next == waiting_.end()) return nullptr;
  qelath_user_load* user = *next;
  clock_us_ = std::max(clock_us_, user->served_us);
  const auto own = of_users_.find(user);
  qelath_select_q* link = own->second.pop_front();
  // Behind those served as far, as in rounds: its charge comes only once the worker is done.
  waiting_.erase(next);
  if (own->second.empty()) {
    of_users_.erase(own);
  } else {
    waiting_.push_back(user);
  }
  return link;
}

void LinkQueue::charge(qelath_user_load& user, uint64_t microseconds) const {
  if (waiting_.empty()) return;
  const uint64_t from = std::max(user.served_us, clock_us_);
  // At clock 1,000,000, a user served that far and charged 500,000 ends at 1,200,000, the cap.
  user.served_us = std::min(from + microseconds, clock_us_ + QELATH_MOST_BEHIND_US);
}

// The first of those served least; a user at its share of workers is passed over.
std::deque<qelath_user_load*>::const_iterator LinkQueue::next_user() const {
  auto next = waiting_.end();
  for (auto user = waiting_.begin(); user != waiting_.end(); ++user) {
    if ((*user)->workers >= QELATH_USER_MAX_WORKERS) continue;
    // Strictly less, so among equals the one that has waited longest wins.
    if (next == waiting_.end() || (*user)->served_us < (*next)->served_us) next = user;
  }
  return next;
}
