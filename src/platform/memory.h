// What the process's allocator keeps.
#pragma once

// Gives the memory that the allocator holds free back to the system. It takes a while with many
// threads, so callers do it seldom.
void os_release_free_memory();
