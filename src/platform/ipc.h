// Whole messages between processes: over a home's socket or loopback TCP within a node, and over
// TCP between nodes, where both ends first prove that they hold the cluster key.
//
// Addresses, behind the scheme "huxc://":
//   (ADDRESS=(PROTOCOL=ipc)(KEY=k))               the socket run/k of the home
//   (ADDRESS=(PROTOCOL=tcp)(HOST=h)(PORT=p))      a listener without a PORT gets a free one
// and behind "zorvha://": h, to listen at a free port, and h:p, to connect.
//
// Every call may be made on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/lease.h"
#include "qelix.h"

struct ipc_ctx;

// An endpoint or a container. Handles are never reused; a destroyed one gives IPC_ERR_BAD_HANDLE.
using ipc_handle = uint64_t;
inline constexpr ipc_handle IPC_NO_HANDLE = 0;

inline constexpr uint32_t IPC_WAIT_FOREVER = 0xFFFFFFFF;

// A longer packet is handed out cut to one byte more; a longer TCP frame ends its connection.
inline constexpr size_t IPC_MAX_MESSAGE_SIZE = 16384;

inline constexpr uint32_t IPC_OK = 0;
inline constexpr uint32_t IPC_ERR_BAD_HANDLE = 1;
inline constexpr uint32_t IPC_ERR_FAILED = 2;
inline constexpr uint32_t IPC_ERR_PEER_GONE = 3;
inline constexpr uint32_t IPC_ERR_REFUSED = 4;
inline constexpr uint32_t IPC_ERR_DESTROYED = 5;  // while the caller waited on it
inline constexpr uint32_t IPC_ERR_BAD_ADDRESS = 6;
inline constexpr uint32_t IPC_ERR_ADDRESS_IN_USE = 7;
inline constexpr uint32_t IPC_ERR_WRONG_SIZE = 8;  // not the size of message that was asked for
inline constexpr uint32_t IPC_ERR_STRANGER = 12;   // the peer does not hold the cluster key
inline constexpr uint32_t IPC_ERR_IMPOSTOR = 13;   // a local listener of a user who may not serve
inline constexpr uint32_t IPC_ERR_TIMEOUT = 16;
inline constexpr uint32_t IPC_ERR_WAIT_AGAIN = 17;
inline constexpr uint32_t IPC_ERR_DAEMON_DOWN = 34;  // the context's lease has lapsed

const char* ipc_error_text(uint32_t code);

// With a lease (may be null), nothing is sent or handed out once it has lapsed.
uint32_t ipc_context_create(const pkg_ctx* process, std::shared_ptr<const Lease> lease,
                            ipc_ctx** ipc);
// Destroys what is left of its endpoints. No other thread may be inside a call.
void ipc_context_destroy(ipc_ctx* ipc);

// An endpoint within the node: no peer check, and the peer's user comes from the kernel. Over
// loopback TCP a connection is refused with IPC_ERR_IMPOSTOR, before anything is sent, unless the
// socket that answers belongs to root or the owner of the home.
inline constexpr uint32_t IPC_FLAG_LOCAL = 0x10000;

// Of a local listener: whether the callers of a user go before all others, whose connections are
// then handed out only when none of theirs waits. Called on the listener's own threads.
using ipc_first_callers = std::function<bool(uint32_t user)>;

// A listener at a home's socket also listens beside it, at the name longer by this, where only root
// and the home's owner may call; they connect there first. Under a flood of other users' callers,
// which keep the backlog of the home's socket full, theirs wait in the kernel for no one else's.
// A local listener at a loopback port has such a socket in run/ too, `tcp_PORT.owner`.
inline constexpr std::string_view IPC_OWNERS_SOCKET = ".owner";

uint32_t ipc_listen(ipc_ctx* ipc, std::string_view address, uint32_t flags, ipc_handle& endpoint,
                    ipc_first_callers first = {});
// Starts connecting; ipc_wait on the endpoint tells how it ends. Between nodes the connection may
// be sought on `tries` sockets, which set out one after another while the endpoint is waited for,
// of which the first that the listener takes is kept: each meets the listener's queue at a moment
// of its own where a flood of callers keeps it full.
uint32_t ipc_connect(ipc_ctx* ipc, std::string_view address, uint32_t flags, ipc_handle& endpoint,
                     uint32_t tries = 1);

// The user whose socket listens at a local loopback TCP address, as the kernel tells it, to name
// whoever holds the address of a local server: by name, or by number for a user without one.
// IPC_ERR_REFUSED when nobody listens there, IPC_ERR_BAD_ADDRESS for any other kind of address.
uint32_t ipc_get_listening_user(ipc_ctx* ipc, std::string_view address, uint32_t flags,
                                std::string& user);

