// Read-only queries over assets and asset_paths: one asset with its paths, the
// duplicated assets, counts, the scan-cache load, the report hashes, stale
// verifications, and the range test that lets the purge skip its full check.

#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/SQLiteStatement.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "foundation/LogManager.h"

namespace geminor {

namespace {

// SQLite takes a positive cache_size as pages and a negative one as kibibytes.
constexpr const char* fullCacheReadCacheSize = "PRAGMA cache_size = 32;";  // pages

// A batch's texts are placed by 32-bit offsets: a batch ends before they
// could outgrow them, whatever its row count allows.
constexpr std::size_t rowTextsLimit = std::size_t{1} << 30;

// NULL gives none, so a missing date stays apart from a stored 0. The seconds are read as a whole
// number, whereas loadFullCache reads file_modification_date as a real, so the two can differ by a
// fraction of a second.
std::optional<platform::Date> optionalDate(const SQLiteStatement& statement, int column)
{
    auto seconds = statement.optionalInt64(column);
    if (!seconds)
        return std::nullopt;
    return platform::Date(static_cast<double>(*seconds));
}

// SQLite integers are signed; the cast keeps the bits, so a stored -1 would come out as
// 18446744073709551615, not as 0.
std::uint64_t unsignedSize(const SQLiteStatement& statement, int column)
{
    return static_cast<std::uint64_t>(statement.int64(column));
}

// The last scan from the latest last_seen_date; none unless it is positive.
std::optional<platform::Date> lastScanOf(std::int64_t seconds)
{
    if (seconds <= 0)
        return std::nullopt;
    return platform::Date(static_cast<double>(seconds));
}

// A flag column read as a 32-bit signed integer.
std::int32_t flag(const SQLiteStatement& statement, int column)
{
    // Only the low 32 bits count. The callers test the result differently: assetRecord and
    // loadFullCache take any nonzero value as true, duplicateRows only 1.
    return static_cast<std::int32_t>(statement.int64(column));
}

}  // namespace

// Runs two queries, the asset's row and then its paths, without hopping: the caller must already
// be on the database queue. None means that the asset query could not be prepared or gave no row.
// If only the path query cannot be prepared, the record comes back without paths.
std::optional<ProcessedFilesDatabase::AssetRecord> ProcessedFilesDatabase::assetRecord(const std::string& assetID)
{
    assertOnQueue("ProcessedFilesDatabase::assetRecord");
    AssetRecord record;
    {
        auto asset = prepare(
            "    SELECT asset_name, multisample_hash, md5_hash, sha256_hash,"
            "           first_seen_date, last_action_date, primary_path, head_hash, tail_hash, middle_samples"
            "    FROM assets WHERE asset_id = ?;");
        if (!asset)
            return std::nullopt;
        asset.bindText(1, std::string_view(assetID));
        if (!asset.stepRow())
            return std::nullopt;
        record.assetID = assetID;
        record.assetName = asset.text(0);
        record.hashes.multisample = asset.digest(1);
        record.hashes.md5 = asset.digest(2);
        record.hashes.sha256 = asset.digest(3);
        record.firstSeenDate = optionalDate(asset, 4);
        record.lastActionDate = optionalDate(asset, 5);
        record.primaryPath = asset.text(6);
        record.hashes.head = asset.digest(7);
        record.hashes.tail = asset.digest(8);
        record.hashes.samples = asset.optionalInt64(9);
    }
    // Primary paths come first, then the most recently seen. SQLite sorts NULL below every value,
    // so under DESC a path without a date comes last.
    auto paths = prepare(
        "    SELECT path, file_size, file_modification_date, first_seen_date, last_seen_date,"
        "           is_primary, is_clone, verify_method, verify_hash"
        "    FROM asset_paths WHERE asset_id = ?"
        "    ORDER BY is_primary DESC, last_seen_date DESC;");
    if (!paths)
        return record;
    paths.bindText(1, std::string_view(assetID));
    while (paths.stepRow()) {
        PathRecord path;
        path.path = paths.textOrEmpty(0);
        path.fileSize = unsignedSize(paths, 1);
        path.fileModificationDate = optionalDate(paths, 2);
        path.firstSeenDate = optionalDate(paths, 3);
        path.lastSeenDate = optionalDate(paths, 4);
        path.isPrimary = flag(paths, 5) != 0;
        path.isClone = flag(paths, 6) != 0;
        path.verifyMethod = paths.text(7);
        path.verifyHash = paths.text(8);
        record.paths.push_back(std::move(path));
    }
    return record;
}

// Copies each row out inside the callback, because the batch's texts are cleared before the next
// batch is filled. An empty result can mean no duplicates or a query that could not be prepared.
std::vector<ProcessedFilesDatabase::DuplicateRow> ProcessedFilesDatabase::duplicateRows()
{
    std::vector<DuplicateRow> rows;
    // In batches: one batch of every text would add its buffer to the rows.
    duplicateRows(5'000, [&rows](DuplicateRowBatch& batch) {
        rows.reserve(rows.size() + batch.assets.size());
        for (const auto& asset : batch.assets)
            rows.push_back(batch.row(asset));
    });
    return rows;
}

