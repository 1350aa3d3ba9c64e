#include "platform/threads.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/diag.h"

struct thr_ctx {
  std::atomic<uint32_t> running = 0;
};

namespace {

constexpr size_t MAX_THREAD_NAME = 15;  // the kernel's limit

std::atomic<thr_id> next_id = 1;
thread_local thr_id own_id = 0;

// A new thread inherits its creator's mask, so it is never open to a signal, even for a moment.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() {
    sigset_t blocked;
    sigfillset(&blocked);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
      sigdelset(&blocked, fault);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;
  ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

void run_body(const std::string& name, const std::function<void()>& body) noexcept {
  try {
    pthread_setname_np(pthread_self(), name.substr(0, MAX_THREAD_NAME).c_str());
    body();
  } catch (const std::exception& error) {
    diag_trace(NO_COMP, 0, "thr_spawn: Thread [%s] failed: %s. Aborting...", name.c_str(),
               error.what());
    diag_tell_end("aborts");
    diag_flush();
    std::abort();
  }
}

timespec monotonic_deadline(std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  const nanoseconds now = steady_clock::now().time_since_epoch();
  const nanoseconds deadline = now + std::clamp(timeout, 0ns, nanoseconds::max() - now);
  return {duration_cast<seconds>(deadline).count(), (deadline % 1s).count()};
}

}  // namespace

thr_ctx* thr_context_create() { return new (std::nothrow) thr_ctx; }

bool thr_context_destroy(thr_ctx* threads) {
  if (thr_any_running(threads)) return false;
  delete threads;
  return true;
}

bool thr_any_running(const thr_ctx* threads) { return threads != nullptr && threads->running > 0; }

int thr_spawn(thr_ctx* threads, const char* name, std::function<void()> body, thr_id* id) {
  const thr_id new_id = next_id++;
  if (id != nullptr) *id = new_id;  // before the thread can look at it
  const auto failed = [&](int error_number) {
    --threads->running;
    if (id != nullptr) *id = 0;
    return error_number;
  };
  ++threads->running;
  try {
    const AsyncSignalsBlocked blocked;
    std::thread([threads, new_id, name = std::string(name), body = std::move(body)]() mutable {
      own_id = new_id;
      run_body(name, body);
      body = nullptr;  // what it captured goes while the thread still counts as running
      --threads->running;
    }).detach();
    return 0;
  } catch (const std::system_error& error) {
    return failed(error.code().value());
  } catch (const std::bad_alloc&) {
    return failed(ENOMEM);
  }
}

thr_id thr_self_id() {
  if (own_id == 0) own_id = next_id++;
  return own_id;
}

std::string thr_id_to_text(thr_id id) { return std::to_string(id); }

void thr_park() {
  for (;;) ::pause();
}

Semaphore::Semaphore() { sem_init(&semaphore_, 0, 0); }
Semaphore::~Semaphore() { sem_destroy(&semaphore_); }

void Semaphore::post() { sem_post(&semaphore_); }

void Semaphore::wait() {
  while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
  }
}

bool Semaphore::try_wait() { return sem_trywait(&semaphore_) == 0; }

bool Semaphore::wait_for(std::chrono::nanoseconds timeout) {
  const timespec deadline = monotonic_deadline(timeout);
  while (sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno != EINTR) return false;
  }
#ifdef __SANITIZE_THREAD__
  __tsan_acquire(&semaphore_);  // the sanitizer does not know sem_clockwait
#endif
  return true;
}
