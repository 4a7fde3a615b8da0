// What the hashing stages do between them: grouping a stage's results,
// recording the files a stage leaves alone, collecting failed NAS agents and
// handing the hashed files to the evaluation in cache order.

#include "platform/PathComponents.h"
#include "scan/ProcessedFilesDatabase.h"
#include "scan/ScanCache.h"
#include "scan/SourceManager.h"

#include <cmath>
#include <unordered_map>

namespace geminor::SourceManager {

namespace {

// Whether a recorded size and time still describe the file as listed: the
// same size and a time less than a second off.
bool stampFits(const std::optional<ScanCache::Stamp>& recorded, std::uint64_t fileSize,
               platform::Date modificationDate)
{
    return recorded && recorded->fileSize == fileSize &&
           std::fabs(modificationDate.timeIntervalSince(recorded->modificationDate)) < 1.0;
}

}  // namespace

std::vector<std::vector<StagedFile>> groupByStageKey(std::vector<StagedFile> results)
{
    std::vector<std::vector<StagedFile>> groups;
    std::unordered_map<std::string, std::size_t> groupOfKey;
    groupOfKey.reserve(results.size());
    for (auto& file : results) {
        auto key = std::to_string(file.fileSize) + ":" + file.stageHash;
        auto [at, added] = groupOfKey.try_emplace(std::move(key), groups.size());
        if (added)
            groups.emplace_back();
        groups[at->second].push_back(std::move(file));
    }
    return groups;
}

void collectHashFailures(const std::vector<std::pair<std::string, std::string>>& failures,
                         std::set<std::string>& failedShares, std::vector<std::string>& helperErrors,
                         std::vector<std::string>& helperFailedShareRoots)
{
    for (const auto& [shareRoot, error] : failures) {
        failedShares.insert(shareRoot);
        helperErrors.push_back(platform::lastPathComponent(shareRoot) + " (hashing): " + error);
        helperFailedShareRoots.push_back(shareRoot);
    }
}

LoneFileRecord recordUniqueSizeFile(const std::string& path, std::uint64_t fileSize,
                                    platform::Date modificationDate, ProcessedFilesDatabase& database,
                                    ScanCache& cache, bool* removedStaleRecord)
{
    if (auto assetID = cache.assetIDForPath(path)) {
        if (stampFits(cache.stampForPath(path), fileSize, modificationDate))
            return LoneFileRecord::recordStands;
        cache.removePath(*assetID, path);
        database.removePath(*assetID, path);
        if (removedStaleRecord)
            *removedStaleRecord = true;
    }
    // Another scan running at the same time may have recorded the path meanwhile.
    if (cache.assetIDForPath(path))
        return LoneFileRecord::insertedNewAsset;

    auto assetID = makeAssetID(platform::Date::now());
    auto name = platform::lastPathComponent(path);
    cache.addAsset(assetID, name, ContentHashes{}, std::nullopt, path, fileSize, modificationDate, false, false);
    database.queueWrite([&database, assetID, name, path, fileSize, modificationDate] {
        database.insertAsset(path, name, assetID, ProcessedFilesDatabase::AssetHashes{}, fileSize, modificationDate);
    });
    return LoneFileRecord::insertedNewAsset;
}

void recordStageUniques(const std::vector<std::vector<StagedFile>>& groups,
                        const std::unordered_set<std::string>& pathsToUpgrade, ScanCache& cache,
                        ProcessedFilesDatabase& database, StageRecordCounters& counters,
                        std::vector<StagedFile>& nextCandidates)
{
    for (const auto& group : groups) {
        if (group.size() != 1) {
            nextCandidates.insert(nextCandidates.end(), group.begin(), group.end());
            continue;
        }
        const auto& file = group.front();
        // An asset to upgrade needs its full set of hashes; a cached asset of
        // this size with a sampled hash can only be compared on the full set.
        if (pathsToUpgrade.contains(file.path) || cache.sizeHasSampledPeer(file.fileSize, file.path)) {
            nextCandidates.push_back(file);
            continue;
        }
        auto outcome = recordUniqueSizeFile(file.path, file.fileSize, file.modificationDate, database, cache);
        ++counters.skipped;
        if (outcome != LoneFileRecord::recordStands)
            ++counters.newAssets;
    }
}

std::array<std::vector<std::size_t>, 3> partitionByCacheState(const std::vector<HashedFile>& hashed, ScanCache& cache)
{
    std::array<std::vector<std::size_t>, 3> runs;
    for (std::size_t at = 0; at < hashed.size(); ++at) {
        const auto& file = hashed[at];
        auto recorded = cache.stampForPath(file.path);
        std::size_t run = !recorded ? 2 : stampFits(recorded, file.fileSize, file.modificationDate) ? 0 : 1;
        runs[run].push_back(at);
    }
    return runs;
}

}  // namespace geminor::SourceManager
