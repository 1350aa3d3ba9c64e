#pragma once

#include <optional>

#include "platform/os.h"

#include "platform/ipc/address.h"
#include "platform/os.h"

namespace ipc {

// The user at the other end of a home's socket or a loopback TCP connection, as the kernel knows
// it, without a look-up in the user database. Nothing when it cannot be told for certain.
std::optional<os_user_id> peer_user_id(int socket, bool tcp);

// The user whose socket answers a loopback TCP connection that this process made: the one that
// accepted it, or until then the one that listens for it. Nothing when no live end can be found.
std::optional<os_user_id> server_user(int socket);

// The user whose socket listens at a loopback TCP address; nothing when none does.
std::optional<os_user_id> listening_user(const SocketAddress& address);

// A user's name, or its number when it has none.
std::string user_label(os_user_id user);

}  // namespace ipc
