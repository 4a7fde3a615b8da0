/*
 * Keeps paths and assets in memory as two slot arrays that refer to each other by index, with
 * their texts in a common store. Chained buckets lead from a path, a size, an asset identifier or
 * a hash key to slots, and each asset also heads a linked list of its paths. Work on the records
 * runs on one queue, so that chains, counts and free lists change together. A fill puts assets in
 * before paths and carries the epoch it began under, so that one overtaken by clear() is dropped
 * unless forced. Replaced texts are merely counted as dead, and the methods that change single
 * records end by compacting the store when enough are.
 */
#include "scan/database/ScanCache.h"

#include "platform/HeapSettings.h"
#include "scan/database/ShareScope.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace geminor {

namespace {

using Digest = platform::DigestValue;

// Spreads a hash over the low bits, which pick the bucket: sizes are often
// multiples of a block and would otherwise crowd a few buckets.
std::size_t mixed(std::uint64_t value)
{
    // Each step can be undone, so distinct values stay distinct. Without the mixing, sizes 4096
    // and 8192, whose low 12 bits are all zero, would both land in bucket 0 of 16.
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    value ^= value >> 31;
    return static_cast<std::size_t>(value);
}

// The result serves as a slot's tag. It is kept in the slot, so chain walks can compare a number
// before a text and growBuckets() can place slots again without hashing their texts. Two texts may
// share a tag; the look-ups settle that by comparing the texts.
std::uint32_t textHash(std::string_view text)
{
    return static_cast<std::uint32_t>(mixed(std::hash<std::string_view>{}(text)));
}

// A power of two, because buckets are picked with `& (size - 1)`. No entries give 16 buckets, 17
// give 32 and 1000 give 1024, so a table is never empty and look-ups need no check for that.
std::size_t bucketCountFor(std::size_t entries) { return std::bit_ceil(std::max<std::size_t>(entries, 16)); }

// An asset's hashes as one text: a byte of the fields present, then each
// digest present (its length, its bytes) in field order, then the sample
// count. Most assets have one or three digests, where ContentHashes keeps
// room for six.
enum HashField : std::uint8_t {
    // These bits make up the first byte of a packed text, which unpackHashes() and
    // hasMultisample() read back, so each field needs a bit of its own.
    multisampleField = 1,
    samplesField = 2,
    headField = 4,
    tailField = 8,
    md5Field = 16,
    sha256Field = 32,
};
// One byte of fields, five digests with a length byte each, and the sample count. With 32-byte
// SHA-256 digests as the longest, that is 1 + 5 * 33 + 8 = 174 bytes.
constexpr std::size_t packedHashesLimit = 1 + 5 * (1 + Digest::sha256Size) + sizeof(std::int64_t);
// The widths of the slots' length fields: a path is at most a few thousand
// bytes (PATH_MAX), packed hashes at most packedHashesLimit.
constexpr std::uint32_t pathSizeMask = (1u << 29) - 1;
constexpr std::uint32_t packedSizeMask = (1u << 27) - 1;
// Sizes are masked when they are stored, which would cut a larger one short without notice. This
// holds the packed size within its field at compile time.
static_assert(packedHashesLimit <= packedSizeMask);

// The order of the put() calls is the format, and unpackHashes() must take the fields in the same
// order. An asset with just a 16-byte MD5 packs into 18 bytes: the fields byte, the length 16 and
// the digest. One without any hash still takes a single zero byte.
std::size_t packHashes(const ContentHashes& hashes, std::array<char, packedHashesLimit>& packed)
{
    std::uint8_t fields = 0;
    std::size_t size = 1;
    auto put = [&](const std::optional<Digest>& digest, HashField field) {
        if (!digest)
            return;
        fields |= field;
        const auto bytes = digest->bytes();
        packed[size++] = static_cast<char>(bytes.size());
        std::memcpy(packed.data() + size, bytes.data(), bytes.size());
        size += bytes.size();
    };
    put(hashes.multisample, multisampleField);
    put(hashes.head, headField);
    put(hashes.tail, tailField);
    put(hashes.md5, md5Field);
    put(hashes.sha256, sha256Field);
    if (hashes.samples) {
        fields |= samplesField;
        // Copied as bytes because the count follows digests of varying length and may lie at an
        // unaligned address.
        std::memcpy(packed.data() + size, &*hashes.samples, sizeof(std::int64_t));
        size += sizeof(std::int64_t);
    }
    // The first byte was left free at the start, as the fields present are known only now.
    packed[0] = static_cast<char>(fields);
    return size;
}

ContentHashes unpackHashes(std::string_view packed)
{
    ContentHashes hashes;
    // An asset without a record has no packed text at all, which reads the same as one with no
    // hashes. Anything else must come from packHashes(), since the lengths inside it are followed
    // without a bounds check.
    if (packed.empty())
        return hashes;
    const auto fields = static_cast<std::uint8_t>(packed[0]);
    std::size_t at = 1;
    auto take = [&](std::optional<Digest>& digest, HashField field) {
        if (!(fields & field))
            return;
        const auto size = static_cast<std::uint8_t>(packed[at++]);
        digest = Digest::fromBytes({reinterpret_cast<const std::uint8_t*>(packed.data() + at), size});
        at += size;
    };
    take(hashes.multisample, multisampleField);
    take(hashes.head, headField);
    take(hashes.tail, tailField);
    take(hashes.md5, md5Field);
    take(hashes.sha256, sha256Field);
    if (fields & samplesField) {
        std::int64_t samples = 0;
        std::memcpy(&samples, packed.data() + at, sizeof samples);
        hashes.samples = samples;
    }
    return hashes;
}

// A slot of `slots` off the free list (chained through `nextInBucket`), else
// a new one, marked live and chained into its bucket by `tag`.
template <class Slot>
std::uint32_t takeSlot(std::vector<Slot>& slots, std::uint32_t& freeList, std::vector<std::uint32_t>& buckets,
                       std::uint32_t tag)
{
    // A new slot can make the array grow and move, so callers keep slot numbers across this call
    // and take references only afterwards.
    std::uint32_t slot = freeList;
    if (slot != UINT32_MAX) {
        // The rest of the free list hangs on this link, so it is read before the slot is emptied.
        freeList = slots[slot].nextInBucket;
        slots[slot] = Slot{};
    } else {
        slot = static_cast<std::uint32_t>(slots.size());
        slots.emplace_back();
    }
    auto& head = buckets[tag & (buckets.size() - 1)];
    slots[slot].live = true;
    slots[slot].tag = tag;
    slots[slot].nextInBucket = head;
    head = slot;
    return slot;
}

// Unchains a slot from its bucket and puts it, emptied, on the free list.
template <class Slot>
void giveBackSlot(std::vector<Slot>& slots, std::uint32_t slot, std::uint32_t& freeList,
                  std::vector<std::uint32_t>& buckets)
{
    // `link` points at whatever names the slot: the bucket's head or the link of the slot before
    // it. That way the first slot of a chain needs no case of its own. The walk does not test for
    // the chain's end, so the slot must be in the bucket its tag picks.
    auto* link = &buckets[slots[slot].tag & (buckets.size() - 1)];
    while (*link != slot)
        link = &slots[*link].nextInBucket;
    *link = slots[slot].nextInBucket;
    slots[slot] = Slot{};
    slots[slot].nextInBucket = freeList;
    freeList = slot;
}

}  // namespace

// A bucket mixes sizes whose hashes fall together, so the size itself is compared. `visit` returns
// true to go on and false to stop. It must not relink paths by size, since the walk reads the next
// link from the slot it has just visited.
template <class F>
void ScanCache::forEachPathOfSize(std::uint64_t size, F&& visit) const
{
    for (auto slot = sizeBuckets_[sizeBucket(size)]; slot != none; slot = paths_[slot].sizeNext)
        if (paths_[slot].fileSize == size && !visit(slot))
            return;
}

