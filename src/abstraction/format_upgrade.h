// Raising the store's format by export and import. Level 1 of the cluster registry only.
#pragma once

#include <cstdint>

#include "records/context.h"

enum class qela_upgrade_mode : uint32_t {
  INTERNAL = 1,
  EXTERNAL = 2,
  NEW_MASTER = 3,  // resumes an import that its predecessor began
  START_UP = 4,    // the same, by the first node to start
};

// The caller holds the cluster-wide upgrade lock exclusively.
uint32_t qela_upgrade(qelix_ctx* ctx, qela_upgrade_mode mode);

// Before a server's threads start: sees an interrupted upgrade through, or waits until it is over.
uint32_t a_upgrade_cluster_failure(qelix_ctx* ctx);
