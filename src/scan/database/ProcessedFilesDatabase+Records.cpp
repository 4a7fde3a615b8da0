// Single records: an asset with its first path, further paths, hash upgrades,
// verification hashes, the recorded size and time of a path, removal, moves,
// clone flags, primary paths and the two single-value lookups.

#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/SQLiteStatement.h"

#include <sys/stat.h>

#include <initializer_list>

#include "foundation/LogManager.h"
#include "platform/FileIO.h"

namespace geminor {

namespace {

// Insert or replace the (asset_id, path) row. The whole row is replaced, so the
// five verify columns of an earlier row become NULL. Both forms keep
// first_seen_date and is_clone of an earlier row.
// Parameters: 1 asset id, 2 path, 3 size, 4 modification time, 5 asset id,
// 6 path, 7 now, 8 now, 9 path, 10 asset id, 11 asset id, 12 path.
// is_primary: 1 exactly when the path is the asset's primary_path.
constexpr const char* firstPathRowStatement =
    "    INSERT OR REPLACE INTO asset_paths"
    "    (asset_id, path, file_size, file_modification_date, first_seen_date, last_seen_date, is_primary, is_clone)"
    "    VALUES (?, ?, ?, ?,"
    "        COALESCE((SELECT first_seen_date FROM asset_paths WHERE asset_id = ? AND path = ?), ?),"
    "        ?,"
    "        CASE WHEN ? = (SELECT primary_path FROM assets WHERE asset_id = ?) THEN 1 ELSE 0 END,"
    "        COALESCE((SELECT is_clone FROM asset_paths WHERE asset_id = ? AND path = ?), 0)"
    "    )";

// As above, but is_primary is kept from an earlier row (else 0).
// Parameters: 1 asset id, 2 path, 3 size, 4 modification time, 5 asset id,
// 6 path, 7 now, 8 now, 9 asset id, 10 path, 11 asset id, 12 path.
constexpr const char* addedPathRowStatement =
    "    INSERT OR REPLACE INTO asset_paths"
    "    (asset_id, path, file_size, file_modification_date, first_seen_date, last_seen_date, is_primary, is_clone)"
    "    VALUES (?, ?, ?, ?,"
    "        COALESCE((SELECT first_seen_date FROM asset_paths WHERE asset_id = ? AND path = ?), ?),"
    "        ?,"
    "        COALESCE((SELECT is_primary FROM asset_paths WHERE asset_id = ? AND path = ?), 0),"
    "        COALESCE((SELECT is_clone FROM asset_paths WHERE asset_id = ? AND path = ?), 0)"
    "    )";

// Parameters: 1 asset id, 2 name, 3 multisample hash, 4 MD5, 5 SHA-256, 6 now, 7 now, 8 path, 9
// head hash, 10 tail hash, 11 sample count. The path becomes the asset's primary_path, and
// firstPathRowStatement compares against that value, so this row has to be written before the path
// row.
constexpr const char* insertAssetStatement =
    "    INSERT INTO assets"
    "    (asset_id, asset_name, multisample_hash, md5_hash, sha256_hash, first_seen_date, last_action_date, primary_path,"
    "     head_hash, tail_hash, middle_samples)"
    "    VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// One assignment of a hash upgrade: a fixed fragment and the value it binds,
// a digest or a number (neither for a fragment that holds no parameter). The
// digest points into the hashes it was made from.
struct HashAssignment {
    const char* fragment;
    const platform::DigestValue* digest = nullptr;
    std::optional<std::int64_t> number;
};

// The assignments for the hashes present, in the order they are written; a
// sample count only accompanies a sampled hash.
std::vector<HashAssignment> hashAssignments(const ContentHashes& hashes)
{
    // The digest pointers are taken from inside the optionals of the argument, so the caller's
    // hashes must outlive the returned vector and stay unchanged while it is in use.
    std::vector<HashAssignment> assignments;
    if (hashes.multisample) {
        assignments.push_back({"multisample_hash = ?", &*hashes.multisample, {}});
        // The count is written together with the hash even when it is unknown. Otherwise a count
        // from an earlier hash would stay beside the new one and describe the wrong value.
        if (hashes.samples)
            assignments.push_back({"middle_samples = ?", nullptr, hashes.samples});
        else
            assignments.push_back({"middle_samples = NULL", nullptr, {}});
    }
    if (hashes.head)
        assignments.push_back({"head_hash = ?", &*hashes.head, {}});
    if (hashes.tail)
        assignments.push_back({"tail_hash = ?", &*hashes.tail, {}});
    if (hashes.md5)
        assignments.push_back({"md5_hash = ?", &*hashes.md5, {}});
    if (hashes.sha256)
        assignments.push_back({"sha256_hash = ?", &*hashes.sha256, {}});
    return assignments;
}

struct FileAttributes {
    std::uint64_t size;
    platform::Date modificationDate;
};

// The item itself, not what a symbolic link points to.
std::optional<FileAttributes> fileAttributes(const std::string& path)
{
    auto status = platform::status(path, false);
    if (!status)
        return std::nullopt;
    // Whole seconds plus the fraction: 1700000000 s and 500000000 ns give 1700000000.5. A double
    // near that size has steps of about 0.24 microseconds, so single nanoseconds don't survive.
    double mtime = static_cast<double>(status->st_mtim.tv_sec) + static_cast<double>(status->st_mtim.tv_nsec) / 1e9;
    return FileAttributes{static_cast<std::uint64_t>(status->st_size), platform::Date(mtime)};
}

}  // namespace

// Shortens an asset id for log lines to its last eight bytes; "0123456789ab" becomes "456789ab".
// Ids of eight bytes or fewer come back whole, which also keeps the subtraction from wrapping
// around.
std::string assetLogID(const std::string& assetID)
{
    return assetID.size() <= 8 ? assetID : assetID.substr(assetID.size() - 8);
}

// Trailing slashes are skipped before the name is cut out: for "/a/b//" end is 3 and the slash
// before it is at 2, so the result is "b". A path of slashes alone gives "/", an empty path stays
// empty, and a path without a slash is returned whole.
std::string ProcessedFilesDatabase::lastPathComponent(const std::string& path)
{
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path.empty() ? path : "/";
    auto slash = path.find_last_of('/', end);
    auto start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end + 1 - start);
}

