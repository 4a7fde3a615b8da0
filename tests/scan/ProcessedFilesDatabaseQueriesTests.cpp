/*
 * Seeds tables row by row and checks what the read queries of ProcessedFilesDatabase make of them.
 * Tests put rows in through the fixture's rows object, which lets them build states such as a path
 * without its asset, null columns or odd flag values, and then read through database.
 * lastScanDate, assetRecord and hasPathsOutsideDirectories are called inside onQueue, the other
 * reads directly. Queries with many edge cases run from tables of cases named by SCOPED_TRACE. Two
 * tests hand used batches back to the batched reads, to show that nothing of one batch leaks into
 * a later one.
 */
#include <algorithm>
#include <filesystem>
#include <iterator>

#include "DatabaseRows.h"

namespace geminor::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Database = ProcessedFilesDatabase;

class DatabaseQueries : public DatabaseWithRows {};

// Keeps the order of the records, so one ElementsAre can check both which paths came back and how
// they were sorted.
std::vector<std::string> pathsOf(const std::vector<Database::PathRecord>& records)
{
    std::vector<std::string> paths;
    for (const auto& record : records)
        paths.push_back(record.path);
    return paths;
}

TEST_F(DatabaseQueries, EmptyDatabase)
{
    EXPECT_EQ(database->statistics(), (Database::Statistics{0, 0, 0}));
    EXPECT_EQ(onQueue([&] { return database->lastScanDate(); }), std::nullopt);
    EXPECT_THAT(database->duplicateRows(), IsEmpty());
    std::size_t batches = 0;
    // Without duplicates the callback must not run at all, rather than run once with an empty
    // batch.
    database->duplicateRows(5, [&](Database::DuplicateRowBatch&) { ++batches; });
    EXPECT_EQ(batches, 0u);
    auto hashes = database->duplicateReportHashes();
    EXPECT_THAT(hashes.hashKeyByAsset, IsEmpty());
    EXPECT_THAT(hashes.verificationKeyByPath, IsEmpty());
    auto cache = database->loadFullCache();
    EXPECT_THAT(cache.paths, IsEmpty());
    EXPECT_THAT(cache.assets, IsEmpty());
    EXPECT_EQ(cache.lastScanDate, std::nullopt);
    EXPECT_THAT(database->assetsNeedingVerification(HashKind::sha256), IsEmpty());
    // With no paths in the table nothing can lie outside the folder, so the answer is false.
    EXPECT_FALSE(onQueue([&] { return database->hasPathsOutsideDirectories({"/a/"}); }));
}

TEST_F(DatabaseQueries, AssetRecordReadsEveryColumnAndOrdersPaths)
{
    // The hash columns are written as hexOf text and expected back as digestOf values, so this
    // also checks that the stored text is parsed into digests.
    rows->add(AssetRow{.assetID = "A", .multisampleHash = hexOf("ms"), .middleSamples = 7, .headHash = hexOf("hh"),
                      .tailHash = std::nullopt, .md5Hash = hexOf("m5"), .sha256Hash = std::nullopt, .firstSeenDate = 100,
                      .assetName = std::nullopt, .primaryPath = "/p/primary", .lastActionDate = std::nullopt});
    // The sightings 10, 30 and 20 go in out of order. The primary path must come first although 20
    // is older than 30, and the rest follow newest first, giving primary, new, old.
    rows->add(PathRow{.assetID = "A", .path = "/p/old", .fileSize = 5, .lastSeenDate = 10});
    rows->add(PathRow{.assetID = "A", .path = "/p/new", .fileSize = 5, .fileModificationDate = std::nullopt,
                     .lastSeenDate = 30, .isClone = 2, .verifyMethod = "md5", .verifyHash = "vh"});
    rows->add(PathRow{.assetID = "A", .path = "/p/primary", .fileSize = 5, .lastSeenDate = 20, .isPrimary = 1});
    // A row of another asset, which must not show up among the paths of A.
    rows->add(PathRow{.assetID = "B", .path = "/p/other"});

    auto record = onQueue([&] { return database->assetRecord("A"); });
    ASSERT_TRUE(record);
    EXPECT_EQ(record->assetID, "A");
    EXPECT_EQ(record->assetName, std::nullopt);
    EXPECT_EQ(record->hashes.multisample, digestOf("ms"));
    EXPECT_EQ(record->hashes.md5, digestOf("m5"));
    EXPECT_EQ(record->hashes.sha256, std::nullopt);
    EXPECT_EQ(record->firstSeenDate, platform::Date(100));
    EXPECT_EQ(record->lastActionDate, std::nullopt);
    EXPECT_EQ(record->primaryPath, "/p/primary");
    EXPECT_EQ(record->hashes.head, digestOf("hh"));
    EXPECT_EQ(record->hashes.tail, std::nullopt);
    EXPECT_EQ(record->hashes.samples, 7);
    EXPECT_THAT(pathsOf(record->paths), ElementsAre("/p/primary", "/p/new", "/p/old"));
    // Index 1 is /p/new by the order just checked; it is the row with the null date, the odd clone
    // flag and the verification columns.
    const auto& newest = record->paths[1];
    EXPECT_EQ(newest.fileSize, 5u);
    EXPECT_EQ(newest.fileModificationDate, std::nullopt);
    // The row above sets no first-seen date, so 1500 is a value filled in for it, not one chosen
    // in this test.
    EXPECT_EQ(newest.firstSeenDate, platform::Date(1500));
    EXPECT_EQ(newest.lastSeenDate, platform::Date(30));
    EXPECT_FALSE(newest.isPrimary);
    EXPECT_TRUE(newest.isClone);  // any value but 0
    EXPECT_EQ(newest.verifyMethod, "md5");
    EXPECT_EQ(newest.verifyHash, "vh");
    EXPECT_TRUE(record->paths[0].isPrimary);
}

