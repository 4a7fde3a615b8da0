/*
 * Checks the writes of ProcessedFilesDatabase by calling them and then reading the stored rows
 * back with plain SQL. insertAsset, addPath, updateAssetHashes and storeVerifyHash run inside
 * onQueue, while removing, moving, marking clones, setting primaries and batches are called
 * directly. Failures are forced with triggers that refuse a write, and then judged by the log
 * line, the rows left behind and whether a transaction is still open. Several tests first set
 * dates to small numbers, so that a write which touches them shows up as the current time.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>

#include "DatabaseFixture.h"
#include "foundation/LogManager.h"

namespace geminor::test {
namespace {

using platform::Date;

// The columns of one asset_paths row, as text, for comparing rows whole.
struct PathRow {
    std::string assetID;
    std::int64_t fileSize = 0;
    std::int64_t modificationDate = 0;
    std::int64_t firstSeen = 0;
    std::int64_t lastSeen = 0;
    int isPrimary = 0;
    int isClone = 0;
    // True if at least one of the six verify columns holds a value, so false means that the
    // verification was cleared completely.
    bool hasVerifyColumns = false;
};

// Opens a database for each test and offers readers for single rows and columns, so that the
// checks do not depend on the lookup methods under test.
class DatabaseRecords : public DatabaseFixture {
protected:
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        open(/*busyTimeoutMilliseconds=*/20);
        // Needed for the checks of DEBUG lines. The log manager is shared by the whole process, so
        // TearDown has to switch this off again or later tests would inherit it.
        LogManager::shared().setDebugEnabled(true);
    }

    void TearDown() override
    {
        LogManager::shared().setDebugEnabled(false);
        DatabaseFixture::TearDown();
    }

    // Looks up the pair of asset and path, since one path may have rows under several assets.
    // Gives nullopt when there is no such row.
    std::optional<PathRow> pathRow(const std::string& assetID, const std::string& path)
    {
        return onQueue([&]() -> std::optional<PathRow> {
            // COALESCE yields the first value that is not null, so the last column is 1 as soon as
            // one verify column is filled.
            SQLiteStatement query(database->connection(),
                                  "SELECT asset_id, file_size, file_modification_date, first_seen_date, last_seen_date,"
                                  " is_primary, is_clone, COALESCE(verify_method, verify_hash, verify_size,"
                                  " verify_inode, verify_mtime, verify_ctime) IS NOT NULL"
                                  " FROM asset_paths WHERE asset_id = ? AND path = ?;");
            query.bindText(1, assetID);
            query.bindText(2, path);
            if (!query.stepRow())
                return std::nullopt;
            return PathRow{query.textOrEmpty(0),          query.int64(1), query.int64(2), query.int64(3),
                           query.int64(4),                static_cast<int>(query.int64(5)),
                           static_cast<int>(query.int64(6)), query.int64(7) != 0};
        });
    }

    // Puts the ID and the column name straight into the SQL, because a column name cannot be
    // bound; pass plain literals without quotes. A null column and a missing row both come back as
    // nullopt, so existence is tested by asking for asset_id.
    std::optional<std::string> assetText(const std::string& assetID, const std::string& column)
    {
        return connection().text("SELECT " + column + " FROM assets WHERE asset_id = '" + assetID + "';");
    }

    std::optional<std::int64_t> assetInteger(const std::string& assetID, const std::string& column)
    {
        return connection().integer("SELECT " + column + " FROM assets WHERE asset_id = '" + assetID + "';");
    }

    // Passes the optional values through unchanged, so a test can leave out size or date and see
    // how the database fills the gap.
    void addPath(const std::string& assetID, const std::string& path, std::optional<std::uint64_t> size,
                 std::optional<Date> date)
    {
        onQueue([&] { database->addPath(assetID, path, size, date); });
    }

    // Cuts off the fraction, as the stored dates do. With the fraction kept, a time taken just
    // before a write could exceed the whole second stored by it.
    static std::int64_t now() { return static_cast<std::int64_t>(Date::now().timeIntervalSince1970()); }

    // Refuses inserts into `table` with the message "refused", as a broken or
    // foreign schema would.
    void refuseInsertsInto(const std::string& table, const std::string& assetID)
    {
        // RAISE(ABORT) undoes the refused statement but leaves an open transaction open, which is
        // what the batch tests depend on. The WHEN clause limits the refusal to one asset, so
        // other inserts go through.
        connection().exec("CREATE TRIGGER refuse_" + table + " BEFORE INSERT ON " + table + " WHEN NEW.asset_id = '" +
                          assetID + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
};

// --- insertAsset ---------------------------------------------------------------------

TEST_F(DatabaseRecords, InsertAssetRecordsANewAssetWithItsPrimaryPath)
{
    std::int64_t before = now();
    ContentHashes hashes{.multisample = digestOf("ms"), .samples = 16, .head = digestOf("head"), .md5 = digestOf("md5")};
    // No name is given, so it must come from the last part of the path. The date ends in .9 to
    // tell cutting off from rounding: rounding would store 1700000001.
    onQueue([&] { database->insertAsset("/photos/a.jpg", std::nullopt, "A", hashes, 1234, Date(1700000000.9)); });
    std::int64_t after = now();

    EXPECT_EQ(assetText("A", "asset_name"), "a.jpg");
    EXPECT_EQ(assetText("A", "primary_path"), "/photos/a.jpg");
    EXPECT_EQ(assetText("A", "multisample_hash"), hexOf("ms"));
    EXPECT_EQ(assetText("A", "md5_hash"), hexOf("md5"));
    EXPECT_EQ(assetText("A", "sha256_hash"), std::nullopt);
    EXPECT_EQ(assetText("A", "head_hash"), hexOf("head"));
    EXPECT_EQ(assetText("A", "tail_hash"), std::nullopt);
    EXPECT_EQ(assetInteger("A", "middle_samples"), 16);
    auto firstSeen = assetInteger("A", "first_seen_date");
    ASSERT_TRUE(firstSeen);
    // The clock is read before and after the call, so the stored second must fall between the two
    // even if it ticks over during the call.
    EXPECT_TRUE(*firstSeen >= before && *firstSeen <= after);
    // One moment serves for both dates of the asset and, below, for both sightings of its path.
    EXPECT_EQ(assetInteger("A", "last_action_date"), firstSeen);

    auto row = pathRow("A", "/photos/a.jpg");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->fileSize, 1234);
    EXPECT_EQ(row->modificationDate, 1700000000) << "whole seconds, fraction dropped";
    EXPECT_EQ(row->firstSeen, *firstSeen);
    EXPECT_EQ(row->lastSeen, *firstSeen);
    EXPECT_EQ(row->isPrimary, 1);
    EXPECT_EQ(row->isClone, 0);
}

