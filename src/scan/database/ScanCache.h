#pragma once

#include "platform/Date.h"
#include "platform/SerialQueue.h"
#include "scan/database/ContentHashes.h"
#include "scan/database/HashKind.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/TextStore.h"

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <functional>
#include <memory>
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
// Layout: a library of a million files keeps a million paths here for the
// whole session, so a path costs one slot in an array and its text, and an
// asset one slot, its texts and its packed hashes. The six maps are chains
// through those slots: `pathIndex` and `assetIndex` by the text's hash,
// `sizeIndex` by size (a size's bucket may chain other sizes too),
// `assetPaths` from an asset to its paths, and `hashIndex` and `keyIndex` by
// the hash of the key's parts (an asset's entry per kind of key).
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
    // The same, naming a path the caller holds.
    struct ListedPath {
        std::string_view path;
        platform::Date modificationDate;
        bool onShare = false;
    };
    struct PathEntry {
        std::string path;
        std::string assetID;
        std::uint64_t fileSize = 0;
        bool isClone = false;
        friend bool operator==(const PathEntry&, const PathEntry&) = default;
    };
    // A cached path as a path snapshot holds it: views of the cache's texts.
    struct PathView {
        std::string_view path;
        std::string_view assetID;
        std::uint64_t fileSize = 0;
        bool isClone = false;
    };
    // Every cached path at one moment. The views point into the cache's own
    // text blocks, which `texts` keeps alive after the cache has changed,
    // compacted or cleared them.
    struct PathSnapshot {
        std::vector<PathView> paths;
        std::shared_ptr<const void> texts;
    };
    struct AssetPath {
        std::string assetID;
        std::string path;
        friend bool operator==(const AssetPath&, const AssetPath&) = default;
    };

    ScanCache();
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
    void fillHeld(const ProcessedFilesDatabase::CacheRows& rows, std::int64_t epoch);

    // Room for `paths` more paths and as many more assets than are cached
    // (an array already long enough is left): a scan about to
    // record its hashed files spares the arrays their doubling in the middle
    // of it, where the old arrays would stay resident as free room beside
    // SQLite's growing page cache.
    void reserve(std::size_t paths);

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
    bool groupNeedsHashing(const std::vector<ListedPath>& files, std::uint64_t size, std::uint64_t smallFileLimit,
                           HashKind fullHashKind, std::int64_t sampleCount);
    // The cached paths of `size` that the scan did not list (`listed` is
    // false for them) and whose asset's hashes are incomplete: the smallest
    // such path of each asset, in ascending order, with its recorded
    // modification time.
    std::vector<DatedPath> unhashedEntries(std::uint64_t size, const std::function<bool(std::string_view)>& listed,
                                           std::uint64_t smallFileLimit, HashKind fullHashKind,
                                           std::int64_t sampleCount);
    // The assets (with at least one path) that share a hash key with `hashes`;
    // any order.
    std::vector<std::string> matchingAssets(const ContentHashes& hashes);
    // Every cached path; any order.
    std::vector<PathEntry> allPaths();
    // The same without a copy of any text: a search over a million paths
    // would otherwise begin with two million strings made and end with them
    // freed.
    PathSnapshot pathSnapshot();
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
    static constexpr std::uint32_t none = UINT32_MAX;
    // The kinds of hash index entry an asset can have: one per hash key of
    // ContentHashes::keys, and its multisample hash (the sampled-hash index).
    enum KeyKind : std::uint8_t { sha256Key, md5Key, sampledKey, multisampleKey };
    static constexpr std::uint32_t keyKinds = 4;

    // A cached path. Slots are reused; a free slot has no text and chains
    // to the next free one through `nextInBucket`.
    // The flags share a word with the text's length (a path is far shorter
    // than 2^29 bytes): a slot is 56 bytes, not 64, for each of a million paths.
    struct PathSlot {
        const char* path = nullptr;  // in texts_
        std::uint64_t fileSize = 0;
        platform::Date modificationDate;
        std::uint32_t pathSize : 29 = 0;
        bool live : 1 = false;
        bool isPrimary : 1 = false;
        bool isClone : 1 = false;
        std::uint32_t tag = 0;                    // the text's hash: its bucket, and most mismatches told at once
        std::uint32_t asset = none;
        std::uint32_t nextInBucket = none;        // the path look-up chain
        std::uint32_t sizePrevious = none;        // the chain of its size's bucket
        std::uint32_t sizeNext = none;
        std::uint32_t assetPrevious = none;       // its asset's paths
        std::uint32_t assetNext = none;
    };
    // An asset identifier that has a record (`assetIndex`), a path set
    // (`assetPaths`, possibly empty) or both; the slot is freed when it has
    // neither. The hashes are packed (see packHashes). The primary path is
    // either the text of one of the asset's own paths (`primaryRef`) or a
    // text of its own; the name, mostly the primary path's last component,
    // shares those bytes where it can.
    struct AssetSlot {
        const char* id = nullptr;
        const char* name = nullptr;
        const char* hashes = nullptr;
        const char* primary = nullptr;
        std::uint32_t idSize = 0;
        std::uint32_t nameSize = 0;
        // Packed hashes are a few dozen bytes: the flags share their word.
        std::uint32_t hashesSize : 27 = 0;
        bool live : 1 = false;
        bool hasRecord : 1 = false;
        bool hasPaths : 1 = false;
        bool hasPrimary : 1 = false;
        bool nameShared : 1 = false;  // `name` lies in the bytes of a path's text, not stored for itself
        std::uint32_t primarySize = 0;
        std::uint32_t primaryRef = none;
        std::uint32_t tag = 0;  // the identifier's hash, as for paths
        std::uint32_t nextInBucket = none;
        std::uint32_t firstPath = none;
        std::uint32_t keyNext[keyKinds] = {none, none, none, none};  // the key chains, by kind
    };
    static_assert(sizeof(void*) != 8 || (sizeof(PathSlot) == 56 && sizeof(AssetSlot) == 80));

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
    // Takes the asset rows, then the path rows; `text` gives a row's text
    // field as a view.
    template <class Rows, class Text>
    void take(Rows& rows, const Text& text);

    static std::string_view pathText(const PathSlot& slot) { return {slot.path, slot.pathSize}; }
    static std::string_view idText(const AssetSlot& slot) { return {slot.id, slot.idSize}; }
    std::string_view primaryText(const AssetSlot& slot) const;
    // `tag` is the text's hash (textHash), where the caller has it already.
    std::uint32_t findPath(std::string_view path) const;
    std::uint32_t findPath(std::string_view path, std::uint32_t tag) const;
    std::uint32_t findAsset(std::string_view assetID) const;
    std::uint32_t findAsset(std::string_view assetID, std::uint32_t tag) const;
    // The asset's slot, made (with neither record nor paths) when missing.
    std::uint32_t internAsset(std::string_view assetID);
    std::uint32_t internAsset(std::string_view assetID, std::uint32_t tag);
    // Frees an asset slot that has neither record nor paths.
    void releaseAssetIfUnused(std::uint32_t asset);
    ContentHashes hashesOf(const AssetSlot& slot) const;
    bool hasMultisample(const AssetSlot& slot) const;
    // Stores an asset's record, replacing an earlier one and its index entries.
    void setAssetRecord(std::uint32_t asset, std::string_view name, const ContentHashes& hashes,
                        const std::optional<std::string_view>& primaryPath);
    void dropAssetRecord(std::uint32_t asset);
    void setPrimary(std::uint32_t asset, const std::optional<std::string_view>& primaryPath);
    void indexHashes(std::uint32_t asset, const ContentHashes& hashes);
    void unindexHashes(std::uint32_t asset, const ContentHashes& hashes);
    // Records `path` under `asset`, replacing an earlier record of it and its index entries.
    void insertPath(std::string_view path, std::uint32_t asset, std::uint64_t fileSize, platform::Date modificationDate,
                    bool isPrimary, bool isClone);
    void insertPath(std::string_view path, std::uint32_t tag, std::uint32_t asset, std::uint64_t fileSize,
                    platform::Date modificationDate, bool isPrimary, bool isClone);
    void linkToSize(std::uint32_t path);
    void unlinkFromSize(std::uint32_t path);
    void linkToAsset(std::uint32_t path, std::uint32_t asset);
    void unlinkFromAsset(std::uint32_t path);
    void removePathSlot(std::uint32_t path);
    // Calls `visit` with each path slot of `size` (the size's bucket holds
    // other sizes too) until it returns false.
    template <class F>
    void forEachPathOfSize(std::uint64_t size, F&& visit) const;
    std::size_t sizeBucket(std::uint64_t size) const;
    std::size_t keyBucket(std::size_t hash) const;
    static bool hasKey(KeyKind kind, const ContentHashes& hashes);
    // The hash of the key's parts; an entry of the kind must exist (hasKey).
    static std::size_t keyHash(KeyKind kind, const ContentHashes& hashes);
    bool keyMatches(std::uint32_t entry, KeyKind kind, const ContentHashes& hashes) const;
    bool assetIsComplete(std::uint32_t asset, std::uint64_t size, std::uint64_t smallFileLimit,
                         HashKind fullHashKind, std::int64_t sampleCount) const;
    // Whether the recorded head (and tail) of each of `assets` differs from
    // those of every other asset with a path of `size`.
    bool stageHashesSetApart(const std::vector<std::uint32_t>& assets, std::uint64_t size) const;
    // Keeps each bucket array at least as long as what it chains.
    void growBuckets();
    // Copies the live texts into a fresh store once the dead ones outweigh them.
    void compactTexts();

    // The texts (paths, identifiers, names, packed hashes, primary paths
    // that are not one of their asset's paths) sit in one store; a text
    // given up stays there as dead bytes until the store is compacted.
    TextStore texts_;
    std::vector<PathSlot> paths_;
    std::vector<AssetSlot> assets_;
    // The heads of the chains: paths by path text, paths by size, assets by
    // identifier, and index entries (asset slot × kind) by key. Lengths are
    // powers of two.
    std::vector<std::uint32_t> pathBuckets_;
    std::vector<std::uint32_t> sizeBuckets_;
    std::vector<std::uint32_t> assetBuckets_;
    std::vector<std::uint32_t> keyBuckets_;
    std::uint32_t freePaths_ = none;
    std::uint32_t freeAssets_ = none;
    std::size_t pathCount_ = 0;
    std::size_t assetCount_ = 0;
    std::size_t keyCount_ = 0;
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