// --- Writers (on the queue) ---------------------------------------------------------

bool ProcessedFilesDatabase::writePathRow(PathRowForm form, const std::string& assetID, const std::string& path,
                                          std::uint64_t fileSize, platform::Date modificationDate, std::int64_t now)
{
    // Both statements take twelve parameters and differ only in the order of 9 and 10. The
    // first-path form compares the path (9) with the primary_path of the asset (10); the
    // added-path form looks up the old row by asset id (9) and path (10). A change to either SQL
    // text must keep the bindings below in step.
    bool firstPath = form == PathRowForm::firstPath;
    auto row = prepareCached(firstPath ? firstPathRowStatement : addedPathRowStatement);
    if (!row) {
        noteFailure();  // not logged: a connection that can't prepare it says so elsewhere
        return false;
    }
    row.bindText(1, assetID);
    row.bindText(2, path);
    row.bindInt64(3, static_cast<std::int64_t>(fileSize));
    row.bindDouble(4, modificationDate.timeIntervalSince1970());
    row.bindText(5, assetID);
    row.bindText(6, path);
    row.bindInt64(7, now);
    row.bindInt64(8, now);
    // The primary flag: compared with the asset's primary_path, or kept from the row.
    row.bindText(9, firstPath ? path : assetID);
    row.bindText(10, firstPath ? assetID : path);
    row.bindText(11, assetID);
    row.bindText(12, path);
    if (row.stepDone())
        return true;
    logError("Error inserting asset path: ");
    return false;
}

