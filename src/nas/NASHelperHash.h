#pragma once

#include "scan/engine/HashingEngine.h"

namespace geminor {

// Hashes one share's files through its agent: batches of at most 2,000 files
// and about 1 MB of request, one batch in flight, results handed on as they
// arrive, refused files counted and set aside or recorded without a hash,
// and the summary, refusal or failure line of the log. Blocks until the last
// request has ended.
HashingEngine::AgentResult hashThroughAgent(const HashingEngine::AgentRequest& request);

// How a batch is cut: files while fewer than `maximumFiles` are taken and the
// estimate (path bytes + 80 per file, tested before each file) is at most
// `maximumEstimate`.
inline constexpr std::size_t kHashBatchMaximumFiles = 2000;
inline constexpr std::size_t kHashBatchMaximumEstimate = 999'999;

}  // namespace geminor
