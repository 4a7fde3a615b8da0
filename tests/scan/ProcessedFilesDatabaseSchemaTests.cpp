/*
 * Checks, on real SQLite files, what opening, carrying hashes forward, resetting and vacuuming
 * leave behind for a new file, older tables, a locked file, a device node and a folder in the
 * file's place. A test usually prepares the file through a separate Connection, calls open() and
 * reads the result through another connection, so it sees what reached the file and not what the
 * database object believes. Preparation has to come before open(), because opening is what
 * migrates. Calls that need the database's own connection go through onQueue. A second fixture
 * shapes a file to an exact number of free pages.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "DatabaseFixture.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"

namespace geminor::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Gives one "name TYPE" entry per column in table order, with " keyN" added for primary key
// columns, where N is the position within the key. For a key of (asset_id, path) that gives
// "asset_id TEXT key1" and "path TEXT key2". Defaults, NOT NULL and UNIQUE do not show, so a
// change in those passes unnoticed here. A table that does not exist has no rows and gives an
// empty list.
std::vector<std::string> columnsWithTypes(const Connection& connection, const std::string& table)
{
    std::vector<std::string> columns;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(connection.get(), ("PRAGMA table_info(" + table + ");").c_str(), -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // SQLite owns this text and frees it at the next step, so it is copied into the string at
        // once.
        std::string column = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        column += " ";
        column += reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
        // Field 5 of table_info is 0 for a column outside the primary key and counts from 1 inside
        // it.
        if (sqlite3_column_int(statement, 5) > 0)
            column += " key" + std::to_string(sqlite3_column_int(statement, 5));
        columns.push_back(column);
    }
    sqlite3_finalize(statement);
    return columns;
}

// Order counts, because the tests compare element by element. ALTER TABLE appends columns at the
// end, so a migrated table matches a fresh one only when head_hash, tail_hash and middle_samples
// are added in this order.
const std::vector<std::string> currentAssetsColumns = {
    "id INTEGER key1",     "asset_id TEXT",       "asset_name TEXT",     "multisample_hash TEXT",
    "md5_hash TEXT",       "sha256_hash TEXT",    "first_seen_date INTEGER", "last_action_date INTEGER",
    "primary_path TEXT",   "head_hash TEXT",      "tail_hash TEXT",      "middle_samples INTEGER",
};

// The first eight columns are those of oldSchema; the six verify columns are the ones a migration
// appends, verify_ctime last.
const std::vector<std::string> currentAssetPathsColumns = {
    "asset_id TEXT key1",  "path TEXT key2",      "file_size INTEGER",   "file_modification_date INTEGER",
    "first_seen_date INTEGER", "last_seen_date INTEGER", "is_primary INTEGER", "is_clone INTEGER",
    "verify_method TEXT",  "verify_hash TEXT",    "verify_size INTEGER", "verify_inode INTEGER",
    "verify_mtime REAL",   "verify_ctime INTEGER",
};

// The tables as the first released versions wrote them.
constexpr const char* oldSchema =
    "CREATE TABLE assets (id INTEGER PRIMARY KEY AUTOINCREMENT, asset_id TEXT UNIQUE, asset_name TEXT,"
    " multisample_hash TEXT, md5_hash TEXT, sha256_hash TEXT, first_seen_date INTEGER, last_action_date INTEGER,"
    " primary_path TEXT);"
    "CREATE TABLE asset_paths (asset_id TEXT, path TEXT, file_size INTEGER, file_modification_date INTEGER,"
    " first_seen_date INTEGER, last_seen_date INTEGER, is_primary INTEGER DEFAULT 0, is_clone INTEGER DEFAULT 0,"
    " PRIMARY KEY (asset_id, path));";

// 64 lowercase hex digits, the length of a SHA-256 hash written as text.
const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Adds old-format files to the common fixture. A test that needs one calls createOldFile before
// open(), which then finds the tables and migrates them.
class DatabaseSchema : public DatabaseFixture {
protected:
    // The extra SQL runs once the old tables exist, so it can add columns to imitate a later
    // version or insert rows for the migration to treat.
    void createOldFile(const std::string& extra = "")
    {
        // SQLite creates a missing file but not a missing folder.
        std::filesystem::create_directories(databasePath.parent_path());
        Connection old(databasePath);
        old.exec(oldSchema);
        old.exec(extra);
    }
};

TEST_F(DatabaseSchema, FirstLaunchCreatesThePrivateFileWithTheCurrentSchema)
{
    // The shared location: the application-support folder of the data home.
    {
        // The changed environment is needed only while the default path is worked out; open()
        // later uses the stored databasePath.
        testing::ScopedEnvironment environment;
        environment.set("XDG_DATA_HOME", (folder / "data").string());
        databasePath = ProcessedFilesDatabase::defaultDatabasePath();
    }
    EXPECT_EQ(databasePath, folder / "data" / "app.norvale.geminor" / "geminor.db");

    open();
    struct stat status {};
    ASSERT_EQ(::stat(databasePath.c_str(), &status), 0) << "the folder and the file are created";
    // The mask drops the file type bits, leaving the permissions: read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    auto check = connection();
    EXPECT_THAT(columnsWithTypes(check, "assets"), ElementsAreArray(currentAssetsColumns));
    EXPECT_THAT(columnsWithTypes(check, "asset_paths"), ElementsAreArray(currentAssetPathsColumns));
    EXPECT_THAT(check.indexNames(),
                ElementsAre("idx_asset_id", "idx_asset_paths_asset_id", "idx_asset_paths_file_size",
                            "idx_asset_paths_path", "idx_md5", "idx_multisample", "idx_sha256"));
    // 0 is what SQLite reports for a file whose user_version was never set. It means here that the
    // carry-forward has not run yet.
    EXPECT_EQ(check.integer("PRAGMA user_version;"), 0);
    EXPECT_EQ(database->schemaError(), std::nullopt);

    LogCapture log;
    // A result of 0 means the run took place and found no row, unlike nullopt, which means it did
    // not run. Even an empty run sets user_version to 1, and that stops the second call before it
    // logs, hence one log line for two calls.
    EXPECT_EQ(database->carryForwardSmallFileHashes(), 0);
    EXPECT_TRUE(log.contains("INFO", "Carried 0 small-file hash(es) from before 1.3.2 forward in "));
    EXPECT_EQ(check.integer("PRAGMA user_version;"), 1);
    EXPECT_EQ(database->carryForwardSmallFileHashes(), 0) << "a second run only reads the version";
    EXPECT_EQ(log.linesContaining("INFO", "small-file hash(es)").size(), 1u);
}

TEST_F(DatabaseSchema, OldFileIsMigratedAndItsFullHashesDropped)
{
    // A half-migrated file: verify_hash exists while the other new columns do not. Each column has
    // to be looked for on its own, since adding one that exists is an SQL error. Row B has no MD5
    // hash, so it also shows that a row with just one of the two hashes is cleared.
    createOldFile(
        "ALTER TABLE asset_paths ADD COLUMN verify_hash TEXT;"
        "INSERT INTO assets (asset_id, multisample_hash, md5_hash, sha256_hash) VALUES"
        " ('A', 'ms-a', 'md5-a', 'sha-a'), ('B', 'ms-b', NULL, 'sha-b');"
        "INSERT INTO asset_paths (asset_id, path, verify_hash) VALUES ('A', '/a', 'kept');");

    LogCapture log;
    open();
    auto check = connection();
    EXPECT_THAT(columnsWithTypes(check, "assets"), ElementsAreArray(currentAssetsColumns));
    // verify_hash was there already: the others follow it.
    EXPECT_THAT(check.columnNames("asset_paths"),
                ElementsAre("asset_id", "path", "file_size", "file_modification_date", "first_seen_date",
                            "last_seen_date", "is_primary", "is_clone", "verify_hash", "verify_method",
                            "verify_size", "verify_inode", "verify_mtime", "verify_ctime"));
    // Only the MD5 and SHA-256 hashes are dropped; the multisample hash and the stored
    // verification have to survive the same migration.
    EXPECT_EQ(check.integer("SELECT COUNT(*) FROM assets WHERE md5_hash IS NOT NULL OR sha256_hash IS NOT NULL;"), 0);
    EXPECT_EQ(check.text("SELECT multisample_hash FROM assets WHERE asset_id = 'B';"), "ms-b");
    EXPECT_EQ(check.text("SELECT verify_hash FROM asset_paths WHERE path = '/a';"), "kept");
    EXPECT_TRUE(log.linesContaining("ERROR", "").empty());

    // The migrations ran before the change notice was connected.
    EXPECT_EQ(platform::MainExecutor::shared().pendingCount(), 0u);
    EXPECT_FALSE(changeNotice.isPending());
}

// A verification stored by the version before the status-change time was
// kept stays, without one: whoever reads it hashes the file again.
TEST_F(DatabaseSchema, AVerificationFromBeforeTheStatusChangeTimeKeepsItsRowWithoutOne)
{
    // middle_samples is already present here, so verify_ctime is the one column left to add. It
    // lands at the end, which is why the full current column list matches in order.
    createOldFile(
        "ALTER TABLE asset_paths ADD COLUMN verify_method TEXT;"
        "ALTER TABLE asset_paths ADD COLUMN verify_hash TEXT;"
        "ALTER TABLE asset_paths ADD COLUMN verify_size INTEGER;"
        "ALTER TABLE asset_paths ADD COLUMN verify_inode INTEGER;"
        "ALTER TABLE asset_paths ADD COLUMN verify_mtime REAL;"
        "ALTER TABLE assets ADD COLUMN head_hash TEXT;"
        "ALTER TABLE assets ADD COLUMN tail_hash TEXT;"
        "ALTER TABLE assets ADD COLUMN middle_samples INTEGER;"
        "INSERT INTO assets (asset_id) VALUES ('A');"
        "INSERT INTO asset_paths (asset_id, path, file_size, file_modification_date, verify_method, verify_hash,"
        " verify_size, verify_inode, verify_mtime) VALUES ('A', '/a', 10, 100, 'sha256', '" + hex64 +
        "', 10, 7, 100.5);");

    LogCapture log;
    open();
    EXPECT_THAT(columnsWithTypes(connection(), "asset_paths"), ElementsAreArray(currentAssetPathsColumns));
    EXPECT_TRUE(log.linesContaining("ERROR", "").empty());
    const auto stored = database->storedVerifyHash("/a", HashKind::sha256);
    // Stops the test here when nothing was found, because the next lines read through the
    // optional.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->hash.hex(), hex64);
    // The stamp is built from verify_size 10, verify_inode 7 and verify_mtime 100.5. The new
    // column is NULL for this row and comes back as an absent changeTime, not as 0.
    EXPECT_EQ(stored->stamp, (FileStamp{10, 7, 100.5}));
    EXPECT_EQ(stored->stamp.changeTime, std::nullopt);
}

// The carry-forward copies multisample_hash into sha256_hash when the value is exactly 64
// lowercase hex digits, sha256_hash is NULL and middle_samples is NULL. "plain" meets all of
// these, and each other case breaks one condition, so a failure points at the condition that was
// lost.
TEST_F(DatabaseSchema, CarryForwardGivesOnlyQualifyingRowsTheirHashBack)
{
    struct Case {
        const char* assetID;
        std::string multisample;
        const char* sha256;  // before the carry-forward; nullptr for NULL
        bool hasMiddleSamples;
        std::optional<std::string> expected;
    };
    // Digits have no upper case, so this differs from hex64 in its letters alone. The cast is
    // needed because toupper is undefined for negative char values.
    std::string upper = hex64;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "not-hex" is 63 digits and a "g", so its length is right and only the character check can
    // reject it; "too-long" is 65 valid digits, so only the length check can. "has-sha" holds a
    // value unlike its multisample hash, so an overwrite would show.
    const std::vector<Case> cases = {
        {"plain", hex64, nullptr, false, hex64},
        {"upper-case", upper, nullptr, false, std::nullopt},
        {"md5-length", hex64.substr(0, 32), nullptr, false, std::nullopt},
        {"not-hex", hex64.substr(0, 63) + "g", nullptr, false, std::nullopt},
        {"too-long", hex64 + "0", nullptr, false, std::nullopt},
        {"sampled", hex64, nullptr, true, std::nullopt},
        {"has-sha", hex64, "ffff", false, "ffff"},
    };

    // The rows go in after open(), not through createOldFile: the migration would clear the "ffff"
    // of "has-sha", and the middle_samples column does not exist before it.
    createOldFile();
    open();
    {
        auto writer = connection();
        for (const auto& c : cases) {
            std::string sha = c.sha256 ? "'" + std::string(c.sha256) + "'" : "NULL";
            writer.exec("INSERT INTO assets (asset_id, multisample_hash, sha256_hash, middle_samples) VALUES ('" +
                        std::string(c.assetID) + "', '" + c.multisample + "', " + sha + ", " +
                        (c.hasMiddleSamples ? "8" : "NULL") + ");");
        }
    }
    // Empties the main queue first, so that the count of 0 checked below speaks for the
    // carry-forward alone.
    platform::MainExecutor::shared().discardAll();

    LogCapture log;
    EXPECT_EQ(database->carryForwardSmallFileHashes(), 1);
    EXPECT_TRUE(log.contains("INFO", "Carried 1 small-file hash(es) from before 1.3.2 forward in "));
    auto check = connection();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assetID);
        // A NULL column reads as nullopt, so one comparison serves both the filled and the
        // untouched rows.
        EXPECT_EQ(check.text(std::string("SELECT sha256_hash FROM assets WHERE asset_id = '") + c.assetID + "';"),
                  c.expected);
    }
    EXPECT_EQ(check.integer("PRAGMA user_version;"), 1);
    EXPECT_EQ(platform::MainExecutor::shared().pendingCount(), 0u) << "the bulk update raises no change notice";

    // The hook is back afterwards.
    insert("after", "/after");
    EXPECT_TRUE(platform::MainExecutor::shared().pendingCount() > 0);
}

// The middle_samples column marks an assets table as migrated. When it is there the table is
// skipped as a whole: head_hash and tail_hash are not added although they are missing, and the MD5
// hash is kept.
TEST_F(DatabaseSchema, AssetsTableWithMiddleSamplesIsLeftAlone)
{
    createOldFile(
        "ALTER TABLE assets ADD COLUMN middle_samples INTEGER;"
        "INSERT INTO assets (asset_id, md5_hash) VALUES ('A', 'md5-a');");
    open();
    auto check = connection();
    EXPECT_THAT(check.columnNames("assets"),
                ElementsAre("id", "asset_id", "asset_name", "multisample_hash", "md5_hash", "sha256_hash",
                            "first_seen_date", "last_action_date", "primary_path", "middle_samples"));
    EXPECT_EQ(check.text("SELECT md5_hash FROM assets WHERE asset_id = 'A';"), "md5-a");
}

TEST_F(DatabaseSchema, LockedFileFailsBothMigrationAttemptsAndSetsTheSchemaError)
{
    createOldFile("INSERT INTO assets (asset_id, md5_hash) VALUES ('A', 'md5-a');");
    Connection otherProgram(databasePath);
    // IMMEDIATE takes the write lock at once instead of at the first write, so the migration is
    // blocked from its start while reading stays possible.
    otherProgram.exec("BEGIN IMMEDIATE;");

    LogCapture log;
    // The short timeout lets both attempts fail after a brief wait.
    open(/*busyTimeoutMilliseconds=*/20);
    const std::string message = "database is locked";
    EXPECT_EQ(log.linesContaining("ERROR", "Error updating the database for this version (attempt 1 of 2): " + message)
                  .size(),
              1u);
    EXPECT_EQ(log.linesContaining("ERROR", "Error updating the database for this version (attempt 2 of 2): " + message)
                  .size(),
              1u);
    EXPECT_EQ(database->schemaError(),
              "Geminor couldn't update its database for this version (database is locked). Another program may have "
              "it open. Nothing will be scanned or imported until it is updated: quit the other program, then quit "
              "and reopen Geminor.");
    // With a schema error set the carry-forward does not run, and nullopt tells that apart from a
    // run that found nothing.
    EXPECT_EQ(database->carryForwardSmallFileHashes(), std::nullopt);

    // The lock goes before the checks, so they read the file as the failed attempts left it.
    otherProgram.exec("ROLLBACK;");
    auto check = connection();
    EXPECT_EQ(check.text("SELECT md5_hash FROM assets WHERE asset_id = 'A';"), "md5-a") << "both attempts rolled back";
    EXPECT_EQ(check.integer("PRAGMA user_version;"), 0);
    onQueue([&] { EXPECT_TRUE(sqlite3_get_autocommit(database->connection())) << "no transaction left open"; });

    // Only a restart clears it: a reset does not.
    onQueue([&] { database->resetDatabase(); });
    EXPECT_TRUE(database->schemaError().has_value());
}

