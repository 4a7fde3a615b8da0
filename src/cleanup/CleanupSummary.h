#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace geminor {

// One duplicate to clean: the copy, its set, the copy it is checked against
// (and, in symbolic-link and clone modes, linked or cloned from) and its size.
struct CleanupItem {
    std::string path;
    std::string assetID;
    std::string primaryPath;
    std::uint64_t fileSize = 0;

    bool operator==(const CleanupItem&) const = default;
};

// What a cleanup would do: the files it processes, in the order they were
// found, and the copies it leaves alone and why. A summary that only carries
// items (a quick cleanup) has every count 0. The engine reads only
// `filesToProcess`.
struct CleanupSummary {
    std::vector<CleanupItem> filesToProcess;
    std::uint64_t totalBytes = 0;
    std::int64_t crossVolumeCount = 0;
    std::uint64_t crossVolumeBytes = 0;
    std::int64_t primariesInFolder = 0;
    std::int64_t clonesKept = 0;
    std::int64_t protectedKept = 0;
    std::int64_t setsWithoutPrimary = 0;

    bool operator==(const CleanupSummary&) const = default;
};

}  // namespace geminor
