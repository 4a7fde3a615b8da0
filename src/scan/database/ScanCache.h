#pragma once

#include "platform/Date.h"
#include "platform/SerialQueue.h"
#include "scan/database/ContentHashes.h"
#include "scan/database/HashKind.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/SmallSet.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace geminor {

// The in-memory mirror of the processed-files database that scans consult
// instead of querying per file: records by path and by asset, paths by size
// and by asset, assets by sampled hash and by hash key.
//
// Threads: every operation runs synchronously on the cache's own serial queue
// ("app.norvale.geminor.scanCache"), which is the only lock; any thread may
// call, but never from inside another cache operation (the queue would wait
// for itself, which aborts). Operations called one after another are separate
// units: another thread's operation may run between them. While a fill is
// held (hold()), operations wait for it before they queue.
//
// Invariants:
//  - a cached path is in `sizeIndex` under its size and in `assetPaths` under
//    its asset;
//  - a cached asset is in `hashIndex` under its multisample hash (if any) and
//    in `keyIndex` under each of its hash keys;
//  - `sizeIndex`, `hashIndex` and `keyIndex` hold no empty sets;
//  - `assetPaths` may hold an empty set until removeEmptyAssets() runs;
//    duplicate look-ups ignore such assets;
//  - removing an asset's primary path clears its `primaryPath`.
class ScanCache {
public:
    static constexpr const char* queueLabel = "app.norvale.geminor.scanCache";

    // A path's recorded size and modification time.
    struct Stamp {
        std::uint64_t fileSize = 0;
        platform::Date modificationDate;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    // A file of a size group: its path and modification time as listed, and
    // whether it lies on a network share (whose times are compared within a
    // second, see sameRecordedTime).
    struct DatedPath {
        std::string path;
        platform::Date modificationDate;
        bool onShare = false;
        friend bool operator==(const DatedPath&, const DatedPath&) = default;
    };
    struct PathEntry {
        std::string path;
        std::string assetID;
        std::uint64_t fileSize = 0;
        bool isClone = false;
        friend bool operator==(const PathEntry&, const PathEntry&) = default;
    };
    struct AssetPath {
        std::string assetID;
        std::string path;
        friend bool operator==(const AssetPath&, const AssetPath&) = default;
    };

    ScanCache() = default;
    ScanCache(const ScanCache&) = delete;
    ScanCache& operator=(const ScanCache&) = delete;

    // --- Whole cache ---------------------------------------------------------

    // The generation counter: a reader takes it before reading the database
    // rows it hands to load().
    std::int64_t epoch();
    // Rebuilds every map from the rows when `force` is set or `epoch` equals
    // the cache's; otherwise (a reset ran since the rows were read) changes
    // nothing. The epoch itself stays. The rows' texts are moved into the
    // cache, so pass them as an rvalue unless they are needed again.
    void load(ProcessedFilesDatabase::FullCache rows, std::int64_t epoch, bool force);
    // Raises the epoch by one and empties every map at once; the old maps are
    // freed on a thread of their own, so a reset of a large library does not
    // wait for millions of entries to be freed.
    void clear();

    // --- Filling after the cache is handed out ---------------------------------

    // Marks a fill as coming: until every hold is released, every operation
    // but epoch(), clear() and the held fill's own below waits, so that a scan
    // asked for early runs on the whole cache, never an empty or half filled
    // one. The launch shows the recorded sets first and fills the cache
    // afterwards. Each holder must release its hold on every path.
    void hold();
    void releaseHold();
    // The held fill, in batches as the rows are read: begin empties the maps
    // when `epoch` equals the cache's (else, and for every batch once a
    // clear() has raised the epoch, the rows are dropped) and makes room for
    // the given row counts; a batch's rows are taken as load() takes them.
    void beginHeldFill(std::int64_t epoch, std::size_t paths, std::size_t assets);
    void fillHeld(ProcessedFilesDatabase::FullCache rows, std::int64_t epoch);

    // --- Look-ups ----------------------------------------------------------

    std::optional<std::string> assetIDForPath(const std::string& path);
    std::optional<Stamp> stampForPath(const std::string& path);
    std::optional<CachedPathRecord> pathRecord(const std::string& path);
    std::optional<ContentHashes> hashesForAsset(const std::string& assetID);
    std::optional<CachedAssetRecord> assetRecord(const std::string& assetID);
    // Empty for an asset that is not cached.
    std::unordered_set<std::string> pathsForAsset(const std::string& assetID);

    // Whether a cached path other than `path` has `size`.
    bool sizeHasOtherPath(std::uint64_t size, const std::string& path);
    // Whether a cached path of `size` other than `path` belongs to an asset
    // that has a multisample hash.
    bool sizeHasSampledPeer(std::uint64_t size, const std::string& path);
    // Whether a group of the scan's files of one size must be hashed: true
    // when a file is not cached unchanged (same size, the recorded
    // modification time by sameRecordedTime), or when the group mixes assets
    // whose hashes are complete with assets whose hashes are not, unless the
    // size is a large one and the head and tail hashes recorded for each
    // incomplete asset already tell it apart from every other asset of the
    // size. Each run of consecutive files of one asset is judged once.
    bool groupNeedsHashing(const std::vector<DatedPath>& files, std::uint64_t size, std::uint64_t smallFileLimit,
                           HashKind fullHashKind, std::int64_t sampleCount);
    // The cached paths of `size` that the scan did not list and whose asset's
    // hashes are incomplete: the smallest such path of each asset, in
    // ascending order, with its recorded modification time.
    std::vector<DatedPath> unhashedEntries(std::uint64_t size, const std::unordered_set<std::string>& scanPaths,
                                           std::uint64_t smallFileLimit, HashKind fullHashKind,
                                           std::int64_t sampleCount);
    // The assets (with at least one path) that share a hash key with `hashes`;
    // any order.
    std::vector<std::string> matchingAssets(const ContentHashes& hashes);
    // Every cached path; any order.
    std::vector<PathEntry> allPaths();
    // The cached paths equal to `folder` or under it; any order.
    std::vector<AssetPath> pathsUnder(const std::string& folder);
    // The same, leaving out the paths in `except`: a scan's check for stale
    // records copies out only the paths its listing did not find.
    std::vector<AssetPath> pathsUnder(const std::string& folder, const std::unordered_set<std::string_view>& except);

