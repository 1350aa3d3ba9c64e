// What the process's allocator keeps.
#pragma once

#include <cstdint>

// Gives the memory that the allocator holds free back to the system. It takes a while with many
// threads, so callers do it seldom.
void os_release_free_memory();

// The bytes of memory that the calling thread has been the first to touch since it began, as the
// system counts them: what its work has taken from the system, for itself or to hand to others. A
// system call.
uint64_t os_thread_memory_touched();
