#include "scan/database/ScanCache.h"

#include "scan/database/ShareScope.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace geminor {

namespace {

// Removes `value` from the set under `key`, and the entry when it empties.
template <class Map, class Key, class Value>
void eraseFromIndex(Map& index, const Key& key, const Value& value)
{
    auto it = index.find(key);
    if (it == index.end())
        return;
    it->second.erase(value);
    if (it->second.empty())
        index.erase(it);
}

}  // namespace

// --- Whole cache -----------------------------------------------------------

std::int64_t ScanCache::epoch()
{
    return queue_.sync([&] { return epoch_; });
}

void ScanCache::load(ProcessedFilesDatabase::FullCache rows, std::int64_t epoch, bool force)
{
    sync([&] {
        if (!force && epoch != epoch_)
            return;
        empty(rows.paths.size(), rows.assets.size());
        take(rows);
    });
}

void ScanCache::hold()
{
    std::lock_guard lock(holdLock_);
    ++holds_;
}

void ScanCache::releaseHold()
{
    {
        std::lock_guard lock(holdLock_);
        --holds_;
    }
    holdReleased_.notify_all();
}

void ScanCache::waitForFill()
{
    std::unique_lock lock(holdLock_);
    holdReleased_.wait(lock, [&] { return holds_ <= 0; });
}

void ScanCache::beginHeldFill(std::int64_t epoch, std::size_t paths, std::size_t assets)
{
    queue_.sync([&] {
        if (epoch == epoch_)
            empty(paths, assets);
    });
}

void ScanCache::fillHeld(ProcessedFilesDatabase::FullCache rows, std::int64_t epoch)
{
    queue_.sync([&] {
        if (epoch == epoch_)
            take(rows);
    });
}

void ScanCache::empty(std::size_t paths, std::size_t assets)
{
    pathIndex_ = {};
    sizeIndex_ = {};
    assetIndex_ = {};
    hashIndex_ = {};
    keyIndex_ = {};
    assetPaths_ = {};
    pathIndex_.reserve(paths);
    assetIndex_.reserve(assets);
    assetPaths_.reserve(assets);
    // Most sizes and hash keys have a single path or asset, so room for
    // one entry per row spares these indexes their rehashing.
    sizeIndex_.reserve(paths);
    keyIndex_.reserve(assets);
}

void ScanCache::take(ProcessedFilesDatabase::FullCache& rows)
{
    for (auto& row : rows.assets) {
        // A later row of the same identifier replaces the earlier one; its
        // index entries must go with it.
        auto [stored, isNew] = assetIndex_.try_emplace(std::move(row.assetID));
        if (!isNew)
            unindexHashes(stored->first, stored->second.hashes);
        CachedAssetRecord& record = stored->second;
        record = std::move(static_cast<CachedAssetRecord&>(row));
        indexHashes(stored->first, record.hashes);
    }
    // Spent: its memory serves the path rows' indexes.
    rows.assets = {};

    for (auto& row : rows.paths)
        insertPath(std::move(row.path), std::move(static_cast<CachedPathRecord&>(row)));
}

void ScanCache::clear()
{
    // The views of the size, hash, key and asset-path indexes point into
    // the other two maps' keys, so all six leave together.
    struct Old {
        decltype(pathIndex_) pathIndex;
        decltype(assetIndex_) assetIndex;
        decltype(sizeIndex_) sizeIndex;
        decltype(hashIndex_) hashIndex;
        decltype(keyIndex_) keyIndex;
        decltype(assetPaths_) assetPaths;
    };
    auto old = queue_.sync([&] {
        ++epoch_;
        return std::make_shared<Old>(Old{std::exchange(pathIndex_, {}), std::exchange(assetIndex_, {}),
                                         std::exchange(sizeIndex_, {}), std::exchange(hashIndex_, {}),
                                         std::exchange(keyIndex_, {}), std::exchange(assetPaths_, {})});
    });
    release_.async([old = std::move(old)]() mutable { old.reset(); });
}

// --- Look-ups --------------------------------------------------------------

std::optional<std::string> ScanCache::assetIDForPath(const std::string& path)
{
    return sync([&]() -> std::optional<std::string> {
        auto it = pathIndex_.find(path);
        if (it == pathIndex_.end())
            return std::nullopt;
        return it->second.assetID;
    });
}

