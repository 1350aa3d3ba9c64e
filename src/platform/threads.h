// Threads and semaphores. Mutexes, read/write locks and condition variables are the standard
// library's; its std::shared_mutex lets readers pass a waiting writer, which the client pool needs.
#pragma once

#include <semaphore.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// Knows which of the threads that were started through it still run.
struct thr_ctx;

using thr_id = uint64_t;  // never 0 for a thread

thr_ctx* thr_context_create();
// Frees the context and gives true, unless one of its threads still runs.
bool thr_context_destroy(thr_ctx* threads);
bool thr_any_running(const thr_ctx* threads);

// Starts a thread that is never joined and takes no asynchronous signal. 0, or the system's error
// number. An exception that leaves `body` is logged and aborts the process. `id` may be null.
int thr_spawn(thr_ctx* threads, const char* name, std::function<void()> body, thr_id* id);

thr_id thr_self_id();
std::string thr_id_to_text(thr_id id);

// Blocks the calling thread until the process ends.
[[noreturn]] void thr_park();

class Semaphore {
 public:
  Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  void post();
  void wait();
  bool try_wait();
  bool wait_for(std::chrono::nanoseconds timeout);  // false when the time ran out

 private:
  sem_t semaphore_{};
};