// A batch holds the connection's transaction open, so the carry-forward gives up instead of
// joining it. user_version stays at 0, which is what lets the call after the batch do the work.
TEST_F(DatabaseSchema, CarryForwardWaitsWhileABatchIsOpen)
{
    open();
    database->beginBatch();
    LogCapture log;
    EXPECT_EQ(database->carryForwardSmallFileHashes(), std::nullopt);
    // The three escaped bytes are a dash in UTF-8. The space after them ends the last escape,
    // which would otherwise take in any hex digit that followed.
    EXPECT_TRUE(log.contains(
        "INFO", "Carrying 1.3.1 small-file hashes forward: skipped, the database is busy \xE2\x80\x94 next launch"));
    EXPECT_TRUE(database->endBatch());
    EXPECT_EQ(connection().integer("PRAGMA user_version;"), 0);
    EXPECT_EQ(database->carryForwardSmallFileHashes(), 0);
}

// A reset removes the file and creates a new one, which must not happen when the path is a device
// node.
TEST_F(DatabaseSchema, ResetNeverReplacesADeviceOpenedAsTheDatabase)
{
    std::filesystem::create_directories(databasePath.parent_path());
    // Making a device node usually needs privileges, so the test is skipped where that fails.
    if (!geminor::testing::makeNullDevice(databasePath))
        GTEST_SKIP() << "device nodes cannot be made here: " << std::strerror(errno);
    LogCapture log;
    open();
    onQueue([&] { database->resetDatabase(); });
    // Destroys the database before looking, so the check covers closing as well as the reset.
    database.reset();
    EXPECT_TRUE(geminor::testing::isNullDevice(databasePath));
}

