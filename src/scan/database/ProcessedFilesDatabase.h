#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/Date.h"
#include "platform/SerialQueue.h"
#include "scan/database/ContentHashes.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/FileStamp.h"
#include "scan/database/HashKind.h"

// The SQLite types stay out of this header: its callers never see the C API.
struct sqlite3;
struct sqlite3_stmt;

namespace geminor {

// One path row as the scan cache keeps it, its path aside (the cache's key).
struct CachedPathRecord {
    std::string assetID;
    std::uint64_t fileSize = 0;
    platform::Date modificationDate;  // the file's modification time when it was recorded; NULL reads as 1970
    bool isPrimary = false;           // carried from record to record, never read by the cache
    bool isClone = false;             // a clone of its asset's primary

    friend bool operator==(const CachedPathRecord&, const CachedPathRecord&) = default;
};

// One asset row as the scan cache keeps it, its identifier aside (the cache's key).
struct CachedAssetRecord {
    std::string assetName;  // empty when NULL
    ContentHashes hashes;   // middle_samples as `samples`
    std::optional<std::string> primaryPath;

    friend bool operator==(const CachedAssetRecord&, const CachedAssetRecord&) = default;
};

class SQLiteStatement;

// How log lines name an asset: the last 8 characters of its identifier. The
// identifier begins with its creation time, which the assets of one run share,
// and ends with its random part.
std::string assetLogID(const std::string& assetID);

// The database of processed files: one row per distinct content (an asset) in
// the table assets, one row per path of that content in asset_paths. Later
// scans compare what they find with these rows so that unchanged files are not
// read again.
//
// Threads: every statement runs on the serial queue `databaseQueue()`
// ("app.norvale.geminor.database"). Two kinds of operation exist:
//  - operations that take the queue themselves (marked "hops" below); most wait
//    for it, so they must never be called from the queue;
//  - queue-confined operations (marked "on the queue"), which assume they run
//    inside a block their caller submitted to the queue, and assert it.
//
// Failures never throw: they are logged at ERROR level as a fixed text followed
// by SQLite's message, and the operation returns an empty, absent or false
// result. Faults of the file itself are told apart: a damaged file (found by
// a failed statement, or by the full check of the file that runs before the
// first write into it, see checkFileInBackground) is moved aside beside it
// and replaced by a fresh one (takeDamageNotice); a file that can't
// be written sets writeError, which stops scans; a batch that meets any other
// fault is rolled back whole (lastBatchFault, faultCause). Dates written are whole seconds since 1970 (fraction dropped),
// except a file's modification time (file_modification_date, kept as the file system gave it: an INTEGER column holds a
// time with a fraction as REAL, and rows written before hold whole seconds) and verify_mtime.
class ProcessedFilesDatabase {
public:
    static constexpr int defaultBusyTimeoutMilliseconds = 5000;
    static constexpr const char* queueLabel = "app.norvale.geminor.database";

    // One row of asset_paths.
    struct PathRecord {
        std::string path;
        std::uint64_t fileSize = 0;
        std::optional<platform::Date> fileModificationDate;
        std::optional<platform::Date> firstSeenDate;
        std::optional<platform::Date> lastSeenDate;
        bool isPrimary = false;
        bool isClone = false;
        std::optional<std::string> verifyMethod;  // the name of the hash kind of verifyHash
        std::optional<std::string> verifyHash;

        friend bool operator==(const PathRecord&, const PathRecord&) = default;
    };

    // One asset with its paths: the primary path first, then the most recently seen.
    struct AssetRecord {
        std::string assetID;
        std::optional<std::string> assetName;
        ContentHashes hashes;
        std::optional<platform::Date> firstSeenDate;
        std::optional<platform::Date> lastActionDate;
        std::optional<std::string> primaryPath;
        std::vector<PathRecord> paths;

        friend bool operator==(const AssetRecord&, const AssetRecord&) = default;
    };

    // A full hash stored for verifying one path, with the stamp the file had
    // when it was computed and the size and time the scan recorded.
    struct StoredVerifyHash {
        platform::DigestValue hash;
        FileStamp stamp;
        std::uint64_t scanSize = 0;
        std::int64_t scanMtime = 0;  // whole seconds

