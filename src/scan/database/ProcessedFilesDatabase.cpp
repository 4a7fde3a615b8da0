// The database file: where it lies, opening and closing, the schema, the
// migrations of older files, vacuum and reset, and the statement helpers the
// other parts of the class share.

#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/SQLiteStatement.h"
#include "scan/database/SQLitePageMemory.h"

#include "platform/FileIO.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "foundation/LogManager.h"
#include "platform/FileManager.h"
#include "platform/SystemLocations.h"

namespace geminor {

namespace {

constexpr const char* schemaScript =
    "CREATE TABLE IF NOT EXISTS assets ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " asset_id TEXT UNIQUE,"
    " asset_name TEXT,"
    " multisample_hash TEXT,"
    " md5_hash TEXT,"
    " sha256_hash TEXT,"
    " first_seen_date INTEGER,"
    " last_action_date INTEGER,"
    " primary_path TEXT"
    ");"
    "CREATE TABLE IF NOT EXISTS asset_paths ("
    " asset_id TEXT,"
    " path TEXT,"
    " file_size INTEGER,"
    " file_modification_date INTEGER,"
    " first_seen_date INTEGER,"
    " last_seen_date INTEGER,"
    " is_primary INTEGER DEFAULT 0,"
    " is_clone INTEGER DEFAULT 0,"
    " PRIMARY KEY (asset_id, path)"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_asset_id ON assets(asset_id);"
    "CREATE INDEX IF NOT EXISTS idx_multisample ON assets(multisample_hash);"
    "CREATE INDEX IF NOT EXISTS idx_md5 ON assets(md5_hash);"
    "CREATE INDEX IF NOT EXISTS idx_sha256 ON assets(sha256_hash);"
    "CREATE INDEX IF NOT EXISTS idx_asset_paths_asset_id ON asset_paths(asset_id);"
    "CREATE INDEX IF NOT EXISTS idx_asset_paths_path ON asset_paths(path);"
    "CREATE INDEX IF NOT EXISTS idx_asset_paths_file_size ON asset_paths(file_size);";

// How many of the schema's two tables and seven indexes the file holds.
constexpr const char* schemaObjectCount =
    "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('assets', 'asset_paths'))"
    " OR (type = 'index' AND name IN ('idx_asset_id', 'idx_multisample', 'idx_md5', 'idx_sha256',"
    " 'idx_asset_paths_asset_id', 'idx_asset_paths_path', 'idx_asset_paths_file_size'));";
constexpr std::int64_t schemaObjectTotal = 9;

// Adds the hash columns of newer versions and drops every stored full hash,
// which later scans and verifications recompute.
constexpr const char* assetsMigrationStatements =
    "ALTER TABLE assets ADD COLUMN head_hash TEXT;"
    "ALTER TABLE assets ADD COLUMN tail_hash TEXT;"
    "ALTER TABLE assets ADD COLUMN middle_samples INTEGER;"
    "UPDATE assets SET md5_hash = NULL WHERE md5_hash IS NOT NULL;"
    "UPDATE assets SET sha256_hash = NULL WHERE sha256_hash IS NOT NULL;";

constexpr const char* carryForwardScript =
    "BEGIN;"
    "UPDATE assets SET sha256_hash = multisample_hash"
    " WHERE sha256_hash IS NULL AND middle_samples IS NULL AND length(multisample_hash) = 64"
    " AND multisample_hash NOT GLOB '*[^0-9a-f]*';"
    "PRAGMA user_version = 1;"
    "COMMIT;";

struct AddedColumn {
    const char* name;
    const char* type;
};

constexpr AddedColumn assetPathsAddedColumns[] = {
    {"verify_method", "TEXT"}, {"verify_hash", "TEXT"},  {"verify_size", "INTEGER"},
    {"verify_inode", "INTEGER"}, {"verify_mtime", "REAL"},
    // A hash stored before this column came has none and is never reused:
    // its file is hashed again at its next check, not all at once on opening.
    {"verify_ctime", "INTEGER"},
};

std::string addedColumnStatement(const char* table, const AddedColumn& column)
{
    return std::string("ALTER TABLE ") + table + " ADD COLUMN " + column.name + " " + column.type + ";";
}

// The whole schema of a new file, the columns later versions added included,
// as one transaction: one commit instead of one for each statement.
std::string freshSchemaScript()
{
    std::string script = std::string("BEGIN IMMEDIATE;") + schemaScript;
    for (const auto& column : assetPathsAddedColumns)
        script += addedColumnStatement("asset_paths", column);
    script += assetsMigrationStatements;
    script += "COMMIT;";
    return script;
}

bool isBusy(int code)
{
    const int primary = code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Names another program only when SQLite found the file locked.
std::string schemaErrorText(int code, const std::string& message)
{
    const std::string failed = "Geminor couldn't update its database for this version (" + message + "). ";
    const std::string stopped = "Nothing will be scanned or imported until it is updated: ";
    if (isBusy(code))
        return failed + "Another program may have it open. " + stopped +
               "quit the other program, then quit and reopen Geminor.";
    if ((code & 0xFF) == SQLITE_FULL)
        return failed + "The disk is full. " + stopped + "free some space on it, then quit and reopen Geminor.";
    return failed + stopped + "quit and reopen Geminor.";
}

std::string writeErrorText(const std::filesystem::path& database, const std::string& reason)
{
    return "Geminor can't write to its database at " + database.string() + ": " + reason;
}

// The name a damaged file is set aside under: "<name>.damaged-<UTC date and
// time>", with a number added when that name is taken.
std::filesystem::path damagedFileName(const std::filesystem::path& database)
{
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &utc);
    const std::string base = database.string() + ".damaged-" + stamp;
    std::string name = base;
    std::error_code ignored;
    for (int number = 2; std::filesystem::exists(std::filesystem::symlink_status(name, ignored)); ++number)
        name = base + "-" + std::to_string(number);
    return name;
}

// The file holds every path the user has scanned: only its owner may read it.
// SQLite gives its journal the same permissions.
void createPrivateFile(const std::filesystem::path& path)
{
    // Closed at once: the file only has to exist with these permissions.
    platform::openAt(AT_FDCWD, path.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

}  // namespace

// --- Creation ---------------------------------------------------------------------

ProcessedFilesDatabase& ProcessedFilesDatabase::shared()
{
    static ProcessedFilesDatabase* instance = new ProcessedFilesDatabase(defaultDatabasePath());  // never destroyed
    return *instance;
}

std::filesystem::path ProcessedFilesDatabase::defaultDatabasePath()
{
    return platform::SystemLocations::applicationSupport() / "geminor.db";
}

ProcessedFilesDatabase::ProcessedFilesDatabase(std::filesystem::path databasePath, int busyTimeoutMilliseconds,
                                               DatabaseUpdateDebouncer& changeNotice)
    : databaseURL_(std::move(databasePath)),
      busyTimeoutMilliseconds_(busyTimeoutMilliseconds),
      changeNotice_(changeNotice)
{
    // Before the first connection: it only takes effect then.
    installSQLitePageMemory();
    // Opening then fails and says why.
    (void)platform::FileManager::createDirectory(databaseURL_.parent_path().string(), 0700);
    hop().sync([this] { openDatabase(); });
}

ProcessedFilesDatabase::~ProcessedFilesDatabase()
{
    hop().sync([this] {
        if (checkRetry_)
            checkRetry_->cancel();
        closeDatabase();
    });
}

std::optional<std::string> ProcessedFilesDatabase::schemaError() const
{
    std::lock_guard lock(schemaErrorLock_);
    return schemaError_;
}

std::optional<std::string> ProcessedFilesDatabase::writeError() const
{
    std::lock_guard lock(schemaErrorLock_);
    return writeError_;
}

std::optional<std::string> ProcessedFilesDatabase::takeDamageNotice()
{
    std::lock_guard lock(schemaErrorLock_);
    return std::exchange(damageNotice_, std::nullopt);
}

void ProcessedFilesDatabase::setWriteError(std::optional<std::string> reason)
{
    std::optional<std::string> text;
    if (reason)
        text = writeErrorText(databaseURL_, *reason);
    std::lock_guard lock(schemaErrorLock_);
    writeError_ = std::move(text);
}

// --- Opening and the schema ---------------------------------------------------------

bool ProcessedFilesDatabase::openConnection()
{
    damageFound_.reset();  // what an earlier connection found belongs to its file
    refusal_.reset();
    createPrivateFile(databaseURL_);
    // Without SQLite's lock of its own: the connection and its statements
    // are only used on the database queue, one operation at a time, and the
    // lock would be taken for every column of every row read.
    if (sqlite3_open_v2(databaseURL_.c_str(), &database_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // The handle stays: every later statement fails and logs its own error.
        LogManager::error("Error opening database: " + errorMessage());
        setWriteError(unwritableReason());
        return false;
    }
    sqlite3_busy_timeout(database_, busyTimeoutMilliseconds_);
    return true;
}

void ProcessedFilesDatabase::openDatabase()
{
    assertOnQueue("ProcessedFilesDatabase::openDatabase");
    if (!openConnection())
        return;
    // SQLite reads nothing at open: a file that is no database shows at the
    // first read of its schema, below; damaged pages show when a statement
    // reads them, or at the full check. That check reads the whole file, a
    // second or more on a large library, so the open does not wait for it:
    // it is owed until the first write, or until the launch has shown what
    // it read (checkFileInBackground).
    checkOwed_ = true;
    checkPostponed_ = false;
    // SQLite falls back to a read-only connection when the file can't be
    // written; every write would then fail, one log line each, and a scan
    // would keep nothing while seeming to work.
    if (auto reason = unwritableReason()) {
        setWriteError(reason);
        LogManager::error(*writeError());
        installUpdateHook();
        return;
    }
    setWriteError(std::nullopt);
    createTables();
    installUpdateHook();
    // Damage that only the schema steps ran into.
    if (damageFound_)
        recoverFromDamage();
}

ProcessedFilesDatabase::FileCheck ProcessedFilesDatabase::quickCheck()
{
    auto check = prepare("PRAGMA quick_check;");
    const int result = check ? check.step() : sqlite3_extended_errcode(database_);
    if (result == SQLITE_ROW) {
        std::string finding = check.textOrEmpty(0);
        if (finding == "ok")
            return {};
        return {Fault{SQLITE_CORRUPT, finding}, std::nullopt};
    }
    // A busy or locked file is no damaged one, and no sound one either: the
    // check could not read it.
    if (isBusy(result))
        return {std::nullopt, Fault{sqlite3_extended_errcode(database_), errorMessage()}};
    if (result == SQLITE_DONE || !isDamage(result))
        return {};
    return {Fault{sqlite3_extended_errcode(database_), errorMessage()}, std::nullopt};
}

std::optional<std::string> ProcessedFilesDatabase::unwritableReason() const
{
    if (!platform::mayAccess(databaseURL_.string(), W_OK) && errno != ENOENT)
        return std::string(std::strerror(errno));
    // The rollback journal of every transaction is a new file beside the database.
    const auto folder = databaseURL_.parent_path();
    if (!platform::mayAccess(folder.empty() ? "." : folder.string(), W_OK | X_OK))
        return "its folder " + folder.string() + " can't be written (" + std::strerror(errno) + ")";
    if (database_ && sqlite3_db_readonly(database_, "main") == 1)
        return std::string("SQLite could open it only for reading");
    return std::nullopt;
}

std::optional<std::string> ProcessedFilesDatabase::checkWritable()
{
    return hop().sync([this]() -> std::optional<std::string> {
        if (auto reason = unwritableReason())
            return writeErrorText(databaseURL_, *reason);
        if (inBatchTransaction_ || !database_)
            return std::nullopt;
        // A table made and undone: it writes the first page into a new
        // rollback journal, as every transaction does, and leaves nothing.
        if (execute("BEGIN IMMEDIATE; CREATE TABLE geminor_write_check (x);")) {
            execute("ROLLBACK");
            return std::nullopt;
        }
        auto fault = currentFault().value_or(Fault{SQLITE_ERROR, errorMessage()});
        if (!isAutocommit())
            execute("ROLLBACK");
        LogManager::warning("Database write check failed: " + fault.message);
        if (auto reason = unwritableReason())
            return writeErrorText(databaseURL_, *reason);
        return writeErrorText(databaseURL_, faultCause(fault));
    });
}

// --- Damage -----------------------------------------------------------------------

void ProcessedFilesDatabase::checkFileInBackground()
{
    databaseQueue().async([this] { runBackgroundCheck(); });
}

void ProcessedFilesDatabase::runBackgroundCheck()
{
    runOwedCheck();
    const bool postponed = checkOwed_ && database_;
    // Set aside at once, so that nothing queued meanwhile reads the damaged file.
    recoverFromDamage();
    if (!postponed)
        return;
    // Another program held the file for the whole busy time-out. A session
    // may write nothing, so the check does not wait for a write to pay it:
    // it is tried again once the file has had as long again to come free.
    if (checkRetry_)
        checkRetry_->cancel();
    checkRetry_ = databaseQueue_.asyncAfter(busyTimeoutMilliseconds_ / 1000.0, [this] { runBackgroundCheck(); });
}

void ProcessedFilesDatabase::runOwedCheck()
{
    assertOnQueue("ProcessedFilesDatabase::runOwedCheck");
    if (!std::exchange(checkOwed_, false) || !database_)
        return;
    const auto found = quickCheck();
    if (found.heldUp) {
        // A lock says nothing of the file: the check stays owed.
        checkOwed_ = true;
        if (!std::exchange(checkPostponed_, true))
            LogManager::warning("Database check postponed, the file is in use: " + found.heldUp->message + " (" +
                                databaseURL_.string() + ")");
        return;
    }
    if (found.damage)
        noteDamage(*found.damage);
}

bool ProcessedFilesDatabase::mayWrite()
{
    runOwedCheck();
    if (!damageFound_)
        return true;
    refusal_ = damageFound_;
    return false;
}

bool ProcessedFilesDatabase::writes(const char* sql)
{
    for (const char* rest = sql; rest && *rest;) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(database_, rest, -1, &statement, &tail) != SQLITE_OK)
            return true;
        const bool readOnly = statement == nullptr || sqlite3_stmt_readonly(statement) != 0;
        sqlite3_finalize(statement);
        if (!readOnly)
            return true;
        rest = tail;
    }
    return false;
}

void ProcessedFilesDatabase::noteDamage(const Fault& fault)
{
    if (inBatchTransaction_ && !batchFault_)
        batchFault_ = fault;
    if (damageFound_)
        return;
    damageFound_ = fault;
    databaseQueue_.async([this] { recoverFromDamage(); });
}

void ProcessedFilesDatabase::recoverFromDamage()
{
    assertOnQueue("ProcessedFilesDatabase::recoverFromDamage");
    if (!damageFound_ || inBatchTransaction_)
        return;
    const Fault fault = *std::exchange(damageFound_, std::nullopt);
    closeDatabase();
    if (setAsideDamagedFile(fault)) {
        openDatabase();
        // Whatever was read from the damaged file is gone from the database.
        changeNotice_.noteChangeFromDatabase();
        return;
    }
    // Left in place, the damaged file is opened again: its statements fail and
    // say so, and writeError keeps scans from running into it.
    if (openConnection())
        installUpdateHook();
}

bool ProcessedFilesDatabase::setAsideDamagedFile(const Fault& fault)
{
    LogManager::error("Database damaged: " + fault.message + " (" + databaseURL_.string() + ")");
    std::error_code error;
    if (!std::filesystem::is_regular_file(databaseURL_, error)) {
        LogManager::error("The damaged database is not a regular file and is left where it is");
        setWriteError("it is damaged (" + fault.message + ") and is not a regular file");
        return false;
    }
    const auto aside = damagedFileName(databaseURL_);
    if (const auto renamed = platform::FileManager::renameItem(databaseURL_, aside); !renamed) {
        const std::string reason = std::strerror(renamed.code);
        LogManager::error("Couldn't move the damaged database aside to " + aside.string() + ": " + reason);
        setWriteError("it is damaged (" + fault.message + ") and couldn't be moved aside (" + reason + ")");
        return false;
    }
    // A journal left beside the damaged file belongs to it: SQLite would play
    // it back into the fresh file that takes its name.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const std::string from = databaseURL_.string() + suffix;
        if (!std::filesystem::exists(std::filesystem::symlink_status(from, error)))
            continue;
        const std::string to = aside.string() + suffix;
        if (const auto renamed = platform::FileManager::renameItem(from, to); !renamed)
            LogManager::error("Couldn't move " + from + " aside to " + to + ": " + std::strerror(renamed.code));
    }
    ++filesSetAside_;
    LogManager::error("Damaged database moved aside to " + aside.string() +
                      "; a fresh database takes its place and the next scan rebuilds the results");
    LogManager::shared().logActivity(
        UIActivityType::processingFailed, databaseURL_.string(),
        {{"error", "the database was damaged and was moved aside to " + aside.filename().string() +
                       "; the next scan rebuilds the results"}});
    std::lock_guard lock(schemaErrorLock_);
    damageNotice_ = "Geminor's database was damaged. It was moved aside to " + aside.string() +
                    " and a new, empty one was started; the next scan will rebuild the results.";
    return true;
}

bool ProcessedFilesDatabase::isDamage(int code)
{
    const int primary = code & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string ProcessedFilesDatabase::faultCause(const Fault& fault)
{
    if (isBusy(fault.code))
        return "another program may have it open";
    if ((fault.code & 0xFF) == SQLITE_FULL)
        return "the disk is full";
    return fault.message.empty() ? std::string(sqlite3_errstr(fault.code)) : fault.message;
}

std::optional<ProcessedFilesDatabase::Fault> ProcessedFilesDatabase::currentFault() const
{
    if (refusal_)
        return refusal_;
    if (!database_)
        return std::nullopt;
    const int code = sqlite3_extended_errcode(database_);
    const int primary = code & 0xFF;
    if (primary == SQLITE_OK || primary == SQLITE_ROW || primary == SQLITE_DONE)
        return std::nullopt;
    return Fault{code, errorMessage()};
}

void ProcessedFilesDatabase::noteFailure()
{
    auto fault = currentFault();
    if (!fault)
        return;
    const int primary = fault->code & 0xFF;
    if (isDamage(fault->code))
        noteDamage(*fault);
    if (primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_CANTOPEN) {
        auto reason = unwritableReason();
        if (!reason && primary == SQLITE_READONLY)
            reason = fault->message;
        if (reason)
            setWriteError(reason);
    }
    // A statement SQLite refuses as such (a constraint, an error in the SQL or
    // its use) is undone whole and leaves the transaction as it was; the
    // writers that allow for it say what it means. Every other failure is a
    // fault of the file, its lock or the system, after which nothing the
    // batch wrote can be trusted to be whole.
    if (!inBatchTransaction_ || primary == SQLITE_CONSTRAINT || primary == SQLITE_ERROR)
        return;
    if (!batchFault_)
        batchFault_ = fault;
    // After a full disk, an I/O error or a lost lock SQLite may have rolled
    // the transaction back by itself: the batch's later writes would each
    // commit on their own.
    if (isAutocommit())
        sqlite3_exec(database_, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
}

void ProcessedFilesDatabase::createTables()
{
    assertOnQueue("ProcessedFilesDatabase::createTables");
    const auto schemaObjects = pragmaInteger(schemaObjectCount);
    if (schemaObjects == schemaObjectTotal) {
        // Nothing to create: the script would still count as a write, and
        // with it the full check would be paid at every open.
        migrateAssetPathsTable();
        migrateAssetsTable();
        return;
    }
    if (!pragmaInteger("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'assets';")) {
        if (execute(freshSchemaScript().c_str()))
            return;
        const Fault fault = currentFault().value_or(Fault{SQLITE_ERROR, errorMessage()});
        const int code = fault.code;
        const std::string message = fault.message;
        noteFailure();
        if (!isAutocommit())
            execute("ROLLBACK;");
        // A statement SQLite refused (another copy of Geminor made part of the
        // schema meanwhile) leaves the steps below to finish it one by one. A
        // full disk, an I/O error or a lock would only fail them again, and
        // their "no such table" would hide the cause from the user.
        const int primary = code & 0xFF;
        if (primary != SQLITE_ERROR && primary != SQLITE_CONSTRAINT) {
            LogManager::error("Error creating the database: " + message);
            // A damaged file is set aside and replaced by a fresh one instead.
            if (!isDamage(code)) {
                std::lock_guard lock(schemaErrorLock_);
                schemaError_ = schemaErrorText(code, message);
            }
            return;
        }
    }
    if (!execute(schemaScript))
        logError("Error creating tables: ");
    migrateAssetPathsTable();
    migrateAssetsTable();
}

void ProcessedFilesDatabase::migrateAssetPathsTable()
{
    assertOnQueue("ProcessedFilesDatabase::migrateAssetPathsTable");
    auto existing = columnNames("PRAGMA table_info(asset_paths);");
    for (const auto& column : assetPathsAddedColumns) {
        if (std::find(existing.begin(), existing.end(), column.name) != existing.end())
            continue;
        if (!execute(addedColumnStatement("asset_paths", column).c_str()))
            logError(std::string("Error adding asset_paths.") + column.name + ": ");
    }
}

void ProcessedFilesDatabase::migrateAssetsTable()
{
    assertOnQueue("ProcessedFilesDatabase::migrateAssetsTable");
    auto existing = columnNames("PRAGMA table_info(assets);");
    if (std::find(existing.begin(), existing.end(), "middle_samples") != existing.end())
        return;

    // A lock held by another program shows up as a busy error after the busy
    // time-out; one immediate retry, then the schema error stops scans.
    const std::string migration = std::string("BEGIN;") + assetsMigrationStatements + "COMMIT;";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (execute(migration.c_str()))
            return;
        const Fault fault = currentFault().value_or(Fault{SQLITE_ERROR, errorMessage()});
        const int code = fault.code;
        std::string message = fault.message;
        noteFailure();
        execute("ROLLBACK;");
        LogManager::error("Error updating the database for this version (attempt " + std::to_string(attempt) +
                          " of 2): " + message);
        // A damaged file is set aside and replaced by a current one instead.
        if (isDamage(code))
            return;
        if (attempt == 2) {
            std::lock_guard lock(schemaErrorLock_);
            schemaError_ = schemaErrorText(code, message);
        }
    }
}

std::optional<std::int64_t> ProcessedFilesDatabase::carryForwardSmallFileHashes()
{
    return hop().sync([this]() -> std::optional<std::int64_t> {
        if (schemaError())
            return std::nullopt;
        if (auto version = pragmaInteger("PRAGMA user_version;"); version && *version > 0)
            return 0;
        if (inBatchTransaction_ || !isAutocommit()) {
            LogManager::info("Carrying 1.3.1 small-file hashes forward: skipped, the database is busy — next launch");
            return std::nullopt;
        }

        // A bulk update of old rows is no change the user needs to see.
        removeUpdateHook();
        std::int64_t changesBefore = sqlite3_total_changes64(database_);
        double started = platform::monotonicSeconds();
        std::optional<std::int64_t> changed;
        if (execute(carryForwardScript)) {
            changed = sqlite3_total_changes64(database_) - changesBefore;
            char elapsed[32];
            std::snprintf(elapsed, sizeof elapsed, "%.2f", platform::monotonicSeconds() - started);
            LogManager::info("Carried " + std::to_string(*changed) + " small-file hash(es) from before 1.3.2 forward in " +
                             elapsed + "s");
        } else {
            std::string message = errorMessage();
            if (!isAutocommit())
                execute("ROLLBACK;");
            LogManager::error("Carrying 1.3.1 small-file hashes forward failed (retried next launch): " + message);
        }
        installUpdateHook();
        return changed;
    });
}

// --- Closing, vacuum, reset ---------------------------------------------------------

void ProcessedFilesDatabase::closeDatabase()
{
    assertOnQueue("ProcessedFilesDatabase::closeDatabase");
    if (!database_)
        return;
    removeUpdateHook();
    finalizeCachedStatements();
    sqlite3_close_v2(database_);
    database_ = nullptr;
}

void ProcessedFilesDatabase::vacuumDatabase()
{
    assertOnQueue("ProcessedFilesDatabase::vacuumDatabase");
    std::int64_t freePages = pragmaInteger("PRAGMA freelist_count;").value_or(0);
    auto pages = pragmaInteger("PRAGMA page_count;");
    if (!pages || *pages <= 0)
        return;
    double wasted = static_cast<double>(freePages) / static_cast<double>(*pages);
    if (wasted <= 0.1)
        return;
    LogManager::info("Vacuuming database: " + std::to_string(freePages) + "/" + std::to_string(*pages) +
                     " pages free (" + std::to_string(static_cast<int>(wasted * 100)) + "% wasted)");
    if (execute("VACUUM;"))
        LogManager::info("Vacuum complete");
    else
        logError("Vacuum failed: ");
}

void ProcessedFilesDatabase::resetDatabase()
{
    assertOnQueue("ProcessedFilesDatabase::resetDatabase");
    closeDatabase();
    std::error_code ignored;
    // A database opened on a device (/dev/null) is closed, never removed:
    // opening it again would leave a regular file in the device's place.
    if (!platform::FileManager::isDeviceNode(databaseURL_))
        std::filesystem::remove(databaseURL_, ignored);
    LogManager::info("Database removed: " + databaseURL_.string());
    openDatabase();
    LogManager::info("Fresh database created");
}

// --- Change notice ------------------------------------------------------------------

void ProcessedFilesDatabase::updateHook(void* context, int, const char*, const char*, long long)
{
    if (!context)
        return;
    static_cast<ProcessedFilesDatabase*>(context)->changeNotice_.noteChangeFromDatabase();
}

void ProcessedFilesDatabase::installUpdateHook()
{
    if (database_)
        sqlite3_update_hook(database_, &ProcessedFilesDatabase::updateHook, this);
}

void ProcessedFilesDatabase::removeUpdateHook()
{
    if (database_)
        sqlite3_update_hook(database_, nullptr, nullptr);
}

// --- Queue-confined state -----------------------------------------------------------

sqlite3* ProcessedFilesDatabase::connection() const
{
    assertOnQueue("ProcessedFilesDatabase::connection");
    return database_;
}

bool ProcessedFilesDatabase::inBatchTransaction() const
{
    assertOnQueue("ProcessedFilesDatabase::inBatchTransaction");
    return inBatchTransaction_;
}

int ProcessedFilesDatabase::batchDepth() const
{
    assertOnQueue("ProcessedFilesDatabase::batchDepth");
    return batchDepth_;
}

int ProcessedFilesDatabase::scansUsingLargeCache() const
{
    assertOnQueue("ProcessedFilesDatabase::scansUsingLargeCache");
    return scansUsingLargeCache_;
}

// --- Statement helpers --------------------------------------------------------------

bool ProcessedFilesDatabase::execute(const char* sql)
{
    refusal_.reset();
    if (!database_)
        return false;
    if ((checkOwed_ || damageFound_) && writes(sql) && !mayWrite())
        return false;
    if (sqlite3_exec(database_, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    if (isDamage(sqlite3_extended_errcode(database_)))
        damageMet(this);
    return false;
}

SQLiteStatement ProcessedFilesDatabase::prepare(std::string_view sql)
{
    refusal_.reset();
    SQLiteStatement statement(database_, sql);
    if (!statement) {
        // A file that is no database fails the first statement that reads its schema.
        if (database_ && isDamage(sqlite3_extended_errcode(database_)))
            damageMet(this);
        return statement;
    }
    if ((checkOwed_ || damageFound_) && !sqlite3_stmt_readonly(statement.get()) && !mayWrite())
        return {};
    statement.observeDamage(&ProcessedFilesDatabase::damageMet, this);
    return statement;
}

void ProcessedFilesDatabase::damageMet(void* context)
{
    auto& database = *static_cast<ProcessedFilesDatabase*>(context);
    database.noteDamage(Fault{sqlite3_extended_errcode(database.database_), sqlite3_errmsg(database.database_)});
}

SQLiteStatement ProcessedFilesDatabase::prepareCached(std::string_view sql)
{
    refusal_.reset();
    if (!database_)
        return {};
    auto found = statementCache_.find(sql);
    if (found == statementCache_.end()) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(database_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                               &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return {};
        }
        found = statementCache_.emplace(std::string(sql), statement).first;
    }
    if ((checkOwed_ || damageFound_) && !sqlite3_stmt_readonly(found->second) && !mayWrite())
        return {};
    auto statement = SQLiteStatement::borrow(found->second);
    statement.observeDamage(&ProcessedFilesDatabase::damageMet, this);
    return statement;
}

void ProcessedFilesDatabase::finalizeCachedStatements()
{
    for (auto& [sql, statement] : statementCache_)
        sqlite3_finalize(statement);
    statementCache_.clear();
}

std::string ProcessedFilesDatabase::errorMessage() const
{
    if (refusal_)
        return refusal_->message;
    // Without a handle SQLite would answer "out of memory", which misleads.
    return database_ ? sqlite3_errmsg(database_) : "the database is not open";
}

void ProcessedFilesDatabase::logError(std::string_view text, std::source_location where)
{
    LogManager::error(std::string(text) + errorMessage(), where);
    noteFailure();
}

std::optional<std::int64_t> ProcessedFilesDatabase::pragmaInteger(const char* sql)
{
    auto statement = prepare(sql);
    if (!statement || !statement.stepRow())
        return std::nullopt;
    return statement.int64(0);
}

std::vector<std::string> ProcessedFilesDatabase::columnNames(const char* pragma)
{
    std::vector<std::string> names;
    auto statement = prepare(pragma);
    while (statement && statement.stepRow())
        names.push_back(statement.textOrEmpty(1));
    return names;
}

bool ProcessedFilesDatabase::isAutocommit() const { return !database_ || sqlite3_get_autocommit(database_) != 0; }

std::int64_t ProcessedFilesDatabase::wholeSeconds(platform::Date date)
{
    return static_cast<std::int64_t>(date.timeIntervalSince1970());
}

std::int64_t ProcessedFilesDatabase::nowSeconds() { return wholeSeconds(platform::Date::now()); }

}  // namespace geminor
