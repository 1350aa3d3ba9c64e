// The active version, and the software versions that the registry keeps of the nodes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/thread_layer.h"

inline constexpr const char* QELATH_ACTIVE_VERSION_KEY = "SYSTEM.version.activeversion";

// Reads a text straight from the store, past the cache.
uint32_t th_backend_get_value(qelp_ctx* backend, std::string_view name, std::string& text);

// The persisted active version (0 when there is none), or else the one that the nodes' software
// allows; with QELIX_FLAG_FORCE only the active nodes count. QELIX_ERR_VERSION, among others, when
// that one lies below the persisted version.
uint32_t th_calc_av(qelath_ctx* threads, uint32_t& version, bool want_persisted, uint32_t flags);

// Whether a node that counts has a software version on record below the persisted active version,
// which th_calc_av refuses once the force key is gone. A node that a forced raise left out keeps
// its older record until it joins with newer software.
bool th_node_left_behind(qelath_ctx* threads, uint32_t flags);

// For the elector on the master, which must not wait for an invalidation: has the upgrade thread
// record the published software version of a node that came up, at its next wake-up.
void th_note_software_version(qelath_ctx* threads, uint32_t node, bool first_time);
// For the upgrade thread: records what was noted. A recorded version is never lowered.
void th_record_software_versions(qelath_ctx* threads);

// Both take QELIX_FLAG_FORCE. The first persists a raised active version, the second announces it.
uint32_t th_upgrade_config(qelath_ctx* threads, uint32_t previous, uint32_t raised, uint32_t flags);
void th_aavc(qelath_ctx* threads, uint32_t previous, uint32_t raised, uint32_t flags);
