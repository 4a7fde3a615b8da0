#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/CancellationFlag.h"
#include "scan/database/ScanCache.h"

namespace geminor {

// A group of folders with identical contents, with the groups found inside
// its folders nested below it.
struct DuplicateFolderGroup {
    std::string id;                    // the contents' signature, 32 hex digits: stable across runs
    std::vector<std::string> folders;  // at least two, in plain text order
    std::int64_t fileCount = 0;        // recorded files in the first folder, subfolders included
    std::uint64_t size = 0;            // their bytes, clones included
    std::uint64_t reclaimable = 0;     // what removing the redundant copies frees; above 0
    std::vector<DuplicateFolderGroup> children;

    friend bool operator==(const DuplicateFolderGroup&, const DuplicateFolderGroup&) = default;
};

// Folders whose recorded files (by name and content, recursively) are the same.
// Pure functions of their arguments.
namespace DuplicateFolders {

// One recorded file (path, asset identifier, equal for equal contents, file
// size and clone flag): the scan cache's own path snapshot entry, views of
// the cache's texts, which the model hands over as it is, without a copy
// per path; or the same with texts of its own.
using EntryView = ScanCache::PathView;
using Entry = ScanCache::PathEntry;

// The first 16 bytes of a folder's SHA-256, as two big-endian halves.
struct Signature {
    std::uint64_t a = 0;
    std::uint64_t b = 0;

    friend bool operator==(const Signature&, const Signature&) = default;
};

// The forest of duplicate folders among the entries' folders; a source root
// nested in another stays out of the outer one's contents. Empty when
// `cancel` is raised while it runs.
std::vector<DuplicateFolderGroup> find(const std::vector<EntryView>& entries, const std::vector<std::string>& roots,
                                       const platform::CancellationFlag* cancel = nullptr);
std::vector<DuplicateFolderGroup> find(const std::vector<Entry>& entries, const std::vector<std::string>& roots,
                                       const platform::CancellationFlag* cancel = nullptr);

// The groups with at least `minimum` bytes to reclaim (a smaller group gives
// way to what it holds) and, with a needle (lowercasedForSearch of the search
// text), those with a folder that contains it or with a child that stays.
std::vector<DuplicateFolderGroup> filter(const std::vector<DuplicateFolderGroup>& groups, std::uint64_t minimum,
                                         const std::optional<std::string>& needle);

}  // namespace DuplicateFolders

}  // namespace geminor
