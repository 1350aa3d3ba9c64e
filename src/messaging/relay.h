// How a node that is not the master stands between its client and the master for the rest of an
// exchange.
//
// The link to the master is shared by all clients. So whatever the client does (it dies, stalls,
// or sends an abort mark or a wrong message), a relay that fails has ended the master's side of the
// WHOLE exchange, and leaves the link ready for the next request. Its caller does nothing more.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "messaging/exchange.h"

enum class qelm_direction : uint32_t { TO_MASTER = 0, TO_CLIENT = 1 };

// Relays `count` bulk messages and their acknowledgements; `copy`, unless empty, receives their
// data. Towards the master, qelm_relay_request_response follows a success.
uint32_t qelm_relay_bulk_request(qelm_direction direction, const qelm_peer& client,
                                 const qelm_peer& master, uint32_t count, std::span<char> copy);

// Relays the client's repeated request and the master's final response.
uint32_t qelm_relay_request_response(const qelm_peer& client, const qelm_peer& master,
                                     res_msg& response);

// Relays the client's answer to the announcement of a long value. 0 when it wants the rest, which
// the caller then relays; QELM_ACK_STOP when it declined.
uint32_t qelm_relay_ack_request(const qelm_peer& client, const qelm_peer& master);

// Relays the operations of a batch, stamped with this node as their source. `before_relay` sees
// each before the master does, which executes the batch as soon as it has the last one.
// qelm_relay_request_response follows a success.
uint32_t qelm_relay_batch_ops(const qelm_peer& client, const qelm_peer& master, uint32_t count,
                              const std::function<void(const req_msg&)>& before_relay);
