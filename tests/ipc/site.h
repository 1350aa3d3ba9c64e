/*
 * Gives a test an IPC context in a temporary home, with a listener already running, and short
 * calls to connect, accept, wait and send through it. The constructor goes in a fixed order: it
 * makes the home, creates the context on it, starts the listener, and reads back the port that
 * address() then hands to callers. Helpers that return a handle or an event check the result codes
 * themselves, while those that return a code leave it to the test to judge.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ipc.h"
#include "support/messaging.h"
#include "support/wait.h"

// In milliseconds, the unit in which ipc_wait takes its timeout.
inline constexpr uint32_t PATIENTLY = std::chrono::milliseconds(DEADLINE).count();
inline constexpr uint32_t BRIEFLY = 30;  // for what must not happen

enum class Transport { SOCKET, LOOPBACK, NODES };

// An IPC context in a home of its own, and a listener there.
struct Site {
  // Over NODES, two sites admit each other only if they were given the same `key_byte`.
  explicit Site(Transport kind, char key_byte = 'k', const std::string& folder = "home")
      : transport(kind), process{directory / folder} {
    make_ipc_home(process.home, key_byte);
    EXPECT_EQ(ipc_context_create(&process, lease, &ipc), IPC_OK);
    // `port` is still 0 here, so the TCP addresses ask for any free port. The one that was given
    // is read back below, and address() is of use to callers only from then on.
    EXPECT_EQ(ipc_listen(ipc, address(), flags(), listener), IPC_OK);
    std::string text;
    EXPECT_EQ(ipc_get_attr_string(ipc, listener, "port", text), IPC_OK);
    port = std::stoi(text);
  }
  ~Site() { ipc_context_destroy(ipc); }

  [[nodiscard]] uint32_t flags() const {
    return transport == Transport::NODES ? 0 : IPC_FLAG_LOCAL;
  }
  [[nodiscard]] std::string address() const {
    if (transport == Transport::SOCKET) return "huxc://(ADDRESS=(PROTOCOL=ipc)(KEY=k))";
    if (transport == Transport::NODES) return "zorvha://node1:" + std::to_string(port);
    return "huxc://" + qelm_tcp_address("127.0.0.1", port);
  }

  // Connects to the listener of `other`, which may be this site.
  uint32_t connect(const Site& other, ipc_handle& endpoint) const {
    // A code other than IPC_OK ends it here. Otherwise the connect is merely under way, and the
    // wait tells how it ended.
    if (const uint32_t rc = ipc_connect(ipc, other.address(), other.flags(), endpoint)) return rc;
    ipc_event event;
    return ipc_wait(ipc, endpoint, PATIENTLY, event);
  }
  [[nodiscard]] ipc_handle connect() const {
    ipc_handle endpoint = IPC_NO_HANDLE;
    EXPECT_EQ(connect(*this, endpoint), IPC_OK);
    return endpoint;
  }
  // Past the peer check only for a transport that has none.
  [[nodiscard]] Descriptor connect_raw() const {
    // The file is named after the KEY in address().
    return transport == Transport::SOCKET ? raw_local_socket(process.home + "/run/k")
                                          : raw_tcp_socket(port);
  }
  [[nodiscard]] ipc_handle accept() const { return next(listener).endpoint; }

  // Of kind NONE when the time runs out.
  [[nodiscard]] ipc_event next(ipc_handle object, uint32_t timeout_ms = PATIENTLY) const {
    ipc_event event;
    const uint32_t rc = ipc_wait(ipc, object, timeout_ms, event);
    // Running out of time is a valid answer here. A test that expects another failure has to call
    // ipc_wait itself.
    EXPECT_TRUE(rc == IPC_OK || rc == IPC_ERR_TIMEOUT) << rc;
    return event;
  }
  [[nodiscard]] ipc_handle container() const {
    ipc_handle made = IPC_NO_HANDLE;
    EXPECT_EQ(ipc_container_create(ipc, made), IPC_OK);
    return made;
  }
  // Associates the endpoint, and tells its next event: the message, "gone" or "nothing".
  [[nodiscard]] std::string next_of(ipc_handle set, ipc_handle endpoint,
                                    uint32_t timeout_ms = PATIENTLY) const {
    // An association is good for one event, so every call makes it anew.
    EXPECT_EQ(ipc_associate(ipc, set, endpoint), IPC_OK);
    const ipc_event event = next(set, timeout_ms);
    // An empty message comes back as "", which stays distinct from "nothing".
    if (event.kind == ipc_event_kind::NONE) return "nothing";
    EXPECT_EQ(event.endpoint, endpoint);
    return event.kind == ipc_event_kind::GONE ? "gone" : std::string(event.message);
  }

  uint32_t send(ipc_handle endpoint, std::string_view message) const {
    return ipc_send_sync(ipc, endpoint, message.data(), message.size());
  }
  // The size of `message` on entry is the size that is asked for; a message of another size is
  // refused with IPC_ERR_WRONG_SIZE.
  uint32_t receive(ipc_handle endpoint, std::string& message) const {
    return ipc_recv_sync(ipc, endpoint, message.data(), message.size());
  }

  Transport transport;
  // Must stay ahead of `process`, whose home is a path inside it: members are initialised in the
  // order of their declaration.
  TempDir directory;
  pkg_ctx process;
  // Shared with the context, so that a test can revoke it while the context is running.
  std::shared_ptr<Lease> lease = std::make_shared<Lease>();
  ipc_ctx* ipc = nullptr;
  ipc_handle listener = IPC_NO_HANDLE;
  uint32_t port = 0;
};
