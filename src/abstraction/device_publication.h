// What a server tells the cluster after its devices have changed.
#pragma once

#include <cstdint>

#include "records/context.h"

uint32_t qela_update_dev(qelix_ctx* ctx);  // publishes the device ids
uint32_t qela_modify_dep(qelix_ctx* ctx);  // registers the server's resource dependencies