std::optional<ScanCache::Stamp> ScanCache::stampForPath(const std::string& path)
{
    return sync([&]() -> std::optional<Stamp> {
        auto it = pathIndex_.find(path);
        if (it == pathIndex_.end())
            return std::nullopt;
        return Stamp{it->second.fileSize, it->second.modificationDate};
    });
}

std::optional<CachedPathRecord> ScanCache::pathRecord(const std::string& path)
{
    return sync([&]() -> std::optional<CachedPathRecord> {
        auto it = pathIndex_.find(path);
        if (it == pathIndex_.end())
            return std::nullopt;
        return it->second;
    });
}

std::optional<ContentHashes> ScanCache::hashesForAsset(const std::string& assetID)
{
    return sync([&]() -> std::optional<ContentHashes> {
        auto it = assetIndex_.find(assetID);
        if (it == assetIndex_.end())
            return std::nullopt;
        return it->second.hashes;
    });
}

std::optional<CachedAssetRecord> ScanCache::assetRecord(const std::string& assetID)
{
    return sync([&]() -> std::optional<CachedAssetRecord> {
        auto it = assetIndex_.find(assetID);
        if (it == assetIndex_.end())
            return std::nullopt;
        return it->second;
    });
}

std::unordered_set<std::string> ScanCache::pathsForAsset(const std::string& assetID)
{
    return sync([&]() -> PathSet {
        auto it = assetPaths_.find(assetID);
        if (it == assetPaths_.end())
            return {};
        PathSet paths;
        paths.reserve(it->second.size());
        for (auto path : it->second)
            paths.emplace(path);
        return paths;
    });
}

bool ScanCache::sizeHasOtherPath(std::uint64_t size, const std::string& path)
{
    return sync([&] {
        auto it = sizeIndex_.find(size);
        if (it == sizeIndex_.end() || it->second.empty())
            return false;
        if (it->second.size() >= 2)
            return true;
        return *it->second.begin() != path;
    });
}

bool ScanCache::sizeHasSampledPeer(std::uint64_t size, const std::string& path)
{
    return sync([&] {
        auto it = sizeIndex_.find(size);
        if (it == sizeIndex_.end())
            return false;
        for (const auto& other : it->second) {
            if (other == path)
                continue;
            auto record = pathIndex_.find(other);
            if (record == pathIndex_.end())
                continue;
            auto asset = assetIndex_.find(record->second.assetID);
            if (asset != assetIndex_.end() && asset->second.hashes.multisample)
                return true;
        }
        return false;
    });
}

bool ScanCache::assetIsComplete(const std::string& assetID, std::uint64_t size, std::uint64_t smallFileLimit,
                                HashKind fullHashKind, std::int64_t sampleCount) const
{
    auto asset = assetIndex_.find(assetID);
    return asset != assetIndex_.end() &&
           asset->second.hashes.isComplete(size, smallFileLimit, fullHashKind, sampleCount);
}

bool ScanCache::groupNeedsHashing(const std::vector<DatedPath>& files, std::uint64_t size,
                                  std::uint64_t smallFileLimit, HashKind fullHashKind, std::int64_t sampleCount)
{
    return sync([&] {
        bool sawComplete = false;
        std::vector<std::string_view> incomplete;
        const std::string* previousAsset = nullptr;
        for (const auto& file : files) {
            auto it = pathIndex_.find(file.path);
            if (it == pathIndex_.end())
                return true;
            const auto& record = it->second;
            if (record.fileSize != size ||
                !sameRecordedTime(file.modificationDate, record.modificationDate, file.onShare))
                return true;
            if (previousAsset && *previousAsset == record.assetID)
                continue;
            previousAsset = &record.assetID;
            if (assetIsComplete(record.assetID, size, smallFileLimit, fullHashKind, sampleCount))
                sawComplete = true;
            else
                incomplete.push_back(record.assetID);
        }
        if (!sawComplete || incomplete.empty())
            return false;
        // Only the stages of large files set a file apart by its head or tail.
        return size < smallFileLimit || !stageHashesSetApart(incomplete, size);
    });
}

