// Who is asking, and whether this node may answer.
#pragma once

#include <cstdint>

#include "records/connection.h"

// Makes the connection's security context that of the request's user. A local client's request is
// stamped with that identity and with this node, which is what the master will go by.
uint32_t th_identify_requester(qelath_procctx& proc, req_msg& request);

// Whether this node, as master, would invalidate whatever the sending node caches of the answer.
// Waits briefly for a join that the elector has yet to apply.
bool th_await_sender(qelath_procctx& proc, const req_msg& request);

// After another node's request was refused because this node is not the master, at `refused_at`:
// returns once the mistake is explained, and ends the process when the two views of the cluster
// cannot both be true.
void th_reconcile_views(qelath_procctx& proc, const req_msg& request, uint32_t refused_at);