TEST_F(DatabaseQueries, AssetRecordOfMissingAssetOrAssetWithoutPaths)
{
    // The two halves of a broken pair: an asset row without paths still gives a record, with an
    // empty list, while a path whose asset has no row gives none.
    rows->add(AssetRow{.assetID = "lonely"});
    rows->add(PathRow{.assetID = "ghost", .path = "/p/ghost"});
    EXPECT_EQ(onQueue([&] { return database->assetRecord("ghost"); }), std::nullopt);
    auto lonely = onQueue([&] { return database->assetRecord("lonely"); });
    ASSERT_TRUE(lonely);
    EXPECT_THAT(lonely->paths, IsEmpty());
}

TEST_F(DatabaseQueries, DuplicateRowsGroupsAssetsWithSeveralPaths)
{
    // B goes in before A, yet A must come first in the result, so the order does not follow
    // insertion. The null name has to come back as an empty string, the null primary path as
    // nullopt.
    rows->add(AssetRow{.assetID = "B", .assetName = std::nullopt, .primaryPath = std::nullopt});
    rows->add(PathRow{.assetID = "B", .path = "/b/1", .fileSize = 7, .lastSeenDate = 1});
    rows->add(PathRow{.assetID = "B", .path = "/b/2", .fileSize = 7, .lastSeenDate = 3, .isClone = 1});
    // The raw value 2 sorts this path first, ahead of /b/2 with its later sighting 3, but its
    // primary flag still reads false. assetRecord differs: there a clone value of 2 counts as set,
    // so the two readings cannot be merged without changing one of them.
    rows->add(PathRow{.assetID = "B", .path = "/b/3", .fileSize = 7, .lastSeenDate = 2, .isPrimary = 2});
    // addAsset makes the first path of the list the primary one, as the expected row for A shows.
    rows->addAsset(AssetRow{.assetID = "A", .assetName = "a.jpg"}, {"/a/1", "/a/2"}, 9);
    // One path is no duplicate, and the two orphan paths below have no asset row; neither may
    // appear in the result.
    rows->addAsset(AssetRow{.assetID = "C"}, {"/c/only"});
    rows->add(PathRow{.assetID = "orphan", .path = "/o/1"});
    rows->add(PathRow{.assetID = "orphan", .path = "/o/2"});

    auto duplicates = database->duplicateRows();
    ASSERT_EQ(duplicates.size(), 2u);
    EXPECT_EQ(duplicates[0], (Database::DuplicateRow{"A", "a.jpg", "/a/1", {{"/a/1", 9, true, false},
                                                                         {"/a/2", 9, false, false}}}));
    // A flag is set only by the value 1; the rest are ordered by last sighting, newest first.
    EXPECT_EQ(duplicates[1], (Database::DuplicateRow{"B", "", std::nullopt, {{"/b/3", 7, false, false},
                                                                          {"/b/2", 7, false, true},
                                                                          {"/b/1", 7, false, false}}}));
}

