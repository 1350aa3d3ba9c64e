// The master's connection to one node's invalidation receiver, as an invalidation run uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "records/messages.h"
#include "records/thread_layer.h"

// Null while no delivery to the node has been tried. An endpoint, once made, lasts as long as the
// layer.
qelath_endpt* qelas_endpt_find(qelath_ctx* threads, uint32_t node);

// Connects when there is no connection, sends the request and waits for the acknowledgement, whose
// code goes to `answer`. A node that has left, or leaves meanwhile, gives 0 without an answer; one
// that cannot be reached gives QELIX_ERR_COMMUNICATION.
uint32_t qelas_endpt_deliver(qelath_ctx* threads, uint32_t node, const req_msg& request,
                             uint32_t& answer);

// How many requests go ahead of their acknowledgements: about 200 KiB, which the sockets' buffers
// hold.
inline constexpr size_t QELAS_DELIVERY_WINDOW = 32;

// As qelas_endpt_deliver for each request in turn, but without a round trip for each: they go in
// windows, each behind the acknowledgements of the one before, which are read and not kept. A
// failure leaves the node's connection closed, so that no acknowledgement of these can pass for
// the answer to a later request.
uint32_t qelas_endpt_deliver_all(qelath_ctx* threads, uint32_t node,
                                 std::span<const req_msg> requests);

// Closes the node's connection, so that the next delivery makes a new one. A delivery to the node
// has been tried.
void qelas_endpt_reset(qelath_ctx* threads, uint32_t node);
