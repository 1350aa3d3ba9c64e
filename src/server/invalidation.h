// The master's side of keeping the caches coherent.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "records/messages.h"
#include "records/thread_layer.h"

// The code that each node put into its acknowledgement; 0 for one that was not asked.
using qelas_node_results = PerNode<uint32_t>;

// Sends the request to every other node that may hold a copy, but for its source, and waits for
// each. Storage may be written only after 0. The caller holds the context's lock exclusively.
uint32_t qelas_u_r_c(qelath_ctx* threads, const req_msg& request, qelas_node_results& results);
uint32_t qelas_invalidate_remote_all(qelath_ctx* threads, const req_msg& request);

// The changes of a batch's operations, gathered while they are checked, in their order.
struct qelas_batch_changes {
  std::vector<const req_msg*> changes;
  std::deque<req_msg> copies;  // of those that would not outlive their handler
};

// As qelas_invalidate_remote_all for each change, but each node is sent all of its own at once,
// without a round trip for each. Should that fail, they go one at a time, with all that is done for
// a node that does not answer: dropping a copy twice does no harm.
uint32_t qelas_invalidate_remote_batch(qelath_ctx* threads, const qelas_batch_changes& batch);

// After a change: only this node and `other_node` hold the key's value. A failure is logged under
// the name `caller`.
void qelas_reset_sharing_map(qelath_ctx* threads, const char* caller, std::string_view name,
                             uint32_t other_node);

// For the elector on the master: a node has joined, or has left. The second returns once no sender
// waits for that node any more, so its caller must not hold the cluster context's lock.
void qelas_endpt_revive(qelath_ctx* threads, uint32_t node);
void qelas_endpt_quiesce(qelath_ctx* threads, uint32_t node);

// The host name of a node for an alert, as well as it is known.
std::string qelas_host_for_alert(qelath_ctx* threads, const char* caller, uint32_t node);

uint32_t qelath_dump_endpt(qelath_endpt* endpt);
