/*
 * Tests the upkeep of the processed files database: merging assets that were split, removing
 * orphaned rows and purging paths outside the source folders. Rows are set up and read back
 * through a second SQLite connection, writer, while the operations run on the database object, so
 * the checks see what really reached the tables. Return values count the assets or rows removed,
 * and the captured log shows what was reported. Several tests force a failure halfway through and
 * then check that nothing was changed and no transaction was left open.
 */
#include <unistd.h>

#include <algorithm>

#include "DatabaseRows.h"

namespace geminor::test {
namespace {

using ::testing::ElementsAre;
using geminor::testing::LogLine;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// "é" in both canonical forms.
const std::string composedE = "\xC3\xA9";
// Three bytes against two for the composed form, so the two spellings never match byte by byte.
const std::string decomposedE = "e\xCC\x81";

class DatabaseMaintenance : public DatabaseWithRows {
protected:
    // "asset_id|path|is_primary" of every path row, sorted.
    std::vector<std::string> pathRows() const
    {
        std::vector<std::string> found;
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(writer->get(), "SELECT asset_id, path, is_primary FROM asset_paths;", -1, &statement,
                           nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW)
            found.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + "|" +
                            reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)) + "|" +
                            std::to_string(sqlite3_column_int(statement, 2)));
        sqlite3_finalize(statement);
        std::sort(found.begin(), found.end());
        return found;
    }

    std::vector<std::string> paths() const
    {
        // Cuts between the first and the last bar, so a path may contain a bar but an asset ID may
        // not. "A|/k/1|0" has bars at 1 and 6, which gives the four characters "/k/1". The order
        // is that of pathRows, by asset ID first and then by path.
        std::vector<std::string> found;
        for (const auto& row : pathRows())
            found.push_back(row.substr(row.find('|') + 1, row.rfind('|') - row.find('|') - 1));
        return found;
    }

    std::vector<std::string> assetIDs() const
    {
        std::vector<std::string> found;
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(writer->get(), "SELECT asset_id FROM assets ORDER BY asset_id;", -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW)
            found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        return found;
    }
};

// --- Merging split assets -------------------------------------------------------

// Assets that agree on every part of the merge key.
AssetRow split(const std::string& assetID, std::int64_t firstSeen = 1000)
{
    // The file size is part of the key too, but it lives in the path rows, so addAsset supplies
    // it.
    return AssetRow{.assetID = assetID, .multisampleHash = "ms", .middleSamples = 4, .headHash = "h",
                    .tailHash = "t", .firstSeenDate = firstSeen};
}

TEST_F(DatabaseMaintenance, MergeMovesPathsToTheAssetWithTheMostPaths)
{
    // The keeper was seen later than the other asset, which shows that the number of paths is
    // weighed before the date.
    rows->addAsset(split("KEEPER-00000001", 2000), {"/k/1", "/k/2", "/k/3"});
    rows->addAsset(split("MERGED-00000002", 1000), {"/m/1"});
    // Counts the assets merged away, not the groups or the moved paths.
    EXPECT_EQ(database->mergeSplitAssets(), 1);
    EXPECT_THAT(assetIDs(), ElementsAre("KEEPER-00000001"));
    // A moved path arrives as not primary, so the keeper still has exactly one primary path, its
    // own.
    EXPECT_THAT(pathRows(), ElementsAre("KEEPER-00000001|/k/1|1", "KEEPER-00000001|/k/2|0", "KEEPER-00000001|/k/3|0",
                                        "KEEPER-00000001|/m/1|0"));
    EXPECT_EQ(writer->text("SELECT primary_path FROM assets;"), "/k/1");
}