TEST_F(DatabaseRecords, InsertAssetForAKnownAssetWritesOnlyThePathRow)
{
    onQueue([&] { database->insertAsset("/a", std::string("Given name"), "A", {.multisample = digestOf("ms")}, 10, Date(1.0)); });
    // Values that no clock would give now: if the next insert touched either date, it would no
    // longer be 7 or 8.
    connection().exec("UPDATE assets SET first_seen_date = 7, last_action_date = 8 WHERE asset_id = 'A';");
    // Brings another name, another sampled hash and an MD5 that the asset lacks. None may reach
    // the asset row; even the empty MD5 column is not filled in.
    onQueue([&] { database->insertAsset("/copy", std::string("Other"), "A", {.multisample = digestOf("other"), .md5 = digestOf("md5")}, 10, Date(2.0)); });

    EXPECT_EQ(assetText("A", "asset_name"), "Given name");
    EXPECT_EQ(assetText("A", "multisample_hash"), hexOf("ms"));
    EXPECT_EQ(assetText("A", "md5_hash"), std::nullopt);
    EXPECT_EQ(assetInteger("A", "first_seen_date"), 7);
    EXPECT_EQ(assetInteger("A", "last_action_date"), 8);
    // The path is not primary because it differs from the primary_path stored with the asset.
    EXPECT_EQ(pathRow("A", "/copy")->isPrimary, 0);
    EXPECT_EQ(pathRow("A", "/a")->isPrimary, 1);

    // Re-recording the primary path keeps it primary.
    insert("A", "/a");
    EXPECT_EQ(pathRow("A", "/a")->isPrimary, 1);

    // Once the primary path is gone, no path the asset gains is primary.
    connection().exec("UPDATE assets SET primary_path = NULL WHERE asset_id = 'A';");
    insert("A", "/third");
    EXPECT_EQ(pathRow("A", "/third")->isPrimary, 0);
}