        friend bool operator==(const StoredVerifyHash&, const StoredVerifyHash&) = default;
    };

    // The size and modification time (whole seconds) a scan recorded for a path.
    struct ScanRecord {
        std::uint64_t fileSize = 0;
        std::int64_t fileModificationDate = 0;

        friend bool operator==(const ScanRecord&, const ScanRecord&) = default;
    };

    // The process's instance on `defaultDatabasePath()`, created and opened on
    // first use (the creating thread waits for the open); never destroyed.
    static ProcessedFilesDatabase& shared();
    // applicationSupport()/"geminor.db".
    static std::filesystem::path defaultDatabasePath();

    // Creates the folder of `databasePath` (failure ignored) and opens the file
    // on the queue, waiting for it. `changeNotice` must outlive this object.
    explicit ProcessedFilesDatabase(std::filesystem::path databasePath,
                                    int busyTimeoutMilliseconds = defaultBusyTimeoutMilliseconds,
                                    DatabaseUpdateDebouncer& changeNotice = DatabaseUpdateDebouncer::shared());
    // Closes the connection on the queue (hops).
    ~ProcessedFilesDatabase();
    ProcessedFilesDatabase(const ProcessedFilesDatabase&) = delete;
    ProcessedFilesDatabase& operator=(const ProcessedFilesDatabase&) = delete;

    const std::filesystem::path& databaseURL() const { return databaseURL_; }
    // The queue, once the writes gathered by queueWrite so far are on it, so
    // that whatever the caller submits next runs after them. Any thread.
    platform::SerialQueue& databaseQueue();
    // Runs `write` on the queue after everything queued before it, without
    // waiting for it. While a batch is open, writes are gathered and handed
    // to the queue in groups (and before any other use of the queue, and when
    // the last batch ends), so that a scan's writes for each file wake the
    // queue's thread once per group rather than once per file. A thread that
    // gathers writes faster than the queue writes them waits while more than
    // `maxGroupsInFlight` groups are unwritten, so that the writes held in
    // memory stay bounded; the main thread and the queue itself never wait.
    // Any thread.
    void queueWrite(std::function<void()> write);
    static constexpr int maxGroupsInFlight = 4;
    int busyTimeoutMilliseconds() const { return busyTimeoutMilliseconds_; }

    // Set when the assets migration failed twice; stays set for the life of the
    // process. Any thread.
    std::optional<std::string> schemaError() const;
    // "Geminor can't write to its database at <path>: <reason>" while the file
    // can't be written: set by an open that gets a read-only connection or finds
    // the file or its folder not writable, and by a write SQLite refuses as
    // read-only; cleared by the next open that can write. Scans are refused
    // while it is set, as nothing they found could be kept. Any thread.
    std::optional<std::string> writeError() const;
    // After a damaged file was set aside and a fresh one started: the text that
    // tells the user so. Handed out once, to whoever shows it. Any thread.
    std::optional<std::string> takeDamageNotice();
    // How many damaged files were set aside since this object was made. Each
    // one is followed by a change notice: what was read from the file set
    // aside is no longer in the database. Any thread.
    std::uint64_t filesSetAside() const { return filesSetAside_.load(); }

    // The full check of an opened file (SQLite's quick_check, which reads
    // every page) is owed once per open, and paid before the first statement
    // that writes into the file: a damaged file must never be written into,
    // which can spread the damage. Reads need no check: a damaged page they
    // meet fails them, and the file is set aside then. This runs the check
    // now, unless it already ran, so that damage no read meets is found too:
    // posted to the queue, without waiting, once the launch has shown what
    // it read. A damaged file is set aside. A file another program holds
    // for the whole busy time-out is checked again after as long again, and
    // meanwhile the check stays owed to the first write. Any thread.
    void checkFileInBackground();

    // A failed statement: SQLite's extended result code and its message.
    struct Fault {
        int code = 0;  // SQLITE_OK
        std::string message;

        friend bool operator==(const Fault&, const Fault&) = default;
    };
    // SQLITE_CORRUPT and SQLITE_NOTADB, with their extended codes.
    static bool isDamage(int code);
    // The cause of a fault in the words of a text for the user: "another
    // program may have it open" only for a busy or locked file, "the disk is
    // full", else SQLite's message.
    static std::string faultCause(const Fault& fault);

