// The threads that look after the registry beside the requests.
#pragma once

#include <cstdint>
#include <string_view>

#include "records/thread_layer.h"

uint32_t qelath_snapper_spawn(qelath_ctx* threads);  // automatic backups, on the master
uint32_t th_snap_local_spawn(qelath_ctx* threads);   // copies into the node-local registry
uint32_t th_upgrade_spawn(qelath_ctx* threads);      // on the master

// For an operator's request, before it wakes the upgrade thread: QELIX_OK, or the code of what
// keeps the thread from working out a version to raise to, such as a node that a forced raise left
// out and that still has its older version on record (QELIX_ERR_VERSION).
uint32_t th_check_upgrade_request(qelath_ctx* threads, bool force);

// Wakes the upgrade thread. An internal trigger never displaces an operator's pending request.
void th_wake_upgrade(qelath_ctx* threads, qelath_trigger trigger, std::string_view version = {},
                     bool force = false);

// Runs the configuration tool for QELIX_OP_EXPORT or QELIX_OP_IMPORT, and waits for it.
uint32_t th_upg_oper(qelix_ctx* ctx, uint32_t operation, uint32_t registry_id);