TEST_F(DatabaseMaintenance, MergeKeepsTheEarliestSeenAmongEquals)
{
    // Two paths each, so only the first-seen date can decide. The asset with the earliest date is
    // neither first nor last to be added, so insertion order cannot give the right answer by
    // chance.
    rows->addAsset(split("LATE", 3000), {"/late/1", "/late/2"});
    rows->addAsset(split("EARLY", 1000), {"/early/1", "/early/2"});
    rows->addAsset(split("MIDDLE", 2000), {"/middle/1", "/middle/2"});
    EXPECT_EQ(database->mergeSplitAssets(), 2);
    EXPECT_THAT(assetIDs(), ElementsAre("EARLY"));
    EXPECT_EQ(pathRows().size(), 6u);
}

TEST_F(DatabaseMaintenance, MergeLeavesAssetsThatDifferApart)
{
    struct Case {
        const char* name;
        AssetRow other;
        std::int64_t otherSize = 100;
        std::vector<std::int64_t> otherPathSizes = {};  // when set, one path per size
    };
    auto otherWith = [](auto change) {
        AssetRow row = split("OTHER");
        change(row);
        return row;
    };
    // Each entry spoils one part of the key. A missing value counts as a difference, so an asset
    // without a head hash or sample count is left alone. An asset with paths of sizes 100 and 200,
    // or with no path, has no single size to compare.
    const Case cases[] = {
        {"another size", split("OTHER"), 101},
        {"no head hash", otherWith([](AssetRow& r) { r.headHash.reset(); })},
        {"another tail hash", otherWith([](AssetRow& r) { r.tailHash = "t2"; })},
        {"another sample count", otherWith([](AssetRow& r) { r.middleSamples = 5; })},
        {"no sample count", otherWith([](AssetRow& r) { r.middleSamples.reset(); })},
        {"another sampled hash", otherWith([](AssetRow& r) { r.multisampleHash = "ms2"; })},
        {"paths of several sizes", split("OTHER"), 100, {100, 200}},
        {"no path", split("OTHER"), 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so each starts from empty tables.
        writer->exec("DELETE FROM assets; DELETE FROM asset_paths;");
        rows->addAsset(split("KEEPER"), {"/k/1", "/k/2"});
        // Chosen by name because an empty otherPathSizes also stands for the ordinary case of one
        // path. Renaming the case means changing this string as well.
        if (std::string(c.name) == "no path") {
            rows->add(c.other);
        } else if (c.otherPathSizes.empty()) {
            rows->addAsset(c.other, {"/o/1"}, c.otherSize);
        } else {
            rows->add(c.other);
            for (std::size_t i = 0; i < c.otherPathSizes.size(); ++i)
                rows->add(PathRow{.assetID = "OTHER", .path = "/o/" + std::to_string(i),
                                  .fileSize = c.otherPathSizes[i]});
        }
        const auto before = pathRows();
        EXPECT_EQ(database->mergeSplitAssets(), 0);
        EXPECT_THAT(assetIDs(), ElementsAre("KEEPER", "OTHER"));
        EXPECT_EQ(pathRows(), before);
    }
}

TEST_F(DatabaseMaintenance, MergeNeverJoinsContradictingFullHashes)
{
    struct Case {
        const char* name;
        std::vector<AssetRow> assets;  // the first has the most paths
        std::int64_t merged;
        std::vector<std::string> remaining;
    };
    auto with = [](const std::string& id, std::optional<std::string> md5, std::optional<std::string> sha256) {
        AssetRow row = split(id);
        row.md5Hash = std::move(md5);
        row.sha256Hash = std::move(sha256);
        return row;
    };
    // Two assets contradict each other when both have the same kind of hash and the values differ;
    // a missing hash contradicts nothing, and one differing kind is enough to keep them apart. In
    // the last case A starts without hashes and takes m1 from B, so C with m2 no longer fits and
    // stays. In the case before it, B and C both contradict A but share m2, so C goes into B.
    const Case cases[] = {
        {"MD5s differ", {with("A", "m1", std::nullopt), with("B", "m2", std::nullopt)}, 0, {"A", "B"}},
        {"SHA-256s differ", {with("A", std::nullopt, "s1"), with("B", std::nullopt, "s2")}, 0, {"A", "B"}},
        {"MD5s agree, SHA-256s differ", {with("A", "m", "s1"), with("B", "m", "s2")}, 0, {"A", "B"}},
        {"equal full hashes", {with("A", "m", "s"), with("B", "m", "s")}, 1, {"A"}},
        {"one side without full hashes", {with("A", "m", std::nullopt), with("B", std::nullopt, "s")}, 1, {"A"}},
        {"a contradicting asset stays, an agreeing one merges",
         {with("A", "m1", std::nullopt), with("B", "m2", std::nullopt), with("C", std::nullopt, std::nullopt)},
         1, {"A", "B"}},
        {"two that contradict the keeper merge with each other",
         {with("A", "m1", std::nullopt), with("B", "m2", std::nullopt), with("C", "m2", std::nullopt)}, 1,
         {"A", "B"}},
        {"a hash taken over rules out the next asset",
         {with("A", std::nullopt, std::nullopt), with("B", "m1", std::nullopt), with("C", "m2", std::nullopt)}, 1,
         {"A", "C"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writer->exec("DELETE FROM assets; DELETE FROM asset_paths;");
        for (std::size_t i = 0; i < c.assets.size(); ++i) {
            AssetRow asset = c.assets[i];
            asset.firstSeenDate = 1000 + static_cast<std::int64_t>(i);  // keeps the listed order among equals
            std::vector<std::string> assetPaths = {"/" + asset.assetID + "/1"};
            // The extra path makes the first asset the keeper; the rest have one path each and
            // fall back on the date above.
            if (i == 0)
                assetPaths.push_back("/" + asset.assetID + "/2");
            rows->addAsset(asset, assetPaths);
        }
        EXPECT_EQ(database->mergeSplitAssets(), c.merged);
        EXPECT_EQ(assetIDs(), c.remaining);
        // One path per asset plus the extra one: three assets must still have four rows after the
        // merge.
        EXPECT_EQ(paths().size(), c.assets.size() + 1);  // no path row is lost
    }
}

TEST_F(DatabaseMaintenance, MergeKeeperTakesOverFullHashesItLacks)
{
    AssetRow keeper = split("KEEPER");
    keeper.sha256Hash = "s";
    // An old date, so the check at the end can pass only if the merge sets a new one.
    keeper.lastActionDate = 5;
    AssetRow merged = split("MERGED");
    merged.md5Hash = "m";
    merged.sha256Hash = "s";
    rows->addAsset(keeper, {"/k/1", "/k/2"});
    rows->addAsset(merged, {"/m/1"});
    // Cut to whole seconds, so a date stored in whole seconds within the same second still passes.
    const auto before = static_cast<std::int64_t>(platform::Date::now().timeIntervalSince1970());
    EXPECT_EQ(database->mergeSplitAssets(), 1);
    EXPECT_EQ(writer->text("SELECT md5_hash FROM assets WHERE asset_id = 'KEEPER';"), "m");
    EXPECT_EQ(writer->text("SELECT sha256_hash FROM assets WHERE asset_id = 'KEEPER';"), "s");
    EXPECT_GE(writer->integer("SELECT last_action_date FROM assets WHERE asset_id = 'KEEPER';"), before);
}

TEST_F(DatabaseMaintenance, MergeIsAllOrNothing)
{
    // The first group merges cleanly; the second collides on a path that both
    // of its assets record, so nothing at all changes.
    rows->addAsset(split("GOOD-KEEPER"), {"/g/1", "/g/2"});
    rows->addAsset(split("GOOD-MERGED"), {"/g/3"});
    AssetRow bad = split("BAD-KEEPER");
    // A different sampled hash puts the next two assets in a group of their own.
    bad.multisampleHash = "other";
    rows->addAsset(bad, {"/b/1", "/b/shared"});
    // Both assets now record /b/shared. Moving the row would give the keeper the same path twice,
    // which the table refuses; the same path under two different assets is allowed.
    bad.assetID = "BAD-MERGED-0123456789";
    rows->addAsset(bad, {"/b/shared"});
    const auto before = pathRows();

    LogCapture log;
    EXPECT_EQ(database->mergeSplitAssets(), 0);
    EXPECT_EQ(pathRows(), before);
    EXPECT_EQ(assetIDs().size(), 4u);
    EXPECT_TRUE(log.contains("ERROR", "Error merging split asset \u202623456789: UNIQUE constraint failed"));
    // Autocommit is 1 only when no transaction is open, so the failed merge has rolled back. The
    // connection is read through onQueue rather than directly from the test thread.
    EXPECT_EQ(onQueue([&] { return sqlite3_get_autocommit(database->connection()); }), 1);
}

TEST_F(DatabaseMaintenance, MergeOpensNoTransactionWithoutCandidates)
{
    // Inside a batch SQLite refuses a nested BEGIN, which shows whether one ran.
    rows->addAsset(split("A"), {"/a/1"});
    // B has no hashes, so neither asset has a partner to merge with.
    rows->addAsset(AssetRow{.assetID = "B"}, {"/b/1"});
    LogCapture log;
    database->beginBatch();
    EXPECT_EQ(database->mergeSplitAssets(), 0);
    EXPECT_TRUE(database->endBatch());
    // An attempted BEGIN would have been refused and logged, so an empty log proves there was
    // none.
    EXPECT_THAT(log.lines(), IsEmpty());

    // Gives both assets the same key. Now there is a pair to merge, and the next call does try to
    // open its transaction.
    writer->exec("UPDATE assets SET multisample_hash = 'ms', middle_samples = 4, head_hash = 'h', tail_hash = 't';");
    database->beginBatch();
    EXPECT_EQ(database->mergeSplitAssets(), 0);
    // The refused BEGIN leaves the surrounding batch usable, so it still ends normally.
    EXPECT_TRUE(database->endBatch());
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{"ERROR", "Merging split assets: BEGIN failed, nothing merged: "
                                                        "cannot start a transaction within a transaction"}));
    EXPECT_THAT(assetIDs(), ElementsAre("A", "B"));
}

// --- Orphans ----------------------------------------------------------------------

TEST_F(DatabaseMaintenance, RemoveOrphanedPaths)
{
    rows->addAsset(AssetRow{.assetID = "A"}, {"/a/1", "/a/2"});
    LogCapture quiet;
    EXPECT_EQ(database->removeOrphanedPaths(), 0);
    // When nothing is removed, nothing is logged.
    EXPECT_THAT(quiet.lines(), IsEmpty());

    // These rows name an asset that has no row in the assets table, which is what makes them
    // orphans.
    rows->add(PathRow{.assetID = "GONE", .path = "/g/1"});
    rows->add(PathRow{.assetID = "GONE", .path = "/g/2"});
    LogCapture log;
    EXPECT_EQ(database->removeOrphanedPaths(), 2);
    EXPECT_THAT(paths(), ElementsAre("/a/1", "/a/2"));
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{"INFO", "Removed 2 orphaned paths (no asset row)"}));
}