// Turns a packed entry into a row of its own by looking up each offset and length in the batch's
// texts. An asset's paths form one run in the batch's path list: with firstPath 4 and pathCount 3,
// the loop copies entries 4, 5 and 6.
ProcessedFilesDatabase::DuplicateRow ProcessedFilesDatabase::DuplicateRowBatch::row(const Asset& asset) const
{
    DuplicateRow row;
    row.assetID = text(asset.assetID);
    row.assetName = text(asset.assetName);
    if (asset.primaryPath)
        row.primaryPath = std::string(text(*asset.primaryPath));
    row.paths.reserve(asset.pathCount);
    for (auto i = asset.firstPath; i < asset.firstPath + asset.pathCount; ++i)
        row.paths.push_back(DuplicatePath{std::string(text(paths[i].path)), paths[i].fileSize, paths[i].isPrimary,
                                          paths[i].isClone});
    return row;
}

// Streams the assets that have two or more paths, calling `take` when a limit is reached and once
// more for the rest. The limits are tested only when the asset changes, so an asset's paths are
// never split between batches, and a batch may pass the text limit by one asset's paths. `take`
// runs on the database queue and the batch is reused after it returns, so it must copy what it
// keeps.
void ProcessedFilesDatabase::duplicateRows(std::size_t batchSize,
                                           const std::function<void(DuplicateRowBatch&)>& take)
{
    hop().sync([&] {
        DuplicateRowBatch batch;
        // The grouping below depends on the sort by asset_id: in another order, one asset could
        // open several entries. The join leaves out paths whose asset row is missing.
        auto statement = prepare(
            "    SELECT a.asset_id, a.asset_name, a.primary_path,"
            "           ap.path, ap.file_size, ap.is_primary, ap.is_clone, ap.last_seen_date"
            "    FROM assets a"
            "    JOIN asset_paths ap ON a.asset_id = ap.asset_id"
            "    WHERE a.asset_id IN ("
            "        SELECT asset_id FROM asset_paths GROUP BY asset_id HAVING COUNT(*) > 1"
            "    )"
            "    ORDER BY a.asset_id, ap.is_primary DESC, ap.last_seen_date DESC;");
        // Rows arrive grouped by asset, so each entry is complete when the asset changes.
        while (statement && statement.stepRow()) {
            const auto assetID = statement.textView(0);
            if (batch.assets.empty() || batch.text(batch.assets.back().assetID) != assetID) {
                if (batch.assets.size() >= batchSize || batch.texts.size() >= rowTextsLimit) {
                    take(batch);
                    batch.texts.clear();
                    batch.assets.clear();
                    batch.paths.clear();
                }
                const auto id = batch.add(assetID);
                const auto name = batch.add(statement.textView(1));
                const auto primary = statement.isNull(2)
                                         ? std::nullopt
                                         : std::optional<DuplicateRowBatch::Text>(batch.add(statement.textView(2)));
                // The index the next path will get is the start of this asset's run: with 7 paths
                // in the batch it is 7. The count starts at 0 and grows with each row.
                batch.assets.push_back({id, name, primary, static_cast<std::uint32_t>(batch.paths.size()), 0});
            }
            batch.paths.push_back({batch.add(statement.textView(3)), unsignedSize(statement, 4),
                                   flag(statement, 5) == 1, flag(statement, 6) == 1});
            ++batch.assets.back().pathCount;
        }
        if (!batch.assets.empty())
            take(batch);
    });
}