// --- Whole cache -----------------------------------------------------------

ScanCache::ScanCache()
{
    // Even an empty cache needs its bucket tables, because the look-ups index them straight away.
    empty(0, 0);
}

// A caller takes this before it reads rows and passes it along with them. A clear() in between
// raises the epoch, and the rows are then known to be out of date.
std::int64_t ScanCache::epoch()
{
    return queue_.sync([&] { return epoch_; });
}

void ScanCache::load(ProcessedFilesDatabase::FullCache rows, std::int64_t epoch, bool force)
{
    sync([&] {
        // Rows gathered under epoch 3 are dropped once a clear() has made it 4, as they would
        // bring back what was cleared. `force` skips the comparison. Rows that are accepted
        // replace the whole content rather than adding to it.
        if (!force && epoch != epoch_)
            return;
        empty(rows.paths.size(), rows.assets.size());
        // The rows are passed as a modifiable object, so take() frees the asset rows halfway.
        // fillHeld() passes constant rows, which stay whole.
        take(rows, [](const std::string& text) { return std::string_view(text); });
    });
}

void ScanCache::hold()
{
    std::lock_guard lock(holdLock_);
    // A count rather than a flag, so holds may overlap: waiters go on when the last one is
    // released.
    ++holds_;
}

void ScanCache::releaseHold()
{
    {
        std::lock_guard lock(holdLock_);
        --holds_;
    }
    // Notified after the lock is let go, so that a woken waiter does not run straight into it.
    holdReleased_.notify_all();
}

void ScanCache::waitForFill()
{
    std::unique_lock lock(holdLock_);
    // The condition is tested under the lock before waiting and after each wake-up. With nothing
    // held the call returns at once, and a stray wake-up does not end the wait early.
    holdReleased_.wait(lock, [&] { return holds_ <= 0; });
}

void ScanCache::beginHeldFill(std::int64_t epoch, std::size_t paths, std::size_t assets)
{
    queue_.sync([&] {
        // The epoch is compared here and again for each batch in fillHeld(), so a clear() between
        // two batches turns away the rest of the fill. The counts only set the room made in
        // advance; more rows than announced still fit, at the cost of growing.
        if (epoch == epoch_)
            empty(paths, assets);
    });
}

void ScanCache::fillHeld(const ProcessedFilesDatabase::CacheRows& rows, std::int64_t epoch)
{
    queue_.sync([&] {
        if (epoch == epoch_)
            take(rows, [&](ProcessedFilesDatabase::CacheRows::Text place) { return rows.text(place); });
    });
}

// With 100 live paths and 20 free slots the array is 120 long. Asking for 50 more reserves 150:
// twenty go into the free slots and thirty are appended, which fills it exactly.
void ScanCache::reserve(std::size_t paths)
{
    sync([&] {
        // Free slots are taken first; an array that would grow anyway grows
        // to what is asked rather than to twice its length.
        paths_.reserve(pathCount_ + paths);
        // Each new path may bring an asset of its own, so assets get the same headroom.
        assets_.reserve(assetCount_ + paths);
    });
}

// Slot numbers and text pointers taken earlier mean nothing after this. The epoch stays as it is,
// so a fill can empty the cache and carry on under the epoch it was given; clear() raises it
// separately.
void ScanCache::empty(std::size_t paths, std::size_t assets)
{
    texts_ = {};
    platform::releaseStorage(paths_);
    platform::releaseStorage(assets_);
    freePaths_ = none;
    freeAssets_ = none;
    pathCount_ = 0;
    assetCount_ = 0;
    keyCount_ = 0;
    // Room for every row up front spares the fill its regrowing: copying
    // grown arrays touches twice the memory.
    paths_.reserve(paths);
    assets_.reserve(assets);
    platform::adviseHugePages(paths_.data(), paths_.capacity() * sizeof(PathSlot));
    platform::adviseHugePages(assets_.data(), assets_.capacity() * sizeof(AssetSlot));
    auto makeBuckets = [](std::vector<std::uint32_t>& buckets, std::size_t entries) {
        platform::releaseStorage(buckets);
        buckets.reserve(bucketCountFor(entries));
        // The advice comes between reserve() and assign(), while the storage exists but has not
        // been written to.
        platform::adviseHugePages(buckets.data(), buckets.capacity() * sizeof(std::uint32_t));
        buckets.assign(bucketCountFor(entries), none);
    };
    makeBuckets(pathBuckets_, paths);
    makeBuckets(sizeBuckets_, paths);
    makeBuckets(assetBuckets_, assets);
    // Most assets have one hash key and a multisample or none.
    makeBuckets(keyBuckets_, assets);
}

// Adds to what the cache holds, so batches can follow one another. Asset rows go first: a primary
// path is then not known yet and gets its own text, which linkToAsset() trades for the path's text
// when that row arrives. The bytes left dead by this wait for the next change that compacts.
template <class Rows, class Text>
void ScanCache::take(Rows& rows, const Text& text)
{
    // The slots and texts that each row's look-ups reach lie anywhere in
    // arrays of megabytes. They are fetched ahead in stages (the bucket
    // first, then the slot at its head, then what that slot points at), so
    // that the waits for memory overlap instead of coming one after another.
    // A head may change before its row is reached: fetching is only a hint.
    constexpr std::size_t buckets = 12, heads = 6, beyond = 3;
    auto assetHead = [&](std::uint32_t tag) { return assetBuckets_[tag & (assetBuckets_.size() - 1)]; };
    // What the slot at the head of an asset's bucket points at: its
    // identifier's text and its first path.
    auto fetchBeyondAssetHead = [&](std::uint32_t tag) {
        if (const auto asset = assetHead(tag); asset != none) {
            __builtin_prefetch(assets_[asset].id);
            if (assets_[asset].firstPath != none)
                __builtin_prefetch(&paths_[assets_[asset].firstPath]);
        }
    };
    // Hashed once per row: the tag serves three fetch stages and then the insertion itself.
    std::vector<std::uint32_t> assetTags;
    assetTags.reserve(rows.assets.size());
    for (const auto& row : rows.assets)
        assetTags.push_back(textHash(text(row.assetID)));
    // At row 10 the loop asks for the bucket of row 22, the head slot of row 16 and whatever the
    // head slot of row 13 points at. Each stage reads what the stage before it fetched.
    for (std::size_t i = 0; i < rows.assets.size(); ++i) {
        if (i + buckets < rows.assets.size())
            __builtin_prefetch(&assetBuckets_[assetTags[i + buckets] & (assetBuckets_.size() - 1)]);
        if (i + heads < rows.assets.size())
            if (const auto asset = assetHead(assetTags[i + heads]); asset != none)
                __builtin_prefetch(&assets_[asset]);
        if (i + beyond < rows.assets.size())
            fetchBeyondAssetHead(assetTags[i + beyond]);
        // A later row of the same identifier replaces the earlier one.
        const auto& row = rows.assets[i];
        const auto asset = internAsset(text(row.assetID), assetTags[i]);
        setAssetRecord(asset, text(row.assetName), row.hashes,
                       row.primaryPath ? std::optional<std::string_view>(text(*row.primaryPath)) : std::nullopt);
    }
    // Spent: its memory serves the path rows' indexes.
    if constexpr (!std::is_const_v<Rows>)
        platform::releaseStorage(rows.assets);

    // The same for the path rows, each with three buckets.
    struct Tags {
        std::uint32_t path;
        std::uint32_t asset;
    };
    std::vector<Tags> tags;
    tags.reserve(rows.paths.size());
    for (const auto& row : rows.paths)
        tags.push_back({textHash(text(row.path)), textHash(text(row.assetID))});
    const auto count = rows.paths.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + buckets < count) {
            __builtin_prefetch(&pathBuckets_[tags[i + buckets].path & (pathBuckets_.size() - 1)]);
            __builtin_prefetch(&assetBuckets_[tags[i + buckets].asset & (assetBuckets_.size() - 1)]);
            __builtin_prefetch(&sizeBuckets_[sizeBucket(rows.paths[i + buckets].fileSize)]);
        }
        if (i + heads < count) {
            if (const auto path = pathBuckets_[tags[i + heads].path & (pathBuckets_.size() - 1)]; path != none)
                __builtin_prefetch(&paths_[path]);
            if (const auto asset = assetHead(tags[i + heads].asset); asset != none)
                __builtin_prefetch(&assets_[asset]);
            if (const auto sized = sizeBuckets_[sizeBucket(rows.paths[i + heads].fileSize)]; sized != none)
                __builtin_prefetch(&paths_[sized]);
        }
        if (i + beyond < count)
            fetchBeyondAssetHead(tags[i + beyond].asset);
        const auto& row = rows.paths[i];
        // A path may name an asset that had no row. internAsset() then makes a slot without a
        // record, which the hash look-ups report as unknown until a record is set.
        insertPath(text(row.path), tags[i].path, internAsset(text(row.assetID), tags[i].asset), row.fileSize,
                   row.modificationDate, row.isPrimary, row.isClone);
    }
}