// Records an asset together with a path, as one unit. It looks the asset up, inserts it if it is
// new, then writes the path row. An asset that already exists keeps its name, hashes and primary
// path, and only the path row is written. Nothing is returned, so a caller learns of a failure
// only through the log.
void ProcessedFilesDatabase::insertAsset(const std::string& path, const std::optional<std::string>& assetName,
                                         const std::string& assetID, const ContentHashes& hashes,
                                         std::uint64_t fileSize, std::optional<platform::Date> modificationDate)
{
    assertOnQueue("ProcessedFilesDatabase::insertAsset");
    // Inside a batch the writes join its transaction.
    bool ownTransaction = !inBatchTransaction_;
    if (ownTransaction && !execute("BEGIN TRANSACTION")) {
        logError("Error starting transaction: ");
        return;
    }

    // One reading of the clock serves the asset's dates, the path row's dates and the fallback
    // modification time, so a new asset and its first path carry the same first_seen_date.
    std::int64_t now = nowSeconds();
    platform::Date mtime(static_cast<double>(now));
    // The modification time comes from the caller if given, else from the file itself, else it
    // stays at now. The size is taken as passed in every case.
    if (modificationDate)
        mtime = *modificationDate;
    else if (auto attributes = fileAttributes(path))
        mtime = attributes->modificationDate;
    std::string name = assetName.value_or(lastPathComponent(path));

    // Used twice: it decides whether an asset row is inserted, and after a failed path row inside
    // a batch it tells whether the asset row came from this call and may be deleted again.
    bool exists = false;
    if (auto lookup = prepareCached("SELECT 1 FROM assets WHERE asset_id = ?;")) {
        lookup.bindText(1, assetID);
        exists = lookup.stepRow();
    }

    if (!exists) {
        auto insert = prepareCached(insertAssetStatement);
        if (insert) {
            insert.bindText(1, assetID);
            insert.bindText(2, name);
            insert.bindDigest(3, hashes.multisample);
            insert.bindDigest(4, hashes.md5);
            insert.bindDigest(5, hashes.sha256);
            insert.bindInt64(6, now);
            insert.bindInt64(7, now);
            insert.bindText(8, path);
            insert.bindDigest(9, hashes.head);
            insert.bindDigest(10, hashes.tail);
            insert.bindInt64(11, hashes.samples);
        }
        // The null test comes first, so a statement that couldn't be prepared is never stepped.
        // Inside a batch there is no rollback here, because that would also discard the records
        // the batch wrote before this one.
        if (!insert || !insert.stepDone()) {
            logError("Error inserting asset " + assetID + " for " + path + ", path not recorded: ");
            if (ownTransaction)
                execute("ROLLBACK");
            return;
        }
    }

    // All or nothing: an asset row without its path would never be found
    // again, and only the maintenance would ever remove it.
    if (!writePathRow(PathRowForm::firstPath, assetID, path, fileSize, mtime, now)) {
        // With its own transaction, the rollback removes a newly inserted asset row as well, so no
        // separate delete is needed.
        if (ownTransaction) {
            execute("ROLLBACK");
            return;
        }
        // The batch's transaction has to stay open for its other records, so the new asset row is
        // taken out by hand. An asset that was there before this call is left alone, since it may
        // have other paths.
        if (!exists)
            undoAssetRow(assetID);
        return;
    }

    // SQLite can refuse a COMMIT, for example when the database is busy, and leave the transaction
    // open. The rollback closes it; otherwise the next BEGIN on this connection would fail.
    if (ownTransaction && !execute("COMMIT")) {
        logError("Error committing transaction: ");
        execute("ROLLBACK");
    }
}

// Deletes by asset id without looking at asset_paths. It is meant for a row that insertAsset has
// just created and whose path row failed; used on an older asset, it would leave that asset's path
// rows without their parent.
void ProcessedFilesDatabase::undoAssetRow(const std::string& assetID)
{
    auto remove = prepare("DELETE FROM assets WHERE asset_id = ?;");
    if (remove) {
        remove.bindText(1, assetID);
        if (remove.stepDone())
            return;
    }
    logError("Error removing asset " + assetID + " whose path wasn't recorded: ");
}