bool ScanCache::stageHashesSetApart(const std::vector<std::string_view>& assetIDs, std::uint64_t size) const
{
    auto paths = sizeIndex_.find(size);
    if (paths == sizeIndex_.end())
        return false;
    // Every asset of the size once, with how many share each head and each
    // head and tail; a head shared with an asset whose tail is unknown
    // cannot be told apart by the tail.
    std::unordered_set<std::string_view> assets;
    for (const auto& path : paths->second)
        if (auto record = pathIndex_.find(path); record != pathIndex_.end())
            assets.insert(record->second.assetID);
    using Digest = platform::DigestValue;
    std::map<Digest, int> heads;
    std::map<std::pair<Digest, Digest>, int> headsAndTails;
    std::set<Digest> headsWithoutTail;
    for (auto assetID : assets) {
        auto asset = assetIndex_.find(assetID);
        // An asset with no head could be the same content as any.
        if (asset == assetIndex_.end() || !asset->second.hashes.head)
            return false;
        const auto& record = asset->second;
        ++heads[*record.hashes.head];
        if (record.hashes.tail)
            ++headsAndTails[{*record.hashes.head, *record.hashes.tail}];
        else
            headsWithoutTail.insert(*record.hashes.head);
    }
    return std::all_of(assetIDs.begin(), assetIDs.end(), [&](std::string_view assetID) {
        const auto& record = assetIndex_.find(assetID)->second;
        if (heads[*record.hashes.head] == 1)
            return true;
        return record.hashes.tail && !headsWithoutTail.contains(*record.hashes.head) &&
               headsAndTails[{*record.hashes.head, *record.hashes.tail}] == 1;
    });
}

std::vector<ScanCache::DatedPath> ScanCache::unhashedEntries(std::uint64_t size,
                                                             const std::unordered_set<std::string>& scanPaths,
                                                             std::uint64_t smallFileLimit, HashKind fullHashKind,
                                                             std::int64_t sampleCount)
{
    return sync([&] {
        std::vector<DatedPath> taken;
        auto it = sizeIndex_.find(size);
        if (it == sizeIndex_.end())
            return taken;
        std::vector<std::string> paths(it->second.begin(), it->second.end());
        std::sort(paths.begin(), paths.end());
        std::unordered_set<std::string> takenAssets;
        for (const auto& path : paths) {
            if (scanPaths.contains(path))
                continue;
            auto record = pathIndex_.find(path);
            if (record == pathIndex_.end() || !assetIndex_.contains(record->second.assetID))
                continue;
            if (assetIsComplete(record->second.assetID, size, smallFileLimit, fullHashKind, sampleCount))
                continue;
            if (takenAssets.insert(record->second.assetID).second)
                taken.push_back(DatedPath{path, record->second.modificationDate});
        }
        return taken;
    });
}

std::vector<std::string> ScanCache::matchingAssets(const ContentHashes& hashes)
{
    auto keys = hashes.keys();
    if (keys.empty())
        return {};
    return sync([&] {
        std::unordered_set<std::string_view> candidates;
        for (const auto& key : keys) {
            if (auto it = keyIndex_.find(key); it != keyIndex_.end())
                candidates.insert(it->second.begin(), it->second.end());
        }
        std::vector<std::string> result;
        for (auto assetID : candidates) {
            auto paths = assetPaths_.find(assetID);
            if (paths != assetPaths_.end() && !paths->second.empty())
                result.emplace_back(assetID);
        }
        return result;
    });
}

std::vector<ScanCache::PathEntry> ScanCache::allPaths()
{
    return sync([&] {
        std::vector<PathEntry> entries;
        entries.reserve(pathIndex_.size());
        for (const auto& [path, record] : pathIndex_)
            entries.push_back(PathEntry{path, record.assetID, record.fileSize, record.isClone});
        return entries;
    });
}

std::vector<ScanCache::AssetPath> ScanCache::pathsUnder(const std::string& folder)
{
    return pathsUnder(folder, {});
}

std::vector<ScanCache::AssetPath> ScanCache::pathsUnder(const std::string& folder,
                                                        const std::unordered_set<std::string_view>& except)
{
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/')
        prefix.push_back('/');
    return sync([&] {
        std::vector<AssetPath> entries;
        for (const auto& [path, record] : pathIndex_) {
            if ((path.starts_with(prefix) || path == folder) && !except.contains(path))
                entries.push_back(AssetPath{record.assetID, path});
        }
        return entries;
    });
}

// --- Changes ---------------------------------------------------------------

