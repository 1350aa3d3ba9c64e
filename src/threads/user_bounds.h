// What one local user may hold of a server. A user whose clients never read, or stall inside their
// exchanges, holds up only itself: its connections and the bytes of its unfinished exchanges are
// bounded, and root, the home's owner and the links between servers are not counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "records/connection.h"
#include "records/list.h"

struct qelath_listener_ctx;

// A process holds at most five connections for each registry; this leaves a user fifty processes.
inline constexpr uint32_t QELATH_USER_MAX_CONNECTIONS = 256;

// Operations and chunks received, and answers not yet sent, of all of one user's exchanges. One
// exchange is always let in, so that a whole batch of a user that holds nothing else goes through.
inline constexpr size_t QELATH_USER_MAX_BYTES = size_t{4} << 20;

// Workers that one user's requests hold at once, on each listener: they may wait there for the
// context's lock, which other users' requests then find a worker for.
inline constexpr uint32_t QELATH_USER_MAX_WORKERS = 8;

// Descriptors that no user's connections may take: those of root and the home's owner, the
// devices, backups and exports, logs, the links between servers, and the callers of the ports for
// nodes that have yet to prove themselves, who hold up to about 3,000 under a flood.
inline constexpr uint64_t QELATH_RESERVED_DESCRIPTORS = 4096;

// How many connections the counted users may hold together, of the process's `descriptors`: the
// reserved ones stay free, or half of a limit too small for them. No limit when it is not known.
uint64_t th_room_for_users(uint64_t descriptors);

// A counted user's load on the local listener, under the listener's users mutex.
struct qelath_user_load {
  bool counted = true;  // false for root and the home's owner
  uint32_t connections = 0;
  size_t bytes = 0;
  // Connections that are not read, or whose request is not served, until the user's bytes go.
  List<qelath_select_q> held_back;
  uint32_t workers = 0;  // on the user's links, under the listener's queue mutex
};

// A new connection of `user`: false when it may not have another. `load` is the record that its
// connection counts against, or null.
bool th_user_enter(qelath_listener_ctx& listener, std::string_view user, qelath_user_load*& load);
// The connection has gone, and with it all that it held.
void th_user_leave(qelath_listener_ctx& listener, qelath_procctx& proc);
// A connection that `user` entered is gone before it had a record.
void th_user_forget(qelath_listener_ctx& listener, qelath_user_load* user);

// What a new request may come to hold before its answer is known: its reply, what it announces
// it will send, and the longest answer that it may get.
size_t th_reservation_of(const req_msg& request);
// Charges a new exchange's reservation, unless its user holds bytes already and would go past its
// bound: false then, and the connection is held back with its request.
bool th_user_admit(qelath_listener_ctx& listener, qelath_procctx& proc, size_t reservation);
// Whether the connection, between its exchanges, must wait before it is read: then it is held back.
bool th_user_holds_back(qelath_listener_ctx& listener, qelath_procctx& proc);
// Sets what the connection's exchange holds. Gives the connections that may go on since.
std::vector<qelath_select_q*> th_user_charge(qelath_listener_ctx& listener, qelath_procctx& proc,
                                             size_t bytes);
