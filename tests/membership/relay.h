#pragma once

#include <atomic>
#include <list>
#include <string>
#include <thread>

#include "support/etcd.h"

// Stands between one node and etcd, to go wrong in chosen ways.
class Relay {
 public:
  enum class Watches { PASS, STALL, CUT };  // a stalled connection stays stalled

  explicit Relay(const Etcd& etcd);

  [[nodiscard]] MembershipConfig in_place_of(MembershipConfig config) const;

  std::atomic<Watches> watches = Watches::PASS;
  std::atomic<int> transaction_answers_to_lose = 0;

 private:
  struct Link {
    Descriptor node;
    Descriptor etcd;
    std::string last_path;
    bool stalled = false;
  };

  void serve(const std::stop_token& stop);
  void accept_link();
  bool pass_on(Link& link);

  const std::string address_;
  const uint16_t etcd_port_;
  uint16_t port_ = 0;
  Descriptor listener_;
  std::list<Link> links_;
  std::jthread thread_;
};