void ScanCache::addAsset(const std::string& assetID, const std::string& assetName, const ContentHashes& hashes,
                         const std::optional<std::string>& primaryPath, const std::string& path,
                         std::uint64_t fileSize, platform::Date modificationDate, bool isPrimary, bool isClone)
{
    sync([&] {
        CachedAssetRecord asset;
        asset.assetName = assetName;
        asset.hashes = hashes;
        asset.primaryPath = primaryPath ? *primaryPath : path;
        // Replacing an asset record must not leave its old keys pointing at it.
        if (auto earlier = assetIndex_.find(assetID); earlier != assetIndex_.end())
            unindexHashes(assetID, earlier->second.hashes);
        const auto& stored = *assetIndex_.insert_or_assign(assetID, std::move(asset)).first;
        indexHashes(stored.first, hashes);
        insertPath(path, CachedPathRecord{assetID, fileSize, modificationDate, isPrimary, isClone});
    });
}

void ScanCache::renamePath(const std::string& path, const std::string& assetID, std::uint64_t fileSize,
                           platform::Date modificationDate, bool isPrimary, bool isClone)
{
    sync([&] { insertPath(path, CachedPathRecord{assetID, fileSize, modificationDate, isPrimary, isClone}); });
}

void ScanCache::removePath(const std::string& assetID, const std::string& path)
{
    sync([&] {
        auto it = pathIndex_.find(path);
        if (it == pathIndex_.end())
            return;
        const auto record = std::move(it->second);
        unlinkFromSize(record.fileSize, path);
        // The caller names the asset it knows of; a scan may have moved the
        // path to another asset since. Both let go of it, so no asset keeps
        // a path the cache no longer has.
        for (const std::string* owner : {&assetID, &record.assetID}) {
            if (auto paths = assetPaths_.find(*owner); paths != assetPaths_.end())
                paths->second.erase(path);
            if (auto asset = assetIndex_.find(*owner);
                asset != assetIndex_.end() && asset->second.primaryPath == path)
                asset->second.primaryPath.reset();
        }
        // Last: the indexes above held views of this key.
        pathIndex_.erase(it);
    });
}

void ScanCache::updateAssetHashes(const std::string& assetID, const std::optional<Multisample>& multisample,
                                  const std::optional<platform::DigestValue>& md5,
                                  const std::optional<platform::DigestValue>& sha256,
                                  const std::optional<platform::DigestValue>& head,
                                  const std::optional<platform::DigestValue>& tail)
{
    sync([&] {
        auto asset = assetIndex_.find(assetID);
        if (asset == assetIndex_.end())
            return;
        auto hashes = asset->second.hashes;
        unindexHashes(assetID, hashes);
        if (multisample) {
            hashes.multisample = multisample->hash;
            hashes.samples = multisample->samples;
        }
        if (md5)
            hashes.md5 = md5;
        if (sha256)
            hashes.sha256 = sha256;
        if (head)
            hashes.head = head;
        if (tail)
            hashes.tail = tail;
        asset->second.hashes = hashes;
        indexHashes(asset->first, hashes);
    });
}

void ScanCache::reassignPaths(const std::string& fromAssetID, const std::string& toAssetID)
{
    sync([&] {
        auto from = assetPaths_.find(fromAssetID);
        if (from == assetPaths_.end())
            return;
        if (fromAssetID == toAssetID) {
            // Moving an asset's paths onto itself only clears their primary flag.
            for (const auto& path : from->second)
                if (auto record = pathIndex_.find(path); record != pathIndex_.end())
                    record->second.isPrimary = false;
            return;
        }
        PathViews moving = std::move(from->second);
        from->second.clear();
        auto& target = assetPaths_[toAssetID];
        for (const auto& path : moving) {
            auto record = pathIndex_.find(path);
            if (record == pathIndex_.end())
                continue;
            record->second.assetID = toAssetID;
            record->second.isPrimary = false;
            target.insert(path);
        }
    });
}

std::vector<std::string> ScanCache::removeEmptyAssets()
{
    return sync([&] {
        std::vector<std::string> removed;
        for (const auto& [assetID, paths] : assetPaths_)
            if (paths.empty())
                removed.push_back(assetID);
        for (const auto& assetID : removed) {
            assetPaths_.erase(assetID);
            auto asset = assetIndex_.find(assetID);
            if (asset == assetIndex_.end())
                continue;
            // The hash indexes hold views of the record's key: they let go first.
            unindexHashes(assetID, asset->second.hashes);
            assetIndex_.erase(asset);
        }
        return removed;
    });
}

// --- Diagnostics -------------------------------------------------------------

