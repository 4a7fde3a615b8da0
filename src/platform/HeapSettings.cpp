#include "platform/HeapSettings.h"

#include <malloc.h>

namespace geminor::platform {

void useScanHeapSettings()
{
    // Two heaps for all threads: with one per thread, the memory the listing
    // and hashing threads free stays with their heaps instead of being used
    // again, and the peak grows by many megabytes for no gain in speed.
    mallopt(M_ARENA_MAX, 2);
    // Large blocks (the listing's growing lists, the database rows of the
    // scan cache) come from the heap too: a block of its own from the system
    // is returned when freed, and the next one faults in fresh pages again,
    // which costs more than all the work done on them.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

void releaseFreeHeapPages()
{
    malloc_trim(0);
}

}  // namespace geminor::platform