// Adds a path to an asset that already exists, or refreshes the row if the asset has that path. It
// opens no transaction of its own, as a single statement does the writing. A missing asset is
// refused, so that no path row is made without an asset.
void ProcessedFilesDatabase::addPath(const std::string& assetID, const std::string& path,
                                     std::optional<std::uint64_t> fileSize,
                                     std::optional<platform::Date> modificationDate)
{
    assertOnQueue("ProcessedFilesDatabase::addPath");
    std::int64_t now = nowSeconds();
    // Size and time come from one reading of the file, never one given and one read.
    if (!fileSize || !modificationDate) {
        // When one of the two values is missing, both are replaced. Given a size of 500 but no
        // date, a file that now has 620 bytes is stored as 620 with its own date. If the file
        // can't be read, the row gets size 0 and the current time, even if a size was passed.
        auto attributes = fileAttributes(path);
        fileSize = attributes ? attributes->size : 0;
        modificationDate = attributes ? attributes->modificationDate : platform::Date(static_cast<double>(now));
    }

    // Counted before the write, because INSERT OR REPLACE succeeds in the same way for a new row
    // and a replaced one. The count only decides whether the path is logged as new.
    std::int64_t rowsBefore = 0;
    {
        // Both parts are scalar subqueries, so the result is one row even when nothing matches:
        // column 0 is the number of rows for this asset and path, column 1 is 1 if the asset
        // exists and 0 if not.
        auto check = prepareCached(
            "    SELECT (SELECT COUNT(*) FROM asset_paths WHERE asset_id = ? AND path = ?),"
            "           EXISTS(SELECT 1 FROM assets WHERE asset_id = ?);");
        if (check) {
            check.bindText(1, assetID);
            check.bindText(2, path);
            check.bindText(3, assetID);
        }
        // A check that can't be prepared or yields no row is treated like a missing asset: nothing
        // is written unless the asset was positively found.
        if (!check || !check.stepRow() || check.int64(1) != 1) {
            LogManager::error("Refusing to add path to missing asset \xE2\x80\xA6" + assetLogID(assetID) + ": " + path);
            return;
        }
        rowsBefore = check.int64(0);
    }

    if (!writePathRow(PathRowForm::addedPath, assetID, path, *fileSize, *modificationDate, now))
        return;
    if (rowsBefore == 0)
        LogManager::debug("Added new path: " + lastPathComponent(path) + " (" + std::to_string(*fileSize) + " bytes)");
}

// Builds an UPDATE that touches only the columns of the hashes present. With a head hash and an
// MD5 it gives "UPDATE assets SET head_hash = ?, md5_hash = ?, last_action_date = ? WHERE asset_id
// = ?;". The date follows the last fragment, so the trailing comma is valid. A sample count
// without a multisample hash yields no assignment, and so no statement.
std::optional<std::string> ProcessedFilesDatabase::hashUpgradeStatement(const ContentHashes& hashes)
{
    auto assignments = hashAssignments(hashes);
    if (assignments.empty())
        return std::nullopt;
    std::string sql = "UPDATE assets SET ";
    for (const auto& assignment : assignments) {
        sql += assignment.fragment;
        sql += ", ";
    }
    sql += "last_action_date = ? WHERE asset_id = ?;";
    return sql;
}

// Adds or overwrites the given hashes of an asset and leaves its other hash columns as they are.
// The SQL text and the bindings come from two separate calls of hashAssignments with the same
// hashes, so that function must give the same order each time.
void ProcessedFilesDatabase::updateAssetHashes(const ContentHashes& hashes, const std::string& assetID)
{
    assertOnQueue("ProcessedFilesDatabase::updateAssetHashes");
    auto sql = hashUpgradeStatement(hashes);
    if (!sql)
        return;
    auto update = prepare(*sql);
    if (!update)
        return;
    // The position advances only for fragments that hold a parameter. With a multisample hash, no
    // sample count and an MD5, the hash is 1, "middle_samples = NULL" takes none, the MD5 is 2,
    // the date 3 and the asset id 4.
    int position = 1;
    for (const auto& assignment : hashAssignments(hashes)) {
        if (assignment.digest)
            update.bindDigest(position++, *assignment.digest);
        else if (assignment.number)
            update.bindInt64(position++, *assignment.number);
    }
    update.bindInt64(position++, nowSeconds());
    update.bindText(position, assetID);
    if (!update.stepDone())
        logError("Error updating hashes: ");
}