// Read in batches, the rows come whole (an asset's paths never split across
// two batches) and in the same order as in one read.
TEST_F(DatabaseQueries, DuplicateRowsInBatchesKeepEachAssetWhole)
{
    // The inner loop includes its upper bound, so asset n gets n % 3 + 2 paths: 2, 3, 4, 2, 3, 4,
    // 2. Assets of uneven size make a batch that counted paths instead of assets stand out.
    for (int n = 0; n < 7; ++n) {
        std::vector<std::string> paths;
        for (int copy = 0; copy <= n % 3 + 1; ++copy)
            paths.push_back("/d/" + std::to_string(n) + "/" + std::to_string(copy));
        rows->addAsset(AssetRow{.assetID = "asset" + std::to_string(n)}, paths, n);
    }
    rows->addAsset(AssetRow{.assetID = "single"}, {"/s"});
    const auto whole = database->duplicateRows();
    ASSERT_EQ(whole.size(), 7u);
    // Seven assets split as 2, 2, 2, 1 for size 2 and 3, 3, 1 for size 3; size 7 fits exactly and
    // 100 leaves the one batch part full.
    for (std::size_t batchSize : {1u, 2u, 3u, 7u, 100u}) {
        SCOPED_TRACE(batchSize);
        std::vector<std::size_t> sizes;
        std::vector<Database::DuplicateRow> joined;
        // The taker leaves the batch before in place of each one, rows and
        // texts and all: each batch must still hold only its own rows.
        std::optional<Database::DuplicateRowBatch> previous;
        database->duplicateRows(batchSize, [&](Database::DuplicateRowBatch& batch) {
            sizes.push_back(batch.assets.size());
            // The rows are copied out before the swap below, since afterwards batch holds other
            // contents.
            for (const auto& asset : batch.assets)
                joined.push_back(batch.row(asset));
            // On the first call previous is empty, so it takes a copy and the swap changes nothing
            // visible: the reader gets its batch back still full. From the second call on, the
            // reader gets back the rows of the batch before.
            std::swap(batch, *(previous ? &*previous : &previous.emplace(batch)));
        });
        EXPECT_EQ(joined, whole);
        // The last batch is exempt because it may be smaller. Writing i + 1 < size() also keeps
        // the unsigned arithmetic from wrapping round if no batch came.
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
            EXPECT_EQ(sizes[i], batchSize);
    }
}

TEST_F(DatabaseQueries, StatisticsCountCopiesOfExistingAssets)
{
    // The first number expected is 4, one for each asset row, so the asset without paths counts.
    // The two paths of gone have no asset row and must not change any of the three numbers.
    rows->addAsset(AssetRow{.assetID = "three"}, {"/1", "/2", "/3"});
    rows->addAsset(AssetRow{.assetID = "two"}, {"/4", "/5"});
    rows->addAsset(AssetRow{.assetID = "one"}, {"/6"});
    rows->addAsset(AssetRow{.assetID = "none"}, {});
    rows->add(PathRow{.assetID = "gone", .path = "/7"});
    rows->add(PathRow{.assetID = "gone", .path = "/8"});
    EXPECT_EQ(database->statistics(), (Database::Statistics{4, 3, 2}));
}