// Takes the duplicate counts from rows already loaded, so only the asset count needs a query. One
// path of each group is not counted as a duplicate: groups of 3 and 2 paths give 2 groups and 3
// duplicate files. A write between loading the rows and this call shows in the asset count only.
ProcessedFilesDatabase::Statistics ProcessedFilesDatabase::statistics(const std::vector<DuplicateRow>& rows)
{
    Statistics counts;
    counts.duplicateGroups = static_cast<std::int64_t>(rows.size());
    for (const auto& row : rows)
        counts.duplicateFiles += static_cast<std::int64_t>(row.paths.size()) - 1;
    counts.assets = assetCount();
    return counts;
}

std::int64_t ProcessedFilesDatabase::assetCount()
{
    return hop().sync([this] { return assetCountOnQueue(); });
}

// For callers already on the database queue, such as `statistics`; assetCount hops there first. A
// failed query gives 0, as an empty table does.
std::int64_t ProcessedFilesDatabase::assetCountOnQueue()
{
    // asset_id is unique, so counting its values counts distinct ones,
    // without the sort that DISTINCT makes.
    auto assets = prepare("SELECT COUNT(asset_id) FROM assets;");
    return assets && assets.stepRow() ? assets.int64(0) : std::int64_t{0};
}

// Counts in SQL what the overload above counts from rows: assets with 3, 2 and 1 paths give 2 + 1
// = 3 duplicate files in 2 groups, since HAVING drops the single path. Both queries run in one
// visit to the queue.
ProcessedFilesDatabase::Statistics ProcessedFilesDatabase::statistics()
{
    return hop().sync([this] {
        Statistics counts;
        counts.assets = assetCountOnQueue();
        // SUM over no groups is NULL, which COALESCE turns into 0. Paths without an asset row are
        // left out, as the join in duplicateRows does, so both ways of counting agree.
        auto duplicates = prepare(
            "    SELECT COALESCE(SUM(path_count - 1), 0), COUNT(*)"
            "    FROM (SELECT COUNT(*) as path_count FROM asset_paths"
            "          WHERE asset_id IN (SELECT asset_id FROM assets)"
            "          GROUP BY asset_id HAVING COUNT(*) > 1);");
        if (duplicates && duplicates.stepRow()) {
            counts.duplicateFiles = duplicates.int64(0);
            counts.duplicateGroups = duplicates.int64(1);
        }
        return counts;
    });
}

// Must be called on the database queue. A failed query, an empty table and a latest date of 0 or
// less all give none; lastScanDateAside tells a failure apart.
std::optional<platform::Date> ProcessedFilesDatabase::lastScanDate()
{
    assertOnQueue("ProcessedFilesDatabase::lastScanDate");
    auto statement = prepare("SELECT MAX(last_seen_date) FROM asset_paths;");
    if (!statement || !statement.stepRow())
        return std::nullopt;
    return lastScanOf(statement.int64(0));  // NULL on an empty table reads as 0
}