TEST_F(DatabaseRecords, RewritingAPathKeepsFirstSeenAndCloneAndClearsTheVerification)
{
    insert("A", "/a");
    insert("A", "/b");
    database->markClone("A", "/b");
    // Small dates again, so that a kept first sighting and a renewed last one can be told apart.
    connection().exec("UPDATE asset_paths SET first_seen_date = 5, last_seen_date = 6 WHERE path = '/b';");
    onQueue([&] { database->storeVerifyHash(HashKind::sha256, digestOf("h"), FileStamp{10, 20, 30.5, 40}, "/b"); });
    // Without this check the later test for empty verify columns could pass just because nothing
    // was stored.
    ASSERT_TRUE(pathRow("A", "/b")->hasVerifyColumns);

    std::int64_t before = now();
    // Inserting an existing pair updates its row. Size and date change, so a hash made for the
    // earlier contents must not survive, while the first sighting and the clone flag belong to the
    // pair and stay.
    onQueue([&] { database->insertAsset("/b", std::nullopt, "A", {}, 999, Date(77.0)); });
    auto row = pathRow("A", "/b");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->firstSeen, 5);
    EXPECT_GE(row->lastSeen, before);
    EXPECT_EQ(row->isClone, 1);
    EXPECT_EQ(row->fileSize, 999);
    EXPECT_EQ(row->modificationDate, 77);
    EXPECT_FALSE(row->hasVerifyColumns);
    EXPECT_EQ(database->storedVerifyHash("/b", HashKind::sha256), std::nullopt);
}