TEST_F(DatabaseQueries, LastScanDateIsTheLatestPositiveSighting)
{
    using Answer = std::optional<std::optional<platform::Date>>;
    // A sighting of 0 means no scan, not a scan at the epoch, and the three ways of reading the
    // date have to agree on that.
    rows->add(PathRow{.assetID = "A", .path = "/zero", .lastSeenDate = 0});
    EXPECT_EQ(onQueue([&] { return database->lastScanDate(); }), std::nullopt);
    EXPECT_EQ(database->loadFullCache().lastScanDate, std::nullopt);
    // The outer optional is filled and the inner one empty: the file could be read and holds no
    // scan.
    EXPECT_EQ(database->lastScanDateAside(), Answer(std::optional<platform::Date>()));
    // The latest date goes in first, with an older one and a null after it, so neither the last
    // row written nor the null can pass for the maximum.
    rows->add(PathRow{.assetID = "A", .path = "/1", .lastSeenDate = 1700000000});
    rows->add(PathRow{.assetID = "A", .path = "/2", .lastSeenDate = 1600000000});
    rows->add(PathRow{.assetID = "A", .path = "/null", .lastSeenDate = std::nullopt});
    EXPECT_EQ(onQueue([&] { return database->lastScanDate(); }), platform::Date(1700000000));
    // The scan cache's read of every path, and the read on a connection of
    // its own, find the same date.
    EXPECT_EQ(database->loadFullCache().lastScanDate, platform::Date(1700000000));
    EXPECT_EQ(database->lastScanDateAside(), Answer(platform::Date(1700000000)));

    // A file that can no longer be opened has no answer, rather than no scan.
    writer.reset();
    std::filesystem::remove(databasePath);
    // Here it is the outer optional that is empty. A caller that looks at the inner one alone
    // would take an unreadable file for a database that was never scanned.
    EXPECT_EQ(database->lastScanDateAside(), std::nullopt);
}

TEST_F(DatabaseQueries, LoadFullCacheFillsAgainTheBatchTheTakerLeaves)
{
    // Seven assets with two paths each give 14 path rows and 7 asset rows, so neither table fits
    // in one batch of 3 and the tables run out at different times.
    for (int i = 0; i < 7; ++i)
        rows->addAsset(AssetRow{.assetID = "A" + std::to_string(i), .assetName = "name" + std::to_string(i),
                                .primaryPath = "/p/" + std::to_string(i)},
                       {"/p/" + std::to_string(i), "/q/" + std::to_string(i)});
    const auto whole = database->loadFullCache();

    // The taker keeps each batch and leaves the one before it in its place,
    // rows, texts and all: every batch must still hold only its own rows.
    std::vector<Database::CacheRows> kept;
    std::vector<std::string> paths, assets;
    database->loadFullCache(
        3, [](std::size_t, std::size_t) {},
        [&](Database::CacheRows& batch) {
            // The limit holds for paths and assets separately, so one batch may carry up to three
            // of each.
            EXPECT_LE(batch.paths.size(), 3u);
            EXPECT_LE(batch.assets.size(), 3u);
            // A batch row does not hold its strings itself; they are looked up with batch.text.
            // The lookups must therefore happen before batch is overwritten below.
            for (const auto& row : batch.paths)
                paths.push_back(std::string(batch.text(row.assetID)) + " " + std::string(batch.text(row.path)));
            // primaryPath can be dereferenced without a check because the loop above gives each
            // asset one.
            for (const auto& row : batch.assets)
                assets.push_back(std::string(batch.text(row.assetID)) + " " + std::string(batch.text(row.assetName)) +
                                 " " + std::string(batch.text(*row.primaryPath)));
            kept.push_back(batch);
            // The first batch is left as it is. The second is replaced by a copy of the first, the
            // third by a copy of the second, so the reader finds full storage to reuse each time.
            if (kept.size() > 1)
                batch = kept[kept.size() - 2];
        });
    std::vector<std::string> wholePaths, wholeAssets;
    for (const auto& row : whole.paths)
        wholePaths.push_back(row.assetID + " " + row.path);
    for (const auto& row : whole.assets)
        wholeAssets.push_back(row.assetID + " " + row.assetName + " " + *row.primaryPath);
    // Compared as vectors, so the batched read must also keep the row order of the read in one go.
    EXPECT_EQ(paths, wholePaths);
    EXPECT_EQ(assets, wholeAssets);
}

