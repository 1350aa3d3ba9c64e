// The messaging context and its endpoints. Results are registry codes: QELIX_ERR_CONNECTION_LOST
// for a lost or timed-out connection, QELIX_ERR_NOT_THE_SERVER for a local address at which another
// user listens, QELIX_ERR_COMMUNICATION for any other failure. A failure is logged and left in the
// calling thread's error record. A lapsed lease ends the process.
#pragma once

#include <chrono>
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
// again or closed. With a wait of 0 the caller can make it known before it waits. Between nodes
// the connection is sought on `tries` sockets, one after another.
uint32_t qelm_connect(qelm_ctx* qelm, ipc_handle& endpoint, const std::string& address,
                      uint32_t wait_ms, qelm_scheme scheme, uint32_t tries = 1);
// Waits for a pending endpoint's connection, or for a listener's next one (`accepted`).
uint32_t qelm_waitconnect(qelm_ctx* qelm, ipc_handle endpoint, uint32_t wait_ms,
                          ipc_handle* accepted);

// A dial between servers whose first packet has had no answer for QELM_REDIAL_MS has lost it, on
// the networks that a cluster spans: the kernel would send it again only after a second or more,
// so the attempt is closed and begun anew on a socket of its own. Should the peer be farther than
// that, the wait doubles after each QELM_REDIALS_PER_DOUBLING such attempts, up to
// QELM_REDIAL_DOUBLINGS times. One whose handshake is done, but whose listener has said nothing,
// may wait in the listener's queue behind a flood of callers: it is given up only after
// QELM_ANSWER_PATIENCE_MS, which doubles with each attempt so given up, since a new one would
// queue again behind the same flood. Once the listener has answered, the attempt is never lost.
inline constexpr uint32_t QELM_REDIAL_MS = 100;
inline constexpr uint32_t QELM_REDIALS_PER_DOUBLING = 20;
inline constexpr uint32_t QELM_REDIAL_DOUBLINGS = 3;
inline constexpr uint32_t QELM_ANSWER_PATIENCE_MS = 500;
inline constexpr uint32_t QELM_ANSWER_PATIENCE_DOUBLINGS = 3;

// A dial's attempts so far.
struct qelm_redial {
  std::chrono::steady_clock::time_point begun;  // the attempt under way
  uint32_t unanswered_handshakes = 0;           // attempts given up before the handshake's end
  uint32_t unanswered_checks = 0;               // and after it
};
// Whether the attempt under way is lost; it then counts in `redial`.
bool qelm_dial_is_lost(qelm_ctx* qelm, ipc_handle endpoint, qelm_redial& redial);
// On how many sockets the next attempt seeks its connection. Once an attempt has lost its first
// packet, a flood may keep the listener's queue full, where each socket has the odds of the moment
// at which it sets out.
inline constexpr uint32_t QELM_TRIES_AFTER_A_LOSS = 8;
[[nodiscard]] inline uint32_t qelm_tries_of(const qelm_redial& redial) {
  return redial.unanswered_handshakes == 0 ? 1 : QELM_TRIES_AFTER_A_LOSS;
}
// Hands back the port of an endpoint between nodes. A local endpoint hands out the callers of the
// users that `first` names before the others.
uint32_t qelm_listen(qelm_ctx* qelm, ipc_handle& endpoint, const std::string& address,
                     qelm_scheme scheme, uint32_t& port, ipc_first_callers first = {});
// Wakes whoever is blocked on the endpoint, closes it and clears the handle.
uint32_t qelm_disconnect(qelm_ctx* qelm, ipc_handle& endpoint);

uint32_t qelm_send(qelm_ctx* qelm, ipc_handle endpoint, const void* message, size_t size);
// Never waits. QELM_SEND_KEPT: the endpoint keeps some of it until the peer makes room.
inline constexpr uint32_t QELM_SEND_KEPT = 0xFFFFFFFE;
uint32_t qelm_send_nowait(qelm_ctx* qelm, ipc_handle endpoint, const void* message, size_t size);
uint32_t qelm_recv(qelm_ctx* qelm, ipc_handle endpoint, void* message, size_t size);

// `user` is given for a new connection when it was asked for: the id of the peer's user. The
// event's endpoint is outside the container until someone associates it again.
using qelm_select_callback =
    std::function<void(const ipc_event& event, ipc_handle container, uint32_t user)>;
// Runs before each wait, and gives how long it may last, in milliseconds.
using qelm_select_timer = std::function<uint32_t()>;
// Returns only when the listener can serve no more.
uint32_t qelm_select(qelm_ctx* qelm, ipc_handle listener, const qelm_select_callback& callback,
                     bool want_users, const qelm_select_timer& timer);
uint32_t qelm_associate(qelm_ctx* qelm, ipc_handle container, ipc_handle endpoint,
                        ipc_interest interest = ipc_interest::MESSAGE);
// Has the select loop run its timer again at once.
void qelm_interrupt(qelm_ctx* qelm, ipc_handle container);

uint32_t qelm_dump(qelm_ctx* qelm, const char* text, ipc_handle handle);
uint32_t qelm_dump_ctx(const qelm_ctx* qelm);
uint32_t qelm_dump_pubdata(diag_comp comp, const qelm_pubdata* pubdata);
