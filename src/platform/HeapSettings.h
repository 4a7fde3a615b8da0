#pragma once

#include <cstddef>
#include <string>

namespace geminor::platform {

// Empties `container` and hands its room back to the heap. `container = {}`
// does neither for a vector: it picks the assignment from an empty
// initializer list, which keeps the capacity, so a list "released" that way
// stays resident to the end of its owner.
template <class Container>
void releaseStorage(Container& container)
{
    Container().swap(container);
}

// The heap a string's characters take: none while they fit inside the
// string itself, else the block malloc gives for them. For counting what a
// list of many strings really holds.
std::size_t heapBytes(const std::string& text);

// Sets up the process's malloc heaps for scanning; called first thing in
// main by the application and by the tools that measure it, so both scan
// with the same heaps.
void useScanHeapSettings();

// Sets up the heaps of the privileged helper, whose requests come and go:
// large blocks (messages, replies) get blocks of their own from the system,
// returned when freed, and the heaps give the free room at their tops back
// above a mebibyte, so that a large request leaves nothing resident. Left
// to adjust themselves, the heaps raise both limits after the first large
// block, and the free top of a thread's heap then stays for good (the
// release below cannot reach it).
void useHelperHeapSettings();

// Hands the heaps' free pages back to the system. The heaps keep the room of
// blocks freed below their top, so a step that drops its large lists would
// leave them resident through the next step; called between such steps, not
// per file: it walks every heap.
void releaseFreeHeapPages();

// Asks for huge pages behind a block of many megabytes that is about to be
// filled once: each fresh page of it costs a fault, which on a virtual
// machine takes longer than filling the page, and a block of 50 MiB has
// thirteen thousand of them. Smaller blocks are left as they are.
void adviseHugePages(const void* block, std::size_t bytes);

}  // namespace geminor::platform
