// The clients of a campaign.
#pragma once

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "campaign/history.h"
#include "support/client.h"

inline constexpr uint32_t PAIRS = 3;

// One pair lies deeper than any cache reaches.
std::string pair_name(uint32_t pair);

// Makes random calls through one node and records them. It fails fast, so that no call takes
// effect twice.
class RecordingClient {
 public:
  RecordingClient(const std::string& home, uint32_t level, uint32_t node, uint32_t seed);

  // After a failure it only reads until the node answers again, which keeps the number of calls
  // of unknown outcome small.
  void random_call();
  // Reads both keys and the list; nothing when the node does not answer.
  std::optional<PairState> read_pair(uint32_t pair);

  std::vector<Call> take_calls(uint32_t pair) { return std::move(calls_[pair]); }
  // Answers that no fault excuses: torn values, unexpected codes.
  [[nodiscard]] const std::vector<std::string>& complaints() const { return complaints_; }

 private:
  struct Answer {
    uint32_t code;
    uint32_t result;
  };

  std::optional<uint32_t> perform(uint32_t pair, Call::Kind kind, uint32_t key);
  Answer ask(uint32_t pair, const Call& call, Client::Key& key);
  Answer create(uint32_t pair, const Call& call);
  Answer get(QELIXKEY* key);
  Answer list(uint32_t pair);
  uint32_t run_batch(uint32_t pair, const Call& call, QELIXKEY* key);
  std::optional<uint32_t> record(uint32_t pair, Call call, const std::function<Answer()>& make);

  Client client_;
  uint32_t node_;
  std::mt19937 random_;
  std::vector<Client::Key> parents_;
  std::array<std::vector<Call>, PAIRS> calls_;
  std::vector<std::string> complaints_;
  bool answered_ = true;
};
