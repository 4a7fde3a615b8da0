#pragma once

namespace geminor::platform {

// Sets up the process's malloc heaps for scanning; called first thing in
// main by the application and by the tools that measure it, so both scan
// with the same heaps.
void useScanHeapSettings();

}  // namespace geminor::platform