    // --- File, schema and migrations -------------------------------------------------

    void openDatabase();            // on the queue
    void createTables();            // on the queue
    void migrateAssetsTable();      // on the queue
    void migrateAssetPathsTable();  // on the queue
    // Gives rows from before the middle_samples column their small-file SHA-256
    // back, once. The number of rows changed; 0 when it already ran; absent when
    // skipped or failed. Hops.
    std::optional<std::int64_t> carryForwardSmallFileHashes();
    void closeDatabase();   // on the queue
    void vacuumDatabase();  // on the queue
    void resetDatabase();   // on the queue

    // --- Batches, cache size, savepoints ---------------------------------------------

    // Nested transactions: only the outermost pair begins and commits. A batch
    // is all or nothing: from the first statement inside it that fails through
    // a fault of the file, its lock or the system (not one SQLite refuses as
    // such, for a constraint or an error in the SQL, which it undoes whole)
    // its transaction is doomed, the writes still queued for it are dropped,
    // and the outermost end rolls it back. Hop.
    void beginBatch();
    // False when the outermost batch had a failed write or failed to commit,
    // and was rolled back. A damaged file found by the batch is set aside then
    // (takeDamageNotice). Hops.
    bool endBatch();
    // What made the last outermost batch roll back; absent when it committed. Hops.
    std::optional<Fault> lastBatchFault();
    // A 256 MiB page cache while at least one scan runs. Hop.
    void beginLargeCache();
    void endLargeCache();
    // Undoes and ends savepoint `name` (a plain identifier); outside a batch also
    // rolls back a transaction left open. On the queue.
    void abortSavepoint(std::string_view name);
    // Dooms the open batch, which its end then rolls back whole: for a writer
    // that gives up (`reason` is logged then). On the queue.
    void abandonBatch(const std::string& reason);
    // Deletes every asset and path row inside the open batch, so that the
    // batch replaces the records whole or, rolled back, leaves them as they
    // were. On the queue.
    void removeAllRecordsInBatch();
    // Why nothing could be written now, in the words of writeError ("Geminor
    // can't write to its database at <path>: <reason>", the reason as
    // faultCause gives it): the file or its folder can't be written, or a
    // write that needs room on the disk (a rollback journal) fails. Absent
    // when it can write, and while a batch is open, whose writes show it.
    // Changes nothing. Hops.
    std::optional<std::string> checkWritable();

    // --- Asset and path records ------------------------------------------------------

    // Records a path of an asset, and the asset itself when it is new: both rows
    // or, when the path row fails, neither. On the queue.
    void insertAsset(const std::string& path, const std::optional<std::string>& assetName,
                     const std::string& assetID, const ContentHashes& hashes, std::uint64_t fileSize,
                     std::optional<platform::Date> modificationDate);
    // Records a path of a known asset; refuses an asset without a row. On the queue.
    void addPath(const std::string& assetID, const std::string& path, std::optional<std::uint64_t> fileSize,
                 std::optional<platform::Date> modificationDate);
    // Writes the hashes that are present (and last_action_date) to an asset.
    // Does nothing when no hash is present. On the queue.
    void updateAssetHashes(const ContentHashes& hashes, const std::string& assetID);
    // The statement `updateAssetHashes` runs for `hashes`, built only from fixed
    // fragments; absent when no hash is present.
    static std::optional<std::string> hashUpgradeStatement(const ContentHashes& hashes);
    // Stores a verification hash on every row of `path`. On the queue.
    void storeVerifyHash(HashKind kind, const platform::DigestValue& hash, const FileStamp& stamp,
                         const std::string& path);
    // Absent as well when the stored text is not a digest. Hops.
    std::optional<StoredVerifyHash> storedVerifyHash(const std::string& path, HashKind kind);
    // The same for each of `paths`, in their order, in one hop: a caller that
    // looks up many paths from another thread would otherwise pay a pass
    // through the queue for each. Hops.
    std::vector<std::optional<StoredVerifyHash>> storedVerifyHashes(const std::vector<std::string>& paths,
                                                                     HashKind kind);
    // On the queue.
    std::optional<ScanRecord> scanRecord(const std::string& path);
    // Column 0 of the first row of `sql` with `parameter` bound at 1. On the queue.
    std::optional<std::string> querySingleText(const char* sql, const std::string& parameter);
    // Posts to the queue and returns at once.
    void removePath(const std::string& assetID, const std::string& path);
    void movePaths(const std::string& fromAssetID, const std::string& toAssetID);
    // Hop.
    void markClone(const std::string& assetID, const std::string& path);
    // For a copy that no longer shares its data with another. Hop.
    void clearClone(const std::string& assetID, const std::string& path);
    // Makes each path the primary of its asset: all pairs or none. Hops.
    bool setPrimaryPaths(const std::vector<std::pair<std::string, std::string>>& assetAndPath);
    std::optional<std::string> assetIDForPath(const std::string& path);
    std::optional<std::string> primaryPathForAsset(const std::string& assetID);