TEST_F(DatabaseSchema, ResetLeavesAnEmptyCurrentDatabase)
{
    open();
    insert("A", "/a");
    LogCapture log;
    onQueue([&] { database->resetDatabase(); });
    EXPECT_TRUE(log.contains("INFO", "Database removed: " + databasePath.string()));
    EXPECT_TRUE(log.contains("INFO", "Fresh database created"));
    auto check = connection();
    EXPECT_EQ(check.integer("SELECT COUNT(*) FROM assets;"), 0);
    EXPECT_THAT(columnsWithTypes(check, "asset_paths"), ElementsAreArray(currentAssetPathsColumns));
    // A connection still tied to the removed file could go on writing to it unseen, and the count
    // would stay 0. One row, for "/b", shows that the database writes to the file now at the path.
    insert("B", "/b");
    EXPECT_EQ(check.integer("SELECT COUNT(*) FROM asset_paths;"), 1) << "the new file is in use";
}

TEST_F(DatabaseSchema, FailedOpenIsLoggedAndLaterStatementsFailQuietly)
{
    std::filesystem::create_directories(databasePath);  // a folder where the file should be
    LogCapture log;
    open();
    EXPECT_TRUE(log.contains("ERROR", "Error opening database: "));
    // With no open database each call has to end in a logged error or an empty result, not a
    // crash: the write logs, the lookup gives nullopt and endBatch gives false.
    insert("A", "/a");
    EXPECT_TRUE(log.contains("ERROR", "Error starting transaction: "));
    EXPECT_EQ(database->assetIDForPath("/a"), std::nullopt);
    EXPECT_FALSE(database->endBatch());
}

}  // namespace
}  // namespace geminor::test

