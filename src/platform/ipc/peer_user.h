#pragma once

#include <optional>
#include <string>

namespace ipc {

// The user at the other end of a home's socket or a loopback TCP connection, as the kernel knows
// it; empty for a user without a name. Nothing when it cannot be told for certain.
std::optional<std::string> peer_user_name(int socket, bool tcp);

}  // namespace ipc
