// What one local user may hold of a server. A user whose clients never read, or stall inside their
// exchanges, holds up only itself: its connections and the bytes of its unfinished exchanges are
// bounded, and root, the home's owner and the links between servers are not counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/diag.h"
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

// Users that the room of all users should hold at their bound; a server with less says so at its
// start.
inline constexpr uint64_t QELATH_USERS_AT_BOUND = 64;

// How many connections the counted users may hold together, of the process's `descriptors`: the
// reserved ones stay free, or half of a limit too small for them. No limit when it is not known.
uint64_t th_room_for_users(uint64_t descriptors);

// The bound that a counted user's new connection meets, if any: the user's own, or the room that
// all users share. A user at its own is told of that first, since ending its programs helps.
enum class qelath_bound : uint32_t { NONE, OWN, SHARED };
qelath_bound th_bound_met(uint32_t user_connections, uint64_t all_connections, uint64_t room);

// A counted user's load on the local listener, under the listener's users mutex.
struct qelath_user_load {
  bool counted = true;  // false for root and the home's owner
  uint32_t connections = 0;
  size_t bytes = 0;
  // Connections that are not read, between their exchanges, until the user's bytes go.
  List<qelath_select_q> held_back;
  // Requests that wait for room in the user's bytes, in the order in which they came: the oldest,
  // and behind it the newer ones, which wait even when they would fit, so that a stream of small
  // exchanges never starves a large one. The oldest goes once the user holds nothing else, or
  // sooner if it fits. `first_needs` is its reservation, 0 until known; `first_goes` is set once it
  // has been handed to a worker, which charges it.
  qelath_select_q* first = nullptr;
  size_t first_needs = 0;
  bool first_goes = false;
  List<qelath_select_q> waiting;
  uint32_t workers = 0;  // on the user's links, under the listener's queue mutex
  // How far its links have been served in the workers' fair order, in microseconds of workers'
  // time; likewise under the queue mutex.
  uint64_t served_us = 0;
};

// A new connection of `user`: the bound that it meets, when it may not have another. `load` is the
// record that its connection counts against, or null. Asks no user database: it runs on the select
// thread.
qelath_bound th_user_enter(qelath_listener_ctx& listener, os_user_id user, qelath_user_load*& load);
// What a counted user's connection makes the server say is that user's doing, and goes to the
// users' log: a scope that blames the user, or nobody. The record must outlive it.
DiagCause th_cause_of(const qelath_procctx& proc);
// The same for a link before its worker has the connection's record, which knows the user by its
// number alone. `who` holds the number for the scope.
DiagCause th_cause_of(const qelath_select_q& link, std::string& who);

// The connection has gone, and with it all that it held.
void th_user_leave(qelath_listener_ctx& listener, qelath_procctx& proc);
// A connection that `user` entered is gone before it had a record.
void th_user_forget(qelath_listener_ctx& listener, qelath_user_load* user);

// What a new request may come to hold before its answer is known: its reply, what it announces
// it will send, and the longest answer that it may get. 0 when it announces more than any request
// may send: it is refused at once, before it holds anything.
size_t th_reservation_of(const req_msg& request);
// What becomes of a new exchange.
enum class qelath_admission : uint32_t {
  ADMITTED,
  HELD_BACK,  // the connection waits with its request, in turn, and must not be armed
  PEER_GONE,  // its client left while it waited: the request is never served
};
// Charges a new exchange's reservation, unless older requests of its user wait, or it would take
// its user past its bound while the user holds bytes already: then the connection is held back
// with its request, in turn. A reservation of 0 is always let in.
qelath_admission th_user_admit(qelath_listener_ctx& listener, qelath_procctx& proc,
                               size_t reservation);
// Whether the connection, between its exchanges, must wait before it is read: then it is held back.
bool th_user_holds_back(qelath_listener_ctx& listener, qelath_procctx& proc);
// Sets what the connection's exchange holds. Gives the connections that may go on since.
std::vector<qelath_select_q*> th_user_charge(qelath_listener_ctx& listener, qelath_procctx& proc,
                                             size_t bytes);
