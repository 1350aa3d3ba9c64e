// The frame of an exported function that takes a context: one prologue, one retry policy, one exit.
#pragma once

#include <cstdint>
#include <new>

#include "records/context.h"

// Whether `ctx` is a context that this process made. A forked child would share its parent's
// connections, and so may use no context but its own.
bool is_own_context(const qelix_ctx* ctx);
// The same, and not INVALID.
bool is_usable(const qelix_ctx* ctx);
// Whether `key` is an open key handle of `ctx`. One of another context names a key of another
// registry, or holds another context's storage key.
bool is_open(const qelix_ctx* ctx, const QELIXKEY* key);

// No exception crosses the C interface.
template <typename Body>
uint32_t without_exceptions(const Body& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return QELIX_ERR_NO_MEMORY;
  } catch (...) {
    return QELIX_ERR_INTERNAL;
  }
}

// One attempt of an operation: a reference to a callable that outlives the call it is passed to.
class Attempt {
 public:
  template <typename Body>
  Attempt(const Body& body)  // NOLINT(google-explicit-constructor)
      : body_(&body), run_([](const void* erased) {
          return without_exceptions(*static_cast<const Body*>(erased));
        }) {}

  uint32_t operator()() const { return run_(body_); }

 private:
  const void* body_;
  uint32_t (*run_)(const void*);
};

// What QELIX_FLAG_FAIL_FAST does to the retries of a client.
enum class FailFast { ON_ANY_RETRY, ONLY_WITHOUT_SERVER };

class ApiCall {
 public:
  // Clears the thread's error record, when the context is usable.
  ApiCall(qelix_ctx* ctx, const char* function);

  [[nodiscard]] bool usable() const { return usable_; }
  [[nodiscard]] qelix_ctx* ctx() const { return ctx_; }
  [[nodiscard]] const char* function() const { return function_; }

  // The exit: a lost master becomes QELIX_ERR_CLUSTER, and a failure is recorded. The codes that
  // name hosts keep the record that came with the server's reply.
  uint32_t finish(uint32_t code) const;
  uint32_t fail(uint32_t code) const { return finish(code); }

  // Both run the attempt and finish; the second repeats it while the server or the master is away.
  uint32_t once(Attempt attempt) const { return finish(attempt()); }
  uint32_t with_retry(uint32_t flags, Attempt attempt,
                      FailFast fail_fast = FailFast::ON_ANY_RETRY) const;

 private:
  qelix_ctx* ctx_;
  const char* function_;
  bool usable_;
};
