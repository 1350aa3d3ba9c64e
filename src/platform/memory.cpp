#include "platform/memory.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

void os_release_free_memory() { malloc_trim(0); }

// Each first touch of a page is a minor fault of the thread that made it.
uint64_t os_thread_memory_touched() {
  static const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_minflt) * page;
}
