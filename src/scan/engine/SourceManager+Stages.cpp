// What the hashing stages do between them: grouping a stage's results,
// recording the files a stage leaves alone, collecting failed NAS agents and
// handing the hashed files to the evaluation in cache order.

#include "platform/PathComponents.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/ScanStages.h"

#include <map>
#include <tuple>
#include <unordered_map>

namespace geminor::SourceManager {

namespace {

// Whether a recorded size and time still describe the file as listed.
bool stampFits(const std::optional<ScanCache::Stamp>& recorded, std::uint64_t fileSize,
               platform::Date modificationDate, bool onShare)
{
    return recorded && recorded->fileSize == fileSize &&
           sameRecordedTime(modificationDate, recorded->modificationDate, onShare);
}

// What a file that still fits its cached record by size and time makes of
// that record of `assetID`, by the hashes a stage took: the record stands,
// stands and takes hashes it lacks, or is stale (a hash contradicts it).
enum class StageVerdict { stands, addsHashes, stale };
StageVerdict stageVerdict(ScanCache& cache, const std::string& assetID, const ContentHashes& stageHashes)
{
    if (!stageHashes.hasAny())
        return StageVerdict::stands;
    auto recorded = cache.hashesForAsset(assetID).value_or(ContentHashes{});
    if (hashesContradict(stageHashes, recorded))
        return StageVerdict::stale;
    const bool adds = (stageHashes.head && !recorded.head) || (stageHashes.tail && !recorded.tail);
    return adds ? StageVerdict::addsHashes : StageVerdict::stands;
}

}  // namespace

std::vector<std::vector<StagedFile>> groupByStageKey(std::vector<StagedFile> results)
{
    std::vector<std::vector<StagedFile>> groups;
    using Key = std::tuple<std::uint64_t, std::optional<platform::DigestValue>, std::optional<platform::DigestValue>>;
    std::map<Key, std::size_t> groupOfKey;
    for (auto& file : results) {
        Key key{file.fileSize, file.stageHashes.head, file.stageHashes.tail};
        auto [at, added] = groupOfKey.try_emplace(key, groups.size());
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

LoneFileRecord recordUniqueSizeFile(const LoneFile& file, ProcessedFilesDatabase& database, ScanCache& cache,
                                    bool* removedStaleRecord)
{
    const auto& path = file.path;
    const auto fileSize = file.fileSize;
    const auto modificationDate = file.modificationDate;
    if (auto assetID = cache.assetIDForPath(path)) {
        const auto verdict = stampFits(cache.stampForPath(path), fileSize, modificationDate, file.onShare)
                                 ? stageVerdict(cache, *assetID, file.stageHashes)
                                 : StageVerdict::stale;
        if (verdict == StageVerdict::addsHashes)
            upgradeAssetHashes(*assetID, path, database, cache, file.stageHashes);
        if (verdict != StageVerdict::stale)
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
    cache.addAsset(assetID, name, file.stageHashes, std::nullopt, path, fileSize, modificationDate, false, false);
    database.queueWrite([&database, assetID, name, path, fileSize, modificationDate,
                         stored = file.stageHashes] {
        database.insertAsset(path, name, assetID, stored, fileSize, modificationDate);
    });
    return LoneFileRecord::insertedNewAsset;
}

void recordStageUniques(const std::vector<std::vector<StagedFile>>& groups,
                        const std::unordered_set<std::string>& pathsToUpgrade, const ShareScope& shares,
                        ScanCache& cache, ProcessedFilesDatabase& database, StageRecordCounters& counters,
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
        const LoneFile lone{file, file.remote || shares.contains(file.path), file.stageHashes};
        auto outcome = recordUniqueSizeFile(lone, database, cache);
        ++counters.skipped;
        if (outcome != LoneFileRecord::recordStands)
            ++counters.newAssets;
    }
}

std::array<std::vector<std::size_t>, 3> partitionByCacheState(const std::vector<HashedFile>& hashed, ScanCache& cache,
                                                               const ShareScope& shares)
{
    std::array<std::vector<std::size_t>, 3> runs;
    for (std::size_t at = 0; at < hashed.size(); ++at) {
        const auto& file = hashed[at];
        auto recorded = cache.stampForPath(file.path);
        std::size_t run = !recorded ? 2 : stampFits(recorded, file.fileSize, file.modificationDate, shares.contains(file.path)) ? 0 : 1;
        runs[run].push_back(at);
    }
    return runs;
}

}  // namespace geminor::SourceManager
