// A store that is closed when its owner goes. Failures are thrown with their reasons.
#pragma once

#include <memory>
#include <string>

#include "platform/store.h"

struct StoreCloser {
  void operator()(qelp_ctx* backend) const { qelp_terminate(backend, 0); }
};
using OpenStore = std::unique_ptr<qelp_ctx, StoreCloser>;

void require_success(uint32_t store_code, const std::string& deed);

// The cluster registry of the home that the environment names.
OpenStore open_cluster_store();
