// A listener's pool of workers, and the records of its connections.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "threads/listener.h"

inline constexpr uint32_t QELATH_MAX_WORKERS = 100;
// Workers that counted users' links never take, however many wait: a request of root, of the home's
// owner or of a link between servers finds a worker while counted users' requests wait for the
// context's lock.
inline constexpr uint32_t QELATH_UNCOUNTED_WORKERS = 16;
// A connection's handle in 16 hexadecimal digits: its key in the listener's table.
struct ConnectionKey {
  static constexpr size_t LENGTH = 2 * sizeof(ipc_handle);

  [[nodiscard]] const char* c_str() const { return text.data(); }
  [[nodiscard]] std::string_view view() const { return {text.data(), LENGTH}; }

  std::array<char, LENGTH + 1> text{};
};
ConnectionKey th_constr_of_con(ipc_handle con);

// Starts workers until there are `count`. 0, or the system's error number.
int th_start_workers(qelath_listener_ctx& listener, uint32_t count);

// Has a worker act on the link; the pool grows when it is short of them.
void th_queue_link(qelath_listener_ctx& listener, qelath_select_q* link);

// The growth rule: how many workers a pool should have. Never fewer than it has.
struct PoolLoad {
  uint32_t busy;
  uint32_t queued;
};
uint32_t th_wanted_workers(uint32_t workers, PoolLoad load);
