#include "foundation/LogManager.h"
#include "foundation/SettingsManager.h"
#include "platform/MainExecutor.h"

#include <malloc.h>

// Until the main window exists, the program starts its services and exits:
// the log (with this launch's header) and the stored settings (defaults
// written on the first run, the one-time migration of older settings).
int main()
{
    // Two heaps for all threads: with one per thread, the memory the scan's
    // listing and hashing threads free stays with their heaps instead of
    // being used again, and the peak grows by many megabytes for no gain in
    // speed.
    mallopt(M_ARENA_MAX, 2);
    // Large blocks (the listing's growing lists, the database rows of the
    // scan cache) come from the heap too: a block of its own from the system
    // is returned when freed, and the next one faults in fresh pages again,
    // which costs more here than all the work done on them.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    geminor::platform::MainExecutor::shared().bindToCurrentThread();
    geminor::LogManager::shared();
    geminor::SettingsManager::shared();
    geminor::LogManager::shared().flush();
    return 0;
}
