// The one way in which failures of the IPC layer are made known.
#pragma once

#include <cstdint>

#include "messaging/context.h"

// Leaves the failure in the calling thread's error record.
void qelm_record_failure(qelm_ctx* qelm, uint32_t ipc_code);
// Logs it as well, and gives QELIX_ERR_COMMUNICATION.
uint32_t qelm_report_failure(qelm_ctx* qelm, uint32_t ipc_code);
