// What every request handler does alike.
#pragma once

#include <cstdint>
#include <functional>

#include "messaging/exchange.h"
#include "records/connection.h"
#include "records/messages.h"

// The writer check of the handler `caller`. A context that is unusable gives the code that makes
// the peer try again; nothing has been replied.
uint32_t qelas_check_writer(qelath_procctx& proc, const char* caller, bool& is_writer);

// Sends the reply. One whose ret_code is set goes as it is; otherwise a non-zero `code` is stored
// with the thread's error record.
void qelas_finish(qelath_procctx& proc, uint32_t code, res_msg& reply);

// The rest of an exchange after the master's first answer agreed, on the link on which it began.
using qelas_exchange_rest = std::function<uint32_t(const qelm_peer& master)>;

// One request and its reply on the link to the master, and `rest` when the reply is a success:
// the reply's ret_code, or the failure of the exchange, which leaves the reply cleared. A link
// that failed inside `rest` is in an unknown state and is cut, so that it never carries another
// request, and the failure is QELIX_ERR_CONNECTION_LOST. The link carries one exchange at a time,
// and the caller holds the context's lock exclusively; everything the exchange sends is at hand, so
// nobody waits on a client there.
uint32_t qelas_forward_request(qelath_procctx& proc, req_msg& request, res_msg& reply,
                               const qelas_exchange_rest& rest = {});