void ScanCache::clear()
{
    struct Old {
        TextStore texts;
        std::vector<PathSlot> paths;
        std::vector<AssetSlot> assets;
        std::vector<std::uint32_t> pathBuckets, sizeBuckets, assetBuckets, keyBuckets;
    };
    auto old = queue_.sync([&] {
        // Raised in the same queue step that empties the cache, so no fill can slip in between
        // with the old epoch still valid.
        ++epoch_;
        // The storage is moved out before empty() runs, which then finds nothing large to free
        // while other callers wait for the queue.
        auto taken = std::make_shared<Old>(Old{std::move(texts_), std::move(paths_), std::move(assets_),
                                               std::move(pathBuckets_), std::move(sizeBuckets_),
                                               std::move(assetBuckets_), std::move(keyBuckets_)});
        empty(0, 0);
        return taken;
    });
    // Giving back big arrays takes time, so it happens on another queue once the cache is usable
    // again.
    release_.async([old = std::move(old)]() mutable { old.reset(); });
}

// --- Look-ups --------------------------------------------------------------

std::optional<std::string> ScanCache::assetIDForPath(const std::string& path)
{
    return sync([&]() -> std::optional<std::string> {
        const auto slot = findPath(path);
        if (slot == none)
            return std::nullopt;
        // Copied while still on the queue, because a later change may compact the store the view
        // points into.
        return std::string(idText(assets_[paths_[slot].asset]));
    });
}

std::optional<ScanCache::Stamp> ScanCache::stampForPath(const std::string& path)
{
    return sync([&]() -> std::optional<Stamp> {
        const auto slot = findPath(path);
        if (slot == none)
            return std::nullopt;
        return Stamp{paths_[slot].fileSize, paths_[slot].modificationDate};
    });
}

std::optional<CachedPathRecord> ScanCache::pathRecord(const std::string& path)
{
    return sync([&]() -> std::optional<CachedPathRecord> {
        const auto slot = findPath(path);
        if (slot == none)
            return std::nullopt;
        const auto& record = paths_[slot];
        return CachedPathRecord{std::string(idText(assets_[record.asset])), record.fileSize,
                                record.modificationDate, record.isPrimary, record.isClone};
    });
}

std::optional<ContentHashes> ScanCache::hashesForAsset(const std::string& assetID)
{
    return sync([&]() -> std::optional<ContentHashes> {
        const auto slot = findAsset(assetID);
        // A slot may exist just because a path names the asset. Without a record its hashes are
        // unknown, which is told apart from a record that has none.
        if (slot == none || !assets_[slot].hasRecord)
            return std::nullopt;
        return hashesOf(assets_[slot]);
    });
}

std::optional<CachedAssetRecord> ScanCache::assetRecord(const std::string& assetID)
{
    return sync([&]() -> std::optional<CachedAssetRecord> {
        const auto slot = findAsset(assetID);
        if (slot == none || !assets_[slot].hasRecord)
            return std::nullopt;
        const auto& asset = assets_[slot];
        CachedAssetRecord record;
        record.assetName.assign(asset.name, asset.nameSize);
        record.hashes = hashesOf(asset);
        if (asset.hasPrimary)
            record.primaryPath = std::string(primaryText(asset));
        return record;
    });
}

std::unordered_set<std::string> ScanCache::pathsForAsset(const std::string& assetID)
{
    return sync([&] {
        std::unordered_set<std::string> paths;
        const auto slot = findAsset(assetID);
        if (slot == none)
            return paths;
        for (auto path = assets_[slot].firstPath; path != none; path = paths_[path].assetNext)
            paths.emplace(pathText(paths_[path]));
        return paths;
    });
}

bool ScanCache::sizeHasOtherPath(std::uint64_t size, const std::string& path)
{
    return sync([&] {
        std::size_t count = 0;
        bool onlyOther = false;
        forEachPathOfSize(size, [&](std::uint32_t slot) {
            onlyOther = pathText(paths_[slot]) != path;
            return ++count < 2;
        });
        // Each path has one slot, so two entries of a size must include another path, and the walk
        // stops there. With only /a cached, asking for /a counts one and answers false, while
        // asking for /b answers true.
        return count >= 2 || (count == 1 && onlyOther);
    });
}

bool ScanCache::sizeHasSampledPeer(std::uint64_t size, const std::string& path)
{
    return sync([&] {
        bool found = false;
        forEachPathOfSize(size, [&](std::uint32_t slot) {
            if (pathText(paths_[slot]) == path)
                return true;
            const auto& asset = assets_[paths_[slot].asset];
            found = asset.hasRecord && hasMultisample(asset);
            return !found;
        });
        return found;
    });
}

// An asset without a record counts as incomplete, whatever the size.
bool ScanCache::assetIsComplete(std::uint32_t asset, std::uint64_t size, std::uint64_t smallFileLimit,
                                HashKind fullHashKind, std::int64_t sampleCount) const
{
    return assets_[asset].hasRecord &&
           hashesOf(assets_[asset]).isComplete(size, smallFileLimit, fullHashKind, sampleCount);
}

// A file that is unknown, or whose size or time no longer fits its record, means hashing at once.
// Otherwise only a mix counts: with one complete and one incomplete asset, the incomplete one
// might still match. A group that is all complete, all incomplete or empty answers false.
bool ScanCache::groupNeedsHashing(const std::vector<ListedPath>& files, std::uint64_t size,
                                  std::uint64_t smallFileLimit, HashKind fullHashKind, std::int64_t sampleCount)
{
    return sync([&] {
        bool sawComplete = false;
        std::vector<std::uint32_t> incomplete;
        std::uint32_t previousAsset = none;
        for (const auto& file : files) {
            const auto slot = findPath(file.path);
            if (slot == none)
                return true;
            const auto& record = paths_[slot];
            if (record.fileSize != size ||
                !sameRecordedTime(file.modificationDate, record.modificationDate, file.onShare))
                return true;
            // Only runs of the same asset are skipped. One that comes back later is judged again
            // and may be listed twice as incomplete, which does not change the answer.
            if (record.asset == previousAsset)
                continue;
            previousAsset = record.asset;
            if (assetIsComplete(record.asset, size, smallFileLimit, fullHashKind, sampleCount))
                sawComplete = true;
            else
                incomplete.push_back(record.asset);
        }
        if (!sawComplete || incomplete.empty())
            return false;
        // Only the stages of large files set a file apart by its head or tail.
        return size < smallFileLimit || !stageHashesSetApart(incomplete, size);
    });
}

