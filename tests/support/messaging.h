// The messaging layers on their own, without a registry around them.
#pragma once

#include <string>
#include <utility>

#include "messaging/context.h"
#include "platform/descriptor.h"
#include "platform/process.h"
#include "records/context.h"
#include "support/files.h"

// Gives `home` what the IPC layer needs: run/, a cluster key made of `key_byte`, and a
// configuration whose one node is "node1" at 127.0.0.1.
void make_ipc_home(const std::string& home, char key_byte = 'k');

// Sockets without the IPC layer, for peers that break its rules.
Descriptor raw_local_socket(const std::string& path);
Descriptor raw_tcp_socket(uint32_t port);
// A loopback port that is bound but not listened at: it keeps the port from everyone but those that
// share it on purpose, such as a server that names it. Throws when there is none.
Descriptor reserve_loopback_port(uint16_t& port);
void send_raw(const Descriptor& socket, std::string_view bytes);
std::string receive_raw(const Descriptor& socket);  // one packet or read; empty at the end

// A messaging context in a home of its own.
class MessagingNode {
 public:
  explicit MessagingNode(uint32_t nodenum = 0);
  ~MessagingNode();

  // At the address of the node's server.
  ipc_handle listen_locally();
  [[nodiscard]] std::string local_socket_path() const;
  ipc_handle accept(ipc_handle listener);
  // The connecting and the accepted end of a new link between nodes.
  std::pair<ipc_handle, ipc_handle> link();

  TempDir home;
  pkg_ctx process{home.path()};
  qelix_ctx ctx;
  qelm_ctx* qelm = nullptr;
};

// Bytes that differ from chunk to chunk, so that a misplaced one shows.
std::string patterned(size_t size);
