#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "util/scope_exit.h"

namespace membership {

// For a thread whose work is over: a stopped server's handle stays until the process ends, and a
// thread that had returned meanwhile would never be joined.
inline void await_stop(const std::stop_token& stop) {
  std::mutex mutex;
  std::unique_lock lock(mutex);
  std::condition_variable_any().wait(lock, stop, [] { return false; });
}

// A thread that takes no asynchronous signal and, unlike those of thr_spawn, is asked to stop and
// is joined when its owner goes. Throws std::system_error when it cannot be started.
inline std::jthread start_background_thread(const char* name,
                                            std::function<void(const std::stop_token&)> body) {
  sigset_t blocked;
  sigset_t before;
  sigfillset(&blocked);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&blocked, fault);
  pthread_sigmask(SIG_SETMASK, &blocked, &before);
  const ScopeExit restore([&] { pthread_sigmask(SIG_SETMASK, &before, nullptr); });
  return std::jthread([name, body = std::move(body)](const std::stop_token& stop) {
    pthread_setname_np(pthread_self(), name);
    body(stop);
    await_stop(stop);
  });
}

// False when the thread was asked to stop.
inline bool rest(const std::stop_token& stop, std::chrono::nanoseconds duration) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace membership
