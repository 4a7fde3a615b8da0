#pragma once

// The file work the helper does for a request it may have to abandon (its
// time is up, its client has gone): the same work as FileServices' own
// functions of these names, which run it without a test. `isCancelled` (may
// be empty) is asked between samples, chunks and folders, from any thread of
// the work; once it answers true the work ends with no result (none, or an
// empty enumeration). The walk's `progress` (may be empty) comes every tenth
// of a second, from a thread of its own.

#include "foundation/FileServices.h"

namespace geminor::fileservices {

std::optional<platform::DigestValue> generateContentHash(int fd, std::uint64_t fileSize, std::int64_t sampleCount,
                                                         const FileServices::CancellationTest& isCancelled);
std::optional<platform::DigestValue> calculateFullMD5(int fd, const FileServices::CancellationTest& isCancelled);
std::optional<platform::DigestValue> calculateFullSHA256(int fd, const FileServices::CancellationTest& isCancelled);

FileServices::EnumerationResult enumerateFilesForHelper(const std::string& root,
                                                        const std::vector<std::string>& excludedPaths,
                                                        const std::filesystem::path& helperDefaultsFile,
                                                        int openedRoot,
                                                        const FileServices::CancellationTest& isCancelled,
                                                        const FileServices::ProgressCallback& progress = nullptr);

}  // namespace geminor::fileservices
