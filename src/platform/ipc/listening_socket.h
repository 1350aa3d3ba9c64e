// A socket that listens, with the claim to its name.
#pragma once

#include <cstdint>
#include <string>

#include "platform/descriptor.h"
#include "platform/ipc/address.h"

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
  void close();

  [[nodiscard]] int fd() const { return socket_.get(); }

 private:
  uint32_t bind_port();
  uint32_t bind_file(const std::string& key);

  SocketAddress address_;
  Descriptor socket_;
  Descriptor claim_;  // the locked file beside a home's socket
  std::string file_;  // the socket's file, once it is ours to remove
};

}  // namespace ipc