TEST_F(DatabaseQueries, LoadFullCacheReadsBothTables)
{
    rows->add(AssetRow{.assetID = "A", .multisampleHash = hexOf("ms"), .middleSamples = 3, .headHash = hexOf("h"),
                      .tailHash = hexOf("t"), .md5Hash = hexOf("m"), .sha256Hash = hexOf("s"), .assetName = std::nullopt,
                      .primaryPath = "/a"});
    // Texts this program never writes into a hash column are no digest.
    rows->add(AssetRow{.assetID = "B", .multisampleHash = std::nullopt, .headHash = "h",
                      .md5Hash = "900150983CD24FB0D6963F7D28E17F72", .assetName = "b"});
    // The size 1ll << 40 does not fit in 32 bits, so a read that narrowed it would fail here.
    rows->add(PathRow{.assetID = "A", .path = "/a", .fileSize = 1ll << 40, .fileModificationDate = 1234,
                     .isPrimary = 1});
    rows->add(PathRow{.assetID = "A", .path = "/a2", .fileModificationDate = std::nullopt, .isClone = 1});

    auto cache = database->loadFullCache();
    ASSERT_EQ(cache.paths.size(), 2u);
    // The test does not rely on the order in which the cache comes back; sorting makes the indexes
    // below stable, with /a before /a2.
    std::sort(cache.paths.begin(), cache.paths.end(), [](auto& a, auto& b) { return a.path < b.path; });
    EXPECT_EQ(cache.paths[0].assetID, "A");
    EXPECT_EQ(cache.paths[0].fileSize, 1ull << 40);
    EXPECT_EQ(cache.paths[0].modificationDate, platform::Date(1234));
    EXPECT_TRUE(cache.paths[0].isPrimary);
    EXPECT_FALSE(cache.paths[0].isClone);
    // A null modification date becomes 0 in the cache, whereas assetRecord reports it as nullopt.
    EXPECT_EQ(cache.paths[1].modificationDate, platform::Date(0));
    EXPECT_TRUE(cache.paths[1].isClone);

    ASSERT_EQ(cache.assets.size(), 2u);
    std::sort(cache.assets.begin(), cache.assets.end(), [](auto& a, auto& b) { return a.assetID < b.assetID; });
    const auto& a = cache.assets[0];
    // A null name likewise turns into an empty string here, where assetRecord keeps it absent.
    EXPECT_EQ(a.assetName, "");
    EXPECT_EQ(a.hashes.multisample, digestOf("ms"));
    EXPECT_EQ(a.hashes.samples, 3);
    EXPECT_EQ(a.hashes.head, digestOf("h"));
    EXPECT_EQ(a.hashes.tail, digestOf("t"));
    EXPECT_EQ(a.hashes.md5, digestOf("m"));
    EXPECT_EQ(a.hashes.sha256, digestOf("s"));
    EXPECT_EQ(a.primaryPath, "/a");
    const auto& b = cache.assets[1];
    EXPECT_EQ(b.assetName, "b");
    EXPECT_EQ(b.hashes.multisample, std::nullopt);
    EXPECT_EQ(b.hashes.samples, std::nullopt);
    EXPECT_EQ(b.hashes.head, std::nullopt);
    EXPECT_EQ(b.hashes.md5, std::nullopt);
    EXPECT_EQ(b.primaryPath, std::nullopt);
}

