// The rules of qelas_validate_request, as they apply to the operations of a batch.
#pragma once

#include <cstdint>

#include "records/connection.h"
#include "records/messages.h"

constexpr bool carries_value(uint32_t op) {
  return op == QELIX_OP_SET_VALUE || op == QELIX_OP_CREATE_N_SET_KEY;
}
constexpr bool carries_attribute(uint32_t op) {
  return op == QELIX_OP_SET_SECURITY || is_create_op(op);
}

// Whether the request is a change of a key whose names keep the rules. No other is ever executed.
bool qelas_is_well_named_change(const req_msg& request);

// As qelas_validate_request, against the requester of the batch.
uint32_t qelas_validate_operation(qelath_procctx& proc, req_msg& operation);