std::vector<std::string> ScanCache::invariantViolations()
{
    return sync([&] {
        std::vector<std::string> problems;
        auto holds = [](const auto& index, const auto& key, const auto& value) {
            auto it = index.find(key);
            return it != index.end() && it->second.contains(value);
        };
        for (const auto& [path, record] : pathIndex_) {
            if (!holds(sizeIndex_, record.fileSize, path))
                problems.push_back("path " + path + " missing from sizeIndex " + std::to_string(record.fileSize));
            if (!holds(assetPaths_, record.assetID, path))
                problems.push_back("path " + path + " missing from assetPaths " + record.assetID);
        }
        for (const auto& [size, paths] : sizeIndex_) {
            if (paths.empty())
                problems.push_back("empty sizeIndex set " + std::to_string(size));
            for (const auto& path : paths) {
                auto record = pathIndex_.find(path);
                if (record == pathIndex_.end() || record->second.fileSize != size)
                    problems.push_back("sizeIndex " + std::to_string(size) + " names " + std::string(path));
            }
        }
        for (const auto& [assetID, paths] : assetPaths_) {
            for (const auto& path : paths) {
                auto record = pathIndex_.find(path);
                if (record == pathIndex_.end() || record->second.assetID != assetID)
                    problems.push_back("assetPaths " + assetID + " names " + std::string(path));
            }
        }
        for (const auto& [assetID, asset] : assetIndex_) {
            const auto hashes = asset.hashes;
            if (hashes.multisample && !holds(hashIndex_, *hashes.multisample, assetID))
                problems.push_back("asset " + assetID + " missing from hashIndex");
            for (const auto& key : hashes.keys())
                if (!holds(keyIndex_, key, assetID))
                    problems.push_back("asset " + assetID + " missing from keyIndex " + key);
        }
        for (const auto& [hash, assets] : hashIndex_) {
            if (assets.empty())
                problems.push_back("empty hashIndex set " + hash.hex());
            for (const auto& assetID : assets) {
                auto asset = assetIndex_.find(assetID);
                if (asset == assetIndex_.end() || asset->second.hashes.multisample != hash)
                    problems.push_back("hashIndex " + hash.hex() + " names " + std::string(assetID));
            }
        }
        for (const auto& [key, assets] : keyIndex_) {
            if (assets.empty())
                problems.push_back("empty keyIndex set " + key);
            for (const auto& assetID : assets) {
                auto asset = assetIndex_.find(assetID);
                if (asset == assetIndex_.end()) {
                    problems.push_back("keyIndex " + key + " names " + std::string(assetID));
                    continue;
                }
                const auto keys = asset->second.hashes.keys();
                if (std::find(keys.begin(), keys.end(), key) == keys.end())
                    problems.push_back("keyIndex " + key + " names " + std::string(assetID));
            }
        }
        return problems;
    });
}

// --- Queue-confined helpers ------------------------------------------------

void ScanCache::indexHashes(std::string_view storedID, const ContentHashes& hashes)
{
    if (hashes.multisample)
        hashIndex_[*hashes.multisample].insert(storedID);
    for (auto& key : hashes.keys())
        keyIndex_[std::move(key)].insert(storedID);
}

void ScanCache::unindexHashes(std::string_view assetID, const ContentHashes& hashes)
{
    if (hashes.multisample)
        eraseFromIndex(hashIndex_, *hashes.multisample, assetID);
    for (const auto& key : hashes.keys())
        eraseFromIndex(keyIndex_, key, assetID);
}

void ScanCache::insertPath(std::string path, CachedPathRecord record)
{
    // One look-up for the new path and an earlier record of it alike: a load
    // inserts a million.
    auto [entry, isNew] = pathIndex_.try_emplace(std::move(path));
    const std::string_view stored = entry->first;
    if (!isNew) {
        // A path that occurs twice keeps its last record, and only that
        // record's size and asset point at it.
        unlinkFromSize(entry->second.fileSize, stored);
        if (auto paths = assetPaths_.find(entry->second.assetID); paths != assetPaths_.end())
            paths->second.erase(stored);
    }
    entry->second = std::move(record);
    sizeIndex_[entry->second.fileSize].insert(stored);
    assetPaths_[entry->second.assetID].insert(stored);
}

void ScanCache::unlinkFromSize(std::uint64_t size, std::string_view path)
{
    eraseFromIndex(sizeIndex_, size, path);
}

}  // namespace geminor
