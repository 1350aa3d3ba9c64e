// Rounds of one fault each against a three-node cluster under load. After each the cluster is
// healed, the clients' history is checked, and every node's answers are compared with the store.
#pragma once

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "campaign/workload.h"
#include "support/cluster.h"

class Campaign {
 public:
  Campaign(const Arguments& membership, Launch server, uint32_t seed);

  // Gives what went wrong, if anything did.
  std::optional<std::string> run_round(bool with_fault = true);
  [[nodiscard]] std::string summary() const;
  [[nodiscard]] const std::string& last_fault() const { return last_fault_; }

 private:
  uint32_t any_node() { return 1 + random_() % cluster_.size(); }
  uint32_t victim();
  void let_run(uint32_t at_most_ms);

  void inject_fault();
  void kill_node();
  void kill_two_nodes();
  void stop_node();
  void pause_briefly();
  void pause_past_misscount();
  void kill_during_start();
  void kill_clients();
  void back_up(bool and_kill);
  void change_devices(bool and_kill);
  void administer(bool and_kill, const std::function<uint32_t(const Client&)>& request);

  void heal();
  bool serves(uint32_t node);
  std::string current_home();
  void compare_with_store();
  void check_doomed_keys(const Client& store);
  void check_history();

  Cluster cluster_;
  Launch server_;
  std::mt19937 random_;
  std::vector<std::unique_ptr<RecordingClient>> clients_;
  std::array<HistoryChecker, PAIRS> checkers_;
  std::vector<std::string> findings_;

  std::string last_fault_;
  uint32_t devices_made_ = 0;
  std::map<std::string, uint32_t> faults_;
  uint64_t calls_ = 0;
  uint64_t unanswered_changes_ = 0;
};