    // --- Queries (ProcessedFilesDatabase+Queries.cpp) --------------------------------

    // One path of a duplicated asset.
    struct DuplicatePath {
        std::string path;
        std::uint64_t fileSize = 0;
        bool isPrimary = false;
        bool isClone = false;

        friend bool operator==(const DuplicatePath&, const DuplicatePath&) = default;
    };

    // An asset recorded under more than one path; its paths primary first, then
    // the most recently seen.
    struct DuplicateRow {
        std::string assetID;
        std::string assetName;
        std::optional<std::string> primaryPath;
        std::vector<DuplicatePath> paths;

        friend bool operator==(const DuplicateRow&, const DuplicateRow&) = default;
    };

    struct Statistics {
        std::int64_t assets = 0;
        std::int64_t duplicateFiles = 0;   // copies beyond one per duplicated asset
        std::int64_t duplicateGroups = 0;  // assets with more than one path

        friend bool operator==(const Statistics&, const Statistics&) = default;
    };

    // One row of asset_paths with its path, as the database hands it to the scan cache.
    struct CachedPath : CachedPathRecord {
        std::string path;
    };

    // One row of assets with its identifier, as the database hands it to the scan cache.
    struct CachedAsset : CachedAssetRecord {
        std::string assetID;
    };

    struct FullCache {
        std::vector<CachedPath> paths;
        std::vector<CachedAsset> assets;
        // The latest last_seen_date of the paths read, as lastScanDate gives it.
        std::optional<platform::Date> lastScanDate;
    };

    // The texts of a batch of rows in one buffer of the batch: a read of a
    // million rows would otherwise make millions of strings on the thread
    // that reads them and free them on the one that takes them, and the two
    // threads would spend their time waiting for each other's heap.
    struct RowTexts {
        // A text of `texts`, by place: the buffer grows as rows are read.
        struct Text {
            std::uint32_t offset = 0;
            std::uint32_t size = 0;
        };
        std::string texts;

        std::string_view text(Text place) const { return {texts.data() + place.offset, place.size}; }
        Text add(std::string_view text);
    };

    // A batch of the scan cache's rows (see loadFullCache).
    struct CacheRows : RowTexts {
        struct Path {
            Text assetID;
            Text path;
            std::uint64_t fileSize = 0;
            platform::Date modificationDate;
            bool isPrimary = false;
            bool isClone = false;
        };
        struct Asset {
            Text assetID;
            Text assetName;
            ContentHashes hashes;
            std::optional<Text> primaryPath;
        };
        std::vector<Path> paths;
        std::vector<Asset> assets;
        std::optional<platform::Date> lastScanDate;
    };

    // A batch of duplicate rows (see duplicateRows): each asset's paths
    // follow one another in `paths`.
    struct DuplicateRowBatch : RowTexts {
        struct Path {
            Text path;
            std::uint64_t fileSize = 0;
            bool isPrimary = false;
            bool isClone = false;
        };
        struct Asset {
            Text assetID;
            Text assetName;
            std::optional<Text> primaryPath;
            std::uint32_t firstPath = 0;
            std::uint32_t pathCount = 0;
        };
        std::vector<Asset> assets;
        std::vector<Path> paths;

