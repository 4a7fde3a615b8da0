#include "platform/HeapSettings.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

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

void useHelperHeapSettings()
{
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

std::size_t heapBytes(const std::string& text)
{
    static const std::size_t inside = std::string().capacity();
    if (text.capacity() <= inside)
        return 0;
    // A block carries a size word of 8 bytes, comes in steps of 16 and is
    // never below 32; the characters end with their terminator.
    const std::size_t block = (text.capacity() + 1 + 8 + 15) & ~std::size_t(15);
    return block < 32 ? 32 : block;
}

void adviseHugePages(const void* block, std::size_t bytes)
{
    constexpr std::size_t smallest = 4 * 1024 * 1024;
    if (block == nullptr || bytes < smallest)
        return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) / page * page;
    // Only a hint: where the kernel has no huge pages to give, or none
    // configured, the block is filled as before.
    if (end > start)
        (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void releaseFreeHeapPages()
{
    malloc_trim(0);
}

}  // namespace geminor::platform