// Stores a hash along with the file's size, inode and times, so that a later reader can tell
// whether the file has changed since. The row is found by path alone, whatever its asset. If no
// row has the path, the update changes nothing and reports no error. The scan's own size and date
// in the row stay untouched.
void ProcessedFilesDatabase::storeVerifyHash(HashKind kind, const platform::DigestValue& hash, const FileStamp& stamp,
                                             const std::string& path)
{
    assertOnQueue("ProcessedFilesDatabase::storeVerifyHash");
    auto update = prepareCached(
        "UPDATE asset_paths SET verify_method = ?, verify_hash = ?, verify_size = ?, verify_inode = ?, "
        "verify_mtime = ?, verify_ctime = ? WHERE path = ?;");
    if (!update)
        return;
    update.bindText(1, hashKindName(kind));
    update.bindDigest(2, hash);
    update.bindInt64(3, static_cast<std::int64_t>(stamp.size));
    update.bindInt64(4, static_cast<std::int64_t>(stamp.inode));  // the inode's 64 bits, as SQLite stores them
    update.bindDouble(5, stamp.mtime);
    update.bindInt64(6, stamp.changeTime);
    update.bindText(7, path);
    if (!update.stepDone())
        logError("Error storing verify hash: ");
}

// Removes a path from an asset and clears the asset's primary_path if it was this one. The asset
// row itself stays, even when this was its last path.
void ProcessedFilesDatabase::removePath(const std::string& assetID, const std::string& path)
{
    // The strings are captured by value, so the queued work does not depend on the caller's
    // arguments still being alive when it runs.
    queueWrite([this, assetID, path] {
        // Both statements take the asset id first and the path second, which lets one loop bind
        // them. The second matches only when the removed path is the primary one, so another
        // primary path is kept.
        for (const char* sql : {"DELETE FROM asset_paths WHERE asset_id = ? AND path = ?;",
                                "UPDATE assets SET primary_path = NULL WHERE asset_id = ? AND primary_path = ?;"}) {
            auto statement = prepare(sql);
            if (!statement) {
                logError("Error removing path: ");
                // Goes on to the second statement, so a failed delete doesn't keep the primary
                // path from being cleared. The two writes are independent here and are not undone
                // together.
                continue;
            }
            statement.bindText(1, assetID);
            statement.bindText(2, path);
            if (!statement.stepDone())
                logError("Error removing path: ");
        }
    });
}

// Hands all path rows of one asset to another. The moved rows lose their primary flag, as the
// target may have a primary path already. The assets table isn't touched: the source's row and its
// primary_path remain.
void ProcessedFilesDatabase::movePaths(const std::string& fromAssetID, const std::string& toAssetID)
{
    queueWrite([this, fromAssetID, toAssetID] {
        // One statement: when a moved row collides with a row the target already
        // has for the same path, nothing moves.
        auto move = prepare("UPDATE asset_paths SET asset_id = ?, is_primary = 0 WHERE asset_id = ?;");
        if (!move) {
            logError("Error moving paths of asset " + fromAssetID + ": ");
            return;
        }
        move.bindText(1, toAssetID);
        move.bindText(2, fromAssetID);
        if (!move.stepDone())
            logError("Error moving paths of asset " + fromAssetID + " to " + toAssetID + ": ");
    });
}

// Sets the clone flag of one path. The flag outlasts later writes of the same row, since both
// forms of writePathRow copy is_clone from the earlier row; only clearClone resets it here. An
// unknown asset and path pair changes nothing and isn't logged.
void ProcessedFilesDatabase::markClone(const std::string& assetID, const std::string& path)
{
    // Capturing by reference works because the caller waits in sync until the block has finished.
    hop().sync([&] {
        auto update = prepare("UPDATE asset_paths SET is_clone = 1 WHERE asset_id = ? AND path = ?;");
        if (!update)
            return;
        update.bindText(1, assetID);
        update.bindText(2, path);
        if (!update.stepDone())
            logError("Error marking path as clone: ");
    });
}

void ProcessedFilesDatabase::clearClone(const std::string& assetID, const std::string& path)
{
    hop().sync([&] {
        auto update = prepare("UPDATE asset_paths SET is_clone = 0 WHERE asset_id = ? AND path = ?;");
        if (!update)
            return;
        update.bindText(1, assetID);
        update.bindText(2, path);
        if (!update.stepDone())
            logError("Error clearing clone flag: ");
    });
}

