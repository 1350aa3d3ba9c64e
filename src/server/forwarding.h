// The rest of an exchange that qelas_forward_request began, between the client and the link on
// which it began. The caller still holds the context's lock, which keeps other exchanges off the
// link. Results are those of messaging/relay.h.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "messaging/relay.h"
#include "records/connection.h"

uint32_t qelas_relay_bulk_request(qelath_procctx& proc, uint32_t count, qelm_direction direction,
                                  std::span<char> copy = {});
uint32_t qelas_relay_request_response(qelath_procctx& proc, res_msg& reply);
uint32_t qelas_relay_ack_request(qelath_procctx& proc);
uint32_t qelas_relay_batch_ops(qelath_procctx& proc, uint32_t count,
                               const std::function<void(const req_msg&)>& before_relay);
