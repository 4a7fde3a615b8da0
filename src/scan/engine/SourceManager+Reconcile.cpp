// Removes the recorded paths that a complete listing no longer found.

#include "scan/engine/ScanStages.h"

#include "foundation/LogManager.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/ScanCache.h"

#include <string_view>
#include <unordered_set>

namespace geminor::SourceManager {

// Whether the path lies below one of the folders, matching whole names only: `/a/b` covers
// `/a/b/c`, but neither `/a/bc` nor `/a/b` itself.
bool isUnder(const std::string& path, const std::vector<std::string>& folders)
{
    for (const auto& folder : folders) {
        // `back()` below needs a string that isn't empty.
        if (folder.empty())
            continue;
        if (folder.back() == '/') {
            if (path.starts_with(folder))
                return true;
        } else if (path.size() > folder.size() && path[folder.size()] == '/' && path.starts_with(folder)) {
            return true;
        }
    }
    return false;
}

// The listing has to be complete outside the unreadable directories, since a recorded path under a
// root that is neither listed nor protected is removed.
void reconcileStaleRecords(const std::vector<DiscoveredFile>& listed, const std::vector<ScanRoot>& roots,
                           const std::vector<std::string>& unreadableDirectories, ProcessedFilesDatabase& database,
                           ScanCache& cache)
{
    // Views of the listed paths, which outlive this call.
    std::unordered_set<std::string_view> listedPaths;
    listedPaths.reserve(listed.size());
    for (const auto& file : listed)
        listedPaths.insert(file.path);

    std::vector<ScanCache::AssetPath> stale;
    for (const auto& root : roots) {
        // A root's excluded folders protect records for that root only, unreadable directories for
        // every root: a file missing from the listing there isn't known to be gone.
        std::vector<std::string> protectedFolders = root.excludeSubdirectories;
        protectedFolders.insert(protectedFolders.end(), unreadableDirectories.begin(), unreadableDirectories.end());
        for (auto& entry : cache.pathsUnder(root.url, listedPaths)) {
            if (isUnder(entry.path, protectedFolders))
                continue;
            stale.push_back(std::move(entry));
        }
    }

    if (!unreadableDirectories.empty()) {
        LogManager::warning("Reconcile: kept existing records under " + std::to_string(unreadableDirectories.size()) +
                            " unreadable directories");
    }
    if (stale.empty())
        return;

    // Cache and database lose the same paths, so that they stay in step.
    for (const auto& entry : stale) {
        cache.removePath(entry.assetID, entry.path);
        database.removePath(entry.assetID, entry.path);
    }
    LogManager::info("Reconciled: removed " + std::to_string(stale.size()) + " stale paths across " +
                     std::to_string(roots.size()) + " roots");
    // An asset can be judged empty only once all its stale paths are out, so this comes last.
    cache.removeEmptyAssets();
    database.removeOrphanedAssets();
}

}  // namespace geminor::SourceManager
