// What stands between a request and its handler.
#pragma once

#include <cstdint>

#include "records/connection.h"

// Checks the connection's request and runs its handler, or replies with a refusal. The caller holds
// the connection's request mutex. The result only serves the log.
uint32_t th_process_request(qelath_procctx& proc);