TEST_F(DatabaseMaintenance, RemoveOrphanedAssets)
{
    rows->addAsset(AssetRow{.assetID = "A"}, {"/a/1"});
    rows->addAsset(AssetRow{.assetID = "B"}, {"/b/1"});
    LogCapture quiet;
    EXPECT_EQ(database->removeOrphanedAssets(), 0);
    EXPECT_THAT(quiet.lines(), IsEmpty());

    // Removing the last path leaves the asset row in place; it is the call below that deletes it.
    database->removePath("B", "/b/1");
    LogCapture log;
    EXPECT_EQ(database->removeOrphanedAssets(), 1);
    EXPECT_THAT(assetIDs(), ElementsAre("A"));
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{"INFO", "Removed 1 orphaned assets"}));
}

TEST_F(DatabaseMaintenance, RemoveAllPathsKeepsAssets)
{
    rows->addAsset(AssetRow{.assetID = "A"}, {"/a/1", "/a/2"});
    rows->addAsset(AssetRow{.assetID = "B"}, {"/b/1"});
    LogCapture log;
    EXPECT_EQ(database->removeAllPaths(), 3);
    EXPECT_THAT(paths(), IsEmpty());
    // Both assets are without paths now, yet they stay: clearing the paths does not clean up
    // orphaned assets.
    EXPECT_THAT(assetIDs(), ElementsAre("A", "B"));
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(database->removeAllPaths(), 0);
}

