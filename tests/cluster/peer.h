#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ipc.h"
#include "platform/membership.h"
#include "platform/process.h"
#include "records/messages.h"
#include "records/published.h"
#include "support/cluster.h"

// The membership service as a node's home reaches it.
class Membership {
 public:
  explicit Membership(const std::string& home);

  [[nodiscard]] cm_handle* handle() const { return handle_.get(); }
  [[nodiscard]] std::string group() const { return "vux_" + cm_cluster_name(handle()); }
  [[nodiscard]] std::string published_by(uint32_t node) const;  // empty unless it is a member

 private:
  pkg_ctx process_;
  std::unique_ptr<cm_handle, void (*)(cm_handle*)> handle_{nullptr, cm_term};
};

enum class Port { LOCAL, REMOTE, INVALIDATION };
uint32_t port_of(const Cluster& cluster, uint32_t node, Port port);  // not of LOCAL

// A connection to one of a server's ports, by a holder of the cluster key.
class Peer {
 public:
  Peer(const Cluster& cluster, uint32_t node, Port port);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  // The code of the answer, or NO_ANSWER.
  static constexpr uint32_t NO_ANSWER = 0xFFFFFFFF;
  uint32_t ask(const req_msg& request);

 private:
  pkg_ctx process_;
  Port port_;
  ipc_ctx* ipc_ = nullptr;
  ipc_handle con_ = IPC_NO_HANDLE;
};

// In the name of the test's user.
req_msg request_for(uint32_t op_id, std::string_view key_name, uint32_t source = 0,
                    uint32_t incarnation = 0);

[[nodiscard]] bool comes_to_log(const Cluster& cluster, uint32_t node, std::string_view text);
