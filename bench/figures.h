// The benchmark's sections. Each prints its own rows.
#pragma once

#include <cstdint>

#include "floors.h"
#include "measure.h"

struct Effort {
  int reads;
  int writes;
  int failovers;
  uint32_t many_keys;
};

// What a three-node system costs a client of a node that is not its leader.
struct Headline {
  Samples read;
  Samples write;
  Samples failover;
  double idle_mib = 0;
};

Headline measure_cluster(Floors& floors, const Effort& effort);
void measure_many_keys(Floors& floors, const Effort& effort);
void measure_growth(const Effort& effort);
void measure_on_etcd(const Effort& effort);
void measure_peers(const Headline& registry, const Effort& effort);

inline double mebibytes(size_t bytes) { return static_cast<double>(bytes) / (1024 * 1024); }
