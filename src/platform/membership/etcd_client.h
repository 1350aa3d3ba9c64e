// The calls of etcd's v3 JSON gateway that the provider needs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/membership/http_connection.h"

namespace membership {

struct EtcdEntry {
  std::string key;
  std::string value;
  uint64_t revision = 0;  // of its last change
  bool deleted = false;   // in a watch
};

struct EtcdEntries {
  uint64_t revision = 0;
  std::vector<EtcdEntry> entries;
};

// Which member of etcd to ask. What one connection learns of a member, the others need not.
class EtcdEndpoints {
 public:
  explicit EtcdEndpoints(std::vector<std::string> urls) : urls_(std::move(urls)) {}

  [[nodiscard]] size_t size() const { return urls_.size(); }
  [[nodiscard]] size_t preferred() const { return preferred_; }
  [[nodiscard]] size_t after(size_t index) const { return (index + 1) % urls_.size(); }
  void failed(size_t index) { preferred_.compare_exchange_strong(index, after(index)); }
  [[nodiscard]] std::string url(size_t index, std::string_view path) const;
  [[nodiscard]] std::string list() const;

 private:
  const std::vector<std::string> urls_;
  std::atomic<size_t> preferred_ = 0;
};

// For one thread at a time. Each call is one request to one endpoint, and may be repeated. It gives
// false, with the reason in `error`, when no answer came within `timeout`.
class EtcdClient {
 public:
  using Timeout = std::chrono::milliseconds;

  struct GuardedPut {
    std::string key;
    std::string_view value;
    uint64_t lease = 0;  // with which the key goes
    std::string guard_key;
    uint64_t guard_revision = 0;  // which that key must be at; 0: it must not exist
  };
  enum class PutResult { DONE, GUARD_FAILED, NO_LEASE };

  explicit EtcdClient(EtcdEndpoints& endpoints) : endpoints_(endpoints) {}
  bool open(const MembershipConfig& config);
  [[nodiscard]] const std::string& error() const { return error_; }

  bool grant(uint64_t lease, std::chrono::seconds time_to_live, Timeout timeout);
  // Asks the endpoint of the call before. The time to live is 0 when the lease is gone.
  bool keep_alive(uint64_t lease, std::chrono::seconds& time_to_live, Timeout timeout);
  bool revoke(uint64_t lease, Timeout timeout);
  // Linearizable. `prefix` ends in a slash.
  bool list(const std::string& prefix, bool with_values, EtcdEntries& listing, Timeout timeout);
  bool put(const GuardedPut& put, PutResult& result, Timeout timeout);

 private:
  template <typename ReadReply>
  bool call(size_t endpoint, const char* path, const nlohmann::json& request, Timeout timeout,
            int expected_error, ReadReply read_reply);
  bool exchange(const char* path, const std::string& request, Timeout timeout);

  EtcdEndpoints& endpoints_;
  HttpConnection connection_;
  size_t endpoint_ = 0;
  std::string error_;
};

// The changes under a prefix, revision by revision. For one thread, but for `wake`.
class EtcdWatch {
 public:
  enum class State { STARTING, RUNNING, BROKEN, COMPACTED };

  bool open(const MembershipConfig& config);
  void start(const std::string& url, const std::string& prefix, uint64_t first_revision);
  // Waits as HttpConnection::advance does, and appends the whole revisions that have arrived.
  State advance(std::chrono::milliseconds patience, std::deque<EtcdEntries>& revisions);
  void wake() { connection_.wake(); }

 private:
  void read_message(std::string_view line, std::deque<EtcdEntries>& revisions);

  HttpConnection connection_;
  State state_ = State::BROKEN;
};

}  // namespace membership
