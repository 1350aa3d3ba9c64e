// A socket that listens, with the claim to its name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/descriptor.h"
#include "platform/ipc/address.h"
#include "platform/os.h"

namespace ipc {

class ListeningSocket {
 public:
  ListeningSocket() = default;
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ~ListeningSocket() { close(); }

  // `key` names a home's socket within the address's directory. A port for nodes has a backlog of
  // its own.
  uint32_t open(SocketAddress address, const std::string& key, bool for_nodes = false);
  // A home's socket that only root and `owner` may call, beside the one that has claimed the
  // names of both (a home's socket, or the port of a home whose clients use TCP): no other user's
  // callers fill its backlog.
  uint32_t open_for_owner(SocketAddress address, const std::string& key, os_user_id owner);
  void close();

  [[nodiscard]] int fd() const { return socket_.get(); }

 private:
  uint32_t bind_port();
  uint32_t claim_and_bind(const std::string& key);
  uint32_t bind_file(const std::string& key, mode_t mode, std::optional<os_user_id> owner);
  uint32_t bind_in(int nursery, mode_t mode, std::optional<os_user_id> owner);

  SocketAddress address_;
  Descriptor socket_;
  Descriptor claim_;  // the locked file beside a home's socket
  std::string file_;  // the socket's file, once it is ours to remove
};

}  // namespace ipc