TEST_F(DatabaseQueries, ReportHashKeys)
{
    // The hashes in this table are short plain texts that are no digests, yet they appear in the
    // keys: the report passes on the stored text and does not parse it as loadFullCache does.
    struct Case {
        const char* name;
        AssetRow asset;
        std::optional<std::string> key;
    };
    // A full hash wins, SHA-256 before MD5. Otherwise the key joins sample count, head, tail and
    // sampled hash, as in s4:h:t:ms, and if one of the first three is missing it falls back to the
    // bare sampled hash. Without a sampled or full hash there is no key.
    const Case cases[] = {
        {"SHA-256 wins over MD5", {.multisampleHash = "ms", .middleSamples = 4, .headHash = "h", .tailHash = "t",
                                   .md5Hash = "m5", .sha256Hash = "s2"}, "sha256:s2"},
        {"MD5 without SHA-256", {.multisampleHash = "ms", .md5Hash = "m5"}, "md5:m5"},
        {"sampled with samples, head and tail", {.multisampleHash = "ms", .middleSamples = 4, .headHash = "h",
                                                 .tailHash = "t"}, "s4:h:t:ms"},
        {"no sample count", {.multisampleHash = "ms", .headHash = "h", .tailHash = "t"}, "ms"},
        {"no head hash", {.multisampleHash = "ms", .middleSamples = 4, .tailHash = "t"}, "ms"},
        {"no tail hash", {.multisampleHash = "ms", .middleSamples = 4, .headHash = "h"}, "ms"},
        {"no content hash at all", {.multisampleHash = std::nullopt, .middleSamples = 4, .headHash = "h",
                                    .tailHash = "t"}, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        AssetRow asset = cases[i].asset;
        asset.assetID = "asset" + std::to_string(i);
        // Two paths make the asset a duplicate; the report leaves out assets with one path, as
        // single shows.
        rows->addAsset(asset, {"/" + asset.assetID + "/1", "/" + asset.assetID + "/2"});
    }
    rows->addAsset(AssetRow{.assetID = "single", .sha256Hash = "s"}, {"/single"});

    auto keys = database->duplicateReportHashes().hashKeyByAsset;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto found = keys.find("asset" + std::to_string(i));
        // A missing entry is turned into nullopt so that it can be compared with the expected key
        // in one step.
        EXPECT_EQ(found == keys.end() ? std::nullopt : std::optional(found->second), cases[i].key);
    }
    EXPECT_FALSE(keys.contains("single"));
    // One case expects no key, hence the minus one. The count also catches entries for assets that
    // the loop does not ask about.
    EXPECT_EQ(keys.size(), std::size(cases) - 1);
}

TEST_F(DatabaseQueries, ReportVerificationKeys)
{
    // No asset row is added for A, so these keys are read from the path rows alone. A hash without
    // a method gets the prefix hash, and a method without a hash gives no entry.
    rows->add(PathRow{.assetID = "A", .path = "/md5", .verifyMethod = "md5", .verifyHash = "aa"});
    rows->add(PathRow{.assetID = "A", .path = "/nomethod", .verifyHash = "bb"});
    rows->add(PathRow{.assetID = "A", .path = "/nohash", .verifyMethod = "sha256"});
    auto keys = database->duplicateReportHashes().verificationKeyByPath;
    EXPECT_EQ(keys, (std::unordered_map<std::string, std::string>{{"/md5", "md5:aa"}, {"/nomethod", "hash:bb"}}));
}

TEST_F(DatabaseQueries, StaleVerification)
{
    // Each case is the second path of a two-path asset whose first path is fresh.
    struct Case {
        const char* name;
        PathRow second;
        bool listed;
    };
    // Fills in sha256 where a case names no method. Cases that need another method or none at all
    // are built without it.
    auto fresh = [](PathRow row) {
        row.verifyMethod = row.verifyMethod.value_or("sha256");
        return row;
    };
    // The rows leave their own size and date at the PathRow defaults, against which 100 and 1000
    // count as unchanged. The time may differ by less than one second either way: 999.001 and
    // 1000.999 are fresh, 999 and 1001 are stale.
    const Case cases[] = {
        {"fresh", fresh({.verifyHash = "h", .verifySize = 100, .verifyMtime = 1000.0}), false},
        {"modification time 0.999 s off", fresh({.verifyHash = "h", .verifySize = 100, .verifyMtime = 1000.999}), false},
        {"modification time 0.999 s early", fresh({.verifyHash = "h", .verifySize = 100, .verifyMtime = 999.001}), false},
        {"modification time 1 s late", fresh({.verifyHash = "h", .verifySize = 100, .verifyMtime = 1001.0}), true},
        {"modification time 1 s early", fresh({.verifyHash = "h", .verifySize = 100, .verifyMtime = 999.0}), true},
        {"size changed", fresh({.verifyHash = "h", .verifySize = 101, .verifyMtime = 1000.0}), true},
        {"no verification hash", fresh({.verifySize = 100, .verifyMtime = 1000.0}), true},
        {"hash of another kind", {.verifyMethod = "md5", .verifyHash = "h", .verifySize = 100, .verifyMtime = 1000.0},
         true},
        {"never verified", {}, true},
    };
    std::set<std::string> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string id = "asset" + std::to_string(i);
        // The first path stays fresh, at a quarter of a second off, so a listed asset owes it to
        // its second path. One stale path is enough to list the asset.
        rows->add(fresh({.assetID = id, .path = "/" + id + "/1", .verifyHash = "h", .verifySize = 100,
                        .verifyMtime = 1000.25}));
        PathRow second = cases[i].second;
        second.assetID = id;
        second.path = "/" + id + "/2";
        rows->add(second);
        if (cases[i].listed)
            expected.insert(id);
    }
    // Unverified, but with a single path there is nothing to compare it with, so it must not be
    // listed.
    rows->add(PathRow{.assetID = "single", .path = "/single"});

    auto listed = database->assetsNeedingVerification(HashKind::sha256);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(listed.contains("asset" + std::to_string(i)), cases[i].listed);
    }
    // The loop above names the failing case; this comparison also catches IDs that belong to no
    // case, such as single.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);

    // Under md5 every asset has a path without an md5 verification hash.
    EXPECT_EQ(database->assetsNeedingVerification(HashKind::md5).size(), std::size(cases));
    // These kinds cover only parts of a file, and the query answers with an empty set for them.
    for (HashKind kind : {HashKind::head, HashKind::tail, HashKind::middle}) {
        SCOPED_TRACE(std::string(hashKindName(kind)));
        EXPECT_THAT(database->assetsNeedingVerification(kind), IsEmpty());
    }
}

