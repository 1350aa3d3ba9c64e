// A connection's exchange between its messages. A handler begins one where the peer has more to
// send or to be sent; the worker that the select thread hands the peer's next message to carries
// it on. Every send here goes at once or is kept by the endpoint, so nothing waits on the peer.
#pragma once

#include <cstdint>
#include <string>

#include "records/connection.h"
#include "records/messages.h"

// The handler's request sends more: its go-ahead goes, and the operations or chunks are awaited.
void qelas_begin_collecting(qelath_procctx& proc, const req_msg& request);

// What follows the reply of a long answer: a value waits for the client's word first.
enum class qelas_rest : uint32_t { VALUE, SUBKEYS };
// Sends the reply, and begins the rest of the answer.
void qelas_begin_answer(qelath_procctx& proc, res_msg& reply, std::string answer, qelas_rest rest);

// Takes the message that the select thread delivered. WHOLE: the repeated request of a request that
// sent more has come, and the request can go to its handler.
enum class qelas_progress : uint32_t { GOES_ON, WHOLE };
qelas_progress qelas_continue_exchange(qelath_procctx& proc);

// Forgets the exchange: what it collected or has still to send.
void qelas_end_exchange(qelath_procctx& proc);
