// Deciding what a hashed file is with respect to what the database holds,
// from the scan cache alone, and writing the decision to both.

#include "foundation/LogManager.h"
#include "platform/PathComponents.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/ScanStages.h"

#include <algorithm>

namespace geminor::SourceManager {

namespace {

// The matching assets other than `except`, by ascending identifier.
std::vector<std::string> otherMatchingAssets(ScanCache& cache, const ContentHashes& hashes,
                                             const std::optional<std::string>& except)
{
    auto matching = cache.matchingAssets(hashes);
    if (except)
        std::erase(matching, *except);
    std::sort(matching.begin(), matching.end());
    return matching;
}

// Takes `path` out of `assetID` in the cache and, queued, in the database.
void detachPath(ProcessedFilesDatabase& database, ScanCache& cache, const std::string& assetID,
                const std::string& path)
{
    cache.removePath(assetID, path);
    database.removePath(assetID, path);
}

// Gives a path that still matches its own asset its new size and date,
// keeping its flags (and, in the database, its first-seen date).
void refreshPath(ProcessedFilesDatabase& database, ScanCache& cache, const std::string& assetID,
                 const std::string& path, std::uint64_t fileSize, platform::Date modificationDate)
{
    auto record = cache.pathRecord(path);
    cache.renamePath(path, assetID, fileSize, modificationDate, record ? record->isPrimary : false,
                     record ? record->isClone : false);
    database.queueWrite([&database, assetID, path, fileSize, modificationDate] {
        database.addPath(assetID, path, fileSize, modificationDate);
    });
    LogManager::debug("Changed file still matches its own asset: " + platform::lastPathComponent(path));
}

}  // namespace

bool hashesContradict(const ContentHashes& fresh, const ContentHashes& recorded)
{
    auto differ = [](const std::optional<platform::DigestValue>& a, const std::optional<platform::DigestValue>& b) {
        return a && b && *a != *b;
    };
    if (differ(fresh.head, recorded.head) || differ(fresh.tail, recorded.tail) || differ(fresh.md5, recorded.md5) ||
        differ(fresh.sha256, recorded.sha256))
        return true;
    // Sampled hashes taken with different sample counts are not comparable.
    return fresh.samples && recorded.samples && *fresh.samples == *recorded.samples &&
           differ(fresh.multisample, recorded.multisample);
}

EvaluationOutcome evaluateHashedFiles(const std::string& path, std::uint64_t fileSize,
                                      platform::Date modificationDate, ProcessedFilesDatabase& database,
                                      ScanCache& cache, const ContentHashes& hashes, std::uint64_t smallFileLimit,
                                      HashKind fullHashKind, std::int64_t sampleCount, bool onShare)
{
    using Kind = EvaluationOutcome::Kind;

    // 1. Recorded and unchanged.
    auto recordedAsset = cache.assetIDForPath(path);
    auto recordedStamp = cache.stampForPath(path);
    if (recordedAsset && recordedStamp && recordedStamp->fileSize == fileSize &&
        sameRecordedTime(modificationDate, recordedStamp->modificationDate, onShare)) {
        auto cached = cache.hashesForAsset(*recordedAsset);
        // Content that no longer agrees with what was recorded has changed,
        // whatever its size and time say; it is judged as a changed file.
        if (!cached || !hashesContradict(hashes, *cached)) {
            if (cached && cached->isComplete(fileSize, smallFileLimit, fullHashKind, sampleCount))
                return {Kind::matched, std::nullopt};
            if (upgradeAssetHashes(*recordedAsset, path, database, cache, hashes))
                return {Kind::duplicate, std::nullopt};
            return {Kind::matched, std::nullopt};
        }
    }

    // 2. Changed, or not recorded.
    auto previous = cache.assetIDForPath(path);
    auto matching = cache.matchingAssets(hashes);
    const bool matchesPrevious = previous && std::find(matching.begin(), matching.end(), *previous) != matching.end();

    // 3. Still the content of its own asset, which has other paths.
    if (matchesPrevious && cache.pathsForAsset(*previous).size() >= 2) {
        refreshPath(database, cache, *previous, path, fileSize, modificationDate);
        return {Kind::matched, std::nullopt};
    }

    // 4. A copy of another asset: the earliest created one.
    auto candidates = otherMatchingAssets(cache, hashes, previous);
    if (!candidates.empty()) {
        const auto& target = candidates.front();
        LogManager::debug("Duplicate confirmed (hash match): " + platform::lastPathComponent(path) + " matches asset …" +
                          assetLogID(target));
        if (previous)
            detachPath(database, cache, *previous, path);
        cache.renamePath(path, target, fileSize, modificationDate, false, false);
        database.queueWrite([&database, target, path, fileSize, modificationDate] {
            database.addPath(target, path, fileSize, modificationDate);
        });
        LogManager::shared().logActivity(UIActivityType::duplicateConfirmed, path,
                                         {{"existing_asset", target}, {"method", "content match"}});
        return {Kind::duplicate, previous};
    }

    // 5. Its asset's only path, and still its content.
    if (matchesPrevious) {
        refreshPath(database, cache, *previous, path, fileSize, modificationDate);
        return {Kind::matched, std::nullopt};
    }

    // 6. New content.
    if (previous)
        detachPath(database, cache, *previous, path);
    auto assetID = makeAssetID(platform::Date::now());
    auto name = platform::lastPathComponent(path);
    cache.addAsset(assetID, name, hashes, std::nullopt, path, fileSize, modificationDate, false, false);
    database.queueWrite(
        [&database, assetID, name, path, fileSize, modificationDate, stored = hashes] {
            database.insertAsset(path, name, assetID, stored, fileSize, modificationDate);
        });
    LogManager::shared().logActivity(UIActivityType::newAssetCreated, path, {{"size", std::to_string(fileSize)}});
    return {Kind::newAsset, previous};
}

bool upgradeAssetHashes(const std::string& assetID, const std::string& path, ProcessedFilesDatabase& database,
                        ScanCache& cache, const ContentHashes& hashes)
{
    std::optional<ScanCache::Multisample> multisample;
    if (hashes.multisample)
        multisample = ScanCache::Multisample{*hashes.multisample, hashes.samples};
    cache.updateAssetHashes(assetID, multisample, hashes.md5, hashes.sha256, hashes.head, hashes.tail);
    database.queueWrite([&database, assetID, stored = hashes] {
        database.updateAssetHashes(stored, assetID);
    });

    auto others = otherMatchingAssets(cache, hashes, assetID);
    if (others.empty())
        return false;

    const auto& other = others.front();
    const bool otherSurvives = cache.pathsForAsset(other).size() > cache.pathsForAsset(assetID).size();
    const std::string& survivor = otherSurvives ? other : assetID;
    const std::string& merged = otherSurvives ? assetID : other;
    cache.reassignPaths(merged, survivor);
    database.movePaths(merged, survivor);
    LogManager::debug("Duplicate confirmed (upgrade): " + platform::lastPathComponent(path) + " — asset …" + assetLogID(merged) +
                      " merged into …" + assetLogID(survivor));
    return true;
}

}  // namespace geminor::SourceManager
