// The value of a set value or a create-and-set, which may be longer than its request.
#pragma once

#include <cstdint>

#include "server/key_request.h"
#include "util/allocator.h"

// On the master: the whole value, in the request or received behind it.
class UploadedValue {
 public:
  // For a long value gives the go-ahead, receives the rest and checks its type.
  uint32_t receive(KeyRequest& call);

  [[nodiscard]] ValueView view() const { return view_; }

 private:
  GuardedBytes whole_;
  ValueView view_;
};

inline bool qelas_is_upload(const req_msg& request) {
  return request.value_size > QELM_INLINE_SIZE;
}

// On the master, once `name` holds the request's value: caches a short one, which the requesting
// node then keeps as well, and starts the key's sharing map afresh.
void qelas_note_new_value(KeyRequest& call, const char* caller, std::string_view name);

// On another node, after the master's go-ahead: relays the rest of the exchange. Gives the code of
// the master's final reply, which is then the request's reply, or the relay's failure.
uint32_t qelas_relay_upload(KeyRequest& call);