// Reads the date through a read-only connection of its own, so it does not wait for the database
// queue. An empty outer optional means that the open or the query failed; an empty inner one means
// that the read worked but found no positive date.
std::optional<std::optional<platform::Date>> ProcessedFilesDatabase::lastScanDateAside() const
{
    sqlite3* aside = nullptr;
    std::optional<std::optional<platform::Date>> date;
    // The connection can go without SQLite's mutex because the handle never leaves this call.
    if (sqlite3_open_v2(databaseURL_.c_str(), &aside, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
        SQLITE_OK) {
        // A busy timeout belongs to a connection, not to the file, so this one has to be given its
        // own.
        sqlite3_busy_timeout(aside, busyTimeoutMilliseconds_);
        SQLiteStatement statement(aside, "SELECT MAX(last_seen_date) FROM asset_paths;");
        if (statement && statement.stepRow())
            date = lastScanOf(statement.int64(0));
    }
    sqlite3_close_v2(aside);  // a handle is made even when the open fails
    return date;
}

// Packs the text onto the batch's one string and returns its place, which saves an allocation per
// text: after "abc" at offset 0, "de" gets offset 3 and length 2. Offsets survive the string's
// growth, where pointers would not, but clearing the texts ends them all. The 32-bit casts rely on
// the loaders testing rowTextsLimit before they start a new entry.
ProcessedFilesDatabase::RowTexts::Text ProcessedFilesDatabase::RowTexts::add(std::string_view text)
{
    const Text place{static_cast<std::uint32_t>(texts.size()), static_cast<std::uint32_t>(text.size())};
    texts.append(text);
    return place;
}

// Runs the batched overload without a row limit. There is still more than one batch, since paths
// and assets come separately and rowTextsLimit can split either, so each callback appends to what
// is there.
ProcessedFilesDatabase::FullCache ProcessedFilesDatabase::loadFullCache()
{
    // Each vector sized up front by the counts: growing a vector of a
    // million rows touches twice the memory, and fresh pages are what this
    // load spends its time on.
    FullCache cache;
    loadFullCache(
        SIZE_MAX,
        [&](std::size_t paths, std::size_t assets) {
            cache.paths.reserve(paths);
            cache.assets.reserve(assets);
        },
        [&](CacheRows& batch) {
            for (const auto& row : batch.paths) {
                cache.paths.push_back(CachedPath{
                    {std::string(batch.text(row.assetID)), row.fileSize, row.modificationDate, row.isPrimary,
                     row.isClone},
                    std::string(batch.text(row.path)),
                });
            }
            // The hashes can be moved because the batch is cleared after this callback; the texts
            // share one string and have to be copied.
            for (auto& row : batch.assets) {
                cache.assets.push_back(CachedAsset{
                    {
                        std::string(batch.text(row.assetName)),
                        std::move(row.hashes),
                        row.primaryPath ? std::optional<std::string>(batch.text(*row.primaryPath)) : std::nullopt,
                    },
                    std::string(batch.text(row.assetID)),
                });
            }
            // Only the batch that ends the paths can carry a date; the empty ones of the others
            // must not overwrite it.
            if (batch.lastScanDate)
                cache.lastScanDate = batch.lastScanDate;
        });
    return cache;
}

// Calls `sized` once with the row counts, then hands over all path batches, then the asset
// batches; no batch holds both. Everything happens inside one block on the database queue. `take`
// may move contents out of the batch, but must copy or move whatever it wants to keep, as the
// batch is refilled afterwards.
void ProcessedFilesDatabase::loadFullCache(std::size_t batchSize,
                                           const std::function<void(std::size_t paths, std::size_t assets)>& sized,
                                           const std::function<void(CacheRows&)>& take)
{
    hop().sync([&] {
        // One pass over each table never reads a page twice, so a page cache
        // of the usual size would only be filled with fresh memory page by
        // page. The read goes through a small cache; the size it had
        // (a running scan's large one included) is put back afterwards.
        struct CacheSizeRestorer {
            ProcessedFilesDatabase& database;
            // None when the size could not be read; the cache is then neither shrunk nor restored.
            std::optional<std::int64_t> size;
            // The restorer is declared before the statements, so it runs after they are gone, on
            // the early return too. A negative size goes back unchanged.
            ~CacheSizeRestorer()
            {
                if (size)
                    database.execute(("PRAGMA cache_size = " + std::to_string(*size) + ";").c_str());
            }
        } restorer{*this, pragmaInteger("PRAGMA cache_size;")};
        if (restorer.size)
            execute(fullCacheReadCacheSize);
        // These counts only size the buffers. If the query fails they stay 0 and the load goes on.
        std::size_t pathCount = 0;
        std::size_t assetCount = 0;
        if (auto count = prepare("SELECT (SELECT COUNT(*) FROM asset_paths), (SELECT COUNT(*) FROM assets);");
            count && count.stepRow()) {
            pathCount = static_cast<std::size_t>(std::max<std::int64_t>(count.int64(0), 0));
            assetCount = static_cast<std::size_t>(std::max<std::int64_t>(count.int64(1), 0));
        }
        sized(pathCount, assetCount);
        // The texts of a batch are about as long as the last batch's were.
        std::size_t textsEstimate = 0;
        CacheRows batch;
        // Hands over the current batch and prepares it for up to `rows` entries in `list`, which
        // is the path list or, from the end of the paths on, the asset list.
        auto next = [&](std::size_t rows, auto& list) {
            // Measured before `take`, which may move the texts away. The estimate is the largest
            // batch so far, and an eighth is added: after 8,000,000 bytes the next batch reserves
            // 9,000,000.
            textsEstimate = std::max(textsEstimate, batch.texts.size());
            take(batch);
            batch.texts.clear();
            batch.paths.clear();
            batch.assets.clear();
            batch.lastScanDate.reset();
            list.reserve(rows);
            batch.texts.reserve(textsEstimate + textsEstimate / 8);
        };
        batch.paths.reserve(std::min(batchSize, pathCount));
        if (auto paths = prepare("SELECT asset_id, path, file_size, file_modification_date, is_primary, is_clone, "
                                 "last_seen_date FROM asset_paths;")) {
            std::int64_t lastSeen = 0;  // NULL reads as 0, as in lastScanDate
            while (paths.stepRow()) {
                // Comes before the skip below, so a row without a key still counts towards the
                // last scan, as it does in lastScanDate.
                lastSeen = std::max(lastSeen, paths.int64(6));
                // No writer leaves either key NULL; such a row could not be cached anyway.
                if (paths.isNull(0) || paths.isNull(1))
                    continue;
                // Tested before the row's texts are added, so that their offsets belong to the
                // batch that will hold the row.
                if (batch.paths.size() >= batchSize || batch.texts.size() >= rowTextsLimit)
                    next(std::min(batchSize, pathCount), batch.paths);
                const auto assetID = batch.add(paths.textView(0));
                const auto path = batch.add(paths.textView(1));
                batch.paths.push_back(CacheRows::Path{
                    assetID,
                    path,
                    unsignedSize(paths, 2),
                    platform::Date(paths.real(3)),
                    flag(paths, 4) != 0,
                    flag(paths, 5) != 0,
                });
            }
            batch.lastScanDate = lastScanOf(lastSeen);
        }
        // Ends the paths even when no row is left over, because this batch carries the last scan
        // date and no path may share a batch with assets. It also makes room for the assets: with
        // a batch size of 50,000 and 1,200 assets, for 1,200.
        next(std::min(batchSize, assetCount), batch.assets);
        auto assets = prepare("SELECT asset_id, asset_name, multisample_hash, md5_hash, sha256_hash, primary_path, "
                              "head_hash, tail_hash, middle_samples FROM assets;");
        // The paths have been handed over by now, so after this failure the caller holds paths
        // without assets.
        if (!assets) {
            logError("loadFullCache: ");
            return;
        }
        while (assets.stepRow()) {
            if (assets.isNull(0))
                continue;
            if (batch.assets.size() >= batchSize || batch.texts.size() >= rowTextsLimit)
                next(std::min(batchSize, assetCount), batch.assets);
            const auto assetID = batch.add(assets.textView(0));
            const auto assetName = batch.add(assets.textView(1));
            const auto primaryPath =
                assets.isNull(5) ? std::nullopt : std::optional<CacheRows::Text>(batch.add(assets.textView(5)));
            // The hashes are filled by position, in the order multisample, samples, head, tail,
            // md5, sha256, while the SELECT lists its columns in another. A change to either must
            // keep the column numbers in step.
            batch.assets.push_back(CacheRows::Asset{
                assetID,
                assetName,
                ContentHashes{assets.digest(2), assets.optionalInt64(8), assets.digest(6), assets.digest(7),
                              assets.digest(3), assets.digest(4)},
                primaryPath,
            });
        }
        if (!batch.assets.empty())
            take(batch);
    });
}

// Fills two independent maps: a key for each asset that has a hash and two or more paths, and a
// key for each path with a stored verification hash, duplicated or not. If the first query cannot
// be prepared, this is logged and the second still runs.
ProcessedFilesDatabase::ReportHashes ProcessedFilesDatabase::duplicateReportHashes()
{
    return hop().sync([this] {
        ReportHashes hashes;
        // The first form that is not NULL wins: sha256, then md5, then the sampled hashes
        // together, then the multisample hash alone. Joining text with NULL gives NULL in SQL, so
        // the sampled form needs all four of its columns. With 8 samples, head h, tail t and
        // multisample m it reads "s8:h:t:m".
        if (auto keys = prepare(
                "    SELECT asset_id, COALESCE('sha256:' || sha256_hash, 'md5:' || md5_hash,"
                "           's' || middle_samples || ':' || head_hash || ':' || tail_hash || ':' || multisample_hash,"
                "           multisample_hash) FROM assets"
                "    WHERE COALESCE(sha256_hash, md5_hash, multisample_hash) IS NOT NULL"
                "      AND asset_id IN (SELECT asset_id FROM asset_paths GROUP BY asset_id HAVING COUNT(*) > 1);")) {
            while (keys.stepRow()) {
                auto assetID = keys.text(0);
                auto key = keys.text(1);
                if (assetID && key)
                    hashes.hashKeyByAsset[std::move(*assetID)] = std::move(*key);
            }
        } else {
            logError("duplicateReportHashes: ");
        }
        auto verification = prepare("SELECT path, verify_method, verify_hash FROM asset_paths "
                                    "WHERE verify_hash IS NOT NULL;");
        if (!verification) {
            logError("duplicateReportHashes: ");
            return hashes;
        }
        // A hash stored without its method gets the prefix "hash": ab12 becomes "hash:ab12", or
        // "sha256:ab12" when the method is known.
        while (verification.stepRow()) {
            auto path = verification.text(0);
            auto hash = verification.text(2);
            if (!path || !hash)
                continue;
            // A path recorded under several assets: the last row read wins.
            hashes.verificationKeyByPath[std::move(*path)] =
                verification.text(1).value_or("hash") + ":" + *hash;
        }
        return hashes;
    });
}

// Lists the assets with two or more paths of which at least one has no up-to-date hash of this
// kind. It compares stored columns only and does not look at the files. A query that cannot be
// prepared gives an empty set, the same as nothing to verify.
std::unordered_set<std::string> ProcessedFilesDatabase::assetsNeedingVerification(HashKind kind)
{
    // Only full hashes are verified this way.
    if (kind != HashKind::md5 && kind != HashKind::sha256)
        return {};
    return hop().sync([this, kind] {
        std::unordered_set<std::string> assets;
        // A path scores 0 when its hash is of this kind and was taken at the recorded size and
        // less than a second from the recorded modification date, otherwise 1. A comparison with
        // NULL is not true, so a missing value scores 1. Three paths with two verified sum to 1,
        // which lists the asset.
        auto statement = prepare(
            "    SELECT asset_id FROM asset_paths"
            "    GROUP BY asset_id"
            "    HAVING COUNT(*) > 1"
            "       AND SUM(CASE WHEN verify_method = ? AND verify_hash IS NOT NULL"
            "                     AND verify_size = file_size AND ABS(verify_mtime - file_modification_date) < 1"
            "                THEN 0 ELSE 1 END) > 0;");
        if (!statement)
            return assets;
        statement.bindText(1, hashKindName(kind));
        while (statement.stepRow())
            if (auto assetID = statement.text(0))
                assets.insert(std::move(*assetID));
        return assets;
    });
}

// The closing slash keeps siblings apart: "/a/Photos/" is no prefix of "/a/Photos2/x.jpg". The
// root "/" stays as it is. mergedPathRanges relies on this last byte.
std::vector<std::string> ProcessedFilesDatabase::directoryPrefixes(const std::set<std::string>& folders)
{
    std::vector<std::string> prefixes;
    prefixes.reserve(folders.size());
    for (const std::string& folder : folders)
        prefixes.push_back(folder.ends_with('/') ? folder : folder + "/");
    return prefixes;
}

// Gives sorted ranges without overlap, as gapsBetween needs them. "/a/" becomes the range from
// "/a/" to below "/a0". Each prefix must end in a slash, because its last byte is replaced to form
// the upper bound.
std::vector<ProcessedFilesDatabase::PathRange> ProcessedFilesDatabase::mergedPathRanges(
    const std::vector<std::string>& prefixes)
{
    std::vector<PathRange> ranges;
    ranges.reserve(prefixes.size());
    for (const std::string& prefix : prefixes) {
        // Every text that begins with "<folder>/" sorts from "<folder>/" up to,
        // not including, "<folder>0": "0" is the byte after "/".
        std::string upper = prefix;
        upper.back() = '0';
        ranges.push_back(PathRange{prefix, std::move(upper)});
    }
    // std::string compares bytes as unsigned values, as SQLite's BINARY collation does.
    std::sort(ranges.begin(), ranges.end(),
              [](const PathRange& a, const PathRange& b) { return a.lower < b.lower; });
    std::vector<PathRange> merged;
    for (PathRange& range : ranges) {
        // After the sort, only the last merged range can overlap the next one. A nested folder
        // adds nothing: "/a/b/" begins below "/a0", and the larger upper bound, "/a0", stays.
        if (!merged.empty() && range.lower < merged.back().upper) {
            merged.back().upper = std::max(merged.back().upper, range.upper);
            continue;
        }
        merged.push_back(std::move(range));
    }
    return merged;
}

// Gives what the ranges leave out: n ranges make n + 1 gaps, the first open below and the last
// open above. For "/a/" and "/c/" these are below "/a/", from "/a0" to below "/c/", and from "/c0"
// on. No ranges give no gaps, not one gap over everything, so callers handle an empty folder list
// first.
std::vector<ProcessedFilesDatabase::PathGap> ProcessedFilesDatabase::gapsBetween(const std::vector<PathRange>& ranges)
{
    std::vector<PathGap> gaps;
    if (ranges.empty())
        return gaps;
    gaps.push_back(PathGap{std::nullopt, ranges.front().lower});
    for (std::size_t i = 1; i < ranges.size(); ++i)
        gaps.push_back(PathGap{ranges[i - 1].upper, ranges[i].lower});
    gaps.push_back(PathGap{ranges.back().upper, std::nullopt});
    return gaps;
}

// A gap starts at a range's upper bound, which is already outside that range, hence ">="; it ends
// before the next lower bound, which is inside, hence "<". At least one bound must be set, as
// gapsBetween ensures. The placeholders must match the order in which bindGap binds.
std::string ProcessedFilesDatabase::gapCondition(const PathGap& gap)
{
    if (gap.from && gap.below)
        return "path >= ? AND path < ?";
    return gap.from ? "path >= ?" : "path < ?";
}

// Returns the next free position, so that calls chain: the three gaps of two ranges take positions
// 1, then 2 and 3, then 4.
int ProcessedFilesDatabase::bindGap(SQLiteStatement& statement, int position, const PathGap& gap)
{
    if (gap.from)
        statement.bindText(position++, std::string_view(*gap.from));
    if (gap.below)
        statement.bindText(position++, std::string_view(*gap.below));
    return position;
}

// Must run on the database queue. Answers true in doubt, on no prefixes or a failed query, so the
// purge is skipped only when no stored path lies in a gap. The test is by bytes: a path whose
// folder is spelled in a further Unicode form counts as outside here, and
// removePathsNotUnderDirectories sorts it out.
bool ProcessedFilesDatabase::hasPathsOutsideDirectories(const std::vector<std::string>& prefixes)
{
    assertOnQueue("ProcessedFilesDatabase::hasPathsOutsideDirectories");
    if (prefixes.empty())
        return true;
    const auto gaps = gapsBetween(mergedPathRanges(prefixes));
    // Each condition is a range on the path index; each EXISTS stops at its first row.
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        if (i > 0)
            sql += " OR ";
        sql += "EXISTS (SELECT 1 FROM asset_paths WHERE " + gapCondition(gaps[i]) + ")";
    }
    sql += ";";
    auto statement = prepare(sql);
    if (!statement)
        return true;  // the purge then runs its full check
    // Placeholders are numbered on through all the EXISTS terms, so the gaps must be bound in the
    // order in which they were written.
    int position = 1;
    for (const PathGap& gap : gaps)
        position = bindGap(statement, position, gap);
    if (!statement.stepRow())
        return true;
    return statement.int64(0) != 0;
}

}  // namespace geminor
