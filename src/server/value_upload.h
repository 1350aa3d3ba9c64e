// The value of a set value or a create-and-set, which may be longer than its request.
#pragma once

#include <string_view>

#include "server/key_request.h"

inline bool qelas_is_upload(const req_msg& request) {
  return request.value_size > QELM_INLINE_SIZE;
}

// On the master, once `name` holds the request's value: caches a short one, which the requesting
// node then keeps as well, and starts the key's sharing map afresh.
void qelas_note_new_value(KeyRequest& call, const char* caller, std::string_view name);
