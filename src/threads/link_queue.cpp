#include "threads/link_queue.h"

#include <algorithm>

#include "threads/user_bounds.h"

bool LinkQueue::has_takeable(bool counted_too) const {
  return !first_.empty() || (counted_too && next_user() != rounds_.end());
}

void LinkQueue::push_back(qelath_select_q* link) {
  const qelath_user_load* user = link->qelath_select_q_user;
  if (user == nullptr) return first_.push_back(link);
  List<qelath_select_q>& own = of_users_[user];
  if (own.empty()) rounds_.push_back(user);
  own.push_back(link);
}

qelath_select_q* LinkQueue::pop_front(bool counted_too) {
  if (qelath_select_q* link = first_.pop_front()) return link;
  if (!counted_too) return nullptr;
  const auto next = next_user();
  if (next == rounds_.end()) return nullptr;
  const qelath_user_load* user = *next;
  rounds_.erase(next);
  const auto own = of_users_.find(user);
  qelath_select_q* link = own->second.pop_front();
  if (own->second.empty()) {
    of_users_.erase(own);
  } else {
    rounds_.push_back(user);
  }
  return link;
}

std::deque<const qelath_user_load*>::const_iterator LinkQueue::next_user() const {
  return std::ranges::find_if(rounds_, [](const qelath_user_load* user) {
    return user->workers < QELATH_USER_MAX_WORKERS;
  });
}
