#pragma once

// The file work the helper does for a request it may have to abandon (its
// time is up, its client has gone): the same work as FileServices' own
// functions of these names, which run it without a test. `isCancelled` (may
// be empty) is asked between samples, chunks and folders, from any thread of
// the work; once it answers true the work ends with no result (none, or an
// empty enumeration).
//
// The walk's `mayHold` (may be empty) is asked, from the worker whose
// findings grew, each time what the walk holds has grown by a batch of some
// tens of kibibytes or by a larger room for a list, before that room is
// taken: `bytes` is all the walk holds then (its file records with room to
// join the workers' lists, their paths, the folders waiting to be listed and
// the unreadable ones). Calls come one at a time. Once it answers false the
// walk ends as a cancelled one does.

#include "foundation/FileServices.h"

namespace geminor::fileservices {

std::optional<platform::DigestValue> generateContentHash(int fd, std::uint64_t fileSize, std::int64_t sampleCount,
                                                         const FileServices::CancellationTest& isCancelled);
std::optional<platform::DigestValue> calculateFullMD5(int fd, const FileServices::CancellationTest& isCancelled);
std::optional<platform::DigestValue> calculateFullSHA256(int fd, const FileServices::CancellationTest& isCancelled);

using HoldingTest = std::function<bool(std::size_t bytes)>;

FileServices::EnumerationResult enumerateFilesForHelper(const std::string& root,
                                                        const std::vector<std::string>& excludedPaths,
                                                        const std::filesystem::path& helperDefaultsFile,
                                                        int openedRoot,
                                                        const FileServices::CancellationTest& isCancelled,
                                                        const HoldingTest& mayHold = nullptr);

}  // namespace geminor::fileservices
