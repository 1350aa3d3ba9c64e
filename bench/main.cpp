/*
 * Parses two options and runs the sections in a fixed order, each printing as it goes. The floors
 * are built first, since their constructor forks and must precede any thread. The cluster's
 * headline figures are kept because the optional comparison with other services needs them.
 */
#include <cstdio>
#include <set>
#include <string>

#include "figures.h"

namespace {

constexpr Effort FULL = {.reads = 40'000, .writes = 4000, .failovers = 9, .many_keys = 100'000};
constexpr Effort QUICK = {.reads = 2000, .writes = 200, .failovers = 1, .many_keys = 10'000};

}  // namespace

int main(int argc, char** argv) try {
  // A set makes order and repetition irrelevant. Known options are erased as they are read, so
  // whatever remains is unknown and leads to the usage text.
  std::set<std::string> options(argv + 1, argv + argc);
  const bool with_peers = options.erase("--peers") > 0;
  const Effort effort = options.erase("--quick") > 0 ? QUICK : FULL;
  if (!options.empty()) {
    fputs("usage: scripts/bench [--peers] [--quick]\n", stderr);
    return 2;
  }
  Floors floors;
  const Headline registry = measure_cluster(floors, effort);
  measure_many_keys(floors, effort);
  measure_growth(effort);
  measure_on_etcd(effort);
  if (with_peers) measure_peers(registry, effort);
  return 0;
} catch (const std::exception& error) {
  fprintf(stderr, "The benchmark failed: %s\n", error.what());
  return 1;
}