// True when each given asset is unlike the other assets of the size by its head, or by head and
// tail together. If two share head h with tails t1 and t2, both are set apart. If one of those
// tails is missing, neither is, since the missing one could equal the other.
bool ScanCache::stageHashesSetApart(const std::vector<std::uint32_t>& assets, std::uint64_t size) const
{
    // Every asset of the size once, with how many share each head and each
    // head and tail; a head shared with an asset whose tail is unknown
    // cannot be told apart by the tail.
    std::unordered_set<std::uint32_t> ofSize;
    // Collected as a set, since an asset with two paths of this size would otherwise count its
    // head twice and seem to share it.
    forEachPathOfSize(size, [&](std::uint32_t slot) {
        ofSize.insert(paths_[slot].asset);
        return true;
    });
    if (ofSize.empty())
        return false;
    std::map<Digest, int> heads;
    std::map<std::pair<Digest, Digest>, int> headsAndTails;
    std::set<Digest> headsWithoutTail;
    for (auto asset : ofSize) {
        // An asset with no head could be the same content as any.
        if (!assets_[asset].hasRecord)
            return false;
        const auto hashes = hashesOf(assets_[asset]);
        if (!hashes.head)
            return false;
        ++heads[*hashes.head];
        if (hashes.tail)
            ++headsAndTails[{*hashes.head, *hashes.tail}];
        else
            headsWithoutTail.insert(*hashes.head);
    }
    // The heads are read unchecked here. The caller takes these assets from paths of this size, so
    // they are all in `ofSize`, and the loop above has already returned if one lacked a head.
    return std::all_of(assets.begin(), assets.end(), [&](std::uint32_t asset) {
        const auto hashes = hashesOf(assets_[asset]);
        if (heads[*hashes.head] == 1)
            return true;
        return hashes.tail && !headsWithoutTail.contains(*hashes.head) &&
               headsAndTails[{*hashes.head, *hashes.tail}] == 1;
    });
}

std::vector<ScanCache::DatedPath> ScanCache::unhashedEntries(std::uint64_t size,
                                                             const std::function<bool(std::string_view)>& listed,
                                                             std::uint64_t smallFileLimit, HashKind fullHashKind,
                                                             std::int64_t sampleCount)
{
    return sync([&] {
        std::vector<DatedPath> taken;
        std::vector<std::uint32_t> slots;
        forEachPathOfSize(size, [&](std::uint32_t slot) {
            slots.push_back(slot);
            return true;
        });
        // The chain's order depends on when paths were inserted. Sorting makes the path chosen for
        // an asset the same each time: the first in text order that is still eligible.
        std::sort(slots.begin(), slots.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return pathText(paths_[a]) < pathText(paths_[b]); });
        std::unordered_set<std::uint32_t> takenAssets;
        for (auto slot : slots) {
            const auto& record = paths_[slot];
            const std::string_view path = pathText(record);
            if (listed(path) || !assets_[record.asset].hasRecord)
                continue;
            if (assetIsComplete(record.asset, size, smallFileLimit, fullHashKind, sampleCount))
                continue;
            // One path per asset is enough, as its paths share one record. Listed paths were
            // skipped before this point and do not use up their asset: with /a listed and /b and
            // /c free, /b is taken.
            if (takenAssets.insert(record.asset).second)
                taken.push_back(DatedPath{std::string(path), record.modificationDate});
        }
        return taken;
    });
}

// An asset matches if it shares any one of the three keys, and the set keeps it from being named
// twice when it shares several. A multisample alone is not enough, so hashes with nothing more
// return before the queue is entered. The order of the result is unspecified.
std::vector<std::string> ScanCache::matchingAssets(const ContentHashes& hashes)
{
    if (!hasKey(sha256Key, hashes) && !hasKey(md5Key, hashes) && !hasKey(sampledKey, hashes))
        return {};
    return sync([&] {
        std::unordered_set<std::uint32_t> candidates;
        for (auto kind : {sha256Key, md5Key, sampledKey}) {
            if (!hasKey(kind, hashes))
                continue;
            for (auto entry = keyBuckets_[keyBucket(keyHash(kind, hashes))]; entry != none;
                 entry = assets_[entry / keyKinds].keyNext[entry % keyKinds])
                if (keyMatches(entry, kind, hashes))
                    candidates.insert(entry / keyKinds);
        }
        std::vector<std::string> result;
        // A record can outlast its paths until removeEmptyAssets() runs; such an asset has no file
        // to offer.
        for (auto asset : candidates)
            if (assets_[asset].firstPath != none)
                result.emplace_back(idText(assets_[asset]));
        return result;
    });
}

std::vector<ScanCache::PathEntry> ScanCache::allPaths()
{
    return sync([&] {
        std::vector<PathEntry> entries;
        entries.reserve(pathCount_);
        // Free slots stay in the array among the used ones, so each slot is tested. The entries
        // come out in slot order, not sorted.
        for (const auto& slot : paths_)
            if (slot.live)
                entries.push_back(PathEntry{std::string(pathText(slot)), std::string(idText(assets_[slot.asset])),
                                            slot.fileSize, slot.isClone});
        return entries;
    });
}

ScanCache::PathSnapshot ScanCache::pathSnapshot()
{
    return sync([&] {
        PathSnapshot snapshot;
        snapshot.paths.reserve(pathCount_);
        platform::adviseHugePages(snapshot.paths.data(), snapshot.paths.capacity() * sizeof(PathView));
        // A path's asset lies anywhere in the asset array: it is asked for a
        // few paths ahead, so that the waits for memory overlap.
        constexpr std::size_t ahead = 8;
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            if (i + ahead < paths_.size() && paths_[i + ahead].live)
                __builtin_prefetch(&assets_[paths_[i + ahead].asset]);
            const auto& slot = paths_[i];
            if (slot.live)
                snapshot.paths.push_back({pathText(slot), idText(assets_[slot.asset]), slot.fileSize, slot.isClone});
        }
        // The snapshot's texts are views rather than copies. Its share of the store keeps their
        // bytes in place when the cache later moves to another store through compaction or
        // clear().
        snapshot.texts = texts_.share();
        return snapshot;
    });
}

std::vector<ScanCache::AssetPath> ScanCache::pathsUnder(const std::string& folder)
{
    return pathsUnder(folder, {});
}