        // The asset with its paths as one row, its texts copied out.
        DuplicateRow row(const Asset& asset) const;
    };

    struct ReportHashes {
        // "sha256:…", "md5:…", "s<samples>:<head>:<tail>:<sampled>" or the bare sampled hash.
        std::unordered_map<std::string, std::string> hashKeyByAsset;
        // verify_method (or "hash") + ":" + verify_hash.
        std::unordered_map<std::string, std::string> verificationKeyByPath;
    };

    // One asset with all its paths; absent when the asset has no row. On the queue.
    std::optional<AssetRecord> assetRecord(const std::string& assetID);
    // The assets recorded under more than one path, by ascending asset id. Hops.
    std::vector<DuplicateRow> duplicateRows();
    // The same rows handed to `take` on the queue as they are read, about
    // `batchSize` complete assets at a time, so that a caller can work on one
    // batch while the next is read. `take` may keep the rows or leave them;
    // the batch it leaves, emptied, is filled again (as in loadFullCache).
    // Hops.
    void duplicateRows(std::size_t batchSize, const std::function<void(DuplicateRowBatch&)>& take);
    // Hops.
    Statistics statistics();
    // The same for the database that `rows` were just read from by
    // duplicateRows: the duplicate counts follow from the rows, so only the
    // assets are counted. Hops.
    Statistics statistics(const std::vector<DuplicateRow>& rows);
    // The assets recorded. Hops.
    std::int64_t assetCount();
    // The latest last_seen_date; absent on an empty table. On the queue.
    std::optional<platform::Date> lastScanDate();
    // The same read on a read-only connection of its own, opened for it and
    // closed after, so that it can run beside a long read on the queue: that
    // read is a pass over the whole path table. The outer optional is absent
    // when that connection could not read the file; the caller then asks on
    // the queue. Any thread.
    std::optional<std::optional<platform::Date>> lastScanDateAside() const;
    // Every row of both tables, for rebuilding the scan cache. Hops.
    FullCache loadFullCache();
    // The same rows a batch at a time as they are read, so that a caller can
    // take one batch while the next is read and never holds all the rows at
    // once: `sized` first with the two tables' row counts, then `take` with
    // batches of at most `batchSize` path rows, then of asset rows (the last
    // scan date rides on the last batch of paths). `take` may keep the rows
    // or leave them; the batch it leaves, emptied, is filled again, so a
    // caller that leaves a spent batch in its place spares the read fresh
    // memory. On the queue; hops.
    void loadFullCache(std::size_t batchSize, const std::function<void(std::size_t paths, std::size_t assets)>& sized,
                       const std::function<void(CacheRows&)>& take);
    // The best hash key of every duplicated asset and the verification key of
    // every path that has a verification hash. Hops.
    ReportHashes duplicateReportHashes();
    // The duplicated assets with a path whose `kind` verification hash is
    // missing or stale (other size, or modification time a second or more off).
    // Empty at once for the kinds that are not full hashes; otherwise hops.
    std::unordered_set<std::string> assetsNeedingVerification(HashKind kind);
    // Each folder with a final "/" (added when missing), in set order. Any thread.
    static std::vector<std::string> directoryPrefixes(const std::set<std::string>& folders);
    // Whether any recorded path begins with none of `prefixes`, as bytes; true
    // when there is no prefix or the test cannot run. On the queue.
    bool hasPathsOutsideDirectories(const std::vector<std::string>& prefixes);

    // --- Maintenance (ProcessedFilesDatabase+Maintenance.cpp); every one hops -------

    // Folds assets with equal sampled, head and tail hashes, sample count and size
    // into the one with the most paths (then the earliest seen), all or nothing,
    // never two whose full hashes contradict. The number of assets merged away.
    std::int64_t mergeSplitAssets();
    // Path rows whose asset row is gone; the number deleted.
    std::int64_t removeOrphanedPaths();
    // Asset rows without a path; the number deleted.
    std::int64_t removeOrphanedAssets();
    // Every path row; the number deleted.
    std::int64_t removeAllPaths();
    // Whether a path row has this modification time exactly.
    bool hasPathModifiedAt(platform::Date modificationDate);
    // Deletes the path rows under none of `folders` (as given, through their
    // symbolic links, or in either Unicode form); absent when the purge failed
    // and was undone.
    std::optional<std::int64_t> removePathsNotUnderDirectories(const std::vector<std::string>& folders);

