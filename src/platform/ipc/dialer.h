// The way of an outgoing connection from its first packet to the end of the peer check.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/ipc.h"
#include "platform/ipc/address.h"
#include "platform/ipc/peer_check.h"
#include "platform/ipc/waiting.h"
#include "platform/os.h"

namespace ipc {

class Dialer {
 public:
  // The socket stays the caller's. With `servers`, what answers must belong to a user whom it
  // counts as privileged, and it must outlive the dialer.
  Dialer(int socket, SocketAddress address, std::optional<PeerCheck> check,
         const os_ctx* servers = nullptr)
      : socket_(socket),
        address_(std::move(address)),
        check_(std::move(check)),
        servers_(servers) {}

  // Goes as far as it can without waiting; IPC_ERR_WAIT_AGAIN when that is not the end. After
  // IPC_OK the socket is a blocking one.
  uint32_t advance();
  // Waits until advance() is worth another try, or the socket is shut down.
  [[nodiscard]] uint32_t await_progress(Deadline deadline) const;
  // How far the attempt has come, for a caller that begins it anew when a packet seems lost.
  [[nodiscard]] ipc_dial_stage stage() const;
  // Seeks the connection on `tries` sockets, before the first advance(). A listener under a flood
  // drops a caller's first packet, or its last one of the handshake, whenever its backlog is full:
  // packets sent at one moment meet the same backlog, so the sockets set out one after another,
  // TRY_SPACING apart. The first socket that the listener has taken, as its challenge shows,
  // takes the caller's socket's place, under its descriptor.
  void try_on(uint32_t tries);
  static constexpr std::chrono::milliseconds TRY_SPACING{10};

 private:
  struct Try {
    int socket;
    bool connected = false;
  };

  uint32_t connect_socket();
  uint32_t connect_one(int socket) const;
  // Sets out the sockets whose time has come, or the next at once when none is left under way.
  void set_out_due_tries();
  uint32_t seek_on_every_try();
  // IPC_OK when the listener has taken it; IPC_ERR_WAIT_AGAIN while it may yet.
  uint32_t follow(Try& attempt) const;
  [[nodiscard]] std::vector<Try> tries() const;
  [[nodiscard]] uint32_t await_any_try(Deadline deadline) const;
  [[nodiscard]] uint32_t check_server() const;
  void await_backlog(Deadline deadline) const;

  int socket_;
  SocketAddress address_;
  std::optional<PeerCheck> check_;
  const os_ctx* servers_;
  // The other sockets that seek the connection, and how far each has come; those yet to set out,
  // and when the next does.
  std::vector<Descriptor> spares_;
  std::vector<Try> spare_tries_;
  uint32_t unsent_tries_ = 0;
  std::chrono::steady_clock::time_point next_try_at_;
  Try own_try_{.socket = -1};
  bool own_lost_ = false;
  uint32_t lost_code_ = IPC_OK;
  bool connected_ = false;
};

}  // namespace ipc
