#include "threads/link_queue.h"

void LinkQueue::push_back(qelath_select_q* link) {
  const qelath_user_load* user = link->qelath_select_q_user;
  if (user == nullptr) return first_.push_back(link);
  List<qelath_select_q>& own = of_users_[user];
  if (own.empty()) rounds_.push_back(user);
  own.push_back(link);
}

qelath_select_q* LinkQueue::pop_front(bool counted_too) {
  if (qelath_select_q* link = first_.pop_front()) return link;
  if (!counted_too || rounds_.empty()) return nullptr;
  const qelath_user_load* user = rounds_.front();
  rounds_.pop_front();
  const auto own = of_users_.find(user);
  qelath_select_q* link = own->second.pop_front();
  if (own->second.empty()) {
    of_users_.erase(own);
  } else {
    rounds_.push_back(user);
  }
  return link;
}