    // --- Changes -----------------------------------------------------------

    // Stores a new asset with its first path; the primary path is the given
    // one, else `path`. A path already cached must be removed first.
    void addAsset(const std::string& assetID, const std::string& assetName, const ContentHashes& hashes,
                  const std::optional<std::string>& primaryPath, const std::string& path, std::uint64_t fileSize,
                  platform::Date modificationDate, bool isPrimary, bool isClone);
    // Records `path` under `assetID`, replacing the path's earlier record.
    void renamePath(const std::string& path, const std::string& assetID, std::uint64_t fileSize,
                    platform::Date modificationDate, bool isPrimary, bool isClone);
    // Forgets `path`; its asset keeps its (possibly empty) path set.
    void removePath(const std::string& assetID, const std::string& path);

    // A multisample hash with the number of samples it was taken with, when
    // known: as in the database, a hash without a count has no hash key.
    struct Multisample {
        platform::DigestValue hash;
        std::optional<std::int64_t> samples;
    };
    // Replaces the hashes given (absent arguments leave a field as it is) of
    // a cached asset and re-indexes it; an asset that is not cached is left.
    void updateAssetHashes(const std::string& assetID, const std::optional<Multisample>& multisample,
                           const std::optional<platform::DigestValue>& md5,
                           const std::optional<platform::DigestValue>& sha256,
                           const std::optional<platform::DigestValue>& head,
                           const std::optional<platform::DigestValue>& tail);
    // Moves every path of `fromAssetID` to `toAssetID`, each no longer
    // primary; the asset records and hash indexes stay as they are.
    void reassignPaths(const std::string& fromAssetID, const std::string& toAssetID);
    // Drops the assets without paths; returns their identifiers.
    std::vector<std::string> removeEmptyAssets();

    // --- Diagnostics ---------------------------------------------------------

    // One text per broken invariant (those above, and that every path and
    // asset an index names is cached with that size, asset, hash or key);
    // empty for a sound cache. Walks every index: for tests.
    std::vector<std::string> invariantViolations();

private:
    using PathSet = std::unordered_set<std::string>;
    // Each path is stored once, as a key of `pathIndex_`; the size and asset
    // indexes hold views of that key, so a path must leave them before it
    // leaves `pathIndex_`. Likewise `hashIndex_` and `keyIndex_` hold views of
    // `assetIndex_`'s keys: an asset leaves them before it leaves
    // `assetIndex_`. Most of these sets hold one element.
    using PathViews = SmallSet<std::string_view>;
    using AssetViews = SmallSet<std::string_view>;
    // Hashes texts and views of them alike, for look-ups by view.
    struct PathHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view path) const noexcept { return std::hash<std::string_view>{}(path); }
    };

    // Waits while a fill is held, then runs `work` on the queue.
    template <class F>
    auto sync(F&& work) -> std::invoke_result_t<F&>
    {
        waitForFill();
        return queue_.sync(std::forward<F>(work));
    }
    void waitForFill();

    // Queue-confined helpers.
    void empty(std::size_t paths, std::size_t assets);
    void take(ProcessedFilesDatabase::FullCache& rows);
    // `storedID` is the asset's key in `assetIndex_`.
    void indexHashes(std::string_view storedID, const ContentHashes& hashes);
    void unindexHashes(std::string_view assetID, const ContentHashes& hashes);
    // Records `path`, replacing an earlier record of it and its index entries.
    void insertPath(std::string path, CachedPathRecord record);
    void unlinkFromSize(std::uint64_t size, std::string_view path);
    bool assetIsComplete(const std::string& assetID, std::uint64_t size, std::uint64_t smallFileLimit,
                         HashKind fullHashKind, std::int64_t sampleCount) const;
    // Whether the recorded head (and tail) of each of `assetIDs` differs from
    // those of every other asset with a path of `size`.
    bool stageHashesSetApart(const std::vector<std::string_view>& assetIDs, std::uint64_t size) const;

    std::unordered_map<std::string, CachedPathRecord, PathHash, std::equal_to<>> pathIndex_;
    std::unordered_map<std::string, CachedAssetRecord, PathHash, std::equal_to<>> assetIndex_;
    std::unordered_map<std::uint64_t, PathViews> sizeIndex_;
    std::unordered_map<platform::DigestValue, AssetViews> hashIndex_;
    std::unordered_map<std::string, AssetViews> keyIndex_;
    std::unordered_map<std::string, PathViews, PathHash, std::equal_to<>> assetPaths_;
    platform::SerialQueue queue_{queueLabel};
    std::int64_t epoch_ = 0;
    std::mutex holdLock_;
    std::condition_variable holdReleased_;
    std::int64_t holds_ = 0;
    // Where clear() sends the old maps to be freed; declared last, so that
    // its destructor frees what is still queued before anything else goes.
    platform::SerialQueue release_{std::string(queueLabel) + ".release"};
};

}  // namespace geminor