namespace geminor::test {
namespace {

// Vacuum runs only when more than a tenth of the file's pages are free.
class DatabaseVacuum : public DatabaseFixture {
protected:
    // Grows the file to exactly `pages` pages with one-page rows, then frees
    // rows until `freePages` pages are free; false when the file cannot be
    // shaped so.
    bool shapeFile(std::int64_t pages, std::int64_t freePages)
    {
        Connection writer(databasePath);
        writer.exec("PRAGMA synchronous = OFF; CREATE TABLE filler (x BLOB);");  // a test file needs no fsync
        // Two 3000-byte rows do not fit in one page of 4096 bytes, so each insert takes a new
        // page.
        while (writer.integer("PRAGMA page_count;") < pages)
            writer.exec("INSERT INTO filler VALUES (zeroblob(3000));");
        // An insert that also makes the table's tree grow adds more than one page, so the count
        // can step over the target.
        if (writer.integer("PRAGMA page_count;") != pages)
            return false;
        // Deleting the last row empties its page, which joins the free list while the file keeps
        // its length. That is how the free count rises with the page count unchanged.
        while (writer.integer("PRAGMA freelist_count;") < freePages)
            writer.exec("DELETE FROM filler WHERE rowid = (SELECT MAX(rowid) FROM filler);");
        return writer.integer("PRAGMA freelist_count;") == freePages && writer.integer("PRAGMA page_count;") == pages;
    }
};

// Tests both sides of the limit: 10 of 100 pages is exactly a tenth and does nothing, 11 of 100 is
// more and vacuums.
TEST_F(DatabaseVacuum, RunsOnlyAboveTenPercentFree)
{
    struct Case {
        std::int64_t freePages;
        bool vacuums;
    };
    for (const Case c : {Case{10, false}, Case{11, true}}) {
        SCOPED_TRACE(std::to_string(c.freePages) + " of 100 pages free");
        // Each round starts from a new file, since the pages left by the round before would upset
        // the exact counts.
        std::filesystem::remove(databasePath);
        open();
        ASSERT_TRUE(shapeFile(100, c.freePages));
        LogCapture log;
        onQueue([&] { database->vacuumDatabase(); });
        auto freeAfter = connection().integer("PRAGMA freelist_count;");
        if (c.vacuums) {
            EXPECT_TRUE(log.contains("INFO", "Vacuuming database: 11/100 pages free (11% wasted)"));
            EXPECT_TRUE(log.contains("INFO", "Vacuum complete"));
            EXPECT_EQ(freeAfter, 0);
        } else {
            // Below the limit the call is silent: not even a line saying that it was skipped.
            EXPECT_TRUE(log.lines().empty());
            EXPECT_EQ(freeAfter, c.freePages);
        }
        // Closes the database before the next round removes its file.
        database.reset();
    }
}

// Half the pages are free, far above the limit, so the vacuum is attempted and only the other
// reader makes it fail.
TEST_F(DatabaseVacuum, AFailedVacuumIsLogged)
{
    open();
    ASSERT_TRUE(shapeFile(60, 30));
    Connection reader(databasePath);
    // A plain BEGIN takes no lock; the SELECT takes the read lock, and the open transaction keeps
    // it until COMMIT.
    reader.exec("BEGIN; SELECT COUNT(*) FROM filler;");  // VACUUM needs the file to itself
    database.reset();
    // Reopened with a short timeout, so the vacuum gives up soon instead of waiting for the
    // reader.
    open(/*busyTimeoutMilliseconds=*/20);
    LogCapture log;
    onQueue([&] { database->vacuumDatabase(); });
    EXPECT_TRUE(log.contains("INFO", "Vacuuming database: 30/60 pages free (50% wasted)"));
    EXPECT_TRUE(log.contains("ERROR", "Vacuum failed: database is locked"));
    reader.exec("COMMIT;");
    // The failed vacuum left the file as it was, with its 30 free pages.
    EXPECT_EQ(connection().integer("PRAGMA freelist_count;"), 30);
}

}  // namespace
}  // namespace geminor::test
