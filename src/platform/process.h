// The process: its context, its environment, its memory and its pointer slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "qelix.h"

inline constexpr const char* HOME_VARIABLE = "KYTREL_HOME";

// Ties the calls that are made with it to one node's home.
struct pkg_ctx {
  std::string home;  // empty when the variable was not set
};

// As pkg_process_init, for a home other than the environment's.
pkg_ctx* pkg_process_init_at(const std::string& home);

// Nothing when the variable is unset or empty, or has more than `max_length` characters.
std::optional<std::string> env_get(const char* name, size_t max_length);

// Zero-filled and aligned for any record; null when memory runs out.
void* mem_calloc(size_t size);
void mem_free(void* block);

// Pointers that the whole process shares. Slots are read and written under gslot_lock. A forked
// child finds them empty.
[[nodiscard]] std::unique_lock<std::mutex> gslot_lock();
void* gslot_get(uint32_t slot);
void gslot_set(uint32_t slot, void* pointer);
