// The ways by which a key operation can go, for tests that hold on all of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/cluster.h"

struct TestedRoad {
  const char* name;
  uint32_t level;
  bool node_local;
  uint32_t node;  // where the caller is; node 1 is the master

  [[nodiscard]] bool has_cluster() const { return level != QELIX_LEVEL_STORAGE && !node_local; }
  [[nodiscard]] uint32_t in_registry(uint32_t any_level) const {
    return node_local ? QELIX_LOCAL_LEVEL(any_level) : any_level;
  }
};

inline constexpr TestedRoad STORAGE_ROAD{"Storage", QELIX_LEVEL_STORAGE, false, 1};
inline constexpr TestedRoad ALL_ROADS[] = {
    STORAGE_ROAD,
    {"LocalClient", QELIX_LEVEL_CLIENT, true, 1},
    {"ClientOfMaster", QELIX_LEVEL_CLIENT, false, 1},
    {"ClientOfOtherNode", QELIX_LEVEL_CLIENT, false, 2},
    {"LocalServer", QELIX_LEVEL_SERVER, true, 1},
    {"Master", QELIX_LEVEL_SERVER, false, 1},
    {"OtherNode", QELIX_LEVEL_SERVER, false, 2},
};

#define ON_ALL_ROADS(suite)                                            \
  INSTANTIATE_TEST_SUITE_P(Roads, suite, testing::ValuesIn(ALL_ROADS), \
                           [](const auto& tested) { return tested.param.name; })

// The caller, and onlookers on every node. What they read they leave in their nodes' caches, so
// that a later look shows whether a change has reached them all.
class RoadTest : public testing::TestWithParam<TestedRoad> {
 protected:
  RoadTest();

  [[nodiscard]] const Client& client() const { return *client_; }

  // What the caller and all onlookers read; the test fails when they differ.
  [[nodiscard]] Read<std::string> value(const std::string& name) const;
  [[nodiscard]] Read<Names> subkeys(const std::string& name) const;
  [[nodiscard]] Read<std::string> security(const std::string& name) const;  // "user:group 63 0 0"

 private:
  template <typename Look>
  auto agreed(const std::string& name, const Look& look) const;

  Cluster cluster_;
  std::optional<Client> client_;
  std::list<Client> onlookers_;
};

// A batch that is queued by full names, and that owns the handles which it opens for them.
class Batch {
 public:
  explicit Batch(const Client& client);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch();

  operator QELIXBAT*() const { return batch_; }  // NOLINT(google-explicit-constructor)

  uint32_t create(const std::string& name, const qelix_security& security = {});
  uint32_t put(const std::string& name, const std::string& value,
               const qelix_security& security = {});
  uint32_t set(const std::string& name, const std::string& value);
  uint32_t set_security(const std::string& name, const qelix_security& security);
  uint32_t delete_value(const std::string& name);
  uint32_t remove(const std::string& name, bool recursive = false);
  uint32_t move(const std::string& source, const std::string& target, uint32_t flags = 0);

  uint32_t execute(uint32_t flags = 0) { return qelix_batch_execute(client_, batch_, flags); }

 private:
  template <typename Queue>
  uint32_t queue_on(const std::string& name, const Queue& queue);

  const Client& client_;
  QELIXBAT* batch_ = nullptr;
  std::vector<Client::Key> target_parents_;
  QELIXKEY* unused_key_ = nullptr;
  uint32_t unused_disposition_ = 0;
};

std::string describe(const qelix_security& security);
std::string own_names();  // "user:group" of this process

// DATABASE.x.x...., of `depth` components.
std::string name_of_depth(uint32_t depth, const std::string& component = "x");
// A name of `length` characters below `prefix`.
std::string name_of_length(std::string prefix, size_t length);
// Bytes that differ from place to place, NULs among them.
std::string pattern(size_t size);
