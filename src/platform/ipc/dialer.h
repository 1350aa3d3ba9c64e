// The way of an outgoing connection from its first packet to the end of the peer check.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/ipc/address.h"
#include "platform/ipc/peer_check.h"
#include "platform/ipc/waiting.h"

namespace ipc {

class Dialer {
 public:
  // The socket stays the caller's.
  Dialer(int socket, SocketAddress address, std::optional<PeerCheck> check)
      : socket_(socket), address_(std::move(address)), check_(std::move(check)) {}

  // Goes as far as it can without waiting; IPC_ERR_WAIT_AGAIN when that is not the end. After
  // IPC_OK the socket is a blocking one.
  uint32_t advance();
  // Waits until advance() is worth another try, or the socket is shut down.
  [[nodiscard]] uint32_t await_progress(Deadline deadline) const;

 private:
  uint32_t connect_socket();

  int socket_;
  SocketAddress address_;
  std::optional<PeerCheck> check_;
  bool connected_ = false;
};

}  // namespace ipc
