// What one local user may hold of a server. A user whose clients never read, or stall inside their
// exchanges, holds up only itself: its connections and the bytes of its unfinished exchanges are
// bounded, and root, the home's owner and the links between servers are not counted.
#pragma once

#include <cstddef>
#include <cstdint>

// A process holds at most five connections for each registry; this leaves a user fifty processes.
inline constexpr uint32_t QELATH_USER_MAX_CONNECTIONS = 256;

// Operations and chunks received, and answers not yet sent, of all of one user's exchanges. One
// exchange is always let in, so that a whole batch of a user that holds nothing else goes through.
inline constexpr size_t QELATH_USER_MAX_BYTES = size_t{4} << 20;

// Descriptors that no user's connections may take: those of root and the home's owner, the
// devices, backups and exports, logs, and the links between servers.
inline constexpr uint64_t QELATH_RESERVED_DESCRIPTORS = 1024;
