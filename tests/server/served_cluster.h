#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "server/wire.h"
#include "support/client.h"
#include "support/cluster.h"

inline constexpr uint32_t MASTER = 1;
inline constexpr uint32_t OTHER = 2;
inline constexpr uint32_t THIRD = 3;
inline constexpr const char* STRANGER = "nobody";

// A running cluster with a client on each node.
class ServedCluster : public Cluster {
 public:
  explicit ServedCluster(uint32_t nodes) : Cluster({.nodes = nodes}) {
    start_all();
    for (uint32_t node = 1; node <= nodes; ++node) clients_.emplace_back(home(node));
  }

  Client& on(uint32_t node) { return clients_.at(node - 1); }

  // What every node reads, which each then has cached. Nodes that differ fail the test.
  Read<std::string> get(const std::string& name) {
    return agreed(name, [&](Client& client) { return client.get(name); });
  }
  Read<Names> subkeys(const std::string& name) {
    return agreed(name, [&](Client& client) { return client.subkeys(name); });
  }

 private:
  template <typename Reader>
  std::invoke_result_t<Reader, Client&> agreed(const std::string& name, Reader read) {
    const auto of_master = read(on(MASTER));
    for (uint32_t node = OTHER; node <= size(); ++node) {
      EXPECT_EQ(read(on(node)), of_master) << name << " on node " << node;
    }
    return of_master;
  }

  std::deque<Client> clients_;
};

// Runs once with a raw client of the master, and once with one of a node that forwards.
class OnEitherRoad : public testing::TestWithParam<uint32_t> {
 public:
  static std::string name(const testing::TestParamInfo<uint32_t>& info) {
    return info.param == MASTER ? "Master" : "OtherNode";
  }

 protected:
  [[nodiscard]] std::string home() const { return cluster.home(GetParam()); }

  ServedCluster cluster{THIRD};
  RawClient raw{home()};
};

#define INSTANTIATE_ON_EITHER_ROAD(suite) \
  INSTANTIATE_TEST_SUITE_P(On, suite, testing::Values(MASTER, OTHER), OnEitherRoad::name)

// `levels` further components below `top`.
inline std::string nested(std::string top, size_t levels) {
  while (levels-- > 0) top += ".d";
  return top;
}
