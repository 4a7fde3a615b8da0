#pragma once

#include <atomic>

namespace geminor {

// Whether the privileged helper answered its last ping. One process-wide flag,
// false at launch, read and written from any thread without a lock (no other
// data is ordered by it).
//   - HelperStatusManager sets it to the outcome of every ping and clears it
//     when the helper's daemon is not enabled; nothing else sets it to true.
//   - XPCService (and the helper content hash of FileOperations) clears it when
//     a call cannot reach the helper or runs out of time.
//   - FileOperations, the scan engine and the model read it before every
//     helper attempt and skip the helper while it is false.
inline std::atomic<bool> isHelperAvailable{false};

}  // namespace geminor