    // --- Queue-confined state, for the parts of this class and for tests -------------

    sqlite3* connection() const;
    bool inBatchTransaction() const;
    int batchDepth() const;
    int scansUsingLargeCache() const;

    // The connection's update hook: reports every changed row to the change
    // notice. `context` is the database object (not retained) or null.
    static void updateHook(void* context, int change, const char* databaseName, const char* tableName,
                           long long rowID);

private:
    std::int64_t assetCountOnQueue();
    // The two forms of the asset_paths row writer: a path recorded with its
    // asset (primary when it is the asset's primary_path) or added to a known
    // asset (keeping its primary flag). True when written; a failed step is
    // logged, a statement that cannot be prepared is not.
    enum class PathRowForm { firstPath, addedPath };
    bool writePathRow(PathRowForm form, const std::string& assetID, const std::string& path,
                      std::uint64_t fileSize, platform::Date modificationDate, std::int64_t now);

    // What storedVerifyHash returns. On the queue.
    std::optional<StoredVerifyHash> readStoredVerifyHash(const std::string& path, HashKind kind);

    // Deletes the asset row insertAsset wrote inside a batch when its path row failed.
    void undoAssetRow(const std::string& assetID);

    void assertOnQueue(const char* what) const { databaseQueue_.assertCurrent(what); }
    // Hands the gathered writes to the queue as one item, in order.
    void submitQueuedWrites();
    void postQueuedWrites(std::unique_lock<std::mutex>& heldLock);
    // Every operation of this class reaches the queue through here.
    platform::SerialQueue& hop();
    void installUpdateHook();
    void removeUpdateHook();

    // Statement helpers shared by every part of the class (queue only). A
    // statement that writes is refused (empty, or false) while the file is
    // known to be damaged, and runs the full check first while it is owed
    // (mayWrite). Damage that a statement runs into is noted (damageMet).
    SQLiteStatement prepare(std::string_view sql);
    // The same for the statements a scan runs for every file: prepared once per
    // connection and handed back reset when the returned object goes away. Only
    // for fixed statement texts, and never twice at once for the same text.
    SQLiteStatement prepareCached(std::string_view sql);
    void finalizeCachedStatements();
    // Runs one or more statements in one exec call; true on success.
    bool execute(const char* sql);
    // SQLite's current error message for the connection, or the damage that
    // refused the last statement.
    std::string errorMessage() const;
    // Logs `text` directly followed by SQLite's current message, at ERROR level,
    // and notes the failure (noteFailure).
    void logError(std::string_view text, std::source_location where = std::source_location::current());
    // Takes note of the statement that just failed: the first failure inside a
    // batch dooms it (a transaction SQLite rolled back by itself is begun again,
    // so that no later write of the batch commits on its own), a damaged file
    // is set aside once no batch is open, and a refused write to a file that
    // can't be written sets writeError.
    void noteFailure();
    std::optional<Fault> currentFault() const;
    // Why the file can't be written, when it can't: the connection is read-only,
    // or the file or its folder (where SQLite makes its journal) is not writable.
    std::optional<std::string> unwritableReason() const;
    void setWriteError(std::optional<std::string> reason);
    // Opens the connection and sets its busy time-out; false (logged) when it fails.
    bool openConnection();
    // What the quick integrity check made of the file: the damage it found or
    // failed on, or the lock of another connection that kept it from reading
    // the file (then nothing is known of it); neither when it found no damage.
    struct FileCheck {
        std::optional<Fault> damage;
        std::optional<Fault> heldUp;
    };
    FileCheck quickCheck();
    // Whether a statement that writes may run: the check owed since the open
    // runs first, and no damage is known. A refusal is the fault currentFault
    // gives until the next statement.
    bool mayWrite();
    // Whether any statement of `sql` writes; true when one cannot be prepared.
    bool writes(const char* sql);
    // Runs the check owed since the open, when it is owed; a file held by
    // another connection leaves it owed.
    void runOwedCheck();
    // The owed check and the recovery from damage it finds; tried again
    // later while another connection keeps the check from reading the file.
    void runBackgroundCheck();
    // Takes note of damage found: set aside once the statements already
    // queued have run (a batch open then leaves it to the batch's end, and
    // dooms the batch).
    void noteDamage(const Fault& fault);
    // The damage a statement of `context` (this object) ran into, whether its
    // caller looks at the failure or not.
    static void damageMet(void* context);
    // Closes the connection, moves the damaged file (and its journal) aside
    // beside it, never deleting it, and opens a fresh file in its place; tells
    // the log, the activity list and the user. Does nothing while a batch is open.
    void recoverFromDamage();
    bool setAsideDamagedFile(const Fault& fault);
    // Column 0 of the first row of a pragma, when it yields one.
    std::optional<std::int64_t> pragmaInteger(const char* sql);
    std::vector<std::string> columnNames(const char* pragma);
    bool isAutocommit() const;