TEST_F(DatabaseRecords, InsertAssetWithoutADateReadsTheFile)
{
    auto file = folder.writeFile("dated.bin", 3);
    // The first entry is the access time, the second the modification time. They differ by 123
    // seconds so that a mix-up shows, and the 0.9 seconds must be dropped.
    timespec times[2] = {{1600000000, 0}, {1600000123, 900000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    onQueue([&] { database->insertAsset(file, std::nullopt, "A", {}, 3, std::nullopt); });
    EXPECT_EQ(pathRow("A", file)->modificationDate, 1600000123);

    std::int64_t before = now();
    onQueue([&] { database->insertAsset("/gone/file", std::nullopt, "B", {}, 3, std::nullopt); });
    EXPECT_GE(pathRow("B", "/gone/file")->modificationDate, before) << "a missing file takes now";
}

TEST_F(DatabaseRecords, InsertAssetThatCannotWriteTheAssetRecordsNothing)
{
    refuseInsertsInto("assets", "B");
    LogCapture log;
    insert("B", "/b");
    EXPECT_TRUE(log.contains("ERROR", "Error inserting asset B for /b, path not recorded: refused"));
    EXPECT_EQ(pathRow("B", "/b"), std::nullopt);
    // A nonzero result means that no transaction is open, so the failed insert did not leave its
    // own one behind to block or swallow later writes.
    EXPECT_TRUE(onQueue([&] { return sqlite3_get_autocommit(database->connection()) != 0; })) << "rolled back";

    // Inside a batch the batch goes on with the other writes.
    database->beginBatch();
    insert("A", "/a");
    // The refused insert sits between two good ones, which shows that neither the earlier write is
    // undone nor the later one skipped.
    insert("B", "/b");
    insert("C", "/c");
    EXPECT_TRUE(database->endBatch());
    EXPECT_EQ(database->assetIDForPath("/a"), "A");
    EXPECT_EQ(database->assetIDForPath("/b"), std::nullopt);
    EXPECT_EQ(database->assetIDForPath("/c"), "C");
}

TEST_F(DatabaseRecords, InsertAssetRecordsNeitherRowWhenThePathRowFails)
{
    // The asset row is accepted and the path row after it refused, so the insert has to take back
    // a row it has already written.
    refuseInsertsInto("asset_paths", "A");
    struct Case {
        const char* name;
        bool inBatch;
    };
    for (const Case c : {Case{"on its own", false}, Case{"inside a batch", true}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        if (c.inBatch)
            database->beginBatch();
        // In the batch round, undoing A must not end the batch, or the insert of B and the final
        // endBatch would not belong to it.
        insert("A", "/a");
        insert("B", "/b");
        if (c.inBatch) {
            EXPECT_TRUE(database->endBatch()) << "a refused row leaves the batch's other writes whole";
        }
        EXPECT_TRUE(log.contains("ERROR", "Error inserting asset path: refused"));
        EXPECT_EQ(assetText("A", "asset_id"), std::nullopt) << "no asset without its path";
        EXPECT_EQ(pathRow("A", "/a"), std::nullopt);
        EXPECT_EQ(database->assetIDForPath("/b"), "B");
        // Empties both tables for the second round; otherwise B from the first would satisfy the
        // check there. The trigger stays in place.
        connection().exec("DELETE FROM asset_paths; DELETE FROM assets;");
    }
}

// --- addPath -------------------------------------------------------------------------

TEST_F(DatabaseRecords, AddPathRefusesAnAssetWithoutARow)
{
    LogCapture log;
    addPath("0123456789-ABCDEFGH", "/x", 5, Date(1.0));
    // The message shortens the ID to an ellipsis and its last eight characters. The literal is
    // split in two because a hex escape runs on over following hex digits and would swallow the A
    // and B of the ID.
    EXPECT_TRUE(log.contains("ERROR", "Refusing to add path to missing asset \xE2\x80\xA6" "ABCDEFGH: /x"));
    EXPECT_EQ(connection().integer("SELECT COUNT(*) FROM asset_paths;"), 0);
}

TEST_F(DatabaseRecords, AddPathKeepsTheFlagsOfAKnownPairAndLogsOnlyNewPaths)
{
    insert("A", "/a");
    insert("A", "/clone");
    database->markClone("A", "/clone");

    LogCapture log;
    // Writes new size and date to rows that exist, one primary and one clone. Both flags have to
    // survive, and no line about a new path may be logged.
    addPath("A", "/a", 50, Date(3.0));
    addPath("A", "/clone", 60, Date(4.0));
    EXPECT_TRUE(log.linesContaining("DEBUG", "Added new path").empty());
    EXPECT_EQ(pathRow("A", "/a")->isPrimary, 1);
    EXPECT_EQ(pathRow("A", "/a")->fileSize, 50);
    EXPECT_EQ(pathRow("A", "/clone")->isClone, 1);

    addPath("A", "/new/photo.jpg", 2048, Date(5.0));
    EXPECT_TRUE(log.contains("DEBUG", "Added new path: photo.jpg (2048 bytes)"));
    // A path added this way does not become primary, as the asset already has another one.
    EXPECT_EQ(pathRow("A", "/new/photo.jpg")->isPrimary, 0);
}

TEST_F(DatabaseRecords, AddPathWithAMissingValueReadsBothFromTheFile)
{
    insert("A", "/a");
    auto file = folder.writeFile("seven.bin", 7);
    timespec times[2] = {{1500000000, 0}, {1500000042, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    struct Case {
        const char* name;
        std::optional<std::uint64_t> size;
        std::optional<Date> date;
    };
    // A given value is used only together with the other. With size 999 and no date, both come
    // from the file, so 7 is stored instead of 999; a given date of 3 is replaced in the same way.
    for (const Case& c : {Case{"size given", 999, std::nullopt}, Case{"date given", std::nullopt, Date(3.0)},
                          Case{"neither", std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        addPath("A", file, c.size, c.date);
        auto row = pathRow("A", file);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->fileSize, 7);
        EXPECT_EQ(row->modificationDate, 1500000042);
    }

    std::int64_t before = now();
    // The file cannot be read, so the size becomes 0 and the date the current time. The 999 passed
    // in is dropped here too.
    addPath("A", "/no/such/file", 999, std::nullopt);
    auto row = pathRow("A", "/no/such/file");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->fileSize, 0);
    EXPECT_GE(row->modificationDate, before);
}

// --- Hash upgrades -------------------------------------------------------------------

TEST_F(DatabaseRecords, HashUpgradeStatementsAreBuiltFromFixedFragments)
{
    struct Case {
        const char* name;
        ContentHashes hashes;
        std::optional<std::string> statement;
    };
    // The text depends on which hashes are present, not on their values, which stand as question
    // marks. The order is fixed: sampled hash, count, head, tail, MD5, SHA-256, date, ID, and
    // values must be bound in that order. A missing count is written as NULL and takes no question
    // mark, so a sampled hash alone needs three values instead of four.
    const Case cases[] = {
        {"nothing", {}, std::nullopt},
        {"sample count given",
         {.multisample = digestOf("ms"), .samples = 8},
         "UPDATE assets SET multisample_hash = ?, middle_samples = ?, last_action_date = ? WHERE asset_id = ?;"},
        {"no sample count",
         {.multisample = digestOf("ms")},
         "UPDATE assets SET multisample_hash = ?, middle_samples = NULL, last_action_date = ? WHERE asset_id = ?;"},
        {"a count alone is no hash", {.samples = 8}, std::nullopt},
        {"all",
         {.multisample = digestOf("ms"), .samples = 4, .head = digestOf("head"), .tail = digestOf("tail"), .md5 = digestOf("md5"), .sha256 = digestOf("sha")},
         "UPDATE assets SET multisample_hash = ?, middle_samples = ?, head_hash = ?, tail_hash = ?, md5_hash = ?, "
         "sha256_hash = ?, last_action_date = ? WHERE asset_id = ?;"},
        {"full hash only", {.sha256 = digestOf("sha")},
         "UPDATE assets SET sha256_hash = ?, last_action_date = ? WHERE asset_id = ?;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProcessedFilesDatabase::hashUpgradeStatement(c.hashes), c.statement);
    }
}

TEST_F(DatabaseRecords, UpdateAssetHashesWritesOnlyThePresentHashesAsValues)
{
    // Starts with a count of 4 and with head and MD5 hashes, so the test can tell columns that
    // were cleared from columns that were left alone.
    onQueue([&] { database->insertAsset("/a", std::nullopt, "A", {.multisample = digestOf("old"), .samples = 4, .head = digestOf("head-old"), .md5 = digestOf("md5-old")}, 1, Date(1.0)); });
    connection().exec("UPDATE assets SET last_action_date = 1 WHERE asset_id = 'A';");

    std::int64_t before = now();
    // The count 4 described the old sampled hash. Kept beside the new one it would describe a hash
    // it does not belong to.
    onQueue([&] { database->updateAssetHashes({.multisample = digestOf("new"), .tail = digestOf("tail"), .sha256 = digestOf("sha")}, "A"); });
    EXPECT_EQ(assetText("A", "multisample_hash"), hexOf("new"));
    EXPECT_EQ(assetInteger("A", "middle_samples"), std::nullopt) << "a sampled hash without a count clears it";
    EXPECT_EQ(assetText("A", "sha256_hash"), hexOf("sha")) << "stored as its text";
    EXPECT_EQ(assetText("A", "md5_hash"), hexOf("md5-old"));
    EXPECT_EQ(assetText("A", "head_hash"), hexOf("head-old"));
    EXPECT_EQ(assetText("A", "tail_hash"), hexOf("tail"));
    EXPECT_GE(assetInteger("A", "last_action_date"), before);

    onQueue([&] { database->updateAssetHashes({.multisample = digestOf("newer"), .samples = 32}, "A"); });
    EXPECT_EQ(assetInteger("A", "middle_samples"), 32);

    // Nothing to write: not even the date moves.
    connection().exec("UPDATE assets SET last_action_date = 1 WHERE asset_id = 'A';");
    // With no hashes there is no statement to run, which is why the last action date stays at 1.
    onQueue([&] { database->updateAssetHashes({}, "A"); });
    EXPECT_EQ(assetInteger("A", "last_action_date"), 1);
}

TEST_F(DatabaseRecords, UpdateAssetHashesLogsAFailedStep)
{
    insert("A", "/a");
    // This trigger refuses updates of every asset, and its message has to come through in the log
    // line.
    connection().exec("CREATE TRIGGER refuse BEFORE UPDATE ON assets BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    LogCapture log;
    onQueue([&] { database->updateAssetHashes({.md5 = digestOf("md5")}, "A"); });
    EXPECT_TRUE(log.contains("ERROR", "Error updating hashes: refused"));
}

// --- Verification hashes -------------------------------------------------------------

TEST_F(DatabaseRecords, AVerifyHashIsStoredOnEveryRowOfThePathAndReadBackByKind)
{
    // Two assets share one path. A verification hash describes the file, so storing it by path
    // must reach both rows, as the count of 2 below checks.
    onQueue([&] {
        database->insertAsset("/shared", std::nullopt, "A", {}, 10, Date(100.0));
        database->insertAsset("/shared", std::nullopt, "B", {}, 10, Date(100.0));
    });
    // With the status-change time a local file has, and without it, as for
    // a hash a NAS agent made during a scan.
    for (const auto& stamp : {FileStamp{10, 0x8000000000000123ull, 1700000000.25, 1700000000123456789},
                              FileStamp{10, 0x8000000000000123ull, 1700000000.25}}) {
        SCOPED_TRACE(stamp.changeTime.has_value());
        onQueue([&] { database->storeVerifyHash(HashKind::md5, digestOf("abc"), stamp, "/shared"); });

        EXPECT_EQ(connection().integer("SELECT COUNT(*) FROM asset_paths WHERE verify_method = 'md5' AND verify_hash = '" +
                                       hexOf("abc") + "';"),
                  2);
        auto stored = database->storedVerifyHash("/shared", HashKind::md5);
        ASSERT_TRUE(stored);
        // The last two values are the size and whole-second date recorded for the path itself, 10
        // and 100, returned beside the stamp so that a caller can compare the two.
        EXPECT_EQ(*stored, (ProcessedFilesDatabase::StoredVerifyHash{digestOf("abc"), stamp, 10, 100}));
    }
    EXPECT_EQ(database->storedVerifyHash("/shared", HashKind::sha256), std::nullopt);
    EXPECT_EQ(database->storedVerifyHash("/other", HashKind::md5), std::nullopt);
}

// Many paths in one look-up answer, in their order, what one look-up each
// answers: the kind asked for, nothing for a path without a row.
TEST_F(DatabaseRecords, VerifyHashesOfManyPathsAnswerAsOneLookUpEach)
{
    const FileStamp stamp{10, 42, 1700000000.5, 1700000000500000000};
    onQueue([&] {
        database->insertAsset("/a", std::nullopt, "A", {}, 10, Date(100.0));
        database->insertAsset("/b", std::nullopt, "B", {}, 10, Date(100.0));
        database->insertAsset("/c", std::nullopt, "C", {}, 10, Date(100.0));
        database->storeVerifyHash(HashKind::sha256, digestOf("a"), stamp, "/a");
        database->storeVerifyHash(HashKind::md5, digestOf("b"), stamp, "/b");
        database->storeVerifyHash(HashKind::sha256, digestOf("c"), stamp, "/c");
    });
    // Out of order, with one path asked for twice, one that has a hash of another kind and one
    // without a row. Each still has to get its own place in the answer.
    const std::vector<std::string> paths{"/c", "/b", "/missing", "/a", "/c"};
    const auto stored = database->storedVerifyHashes(paths, HashKind::sha256);
    ASSERT_EQ(stored.size(), paths.size());
    for (std::size_t at = 0; at < paths.size(); ++at)
        EXPECT_EQ(stored[at], database->storedVerifyHash(paths[at], HashKind::sha256)) << paths[at];
    // Checked against fixed values as well, since the loop would also pass if both lookups were
    // wrong in the same way.
    EXPECT_EQ(stored[0], (ProcessedFilesDatabase::StoredVerifyHash{digestOf("c"), stamp, 10, 100}));
    EXPECT_EQ(stored[1], std::nullopt);
    EXPECT_EQ(stored[2], std::nullopt);
    EXPECT_TRUE(database->storedVerifyHashes({}, HashKind::sha256).empty());
}

TEST_F(DatabaseRecords, ScanRecordAnswersTheRecordedSizeAndTime)
{
    // The half second is dropped on writing, so the record holds 1234.
    onQueue([&] { database->insertAsset("/a", std::nullopt, "A", {}, 4096, Date(1234.5)); });
    onQueue([&] {
        EXPECT_EQ(database->scanRecord("/a"), (ProcessedFilesDatabase::ScanRecord{4096, 1234}));
        EXPECT_EQ(database->scanRecord("/b"), std::nullopt);
    });
}

// --- Removing, moving, clones, primaries ---------------------------------------------

TEST_F(DatabaseRecords, RemovingThePrimaryPathKeepsTheAssetWithoutAPrimary)
{
    insert("A", "/a");
    insert("A", "/b");
    database->removePath("A", "/a");  // returns at once
    EXPECT_EQ(database->assetIDForPath("/a"), std::nullopt) << "a later synchronous call sees the removal";
    // The primary path is cleared, and the remaining path /b is not promoted in its place.
    EXPECT_EQ(database->primaryPathForAsset("A"), std::nullopt);
    EXPECT_EQ(assetText("A", "asset_id"), "A");

    database->removePath("A", "/b");
    EXPECT_EQ(database->assetIDForPath("/b"), std::nullopt);
    EXPECT_EQ(assetText("A", "asset_id"), "A") << "an asset without paths stays until maintenance";
}

TEST_F(DatabaseRecords, MovePathsMovesAllRowsOrNone)
{
    insert("A", "/a1");
    insert("A", "/a2");
    insert("B", "/b");
    // Moves the paths from the first asset to the second. The receiving asset keeps its own
    // primary path, and the row of A stays although it has no paths left.
    database->movePaths("A", "B");
    EXPECT_EQ(database->assetIDForPath("/a1"), "B");
    EXPECT_EQ(pathRow("B", "/a1")->isPrimary, 0) << "moved rows lose their primary flag";
    EXPECT_EQ(pathRow("B", "/b")->isPrimary, 1);
    EXPECT_EQ(assetText("A", "asset_id"), "A");

    // C has a row for a path B has too: the one statement moves nothing.
    insert("C", "/c");
    insert("C", "/b");
    LogCapture log;
    database->movePaths("C", "B");
    // This lookup also has to come before the log is checked: until the move has run, its error
    // line may not be there yet.
    EXPECT_EQ(database->primaryPathForAsset("C"), "/c");  // waits for the move
    EXPECT_TRUE(log.contains("ERROR", "Error moving paths of asset C to B: UNIQUE constraint failed"));
    EXPECT_TRUE(pathRow("C", "/c"));
    EXPECT_TRUE(pathRow("C", "/b"));
}

TEST_F(DatabaseRecords, MarkCloneSetsTheFlagOfOnePair)
{
    insert("A", "/a");
    insert("A", "/b");
    database->markClone("A", "/b");
    // A has the path /a but B does not, so both parts of the pair must match before a flag is set.
    database->markClone("B", "/a");  // not a pair: nothing
    EXPECT_EQ(pathRow("A", "/b")->isClone, 1);
    EXPECT_EQ(pathRow("A", "/a")->isClone, 0);
}

TEST_F(DatabaseRecords, SetPrimaryPathsMovesThePrimaryRoleAndTheName)
{
    insert("A", "/a/one.jpg");
    insert("A", "/b/two.jpg");
    insert("B", "/c/three.jpg");
    insert("B", "/d/four.jpg");

    // An empty list counts as success, so callers need not check for it first.
    EXPECT_TRUE(database->setPrimaryPaths({}));
    // For each asset the primary path, the flags of the old and new rows and the asset name, taken
    // from the new path, change together.
    EXPECT_TRUE(database->setPrimaryPaths({{"A", "/b/two.jpg"}, {"B", "/d/four.jpg"}}));
    EXPECT_EQ(database->primaryPathForAsset("A"), "/b/two.jpg");
    EXPECT_EQ(assetText("A", "asset_name"), "two.jpg");
    EXPECT_EQ(pathRow("A", "/b/two.jpg")->isPrimary, 1);
    EXPECT_EQ(pathRow("A", "/a/one.jpg")->isPrimary, 0);
    EXPECT_EQ(database->primaryPathForAsset("B"), "/d/four.jpg");
    EXPECT_TRUE(onQueue([&] { return sqlite3_get_autocommit(database->connection()) != 0; }));
}

TEST_F(DatabaseRecords, SetPrimaryPathsChangesNothingWhenOnePathIsNotTheAssets)
{
    insert("A", "/a/one.jpg");
    insert("A", "/b/two.jpg");
    insert("B", "/c/three.jpg");

    // The second round needs no cleaning up, because the failed call in the first is expected to
    // change nothing.
    for (bool inBatch : {false, true}) {
        SCOPED_TRACE(inBatch ? "inside a batch" : "alone");
        if (inBatch) {
            database->beginBatch();
            insert("C", "/batch.jpg");
        }
        LogCapture log;
        // The first pair is valid and could be applied; the second fails, as /a/one.jpg belongs to
        // A and not to B. The first must then be undone too, including the name.
        EXPECT_FALSE(database->setPrimaryPaths({{"A", "/b/two.jpg"}, {"B", "/a/one.jpg"}}));
        EXPECT_TRUE(log.contains("ERROR", "setPrimaryPaths: /a/one.jpg is no longer a path of asset B "
                                          "\xE2\x80\x94 nothing changed"));
        EXPECT_EQ(database->primaryPathForAsset("A"), "/a/one.jpg");
        EXPECT_EQ(assetText("A", "asset_name"), "one.jpg");
        EXPECT_EQ(pathRow("A", "/a/one.jpg")->isPrimary, 1);
        EXPECT_EQ(pathRow("A", "/b/two.jpg")->isPrimary, 0);
        EXPECT_EQ(database->primaryPathForAsset("B"), "/c/three.jpg");
        if (inBatch) {
            // Zero means that a transaction is open. The failed call must undo its own changes
            // without ending the batch around it, or the insert of C would be lost or committed
            // early.
            EXPECT_TRUE(onQueue([&] { return sqlite3_get_autocommit(database->connection()) == 0; }));
            EXPECT_TRUE(database->endBatch());
            EXPECT_EQ(database->assetIDForPath("/batch.jpg"), "C") << "the batch's own writes survive";
        } else {
            // On its own, the failed call has to close the transaction it worked in.
            EXPECT_TRUE(onQueue([&] { return sqlite3_get_autocommit(database->connection()) != 0; }));
        }
    }
}

TEST_F(DatabaseRecords, LookupsAnswerAbsentForUnknownKeys)
{
    insert("A", "/a");
    EXPECT_EQ(database->assetIDForPath("/a"), "A");
    EXPECT_EQ(database->assetIDForPath("/zzz"), std::nullopt);
    EXPECT_EQ(database->primaryPathForAsset("A"), "/a");
    // An unknown asset answers just as one whose primary path was removed, so this result alone
    // does not tell whether the asset exists.
    EXPECT_EQ(database->primaryPathForAsset("Z"), std::nullopt);
}

}  // namespace
}  // namespace geminor::test
