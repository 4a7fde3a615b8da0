#pragma once

// Cleaning all but one folder of a group of identical folders: the recursive
// listing both stages use, the check that turns the folders into a plan, and
// the removal of the folders a trash-mode run has emptied. Pure or blocking
// background work; never touches the model.

#include "cleanup/CleanupReport.h"
#include "cleanup/CleanupServices.h"
#include "foundation/AppSettings.h"
#include "model/CleanupPlans.h"
#include "model/DuplicateGroup.h"
#include "scan/engine/HashingEngine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace geminor {

class ProcessedFilesDatabase;
class ScanCache;

// A listed entry and what lstat said of it then; the stamp lets a later pass
// tell an untouched item from one changed or replaced since.
struct StampedItem {
    ListedItem item;
    ItemStamp stamp;
};
using StampedListing = std::map<std::string, StampedItem>;

// Every item below `folder` at any depth, hidden ones and directories
// included, keyed by relative path. Walks directory descriptors: `folder`
// itself may be a link to a directory, but no link below it is followed, so
// every relative path is made by the walk and never needs a prefix stripped.
// The first error stops the walk and throws std::system_error, whose what()
// is "<path>: <reason>"; a partial listing is never returned. Blocks.
FolderListing listFolder(const std::string& folder);
StampedListing listFolderStamped(const std::string& folder);

// Whether two unscanned files of `size` bytes hold the same bytes.
using ContentComparison = std::function<bool(const std::string& a, const std::string& b, std::uint64_t size)>;

// What sameContent needs, taken with the check's snapshot.
struct ContentComparisonContext {
    ProcessedFilesDatabase* database = nullptr;
    HashingEngine::RemoteRoots remoteRoots;
    CleanupPreferences preferences;
    std::vector<std::string> sourcePaths;  // the only paths the helper may read
};

// True only when both files were hashed and the hashes are equal. Always a
// full SHA-256, whatever the hash method: an unscanned file found equal goes
// with its folder, which a sampled hash cannot justify. `b` is not read when
// `a` cannot be hashed.
bool sameContent(const std::string& a, const std::string& b, std::uint64_t size,
                 const ContentComparisonContext& context);

// What one check asked of the scan cache; the benchmark reports it.
struct FolderCleanCheckCounts {
    std::int64_t cacheLookups = 0;
    std::int64_t contentComparisons = 0;
};

// Checks the folders and works out the plan, or the first refusal. Reads no
// model state; any thread; blocks on the file system, the scan cache's
// queue, the helper and `compare`.
FolderCleanCheck makeFolderCleanCheck(const std::string& kept, const std::vector<std::string>& folders,
                                      const std::vector<std::shared_ptr<const DuplicateGroup>>& groups,
                                      ScanCache& scanCache, const std::vector<std::string>& sourcePaths,
                                      AppSettings::CleanupMode mode, const ContentComparison& compare,
                                      FolderCleanCheckCounts* counts = nullptr);

// The unscanned items a removal may take along with their folder, each with
// the stamp it had when the check found it: the plan's matched items, and its
// unmatched ones when the user allows it.
std::unordered_map<std::string, ItemStamp> ignoredItems(const FolderCleanPlan& plan, bool includeUnmatched);

// What removeEmptiedFolders works with, fixed when the folder cleanup starts.
struct EmptiedFolderRemoval {
    FolderCleanPlan plan;
    std::unordered_map<std::string, ItemStamp> ignored;
    std::vector<std::string> sourcePaths;
    // False once the model is gone: no further folder is removed.
    std::function<bool()> ownerAlive;
};

// A trash-mode run's completion, on the engine's thread: one result per
// folder of the plan, appended to `report` in the plan's order. A folder is
// removed when nothing but ignored items with their stamps unchanged remains;
// the Trash and the recovery folder take it whole, a permanent deletion
// removes only what it just listed and verified.
void removeEmptiedFolders(CleanupReport& report, bool cancelled, const EmptiedFolderRemoval& removal,
                          const CleanupServices& services);

// "Left in place: it still holds <n> file(s): <first three names>[ and <n − 3> more]",
// `remaining` being full paths sorted ascending.
std::string stillHoldsReason(const std::vector<std::string>& remaining);

}  // namespace geminor
