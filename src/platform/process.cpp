/*
 * Makes the process context from the environment or a given home, and keeps a small table of
 * shared pointers behind one mutex, each marked with the process that stored it.
 */
#include "platform/process.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <new>
#include <string_view>
#include <type_traits>

namespace {

constexpr uint32_t SLOT_COUNT = 16;

struct Slot {
  void* pointer;
  // A slot never filled holds 0, which getpid does not return, so it reads as empty, as does one
  // that the parent filled before a fork.
  pid_t filled_by;
};

// Threads may still use these while exit() runs.
static_assert(std::is_trivially_destructible_v<std::mutex>);
std::mutex slots_mutex;
std::array<Slot, SLOT_COUNT> slots{};

}  // namespace

pkg_ctx* pkg_process_init_at(const std::string& home) try {
  return new pkg_ctx{home};
} catch (const std::bad_alloc&) {
  return nullptr;
}

// An unset or overlong home still gives a context, with an empty home; null means that memory ran
// out.
pkg_ctx* pkg_process_init() try {
  return pkg_process_init_at(env_get(HOME_VARIABLE, QELIX_PATH_SIZE - 1).value_or(""));
} catch (const std::bad_alloc&) {
  return nullptr;
}

void pkg_process_term(pkg_ctx* process) { delete process; }

std::optional<std::string> env_get(const char* name, size_t max_length) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): we never set one
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (text.empty() || text.size() > max_length) return std::nullopt;
  return std::string(text);
}

void* mem_calloc(size_t size) { return std::calloc(1, size); }
void mem_free(void* block) { std::free(block); }

std::unique_lock<std::mutex> gslot_lock() { return std::unique_lock(slots_mutex); }
void* gslot_get(uint32_t slot) {
  return slots.at(slot).filled_by == ::getpid() ? slots.at(slot).pointer : nullptr;
}
void gslot_set(uint32_t slot, void* pointer) { slots.at(slot) = {pointer, ::getpid()}; }