TEST_F(DatabaseQueries, DirectoryPrefixesEndWithASlash)
{
    // A slash is added only where it is missing. Thus /a and /a/ both give /a/, and the repeat is
    // kept rather than merged.
    EXPECT_THAT(Database::directoryPrefixes({}), IsEmpty());
    EXPECT_THAT(Database::directoryPrefixes({"/a", "/a/", "/b/c"}), ElementsAre("/a/", "/a/", "/b/c/"));
}

TEST_F(DatabaseQueries, HasPathsOutsideDirectories)
{
    const std::string eAcute = "\xC3\xA9";  // sorts after every ASCII byte
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        std::vector<std::string> paths;
        bool outside;
    };
    // The digit 0 is the byte right after the slash, so paths under /a/ sort from /a/ up to just
    // before /a0. That makes /a0 the nearest path outside, while /a sorts before the prefix and is
    // outside as well. The paths sit before, between and after the folders to probe both ends of
    // each range.
    const Case cases[] = {
        {"nested folders merge", {"/a", "/a/b"}, {"/a/x", "/a/b/y"}, false},
        {"nested folders, sibling with a digit", {"/a", "/a/b"}, {"/a/x", "/a0"}, true},
        {"nested folders, file beside the folder", {"/a", "/a/b"}, {"/a/x", "/ab"}, true},
        {"two folders, all inside", {"/a", "/b"}, {"/a/x", "/b/y"}, false},
        {"two folders, before the first", {"/a", "/b"}, {"/a/x", "/"}, true},
        {"two folders, between them", {"/a", "/b"}, {"/a/x", "/a0"}, true},
        {"two folders, between them by name", {"/a", "/b"}, {"/b/y", "/ab"}, true},
        {"two folders, after the last", {"/a", "/b"}, {"/b0"}, true},
        {"the folder itself without its slash", {"/a"}, {"/a"}, true},
        {"no folder", {}, {"/a/x"}, true},
        {"no path", {"/a"}, {}, false},
        {"bytes above ASCII sort last", {"/z", "/" + eAcute}, {"/z/1", "/" + eAcute + "/2"}, false},
        {"bytes above ASCII, between", {"/z", "/" + eAcute}, {"/z/1", "/zz"}, true},
        {"root folder", {"/"}, {"/a", "/b/c"}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Rows from the case before would otherwise count as paths outside the folders of this
        // one.
        writer->exec("DELETE FROM asset_paths;");
        for (const auto& path : cases[i].paths)
            rows->add(PathRow{.assetID = "A", .path = path});
        std::set<std::string> folders(cases[i].folders.begin(), cases[i].folders.end());
        // Goes through directoryPrefixes as the query expects its folders to end with a slash; the
        // root folder stays a single slash and takes in both paths.
        auto prefixes = Database::directoryPrefixes(folders);
        EXPECT_EQ(onQueue([&] { return database->hasPathsOutsideDirectories(prefixes); }), cases[i].outside);
    }
}

}  // namespace
}  // namespace geminor::test
