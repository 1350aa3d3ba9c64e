#include "platform/memory.h"

#include <malloc.h>

void os_release_free_memory() { malloc_trim(0); }