// Wakes every thread that is blocked on the endpoint or container, and closes it.
uint32_t ipc_destroy(ipc_ctx* ipc, ipc_handle handle);
// Treats the peer as gone: sends and receives fail, and a container reports the departure.
uint32_t ipc_abort(ipc_ctx* ipc, ipc_handle endpoint);
// Whether the connection is made and neither side has ended it. It does not wait or read.
bool ipc_is_open(ipc_ctx* ipc, ipc_handle endpoint);

// How far a connecting endpoint has come, as of its last wait. A TCP handshake that the peer's
// kernel has not answered (SENT), or whose last packet it dropped with its queue of connections
// full (CONNECTED, and no word from the listener), is sent again only after 1, 3, 7 s.
enum class ipc_dial_stage : uint32_t {
  SENT,       // nothing has come back
  CONNECTED,  // the handshake is done on this side; the listener has said nothing yet
  ANSWERED,   // the listener has begun the peer check, or there is none; or the wait has ended
};
ipc_dial_stage ipc_dial_progress(ipc_ctx* ipc, ipc_handle endpoint);

// "port" of a listener.
uint32_t ipc_get_attr_string(ipc_ctx* ipc, ipc_handle endpoint, std::string_view attribute,
                             std::string& value);
// The user id of the peer of an accepted local connection, as the kernel tells it: no user
// database is asked, so that a slow one holds up no new connection.
inline constexpr std::string_view IPC_PEER_USER = "userId";
uint32_t ipc_get_attr_native(ipc_ctx* ipc, ipc_handle endpoint, std::string_view attribute,
                             uint32_t& value);
// The time-outs of a connection, in milliseconds. Setting one costs no system call.
inline constexpr std::string_view IPC_SEND_TIMEOUT = "timeout.syncSend";
inline constexpr std::string_view IPC_RECV_TIMEOUT = "timeout.syncRecv";
uint32_t ipc_set_attr_native(ipc_ctx* ipc, ipc_handle endpoint, std::string_view attribute,
                             uint32_t value);

uint32_t ipc_send_sync(ipc_ctx* ipc, ipc_handle endpoint, const void* message, size_t size);
// Never waits: the connection keeps what the socket has no room for, in order, and sends it when a
// container reports room (a WRITABLE event). IPC_OK when all has gone, IPC_ERR_WAIT_AGAIN when
// the connection still holds some: the caller then waits for room before it counts on the peer.
uint32_t ipc_send_nowait(ipc_ctx* ipc, ipc_handle endpoint, const void* message, size_t size);
// Receives one message of exactly `size` bytes.
uint32_t ipc_recv_sync(ipc_ctx* ipc, ipc_handle endpoint, void* message, size_t size);

enum class ipc_event_kind : uint32_t {
  NONE = 0,
  MESSAGE = 1,
  CONNECTED = 2,
  ACCEPTED = 3,
  GONE = 4,
  WRITABLE = 5,  // all that the connection held has gone
};

struct ipc_event {
  ipc_event_kind kind = ipc_event_kind::NONE;
  ipc_handle endpoint = IPC_NO_HANDLE;  // for ACCEPTED the new one, which is in no container
  std::string_view message;             // valid until the next wait on the container
};

// One thread waits on a container. A connection leaves its container with each event that is
// handed out for it and reports nothing more until it is associated again, when a departure is
// reported anew; a listener stays. An association takes effect at once, also during a wait.
uint32_t ipc_container_create(ipc_ctx* ipc, ipc_handle& container);
// A connection is watched for a message, or, with ROOM, for room to send what it holds: it is
// reported as WRITABLE once that has all gone.
enum class ipc_interest : uint32_t { MESSAGE, ROOM };
uint32_t ipc_associate(ipc_ctx* ipc, ipc_handle container, ipc_handle endpoint,
                       ipc_interest interest = ipc_interest::MESSAGE);
// Makes the container's waiter return at once with an event of kind NONE.
uint32_t ipc_interrupt(ipc_ctx* ipc, ipc_handle container);

// Waits on a container, a listener or a connecting endpoint.
uint32_t ipc_wait(ipc_ctx* ipc, ipc_handle handle, uint32_t timeout_ms, ipc_event& event);

// Writes what is known of the endpoint or container to the log.
uint32_t ipc_dump(ipc_ctx* ipc, ipc_handle handle);
