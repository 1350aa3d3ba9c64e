// The master's connection to one node's invalidation receiver, as an invalidation run uses it.
#pragma once

#include <cstdint>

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

// Closes the node's connection, so that the next delivery makes a new one. A delivery to the node
// has been tried.
void qelas_endpt_reset(qelath_ctx* threads, uint32_t node);
