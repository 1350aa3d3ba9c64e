// The homes of a cluster that has nothing but its membership, and members of it: inside the test,
// to be asked, and as processes of their own, to be killed and stopped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/membership.h"
#include "platform/node_config.h"
#include "support/files.h"
#include "support/process.h"

inline constexpr uint32_t SHORT_MISSCOUNT = 3;
inline constexpr uint32_t LONG_MISSCOUNT = 200;  // beyond any test's patience
inline constexpr uint32_t NODES = 5;

using Events = std::vector<std::string>;

// Such as "members 1 2, master 1" or "data 2, master 1".
std::string describe(const cm_event& event);
std::string describe(const NodeMap& nodes);
NodeMap only(uint32_t node);

class Homes {
 public:
  // The embedded provider's directory is filled in.
  Homes(MembershipConfig config, uint32_t misscount);

  [[nodiscard]] std::string home(uint32_t node) const;
  [[nodiscard]] const MembershipConfig& config() const { return config_; }
  void configure(uint32_t node, const MembershipConfig& config) const;

  // Runs group_member. `start` waits until the last step is done.
  [[nodiscard]] std::unique_ptr<Process> launch(uint32_t node, const Arguments& steps,
                                                const Environment& environment = {}) const;
  [[nodiscard]] std::unique_ptr<Process> start(uint32_t node,
                                               const Arguments& steps = {"join"}) const;

 private:
  TempDir directory_;
  MembershipConfig config_;
};

// A handle in this process. What cannot be done throws.
class Node {
 public:
  Node(const Homes& homes, uint32_t number);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() { cm_term(handle); }

  // Joins "g", and takes the event of the join.
  std::string join(const std::string& data = "", cm_join mode = cm_join::WITH_EVENTS);
  uint32_t try_join(const std::string& data = "", cm_join mode = cm_join::WITH_EVENTS);

  cm_event next_event();
  std::string next() { return describe(next_event()); }
  Events next(size_t count);
  uint32_t next_failure();  // passes over events

  std::string members();
  std::string data_of(uint32_t member);  // "error CODE" on failure
  std::string public_data();
  std::string private_data();
  [[nodiscard]] bool has_lease() const { return cm_lease(handle)->held(); }

  os_status status;
  cm_handle* handle = nullptr;
  cm_group* group = nullptr;
};

// How many hold or await the lock "l".
size_t lock_requests(const Homes& homes);
