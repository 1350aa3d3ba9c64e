// A circular list of records that begin with a ListLink named `link`. It owns none of them.
#pragma once

#include <cstddef>

// A link that is in no list points to itself.
struct ListLink {
  ListLink() = default;
  ListLink(const ListLink&) = delete;
  ListLink& operator=(const ListLink&) = delete;
  ~ListLink() = default;

  [[nodiscard]] bool linked() const { return next != this; }

  ListLink* next = this;
  ListLink* previous = this;
};

template <typename Record>
class List {
 public:
  class Iterator {
   public:
    explicit Iterator(ListLink* at) : at_(at) {}
    Record& operator*() const { return *record_of(at_); }
    Record* operator->() const { return record_of(at_); }
    Iterator& operator++() {
      at_ = at_->next;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    ListLink* at_;
  };

  Iterator begin() { return Iterator(head_.next); }
  Iterator end() { return Iterator(&head_); }
  [[nodiscard]] bool empty() const { return !head_.linked(); }

  void push_back(Record* record) {
    ListLink* link = &record->link;
    link->previous = head_.previous;
    link->next = &head_;
    head_.previous->next = link;
    head_.previous = link;
  }

  // Null when the list is empty.
  Record* pop_front() {
    if (empty()) return nullptr;
    ListLink* link = head_.next;
    head_.next = link->next;
    link->next->previous = &head_;
    link->next = link->previous = link;
    return record_of(link);
  }

 private:
  static Record* record_of(ListLink* link) {
    static_assert(offsetof(Record, link) == 0);
    return reinterpret_cast<Record*>(link);
  }

  ListLink head_;
};