// --- Purging paths outside the source folders -------------------------------------

class PathPurge : public DatabaseMaintenance {
protected:
    // Records every path under asset "A".
    void record(const std::vector<std::string>& recorded)
    {
        // Writes path rows only. Asset A gets no row of its own, and the purge tests do not need
        // one.
        for (const auto& path : recorded)
            rows->add(PathRow{.assetID = "A", .path = path});
    }
};

TEST_F(PathPurge, WithoutFoldersNothingIsPurged)
{
    record({"/data/a"});
    // An empty folder list would put every path outside, so it is treated as nothing to do instead
    // of emptying the table.
    EXPECT_EQ(database->removePathsNotUnderDirectories({}), 0);
    EXPECT_THAT(paths(), ElementsAre("/data/a"));
}

TEST_F(PathPurge, EverythingInsideIsLeftAlone)
{
    record({"/data/a/1", "/data/a/b/2", "/other/3"});
    LogCapture log;
    // One folder is given with a trailing slash and one without; both must match.
    EXPECT_EQ(database->removePathsNotUnderDirectories({"/data/a", "/other/"}), 0);
    EXPECT_EQ(paths().size(), 3u);
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(PathPurge, DeletesEveryRowOutsideTheFolders)
{
    rows->add(PathRow{.assetID = "A", .path = "/old/x"});
    rows->add(PathRow{.assetID = "B", .path = "/old/x"});
    // /data0 begins with the folder's name and /dat is a part of it, yet neither is inside: a
    // match has to end at a slash.
    record({"/data/keep", "/old/y", "/data0", "/dat"});
    LogCapture log;
    // Counts rows, not distinct paths: /old/x twice, /old/y, /data0 and /dat make 5.
    EXPECT_EQ(database->removePathsNotUnderDirectories({"/data"}), 5);
    EXPECT_THAT(paths(), ElementsAre("/data/keep"));
    EXPECT_THAT(log.lines(), ElementsAre(LogLine{"INFO", "Purged 5 orphaned paths not under any active source folder"}));
}

TEST_F(PathPurge, SpellingsOfTheSameFolder)
{
    // The folder and its link have to exist on disk, since only the file system can tell that the
    // two names lead to the same place.
    TempFolder disk;
    std::filesystem::create_directories(disk / "real");
    std::filesystem::create_symlink(disk / "real", disk / "link");
    const std::string real = (disk / "real").string();
    const std::string link = (disk / "link").string();

    struct Case {
        const char* name;
        std::string folder;
        std::vector<std::string> kept;
        std::vector<std::string> purged;
        std::int64_t keptCount;  // kept only after the Unicode comparison
    };
    const std::string cafe = "/data/Caf" + composedE;
    const std::string cafeDecomposed = "/data/Caf" + decomposedE;
    // A path that spells one accent each way is neither the fully composed nor the fully
    // decomposed form of this folder. Trying just those two spellings would miss it, so such paths
    // are kept by the later Unicode comparison, and that is the count the log reports.
    const std::string twoAccents = "/data/" + composedE + "t" + composedE;
    // The percent and underscore entry matters because both are wildcards in SQL LIKE: the pattern
    // would also accept /data/1000xa and /data/100%xa. LIKE also ignores ASCII letter case by
    // default, which the last entry rules out.
    const Case cases[] = {
        {"composed folder, decomposed paths", cafe, {cafeDecomposed + "/1", cafe + "/2"}, {"/data/Cafe/3"}, 0},
        {"decomposed folder, composed paths", cafeDecomposed, {cafe + "/1"}, {"/data/Caf/1"}, 0},
        {"two accents spelled one way each", twoAccents,
         {"/data/" + composedE + "t" + decomposedE + "/1", "/data/" + decomposedE + "t" + composedE + "/2"},
         {"/data/" + composedE + "t" + "e/3"}, 2},
        {"folder reached through a symbolic link", link, {real + "/1", link + "/2"}, {real + "0/3"}, 0},
        {"percent and underscore are plain characters", "/data/100%_a",
         {"/data/100%_a/1"}, {"/data/100%_b/2", "/data/1000xa/3", "/data/100%xa/4", "/data/100%_ab/5"}, 0},
        {"letter case counts", "/data/Photos", {"/data/Photos/1"}, {"/data/photos/2", "/data/PHOTOS/3"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writer->exec("DELETE FROM asset_paths;");
        record(c.kept);
        record(c.purged);
        LogCapture log;
        EXPECT_EQ(database->removePathsNotUnderDirectories({c.folder}), static_cast<std::int64_t>(c.purged.size()));
        EXPECT_THAT(paths(), UnorderedElementsAreArray(c.kept));
        std::vector<LogLine> expectedLog;
        // The line about kept paths is written only when there are some, and it comes before the
        // purge line.
        if (c.keptCount > 0)
            expectedLog.push_back({"INFO", "Kept " + std::to_string(c.keptCount) +
                                               " paths under source folders spelled differently (Unicode form or symlink)"});
        expectedLog.push_back({"INFO", "Purged " + std::to_string(c.purged.size()) +
                                           " orphaned paths not under any active source folder"});
        EXPECT_EQ(log.lines(), expectedLog);
    }
}

TEST_F(PathPurge, AFailedDeleteUndoesThePurge)
{
    record({"/data/keep", "/old/1", "/old/2", "/old/3"});
    // RAISE(ABORT) undoes only the statement that fired the trigger. Rows deleted by earlier
    // statements come back only if the purge rolls back as a whole, which the count of four rows
    // checks.
    writer->exec("CREATE TRIGGER refuse BEFORE DELETE ON asset_paths WHEN old.path = '/old/2'"
                 " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    LogCapture log;
    // A failure gives nullopt, which callers can tell from 0, nothing to purge.
    EXPECT_EQ(database->removePathsNotUnderDirectories({"/data"}), std::nullopt);
    EXPECT_EQ(paths().size(), 4u);
    EXPECT_THAT(log.lines(),
                ElementsAre(LogLine{"ERROR", "removePathsNotUnderDirectories: delete failed, nothing removed: refused"}));
    EXPECT_EQ(onQueue([&] { return sqlite3_get_autocommit(database->connection()); }), 1);
}

TEST_F(PathPurge, InsideABatchOnlyThePurgeIsUndone)
{
    record({"/data/keep", "/old/1", "/old/2"});
    writer->exec("CREATE TRIGGER refuse BEFORE DELETE ON asset_paths WHEN old.path = '/old/2'"
                 " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Closes the fixture's second connection before the batch starts. The trigger stays, because
    // it is stored in the database and not in the connection.
    rows.reset();
    writer.reset();
    database->beginBatch();
    // Written inside the open batch. The row must outlive the failed purge, so the purge may undo
    // its own deletes but not the whole transaction.
    insert("NEW", "/data/new");
    EXPECT_EQ(database->removePathsNotUnderDirectories({"/data"}), std::nullopt);
    EXPECT_TRUE(database->endBatch());
    // A fresh connection sees only committed data, so finding /data/new here shows that the batch
    // was really committed.
    writer = std::make_unique<Connection>(databasePath);
    EXPECT_THAT(paths(), UnorderedElementsAre("/data/keep", "/data/new", "/old/1", "/old/2"));
}

}  // namespace
}  // namespace geminor::test
