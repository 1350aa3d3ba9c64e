// What every request handler does alike.
#pragma once

#include <cstdint>

#include "records/connection.h"
#include "records/messages.h"

// The writer check of the handler `caller`. A context that is unusable gives the code that makes
// the peer try again; nothing has been replied.
uint32_t qelas_check_writer(qelath_procctx& proc, const char* caller, bool& is_writer);

// Sends the reply. One whose ret_code is set goes as it is; otherwise a non-zero `code` is stored
// with the thread's error record.
void qelas_finish(qelath_procctx& proc, uint32_t code, res_msg& reply);

// One request and its reply on the link to the master: the reply's ret_code, or the failure of the
// exchange, which leaves the reply cleared. The caller holds the context's lock exclusively.
uint32_t qelas_forward_request(qelath_procctx& proc, req_msg& request, res_msg& reply);