// Gives each listed asset a new primary path, and with it the name taken from that path. All pairs
// take effect or none do: true means every one was applied, false that the whole list was undone.
// An empty list succeeds.
bool ProcessedFilesDatabase::setPrimaryPaths(const std::vector<std::pair<std::string, std::string>>& assetAndPath)
{
    return hop().sync([&] {
        // SQLite accepts a savepoint both inside an open transaction and outside one, while a
        // nested BEGIN would fail. On failure only the work since this point is undone, not
        // earlier writes of a surrounding transaction.
        if (!execute("SAVEPOINT set_primary;")) {
            logError("setPrimaryPaths: SAVEPOINT failed: ");
            return false;
        }
        auto setPrimary = prepare("UPDATE assets SET primary_path = ?, asset_name = ? WHERE asset_id = ?;");
        auto clearFlags = prepare("UPDATE asset_paths SET is_primary = 0 WHERE asset_id = ?;");
        auto setFlag = prepare("UPDATE asset_paths SET is_primary = 1 WHERE asset_id = ? AND path = ?;");
        // Every path leaving this function with false undoes the savepoint first;
        // the statements are finalized when they go out of scope.
        auto fail = [&] {
            abortSavepoint("set_primary");
            return false;
        };
        if (!setPrimary || !clearFlags || !setFlag) {
            logError("setPrimaryPaths: prepare failed: ");
            return fail();
        }

        // Binds the texts at 1 to n, steps once and resets; the error message
        // when the step is not done.
        auto run = [&](SQLiteStatement& statement, std::initializer_list<std::string_view> texts)
            -> std::optional<std::string> {
            int position = 1;
            for (auto text : texts)
                statement.bindText(position++, text);
            std::optional<std::string> failure;
            // The message is read straight after the step, because SQLite keeps only the one for
            // the latest call on the connection and later calls can replace it.
            if (!statement.stepDone())
                failure = errorMessage();
            // A stepped statement must be reset before SQLite accepts new bindings, and these
            // three are reused for every pair in the list.
            statement.reset();
            return failure;
        };

        for (const auto& [assetID, path] : assetAndPath) {
            std::string name = lastPathComponent(path);
            auto failure = run(setPrimary, {path, name, assetID});
            // The flags are cleared before the new one is set, so one path at most ends up
            // primary. With path A at 1 and B at 0, choosing B gives 0 and 0, then 0 and 1. In the
            // reverse order the clearing would wipe out the new flag.
            if (!failure)
                failure = run(clearFlags, {assetID});
            if (!failure)
                failure = run(setFlag, {assetID, path});
            if (failure) {
                LogManager::error("setPrimaryPaths: update failed for " + path + ": " + *failure);
                return fail();
            }
            // SQLite reports the rows changed by the latest completed write, so setFlag has to be
            // the last one run before this test. A count of 0 means the asset has no such path
            // row; the update itself succeeded, so only the count reveals it. The pairs already
            // handled are undone too.
            if (sqlite3_changes64(database_) != 1) {
                LogManager::error("setPrimaryPaths: " + path + " is no longer a path of asset " + assetID +
                                  " \xE2\x80\x94 nothing changed");
                return fail();
            }
        }

        // Releasing an outermost savepoint commits it and can fail like a COMMIT; inside another
        // transaction the changes just become part of that one.
        if (!execute("RELEASE set_primary;")) {
            logError("setPrimaryPaths: RELEASE failed: ");
            return fail();
        }
        return true;
    });
}

// --- Readers ------------------------------------------------------------------------

std::optional<ProcessedFilesDatabase::StoredVerifyHash> ProcessedFilesDatabase::storedVerifyHash(const std::string& path,
                                                                                                 HashKind kind)
{
    // The lookup itself must run on the queue, so this only moves there and waits for the result.
    return hop().sync([&] { return readStoredVerifyHash(path, kind); });
}

