// Address texts, and the socket addresses that they stand for.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/descriptor.h"

namespace ipc {

// Either a key, or a host and a port.
struct Address {
  std::string key;  // a plain file name
  std::string host;
  uint16_t port = 0;  // 0: any

  bool operator==(const Address&) const = default;
};

std::optional<Address> parse_address(std::string_view text);

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  Descriptor directory;  // of a home's socket; a long path leads through it

  [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  [[nodiscard]] bool is_tcp() const { return storage.ss_family != AF_UNIX; }
  [[nodiscard]] bool is_loopback() const;
  [[nodiscard]] uint16_t port() const;
  [[nodiscard]] std::string text() const;  // of a TCP address

  static SocketAddress own_end(int socket);
  static SocketAddress peer_end(int socket);
};

// Host names are those of the home's configuration; no name service is asked.
uint32_t resolve(const std::string& home, const Address& address, SocketAddress& resolved);

// A socket that does not block, of the kind that suits the address.
Descriptor open_socket(const SocketAddress& address);

}  // namespace ipc
