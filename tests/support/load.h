#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/cluster.h"

// A writer and a reader on every node, which fail the test at a read that misses an acknowledged
// write, and at any answer of a node that the others have given up.
//
// Each writer raises a counter of its own, which every reader reads and so every node caches. It
// also makes a key for each step, since a counter would hide the loss of all steps but the last.
class Load {
 public:
  explicit Load(const Cluster& cluster);

  static std::string counter(uint32_t node) { return "DATABASE.counter" + std::to_string(node); }

  // Whether each of the nodes has had several more writes and reads answered in time.
  [[nodiscard]] bool advances_on(const std::vector<uint32_t>& nodes);
  // For calls that begin from now on.
  void forbid_answers(uint32_t node, bool forbidden) { work_of(node).forbidden = forbidden; }

  // Stops, and checks that every node has every acknowledged write.
  void finish();

 private:
  struct Work {
    std::atomic<uint64_t> acknowledged = 0;  // the counter's least possible value
    std::atomic<uint64_t> writes = 0;
    std::atomic<uint64_t> reads = 0;
    std::atomic<bool> forbidden = false;
    std::vector<std::string> steps;  // acknowledged; the writer's until it has stopped
  };

  Work& work_of(uint32_t node) { return work_.at(node - 1); }
  void write(const std::stop_token& stop, const Client& client, uint32_t node);
  void read(const std::stop_token& stop, const Client& client, uint32_t node);
  bool read_counter(const Client& client, uint32_t node, uint32_t owner);

  const Cluster& cluster_;
  std::deque<Work> work_;
  std::deque<Client> clients_;
  std::vector<std::jthread> threads_;
};