std::vector<std::optional<ProcessedFilesDatabase::StoredVerifyHash>> ProcessedFilesDatabase::storedVerifyHashes(
    const std::vector<std::string>& paths, HashKind kind)
{
    // All paths are read in a single hop to the queue. The result has one entry per path in the
    // same order, so callers can match them by index; for three paths with no hash for the second,
    // the middle entry is empty.
    return hop().sync([&] {
        std::vector<std::optional<StoredVerifyHash>> stored;
        stored.reserve(paths.size());
        for (const auto& path : paths)
            stored.push_back(readStoredVerifyHash(path, kind));
        return stored;
    });
}

std::optional<ProcessedFilesDatabase::StoredVerifyHash> ProcessedFilesDatabase::readStoredVerifyHash(
    const std::string& path, HashKind kind)
{
    assertOnQueue("ProcessedFilesDatabase::readStoredVerifyHash");
    // The method has to match: a hash stored for another kind counts as none, because digests of
    // different kinds can't be compared. The columns are read by position below, and verify_ctime
    // comes last, at index 6.
    auto query = prepareCached(
        "    SELECT verify_hash, verify_size, verify_inode, verify_mtime, file_size, file_modification_date,"
        "           verify_ctime"
        "    FROM asset_paths WHERE path = ? AND verify_method = ? AND verify_hash IS NOT NULL LIMIT 1;");
    if (!query)
        return std::nullopt;
    query.bindText(1, path);
    query.bindText(2, hashKindName(kind));
    if (!query.stepRow())
        return std::nullopt;
    auto hash = query.digest(0);
    if (!hash)
        return std::nullopt;
    // Two descriptions of the file are returned side by side: the stamp saved with the hash, and
    // the size and time recorded for the path. They are not compared here, so judging whether the
    // hash still applies is up to the caller.
    StoredVerifyHash stored{*hash, {}, 0, 0};
    stored.stamp.size = static_cast<std::uint64_t>(query.int64(1));
    stored.stamp.inode = static_cast<std::uint64_t>(query.int64(2));
    stored.stamp.mtime = query.real(3);
    // Read as an optional, so a row without a change time isn't mistaken for one with the time 0.
    stored.stamp.changeTime = query.optionalInt64(6);
    stored.scanSize = static_cast<std::uint64_t>(query.int64(4));
    stored.scanMtime = query.int64(5);
    return stored;
}

// Gives the size and modification time recorded for a path, without looking at the file. It
// doesn't hop, so the caller must already be on the queue. An unknown path gives an empty result
// without a log entry; only a failed prepare is logged.
std::optional<ProcessedFilesDatabase::ScanRecord> ProcessedFilesDatabase::scanRecord(const std::string& path)
{
    assertOnQueue("ProcessedFilesDatabase::scanRecord");
    auto query = prepare("SELECT file_size, file_modification_date FROM asset_paths WHERE path = ? LIMIT 1;");
    if (!query) {
        logError("Error reading scan record: ");
        return std::nullopt;
    }
    query.bindText(1, path);
    if (!query.stepRow())
        return std::nullopt;
    return ScanRecord{static_cast<std::uint64_t>(query.int64(0)), query.int64(1)};
}

// Runs a query that takes one text parameter and returns the first column of its first row. A
// failed prepare and a missing row both give an empty result, so callers can't tell the two apart.
std::optional<std::string> ProcessedFilesDatabase::querySingleText(const char* sql, const std::string& parameter)
{
    assertOnQueue("ProcessedFilesDatabase::querySingleText");
    // Kept prepared: a cleanup looks up every file it removes.
    auto query = prepareCached(sql);
    if (!query)
        return std::nullopt;
    query.bindText(1, parameter);
    if (!query.stepRow())
        return std::nullopt;
    return query.text(0);
}

std::optional<std::string> ProcessedFilesDatabase::assetIDForPath(const std::string& path)
{
    return hop().sync([&] { return querySingleText("SELECT asset_id FROM asset_paths WHERE path = ?;", path); });
}

// An existing asset may have no primary path, since removePath sets the column to NULL when it
// removes that path.
std::optional<std::string> ProcessedFilesDatabase::primaryPathForAsset(const std::string& assetID)
{
    return hop().sync(
        [&] { return querySingleText("SELECT primary_path FROM assets WHERE asset_id = ?;", assetID); });
}

}  // namespace geminor