    // Whole seconds since 1970, the fraction dropped.
    static std::int64_t wholeSeconds(platform::Date date);
    static std::int64_t nowSeconds();
    // The last component of a path ("b" for "/a/b/").
    static std::string lastPathComponent(const std::string& path);

    // --- Path ranges shared by the queries and the purge -----------------------------

    // The texts that begin with one prefix: from `lower` up to, not including, `upper`.
    struct PathRange {
        std::string lower;
        std::string upper;
    };
    // Texts outside every range: from `from` (none: the start) below `below` (none: the end).
    struct PathGap {
        std::optional<std::string> from;
        std::optional<std::string> below;
    };
    // The ranges of `prefixes`, sorted, overlapping ones merged.
    static std::vector<PathRange> mergedPathRanges(const std::vector<std::string>& prefixes);
    static std::vector<PathGap> gapsBetween(const std::vector<PathRange>& ranges);
    // "path < ?", "path >= ? AND path < ?" or "path >= ?".
    static std::string gapCondition(const PathGap& gap);
    // Binds the bounds of `gap` from `position` on; the next free position.
    static int bindGap(SQLiteStatement& statement, int position, const PathGap& gap);

    sqlite3* database_ = nullptr;
    const std::filesystem::path databaseURL_;
    mutable platform::SerialQueue databaseQueue_{queueLabel};
    const int busyTimeoutMilliseconds_;
    mutable std::mutex schemaErrorLock_;  // guards the three texts for the user
    std::optional<std::string> schemaError_;
    std::optional<std::string> writeError_;
    std::optional<std::string> damageNotice_;
    // Queue only. The first failure of the open batch; the fault that rolled
    // the last batch back; damage a statement found and not yet recovered from.
    std::optional<Fault> batchFault_;
    std::optional<Fault> lastBatchFault_;
    std::optional<Fault> damageFound_;
    // Queue only. The full check of the open file is owed (see mayWrite);
    // the damage that refused the last statement.
    bool checkOwed_ = false;
    std::optional<Fault> refusal_;
    // Queue only. A lock held the owed check up since the open (logged once);
    // the background check's next try.
    bool checkPostponed_ = false;
    std::shared_ptr<platform::WorkItem> checkRetry_;
    std::atomic<std::uint64_t> filesSetAside_{0};
    bool inBatchTransaction_ = false;
    int batchDepth_ = 0;
    int scansUsingLargeCache_ = 0;
    std::int32_t cacheSizeOutsideScans_ = -2000;
    DatabaseUpdateDebouncer& changeNotice_;
    // Writes gathered while a batch is open; a group goes to the queue once
    // it holds this many.
    static constexpr std::size_t writesPerGroup = 64;
    std::mutex queuedWritesLock_;
    std::vector<std::function<void()>> queuedWrites_;  // guarded by queuedWritesLock_
    std::atomic<int> openBatches_{0};                  // batchDepth_ as seen off the queue
    // Groups handed to the queue and not yet written (or dropped).
    std::mutex groupsLock_;
    std::condition_variable groupWritten_;
    int groupsInFlight_ = 0;  // guarded by groupsLock_
    void groupDone();
    void waitForWrittenGroups();
    std::map<std::string, sqlite3_stmt*, std::less<>> statementCache_;
};

}  // namespace geminor
