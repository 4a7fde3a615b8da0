// The database file: where it lies, opening and closing, the schema, the
// migrations of older files, vacuum and reset, and the statement helpers the
// other parts of the class share.

#include "scan/ProcessedFilesDatabase.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "foundation/LogManager.h"
#include "platform/FileManager.h"
#include "platform/SystemLocations.h"

namespace geminor {

namespace {

// Every statement says IF NOT EXISTS, so the script can run over an older file without touching
// its rows. Columns added later don't belong here: a new file also gets them from the ALTER TABLE
// statements below, and ALTER TABLE fails on a column that is already there.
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

// Adds the hash columns of newer versions and drops every stored full hash,
// which later scans and verifications recompute.
constexpr const char* assetsMigrationStatements =
    "ALTER TABLE assets ADD COLUMN head_hash TEXT;"
    "ALTER TABLE assets ADD COLUMN tail_hash TEXT;"
    "ALTER TABLE assets ADD COLUMN middle_samples INTEGER;"
    "UPDATE assets SET md5_hash = NULL WHERE md5_hash IS NOT NULL;"
    "UPDATE assets SET sha256_hash = NULL WHERE sha256_hash IS NOT NULL;";

// The GLOB pattern matches a text holding a character outside 0-9a-f, so together with the length
// of 64 it lets through only lower-case hexadecimal digests of SHA-256 size; a 32-character MD5
// isn't copied. Rows with a sample count are left out, as their hash is a sampled one. The
// user_version mark commits together with the rows, so a failed run leaves neither.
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
};

// SQLite can't bind identifiers as parameters, so the names go into the text unquoted and must be
// constants from this code. For the last entry above the result is "ALTER TABLE asset_paths ADD
// COLUMN verify_mtime REAL;".
std::string addedColumnStatement(const char* table, const AddedColumn& column)
{
    return std::string("ALTER TABLE ") + table + " ADD COLUMN " + column.name + " " + column.type + ";";
}

// The whole schema of a new file, the columns later versions added included,
// as one transaction: one commit instead of one for each statement.
std::string freshSchemaScript()
{
    // IMMEDIATE takes the write lock at once, so a wait for another writer comes before the first
    // table is made.
    std::string script = std::string("BEGIN IMMEDIATE;") + schemaScript;
    for (const auto& column : assetPathsAddedColumns)
        script += addedColumnStatement("asset_paths", column);
    script += assetsMigrationStatements;
    script += "COMMIT;";
    return script;
}

std::string schemaErrorText(const std::string& message)
{
    return "Geminor couldn't update its database for this version (" + message +
           "). Another program may have it open. Nothing will be scanned or imported until it is updated: "
           "quit the other program, then quit and reopen Geminor.";
}

// The file holds every path the user has scanned: only its owner may read it.
// SQLite gives its journal the same permissions.
void createPrivateFile(const std::filesystem::path& path)
{
    // O_EXCL creates only a missing file; an existing one keeps its permissions and content.
    // Failures are ignored here because SQLite's own opening follows and reports its error. The
    // empty file counts as a new database to SQLite.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    // Closed before SQLite opens the file, since closing any descriptor of a file drops the POSIX
    // locks the process holds on it.
    if (fd >= 0)
        ::close(fd);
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
    std::error_code ignored;  // opening then fails and says why
    std::filesystem::create_directories(databaseURL_.parent_path(), ignored);
    hop().sync([this] { openDatabase(); });
}

ProcessedFilesDatabase::~ProcessedFilesDatabase()
{
    hop().sync([this] { closeDatabase(); });
}

std::optional<std::string> ProcessedFilesDatabase::schemaError() const
{
    std::lock_guard lock(schemaErrorLock_);
    return schemaError_;
}

// --- Opening and the schema ---------------------------------------------------------

void ProcessedFilesDatabase::openDatabase()
{
    assertOnQueue("ProcessedFilesDatabase::openDatabase");
    createPrivateFile(databaseURL_);
    if (sqlite3_open_v2(databaseURL_.c_str(), &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        // The handle stays: every later statement fails and logs its own error.
        LogManager::error("Error opening database: " + errorMessage());
        return;
    }
    // Set before the schema work, whose migration relies on waiting this long for another
    // program's lock.
    sqlite3_busy_timeout(database_, busyTimeoutMilliseconds_);
    createTables();
    // Installed last, so that the migration's own row updates raise no change notice.
    installUpdateHook();
}

void ProcessedFilesDatabase::createTables()
{
    assertOnQueue("ProcessedFilesDatabase::createTables");
    if (!pragmaInteger("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'assets';")) {
        // sqlite3_exec stops at the first failing statement and can leave the transaction open.
        // SQLite ends it by itself on some errors, hence the check before the ROLLBACK.
        if (execute(freshSchemaScript().c_str()))
            return;
        // Whatever stopped it, the steps below make the schema one by one and
        // report what fails.
        if (!isAutocommit())
            execute("ROLLBACK;");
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
        // Each ALTER commits by itself, so a run cut off after verify_hash goes on with
        // verify_size at the next opening. A failure is logged but sets no schema error.
        if (!execute(addedColumnStatement("asset_paths", column).c_str()))
            logError(std::string("Error adding asset_paths.") + column.name + ": ");
    }
}

void ProcessedFilesDatabase::migrateAssetsTable()
{
    assertOnQueue("ProcessedFilesDatabase::migrateAssetsTable");
    // The whole migration is one transaction, so finding this one column shows that all its steps
    // were committed and need not run again.
    auto existing = columnNames("PRAGMA table_info(assets);");
    if (std::find(existing.begin(), existing.end(), "middle_samples") != existing.end())
        return;

    // A lock held by another program shows up as a busy error after the busy
    // time-out; one immediate retry, then the schema error stops scans.
    const std::string migration = std::string("BEGIN;") + assetsMigrationStatements + "COMMIT;";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        if (execute(migration.c_str()))
            return;
        // Read before the ROLLBACK, because the next statement replaces SQLite's error text.
        std::string message = errorMessage();
        execute("ROLLBACK;");
        LogManager::error("Error updating the database for this version (attempt " + std::to_string(attempt) +
                          " of 2): " + message);
        if (attempt == 2) {
            std::lock_guard lock(schemaErrorLock_);
            schemaError_ = schemaErrorText(message);
        }
    }
}

std::optional<std::int64_t> ProcessedFilesDatabase::carryForwardSmallFileHashes()
{
    // The answer is nullopt when the step was skipped or failed, 0 when an earlier run already
    // marked the file, and otherwise the number of rows changed, which can also be 0.
    return hop().sync([this]() -> std::optional<std::int64_t> {
        // After a failed migration the middle_samples column that the script reads may be missing.
        if (schemaError())
            return std::nullopt;
        if (auto version = pragmaInteger("PRAGMA user_version;"); version && *version > 0)
            return 0;
        // The script brings its own BEGIN, which SQLite refuses inside an open transaction.
        if (inBatchTransaction_ || !isAutocommit()) {
            LogManager::info("Carrying 1.3.1 small-file hashes forward: skipped, the database is busy — next launch");
            return std::nullopt;
        }

        // A bulk update of old rows is no change the user needs to see.
        removeUpdateHook();
        // SQLite's count runs over the connection's whole life, so the rows of this update are the
        // difference: 1200 before and 1250 after gives 50.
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
        // Reached after success and failure alike; without it later row changes would raise no
        // notice.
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
    // Must come before the close: sqlite3_close_v2 keeps a connection with unfinalized statements
    // alive until the last of them is finalized.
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
    // The file is rewritten only when more than a tenth is free: 250 of 1000 pages gives 0.25 and
    // runs, while 100 of 1000 sits exactly on the limit and doesn't.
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
    // The handle and the cached statements must go first: on POSIX systems an open connection
    // would keep using the removed file.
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

void ProcessedFilesDatabase::updateHook(void* context, int, const char*, const char*, sqlite3_int64)
{
    // SQLite calls this in the middle of the statement that changes the row, so nothing here may
    // use the connection; the change is only noted.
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

bool ProcessedFilesDatabase::execute(const char* sql) const
{
    // One text may hold several statements. Those before a failing one keep their effect, so a
    // caller that sends BEGIN must see to the rollback.
    return database_ && sqlite3_exec(database_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

SQLiteStatement ProcessedFilesDatabase::prepareCached(std::string_view sql)
{
    if (!database_)
        return {};
    auto found = statementCache_.find(sql);
    if (found == statementCache_.end()) {
        sqlite3_stmt* statement = nullptr;
        // The length is passed because a string_view need not end in a zero byte. PERSISTENT tells
        // SQLite that the statement will be kept for long.
        if (sqlite3_prepare_v3(database_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                               &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return {};
        }
        // The cache keeps its own copy of the text, as the caller's view may not outlive the call.
        // A text that failed to prepare isn't stored and is tried again next time.
        found = statementCache_.emplace(std::string(sql), statement).first;
    }
    // The cache goes on owning the statement and finalizes it at closing, so the borrowed one must
    // not be used after that.
    return SQLiteStatement::borrow(found->second);
}

void ProcessedFilesDatabase::finalizeCachedStatements()
{
    for (auto& [sql, statement] : statementCache_)
        sqlite3_finalize(statement);
    // Without this, a reopening after resetDatabase would hand out finalized statements.
    statementCache_.clear();
}

std::string ProcessedFilesDatabase::errorMessage() const
{
    // Without a handle SQLite would answer "out of memory", which misleads.
    return database_ ? sqlite3_errmsg(database_) : "the database is not open";
}

void ProcessedFilesDatabase::logError(std::string_view text, std::source_location where) const
{
    LogManager::error(std::string(text) + errorMessage(), where);
}

std::optional<std::int64_t> ProcessedFilesDatabase::pragmaInteger(const char* sql) const
{
    // Despite the name this takes other queries too: it gives the first column of the first row,
    // or nullopt when preparing fails or no row comes.
    auto statement = prepare(sql);
    if (!statement || !statement.stepRow())
        return std::nullopt;
    return statement.int64(0);
}

std::vector<std::string> ProcessedFilesDatabase::columnNames(const char* pragma) const
{
    std::vector<std::string> names;
    auto statement = prepare(pragma);
    // In table_info rows column 0 is the position and column 1 the name. A missing table or a
    // failed query gives an empty list, and the migrations then try to add their columns.
    while (statement && statement.stepRow())
        names.push_back(statement.textOrEmpty(1));
    return names;
}

// A closed database counts as having no open transaction, so callers that check first send it no
// ROLLBACK.
bool ProcessedFilesDatabase::isAutocommit() const { return !database_ || sqlite3_get_autocommit(database_) != 0; }

std::int64_t ProcessedFilesDatabase::wholeSeconds(platform::Date date)
{
    // The cast cuts towards zero: 1700000000.9 becomes 1700000000, and -1.5 becomes -1.
    return static_cast<std::int64_t>(date.timeIntervalSince1970());
}

std::int64_t ProcessedFilesDatabase::nowSeconds() { return wholeSeconds(platform::Date::now()); }

}  // namespace geminor
