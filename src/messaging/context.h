// The messaging context and its endpoints. Results are registry codes: QELIX_ERR_CONNECTION_LOST
// for a lost or timed-out connection, QELIX_ERR_COMMUNICATION for any other failure. A failure is
// logged and left in the calling thread's error record. A lapsed lease ends the process.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/diag.h"
#include "platform/ipc.h"
#include "records/context.h"
#include "records/published.h"

enum class qelm_local_conn : uint32_t { IPC = 1, TCP = 2 };

struct qelm_ctx {
  qelix_ctx* qelm_ctx_vuxctx = nullptr;
  ipc_ctx* zorvctx = nullptr;  // serves every endpoint of the registry context
  uint32_t nodenum = 0;        // stamped into requests; 0 in a client
  qelm_local_conn qelm_ctx_local_conn_type = qelm_local_conn::IPC;

  mutable std::mutex qelm_ctx_pubdata_mx;  // covers the next field; no lock is taken under it
  qelm_pubdata qelm_ctx_pubdata{};

  [[nodiscard]] qelm_pubdata pubdata() const {
    const std::lock_guard lock(qelm_ctx_pubdata_mx);
    return qelm_ctx_pubdata;
  }
  template <typename Change>
  void change_pubdata(Change change) {
    const std::lock_guard lock(qelm_ctx_pubdata_mx);
    change(qelm_ctx_pubdata);
  }
};

// Takes the lease of the registry context's membership handle, when it has one.
uint32_t qelm_init(qelm_ctx** qelm, uint32_t nodenum, qelix_ctx* ctx);
void qelm_terminate(qelm_ctx* qelm);

void qelm_sleep_ms(uint32_t milliseconds);  // on the process's clock

std::string qelm_local_address(const qelm_ctx* qelm);  // of this node's server
std::string qelm_tcp_address(std::string_view host, uint32_t port);

// A published name of the ZORV scheme: this prefix and fields, each between "<" and ">".
inline constexpr std::string_view QELM_ZORV_PREFIX = "zorvha";
enum class qelm_zorv_field : uint32_t { HOST = 0, REMOTE_PORT = 1, INVALIDATION_PORT = 2 };
std::string_view qelm_zorv_field_of(std::string_view name, qelm_zorv_field field);  // or empty

// How an address is meant.
enum class qelm_scheme : uint32_t {
  HUXC = 2,   // between nodes, in the (ADDRESS=...) form
  LOCAL = 3,  // within the node, in the same form
  ZORV = 4,   // between nodes, as host or host:port
};

// When the wait runs out (QELIX_ERR_CONNECTION_LOST) the endpoint stays pending, to be waited for
// again or closed. With a wait of 0 the caller can make it known before it waits.
uint32_t qelm_connect(qelm_ctx* qelm, ipc_handle& endpoint, const std::string& address,
                      uint32_t wait_ms, qelm_scheme scheme);
// Waits for a pending endpoint's connection, or for a listener's next one (`accepted`).
uint32_t qelm_waitconnect(qelm_ctx* qelm, ipc_handle endpoint, uint32_t wait_ms,
                          ipc_handle* accepted);
// Hands back the port of an endpoint between nodes.
uint32_t qelm_listen(qelm_ctx* qelm, ipc_handle& endpoint, const std::string& address,
                     qelm_scheme scheme, uint32_t& port);
// Wakes whoever is blocked on the endpoint, closes it and clears the handle.
uint32_t qelm_disconnect(qelm_ctx* qelm, ipc_handle& endpoint);

uint32_t qelm_send(qelm_ctx* qelm, ipc_handle endpoint, const void* message, size_t size);
// Never waits. QELM_SEND_KEPT: the endpoint keeps some of it until the peer makes room.
inline constexpr uint32_t QELM_SEND_KEPT = 0xFFFFFFFE;
uint32_t qelm_send_nowait(qelm_ctx* qelm, ipc_handle endpoint, const void* message, size_t size);
uint32_t qelm_recv(qelm_ctx* qelm, ipc_handle endpoint, void* message, size_t size);

// `user_name` is given for a new connection when it was asked for. The event's endpoint is outside
// the container until someone associates it again.
using qelm_select_callback =
    std::function<void(const ipc_event& event, ipc_handle container, std::string_view user_name)>;
// Runs before each wait, and gives how long it may last, in milliseconds.
using qelm_select_timer = std::function<uint32_t()>;
// Returns only when the listener can serve no more.
uint32_t qelm_select(qelm_ctx* qelm, ipc_handle listener, const qelm_select_callback& callback,
                     bool want_user_names, const qelm_select_timer& timer);
uint32_t qelm_associate(qelm_ctx* qelm, ipc_handle container, ipc_handle endpoint,
                        ipc_interest interest = ipc_interest::MESSAGE);
// Has the select loop run its timer again at once.
void qelm_interrupt(qelm_ctx* qelm, ipc_handle container);

uint32_t qelm_dump(qelm_ctx* qelm, const char* text, ipc_handle handle);
uint32_t qelm_dump_ctx(const qelm_ctx* qelm);
uint32_t qelm_dump_pubdata(diag_comp comp, const qelm_pubdata* pubdata);