std::vector<ScanCache::AssetPath> ScanCache::pathsUnder(const std::string& folder,
                                                        const std::unordered_set<std::string_view>& except)
{
    // The closing slash keeps sibling names out: for /a/b the prefix is /a/b/, which takes /a/b/c
    // but not /a/bc. The folder's own path lacks the slash and is compared separately. An empty
    // folder becomes /, which takes every absolute path.
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/')
        prefix.push_back('/');
    return sync([&] {
        std::vector<AssetPath> entries;
        // There is no index by folder, so the cost follows the whole slot array and not the number
        // of matches.
        for (const auto& slot : paths_) {
            if (!slot.live)
                continue;
            const auto path = pathText(slot);
            if ((path.starts_with(prefix) || path == folder) && !except.contains(path))
                entries.push_back(AssetPath{std::string(idText(assets_[slot.asset])), std::string(path)});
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
        // The path first: a primary that names it then shares its text
        // rather than storing it again, as dead bytes once the path is in.
        const auto asset = internAsset(assetID);
        insertPath(path, asset, fileSize, modificationDate, isPrimary, isClone);
        // Without a primary given, the added path becomes the asset's primary.
        setAssetRecord(asset, assetName, hashes, primaryPath ? *primaryPath : path);
        compactTexts();
    });
}

// Puts the path under the asset, moving it there if the cache already has it elsewhere. No asset
// record is written, and an earlier name of the file is not removed here: that takes a
// removePath() of its own.
void ScanCache::renamePath(const std::string& path, const std::string& assetID, std::uint64_t fileSize,
                           platform::Date modificationDate, bool isPrimary, bool isClone)
{
    sync([&] {
        insertPath(path, internAsset(assetID), fileSize, modificationDate, isPrimary, isClone);
        compactTexts();
    });
}

void ScanCache::removePath(const std::string& assetID, const std::string& path)
{
    sync([&] {
        const auto slot = findPath(path);
        if (slot == none)
            return;
        const auto recordAsset = paths_[slot].asset;
        unlinkFromSize(slot);
        // Its asset's primary, if it was this path, keeps its own copy of
        // the text, so that the comparison below sees it.
        unlinkFromAsset(slot);
        // The caller names the asset it knows of; a scan may have moved the
        // path to another asset since. Both let go of it, so no asset keeps
        // a path the cache no longer has.
        for (const auto owner : {findAsset(assetID), recordAsset}) {
            // Both owners may be the same slot; the second pass then finds the primary already
            // gone.
            if (owner == none)
                continue;
            auto& asset = assets_[owner];
            if (asset.hasRecord && asset.hasPrimary && primaryText(asset) == path)
                setPrimary(owner, std::nullopt);
        }
        // Comes after the unlinking because it empties the slot, links and text included. An asset
        // left without paths stays until removeEmptyAssets().
        removePathSlot(slot);
        compactTexts();
    });
}

// Hashes that are given replace the old ones, and absent ones leave them as they were. Nothing
// happens for an asset without a record.
void ScanCache::updateAssetHashes(const std::string& assetID, const std::optional<Multisample>& multisample,
                                  const std::optional<platform::DigestValue>& md5,
                                  const std::optional<platform::DigestValue>& sha256,
                                  const std::optional<platform::DigestValue>& head,
                                  const std::optional<platform::DigestValue>& tail)
{
    sync([&] {
        const auto slot = findAsset(assetID);
        if (slot == none || !assets_[slot].hasRecord)
            return;
        auto hashes = hashesOf(assets_[slot]);
        // The old entries can be found only through the old values, so they leave the index before
        // anything changes. All keys are taken out and put back, because one new value can create
        // another key: a tail added to a head, a multisample and a count makes the sampled key
        // possible.
        unindexHashes(slot, hashes);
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
        auto& asset = assets_[slot];
        texts_.release(asset.hashesSize);
        std::array<char, packedHashesLimit> packed;
        asset.hashesSize = static_cast<std::uint32_t>(packHashes(hashes, packed)) & packedSizeMask;
        asset.hashes = texts_.store({packed.data(), asset.hashesSize});
        indexHashes(slot, hashes);
        compactTexts();
    });
}

void ScanCache::reassignPaths(const std::string& fromAssetID, const std::string& toAssetID)
{
    sync([&] {
        const auto from = findAsset(fromAssetID);
        // An unknown asset, or one that has not had paths, has nothing to move, and the target is
        // then not created either.
        if (from == none || !assets_[from].hasPaths)
            return;
        if (fromAssetID == toAssetID) {
            // Moving an asset's paths onto itself only clears their primary flag.
            for (auto path = assets_[from].firstPath; path != none; path = paths_[path].assetNext)
                paths_[path].isPrimary = false;
            return;
        }
        const auto to = internAsset(toAssetID);
        assets_[to].hasPaths = true;
        // Unlinking changes the head, so the loop starts from it each time. A list a, b, c arrives
        // in front of the target's own as c, b, a. The source keeps hasPaths with no path left,
        // which marks it for removeEmptyAssets().
        while (assets_[from].firstPath != none) {
            const auto path = assets_[from].firstPath;
            unlinkFromAsset(path);
            paths_[path].isPrimary = false;
            linkToAsset(path, to);
        }
        compactTexts();
    });
}

std::vector<std::string> ScanCache::removeEmptyAssets()
{
    return sync([&] {
        std::vector<std::string> removed;
        for (std::uint32_t slot = 0; slot < assets_.size(); ++slot) {
            auto& asset = assets_[slot];
            // hasPaths with an empty list means the asset had paths and lost them. An asset that
            // has only a record, as from a row without paths, is not touched.
            if (!asset.live || !asset.hasPaths || asset.firstPath != none)
                continue;
            removed.emplace_back(idText(asset));
            // Cleared together with the record below, since releaseAssetIfUnused() keeps a slot
            // that still has either. The identifier has been copied out by then.
            asset.hasPaths = false;
            // The hash indexes let go of it with its record.
            dropAssetRecord(slot);
            releaseAssetIfUnused(slot);
        }
        compactTexts();
        return removed;
    });
}

// --- Diagnostics -------------------------------------------------------------

std::vector<std::string> ScanCache::invariantViolations()
{
    // Checks the indexes both ways: each live record must be reachable through its chains, and
    // each chain may name only records that belong there. Faults are gathered as texts, so one
    // call can report several.
    return sync([&] {
        std::vector<std::string> problems;
        std::size_t livePaths = 0;
        for (std::uint32_t slot = 0; slot < paths_.size(); ++slot) {
            const auto& record = paths_[slot];
            if (!record.live)
                continue;
            ++livePaths;
            const std::string path(pathText(record));
            if (findPath(path) != slot)
                problems.push_back("path " + path + " missing from pathIndex");
            bool inSize = false;
            forEachPathOfSize(record.fileSize, [&](std::uint32_t other) {
                inSize = other == slot;
                return !inSize;
            });
            if (!inSize)
                problems.push_back("path " + path + " missing from sizeIndex " + std::to_string(record.fileSize));
            const auto& asset = assets_[record.asset];
            bool inAsset = false;
            for (auto other = asset.live && asset.hasPaths ? asset.firstPath : none; other != none && !inAsset;
                 other = paths_[other].assetNext)
                inAsset = other == slot;
            if (!inAsset)
                problems.push_back("path " + path + " missing from assetPaths " + std::string(idText(asset)));
        }
        if (livePaths != pathCount_)
            problems.push_back("pathIndex counts " + std::to_string(pathCount_) + " paths, holds " +
                               std::to_string(livePaths));
        for (std::size_t bucket = 0; bucket < sizeBuckets_.size(); ++bucket) {
            auto previous = none;
            for (auto slot = sizeBuckets_[bucket]; slot != none; previous = slot, slot = paths_[slot].sizeNext) {
                const auto& record = paths_[slot];
                // A broken link makes the rest of the chain meaningless, so the walk stops at the
                // first. The back link also ends a walk in a circle, since a slot reached again
                // comes after another slot than the one it names.
                if (!record.live || sizeBucket(record.fileSize) != bucket || record.sizePrevious != previous) {
                    problems.push_back("sizeIndex " + std::to_string(record.fileSize) + " names " +
                                       std::string(pathText(record)));
                    break;
                }
            }
        }
        std::size_t liveAssets = 0;
        for (std::uint32_t slot = 0; slot < assets_.size(); ++slot) {
            const auto& asset = assets_[slot];
            if (!asset.live)
                continue;
            ++liveAssets;
            const std::string assetID(idText(asset));
            // Comparing slot numbers also catches a second slot with the same identifier, as the
            // look-up returns only the first it meets.
            if (findAsset(assetID) != slot)
                problems.push_back("asset " + assetID + " missing from its index");
            if (!asset.hasRecord && !asset.hasPaths)
                problems.push_back("asset " + assetID + " has neither record nor paths");
            auto previous = none;
            for (auto path = asset.firstPath; path != none; previous = path, path = paths_[path].assetNext) {
                const auto& record = paths_[path];
                if (!asset.hasPaths || !record.live || record.asset != slot || record.assetPrevious != previous) {
                    problems.push_back("assetPaths " + assetID + " names " + std::string(pathText(record)));
                    break;
                }
            }
            // A shared primary follows the path's slot, so it must be a live path of this very
            // asset; otherwise the primary would turn into some other text.
            if (asset.primaryRef != none &&
                (!asset.hasPrimary || !paths_[asset.primaryRef].live || paths_[asset.primaryRef].asset != slot))
                problems.push_back("asset " + assetID + " takes its primary from a path it does not have");
            if (!asset.hasRecord)
                continue;
            const auto hashes = hashesOf(asset);
            for (auto kind : {sha256Key, md5Key, sampledKey, multisampleKey}) {
                if (!hasKey(kind, hashes))
                    continue;
                const auto entry = slot * keyKinds + kind;
                bool indexed = false;
                for (auto other = keyBuckets_[keyBucket(keyHash(kind, hashes))]; other != none && !indexed;
                     other = assets_[other / keyKinds].keyNext[other % keyKinds])
                    indexed = other == entry;
                if (!indexed)
                    problems.push_back("asset " + assetID +
                                       (kind == multisampleKey ? " missing from hashIndex" : " missing from keyIndex"));
            }
        }
        if (liveAssets != assetCount_)
            problems.push_back("assetIndex counts " + std::to_string(assetCount_) + " assets, holds " +
                               std::to_string(liveAssets));
        // Counted from the buckets themselves, so that entries left over or lost show up against
        // keyCount_.
        std::size_t keys = 0;
        for (std::size_t bucket = 0; bucket < keyBuckets_.size(); ++bucket) {
            for (auto entry = keyBuckets_[bucket]; entry != none;
                 entry = assets_[entry / keyKinds].keyNext[entry % keyKinds]) {
                ++keys;
                const auto& asset = assets_[entry / keyKinds];
                const auto kind = static_cast<KeyKind>(entry % keyKinds);
                if (!asset.live || !asset.hasRecord || !hasKey(kind, hashesOf(asset)) ||
                    keyBucket(keyHash(kind, hashesOf(asset))) != bucket) {
                    problems.push_back(std::string(kind == multisampleKey ? "hashIndex" : "keyIndex") + " names " +
                                       std::string(idText(asset)));
                    break;
                }
            }
        }
        if (keys != keyCount_)
            problems.push_back("keyIndex counts " + std::to_string(keyCount_) + " entries, holds " +
                               std::to_string(keys));
        return problems;
    });
}

// --- Queue-confined helpers ------------------------------------------------

bool ScanCache::hasKey(KeyKind kind, const ContentHashes& hashes)
{
    switch (kind) {
    case sha256Key:
        return hashes.sha256.has_value();
    case md5Key:
        return hashes.md5.has_value();
    case sampledKey:
        // All four parts or no key: the head, tail and multisample count together only with the
        // sample count they belong to.
        return hashes.samples && hashes.head && hashes.tail && hashes.multisample;
    case multisampleKey:
        return hashes.multisample.has_value();
    default:
        return false;
    }
}

// The kind must be one that hasKey() accepts for these hashes, as its parts are read unchecked.
// The kind goes in first, so equal bytes under different kinds hash apart. The array fits the
// longest key exactly: with 32-byte digests, 1 + 8 + 3 * 33 = 108 bytes.
std::size_t ScanCache::keyHash(KeyKind kind, const ContentHashes& hashes)
{
    // The key's parts as bytes, as its text would name them.
    std::array<char, 1 + sizeof(std::int64_t) + 3 * (1 + Digest::sha256Size)> bytes;
    std::size_t size = 0;
    bytes[size++] = static_cast<char>(kind);
    auto put = [&](const Digest& digest) {
        bytes[size++] = static_cast<char>(digest.size());
        std::memcpy(bytes.data() + size, digest.bytes().data(), digest.size());
        size += digest.size();
    };
    switch (kind) {
    case sha256Key:
        put(*hashes.sha256);
        break;
    case md5Key:
        put(*hashes.md5);
        break;
    case sampledKey:
        std::memcpy(bytes.data() + size, &*hashes.samples, sizeof(std::int64_t));
        size += sizeof(std::int64_t);
        put(*hashes.head);
        put(*hashes.tail);
        put(*hashes.multisample);
        break;
    default:
        put(*hashes.multisample);
        break;
    }
    return textHash({bytes.data(), size});
}

// Settles what a shared bucket leaves open, by comparing the values themselves. The caller has
// checked that `hashes` holds the key, so a field missing in the other asset compares as different
// and two absent values cannot match.
bool ScanCache::keyMatches(std::uint32_t entry, KeyKind kind, const ContentHashes& hashes) const
{
    if (entry % keyKinds != static_cast<std::uint32_t>(kind))
        return false;
    const auto other = hashesOf(assets_[entry / keyKinds]);
    switch (kind) {
    case sha256Key:
        return other.sha256 == hashes.sha256;
    case md5Key:
        return other.md5 == hashes.md5;
    case sampledKey:
        return other.samples == hashes.samples && other.head == hashes.head && other.tail == hashes.tail &&
               other.multisample == hashes.multisample;
    default:
        return other.multisample == hashes.multisample;
    }
}

// Good only until growBuckets() changes the table, so a bucket number is worked out afresh for
// each use.
std::size_t ScanCache::sizeBucket(std::uint64_t size) const { return mixed(size) & (sizeBuckets_.size() - 1); }

std::size_t ScanCache::keyBucket(std::size_t hash) const { return hash & (keyBuckets_.size() - 1); }

// The text is either that of one of the asset's paths or a copy of its own. Without a primary the
// view is empty, so callers look at hasPrimary to tell that from an empty text.
std::string_view ScanCache::primaryText(const AssetSlot& slot) const
{
    if (slot.primaryRef != none)
        return pathText(paths_[slot.primaryRef]);
    return {slot.primary, slot.primarySize};
}

std::uint32_t ScanCache::findPath(std::string_view path) const { return findPath(path, textHash(path)); }

// The tag must be textHash() of the same path: it picks the bucket and is compared first, so a
// wrong one hides a path that is there. An unknown path gives `none`.
std::uint32_t ScanCache::findPath(std::string_view path, std::uint32_t tag) const
{
    auto slot = pathBuckets_[tag & (pathBuckets_.size() - 1)];
    while (slot != none && (paths_[slot].tag != tag || pathText(paths_[slot]) != path))
        slot = paths_[slot].nextInBucket;
    return slot;
}

std::uint32_t ScanCache::findAsset(std::string_view assetID) const { return findAsset(assetID, textHash(assetID)); }

std::uint32_t ScanCache::findAsset(std::string_view assetID, std::uint32_t tag) const
{
    auto slot = assetBuckets_[tag & (assetBuckets_.size() - 1)];
    while (slot != none && (assets_[slot].tag != tag || idText(assets_[slot]) != assetID))
        slot = assets_[slot].nextInBucket;
    return slot;
}

std::uint32_t ScanCache::internAsset(std::string_view assetID) { return internAsset(assetID, textHash(assetID)); }

std::uint32_t ScanCache::internAsset(std::string_view assetID, std::uint32_t tag)
{
    if (const auto found = findAsset(assetID, tag); found != none)
        return found;
    // Counted before growing, so that the table already has room for the slot about to be linked.
    // The new slot has neither record nor paths; the caller must give it one, or nothing will ever
    // release it.
    ++assetCount_;
    growBuckets();
    const auto slot = takeSlot(assets_, freeAssets_, assetBuckets_, tag);
    assets_[slot].id = texts_.store(assetID);
    assets_[slot].idSize = static_cast<std::uint32_t>(assetID.size());
    return slot;
}

void ScanCache::releaseAssetIfUnused(std::uint32_t slot)
{
    const auto& asset = assets_[slot];
    if (!asset.live || asset.hasRecord || asset.hasPaths)
        return;
    // The size is read before giveBackSlot() empties the slot and wipes it.
    texts_.release(asset.idSize);
    giveBackSlot(assets_, slot, freeAssets_, assetBuckets_);
    --assetCount_;
}

ContentHashes ScanCache::hashesOf(const AssetSlot& slot) const
{
    return unpackHashes({slot.hashes, slot.hashesSize});
}

// Looks at the fields byte alone, which spares unpacking every digest for each path of a size.
bool ScanCache::hasMultisample(const AssetSlot& slot) const
{
    return slot.hashesSize > 0 && (static_cast<std::uint8_t>(slot.hashes[0]) & multisampleField);
}

void ScanCache::setAssetRecord(std::uint32_t slot, std::string_view name, const ContentHashes& hashes,
                               const std::optional<std::string_view>& primaryPath)
{
    // Replacing an asset record must not leave its old keys pointing at it.
    dropAssetRecord(slot);
    std::array<char, packedHashesLimit> packed;
    const auto packedSize = packHashes(hashes, packed);
    setPrimary(slot, primaryPath);
    auto& asset = assets_[slot];
    asset.hasRecord = true;
    // Mostly the last component of the primary path, whose stored bytes
    // serve for it: they stay in the store for as long as the store lives,
    // whatever becomes of the path, and a compaction copies the name apart.
    const auto primary = asset.hasPrimary ? primaryText(asset) : std::string_view();
    // For the primary /m/a.jpg and the name a.jpg, the name starts at byte 8 - 5 = 3 of the
    // primary's text. The flag records that no bytes were stored for it. An empty name would fit
    // the end of any text, so it is left out.
    asset.nameShared = !name.empty() && primary.ends_with(name);
    asset.name = asset.nameShared ? primary.data() + (primary.size() - name.size()) : texts_.store(name);
    asset.nameSize = static_cast<std::uint32_t>(name.size());
    asset.hashes = texts_.store({packed.data(), packedSize});
    asset.hashesSize = static_cast<std::uint32_t>(packedSize) & packedSizeMask;
    indexHashes(slot, hashes);
}

void ScanCache::dropAssetRecord(std::uint32_t slot)
{
    if (!assets_[slot].hasRecord)
        return;
    // The keys are worked out from the packed hashes, so they leave the index while that text is
    // still in the record.
    unindexHashes(slot, hashesOf(assets_[slot]));
    setPrimary(slot, std::nullopt);
    auto& asset = assets_[slot];
    // A shared name never had bytes of its own. Counting it here would mark living bytes as dead
    // and bring a compaction too early.
    texts_.release((asset.nameShared ? 0 : asset.nameSize) + asset.hashesSize);
    asset.hasRecord = false;
    asset.nameShared = false;
    asset.name = asset.hashes = nullptr;
    asset.nameSize = asset.hashesSize = 0;
}

void ScanCache::setPrimary(std::uint32_t slot, const std::optional<std::string_view>& primaryPath)
{
    auto& asset = assets_[slot];
    // Only a copy of the asset's own becomes dead. Text shared with a path still belongs to that
    // path.
    if (asset.hasPrimary && asset.primaryRef == none)
        texts_.release(asset.primarySize);
    asset.hasPrimary = primaryPath.has_value();
    asset.primary = nullptr;
    asset.primarySize = 0;
    asset.primaryRef = none;
    if (!primaryPath)
        return;
    // Mostly one of the asset's own paths, whose text serves for both; an
    // asset has few paths, so they are looked through first.
    const auto tag = textHash(*primaryPath);
    int looked = 0;
    for (auto path = asset.firstPath; path != none && looked < 8; path = paths_[path].assetNext, ++looked) {
        if (paths_[path].tag == tag && pathText(paths_[path]) == *primaryPath) {
            asset.primaryRef = path;
            return;
        }
    }
    // With three paths all have been looked at and the index is not asked. At eight the list may
    // go on, so one look-up in the index replaces walking the rest.
    if (looked == 8) {
        // The path must belong to this asset. A reference into another asset's path would not be
        // undone by unlinkFromAsset(), which looks only at the asset the path leaves.
        if (const auto path = findPath(*primaryPath); path != none && paths_[path].asset == slot) {
            asset.primaryRef = path;
            return;
        }
    }
    asset.primary = texts_.store(*primaryPath);
    asset.primarySize = static_cast<std::uint32_t>(primaryPath->size());
}

void ScanCache::indexHashes(std::uint32_t slot, const ContentHashes& hashes)
{
    constexpr KeyKind kinds[] = {sha256Key, md5Key, sampledKey, multisampleKey};
    keyCount_ += static_cast<std::size_t>(
        std::count_if(std::begin(kinds), std::end(kinds), [&](KeyKind kind) { return hasKey(kind, hashes); }));
    // Grown before any bucket head is taken, since growing rewrites the buckets. The new keys are
    // already counted but not linked, so the rebuild leaves them to the loop below.
    growBuckets();
    for (auto kind : kinds) {
        if (!hasKey(kind, hashes))
            continue;
        auto& head = keyBuckets_[keyBucket(keyHash(kind, hashes))];
        assets_[slot].keyNext[kind] = head;
        // One number names both the asset and the key. If keyKinds is 4, slot 5 with kind 2 gives
        // 22; dividing gives back 5 and the remainder is 2.
        head = slot * keyKinds + kind;
    }
}

// The hashes must be those the asset was indexed with, or the search goes to other buckets and
// stale entries stay behind. A key that is not found is passed over without lowering the count.
void ScanCache::unindexHashes(std::uint32_t slot, const ContentHashes& hashes)
{
    for (auto kind : {sha256Key, md5Key, sampledKey, multisampleKey}) {
        if (!hasKey(kind, hashes))
            continue;
        const auto entry = slot * keyKinds + kind;
        auto* link = &keyBuckets_[keyBucket(keyHash(kind, hashes))];
        while (*link != none && *link != entry)
            link = &assets_[*link / keyKinds].keyNext[*link % keyKinds];
        if (*link == none)
            continue;
        *link = assets_[slot].keyNext[kind];
        assets_[slot].keyNext[kind] = none;
        --keyCount_;
    }
}

void ScanCache::insertPath(std::string_view path, std::uint32_t asset, std::uint64_t fileSize,
                           platform::Date modificationDate, bool isPrimary, bool isClone)
{
    insertPath(path, textHash(path), asset, fileSize, modificationDate, isPrimary, isClone);
}

void ScanCache::insertPath(std::string_view path, std::uint32_t tag, std::uint32_t asset, std::uint64_t fileSize,
                           platform::Date modificationDate, bool isPrimary, bool isClone)
{
    // One look-up for the new path and an earlier record of it alike: a load
    // inserts a million.
    auto slot = findPath(path, tag);
    if (slot != none) {
        // A path that occurs twice keeps its last record, and only that
        // record's size and asset point at it.
        unlinkFromSize(slot);
        // The old asset keeps hasPaths even if this was its last path. If its primary shared this
        // text it takes a copy here, and linkToAsset() trades that back when the path returns to
        // the same asset.
        unlinkFromAsset(slot);
    } else {
        ++pathCount_;
        // Must come before the slot is taken. A rebuild links every live path by size, so a new
        // slot already marked live would be linked there once and then again below, which breaks
        // the chain.
        growBuckets();
        slot = takeSlot(paths_, freePaths_, pathBuckets_, tag);
        paths_[slot].path = texts_.store(path);
        paths_[slot].pathSize = static_cast<std::uint32_t>(path.size()) & pathSizeMask;
    }
    auto& record = paths_[slot];
    // Set while the slot is off its size chain, because both linking and unlinking find the bucket
    // through this value. Changing it on a linked slot would make unlinkFromSize() write to the
    // wrong bucket.
    record.fileSize = fileSize;
    record.modificationDate = modificationDate;
    record.isPrimary = isPrimary;
    record.isClone = isClone;
    linkToSize(slot);
    assets_[asset].hasPaths = true;
    linkToAsset(slot, asset);
}

// The slot goes in at the head and must be off its old chain. The links run both ways so that a
// path can leave a crowded size without a walk from the head.
void ScanCache::linkToSize(std::uint32_t slot)
{
    auto& head = sizeBuckets_[sizeBucket(paths_[slot].fileSize)];
    paths_[slot].sizePrevious = none;
    paths_[slot].sizeNext = head;
    if (head != none)
        paths_[head].sizePrevious = slot;
    head = slot;
}

void ScanCache::unlinkFromSize(std::uint32_t slot)
{
    auto& record = paths_[slot];
    // No previous slot means this one is the bucket's head, so the bucket itself has to be moved
    // on.
    if (record.sizePrevious != none)
        paths_[record.sizePrevious].sizeNext = record.sizeNext;
    else
        sizeBuckets_[sizeBucket(record.fileSize)] = record.sizeNext;
    if (record.sizeNext != none)
        paths_[record.sizeNext].sizePrevious = record.sizePrevious;
    record.sizePrevious = record.sizeNext = none;
}

void ScanCache::linkToAsset(std::uint32_t slot, std::uint32_t assetSlot)
{
    auto& record = paths_[slot];
    auto& asset = assets_[assetSlot];
    record.asset = assetSlot;
    record.assetPrevious = none;
    record.assetNext = asset.firstPath;
    if (asset.firstPath != none)
        paths_[asset.firstPath].assetPrevious = slot;
    asset.firstPath = slot;
    // A primary that names this path shares its text from now on.
    if (asset.hasPrimary && asset.primaryRef == none && primaryText(asset) == pathText(record)) {
        // After a load this is the usual way a primary comes to share its text, as assets go in
        // before their paths.
        texts_.release(asset.primarySize);
        asset.primary = nullptr;
        asset.primarySize = 0;
        asset.primaryRef = slot;
    }
}

void ScanCache::unlinkFromAsset(std::uint32_t slot)
{
    // The record still names the asset afterwards, and hasPaths stays set, so the caller links the
    // path elsewhere or removes its slot next.
    auto& record = paths_[slot];
    auto& asset = assets_[record.asset];
    if (record.assetPrevious != none)
        paths_[record.assetPrevious].assetNext = record.assetNext;
    else
        asset.firstPath = record.assetNext;
    if (record.assetNext != none)
        paths_[record.assetNext].assetPrevious = record.assetPrevious;
    record.assetPrevious = record.assetNext = none;
    // The primary keeps the text of a path that leaves its asset.
    if (asset.primaryRef == slot) {
        // The copy is made while the path's text is still at hand, so this must run before
        // removePathSlot().
        asset.primaryRef = none;
        asset.primary = texts_.store(pathText(record));
        asset.primarySize = record.pathSize;
    }
}

// The slot must already be off its size and asset lists: giving it back undoes only the path's
// bucket chain, and links left in other slots would lead to an empty one.
void ScanCache::removePathSlot(std::uint32_t slot)
{
    texts_.release(paths_[slot].pathSize);
    giveBackSlot(paths_, slot, freePaths_, pathBuckets_);
    --pathCount_;
}

void ScanCache::growBuckets()
{
    // Grows when entries outnumber buckets: the 17th path finds 16 buckets and gets 32. Callers
    // raise the count first and link afterwards.
    if (pathCount_ > pathBuckets_.size()) {
        // Twice the room, as a load leaves it: buckets for four times the
        // entries would cost a path more bytes than its slot saves.
        pathBuckets_.assign(bucketCountFor(pathCount_), none);
        sizeBuckets_.assign(pathBuckets_.size(), none);
        for (std::uint32_t slot = 0; slot < paths_.size(); ++slot) {
            auto& record = paths_[slot];
            if (!record.live)
                continue;
            auto& head = pathBuckets_[record.tag & (pathBuckets_.size() - 1)];
            record.nextInBucket = head;
            head = slot;
            // Both links are written anew and all heads were reset above, so the old size links
            // need no clearing.
            linkToSize(slot);
        }
    }
    if (assetCount_ > assetBuckets_.size()) {
        assetBuckets_.assign(bucketCountFor(assetCount_), none);
        for (std::uint32_t slot = 0; slot < assets_.size(); ++slot) {
            auto& asset = assets_[slot];
            if (!asset.live)
                continue;
            auto& head = assetBuckets_[asset.tag & (assetBuckets_.size() - 1)];
            asset.nextInBucket = head;
            head = slot;
        }
    }
    if (keyCount_ > keyBuckets_.size()) {
        // Only the entries already linked move; the caller links new ones.
        std::vector<std::uint32_t> entries;
        // The entries are gathered before any is linked again, because linking overwrites the same
        // keyNext fields this walk follows.
        for (auto head : keyBuckets_)
            for (auto entry = head; entry != none; entry = assets_[entry / keyKinds].keyNext[entry % keyKinds])
                entries.push_back(entry);
        keyBuckets_.assign(bucketCountFor(keyCount_), none);
        for (auto entry : entries) {
            const auto kind = static_cast<KeyKind>(entry % keyKinds);
            // Keys have no stored tag, so their place is worked out again from the packed hashes.
            // That works because an asset's keys leave the index before its hashes change.
            auto& head = keyBuckets_[keyBucket(keyHash(kind, hashesOf(assets_[entry / keyKinds])))];
            assets_[entry / keyKinds].keyNext[kind] = head;
            head = entry;
        }
    }
}

// Moves every living text, so callers run it last, when they hold no views into the store any
// more. Slot numbers and chains stay as they are.
void ScanCache::compactTexts()
{
    if (!texts_.mostlyDead())
        return;
    TextStore fresh;
    for (auto& record : paths_)
        if (record.live)
            record.path = fresh.store(pathText(record));
    for (auto& asset : assets_) {
        if (!asset.live)
            continue;
        asset.id = fresh.store(idText(asset));
        if (asset.hasRecord) {
            asset.name = fresh.store({asset.name, asset.nameSize});
            // The name now has bytes of its own, which dropAssetRecord() must count as dead when
            // the record goes. A primary that refers to a path needs nothing here, as it finds the
            // moved text through the slot.
            asset.nameShared = false;
            asset.hashes = fresh.store({asset.hashes, asset.hashesSize});
        }
        if (asset.hasPrimary && asset.primaryRef == none)
            asset.primary = fresh.store({asset.primary, asset.primarySize});
    }
    // The old store is let go only now, since each copy above reads from it.
    texts_ = std::move(fresh);
}

}  // namespace geminor
