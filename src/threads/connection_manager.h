// The master's watchdog: it has a node evicted that keeps an invalidation waiting too long.
#pragma once

#include <cstdint>

#include "records/thread_layer.h"

uint32_t ath_connms(qelath_ctx* threads);
