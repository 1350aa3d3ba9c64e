#include "platform/memory.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

// Under a sanitizer its own allocator serves the program and the C library's heap is never set up:
// a trim would give nothing back, and the first trims of two threads would set that heap up at
// once, which the library does not guard.
void os_release_free_memory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

// Each first touch of a page is a minor fault of the thread that made it.
uint64_t os_thread_memory_touched() {
  static const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_minflt) * page;
}
