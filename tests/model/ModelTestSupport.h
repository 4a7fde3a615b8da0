#pragma once

// A real database file in a temporary folder for the model's tests, read back
// through a second connection as another program would.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/MainExecutor.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/ProcessedFilesDatabase.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/SourceManager.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

namespace geminor::test {

class ModelDatabase {
public:
    explicit ModelDatabase(int busyTimeoutMilliseconds = 5000)
    {
        platform::MainExecutor::shared().discardAll();
        platform::MainExecutor::shared().bindToCurrentThread();
        database = std::make_unique<ProcessedFilesDatabase>(file(), busyTimeoutMilliseconds, notice);
    }
    ~ModelDatabase()
    {
        database.reset();
        platform::MainExecutor::shared().discardAll();
    }

    std::filesystem::path file() const { return folder.path() / "model.sqlite"; }

    // The stored clone flag of a path; none when the path is not recorded.
    std::optional<std::int64_t> storedClone(const std::string& path) const
    {
        return integer("SELECT is_clone FROM asset_paths WHERE path = ?;", path);
    }
    std::int64_t storedCloneCount() const
    {
        return integer("SELECT count(*) FROM asset_paths WHERE is_clone = 1;", "").value_or(-1);
    }
    // The scan's debounced "DatabaseUpdated" notice, posted before a model
    // subscribes, so that it does not count as a later change.
    void letTheScanNoticePass()
    {
        platform::MainExecutor::shared().pumpUntil([this] { return !notice.isPending(); }, geminor::testing::kPatience);
        platform::MainExecutor::shared().runPending();
    }
    std::int64_t storedPathCount() const
    {
        return integer("SELECT count(*) FROM asset_paths;", "").value_or(-1);
    }
    void setStoredClone(const std::string& path, bool clone) const
    {
        settleQueue();
        sqlite3* connection = nullptr;
        ASSERT_EQ(sqlite3_open(file().c_str(), &connection), SQLITE_OK);
        sqlite3_busy_timeout(connection, 5000);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(connection, "UPDATE asset_paths SET is_clone = ? WHERE path = ?;", -1, &statement, nullptr);
        sqlite3_bind_int(statement, 1, clone ? 1 : 0);
        sqlite3_bind_text(statement, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
        sqlite3_close(connection);
    }

    geminor::testing::TempFolder folder{"geminor-model"};
    DatabaseUpdateDebouncer notice{0.05};
    std::unique_ptr<ProcessedFilesDatabase> database;

    // Lets the work queued on the database (a reset's file step) finish
    // before the file is opened from outside.
    void settleQueue() const
    {
        if (database)
            database->databaseQueue().sync([] {});
    }

private:
    std::optional<std::int64_t> integer(const char* sql, const std::string& parameter) const
    {
        settleQueue();
        sqlite3* connection = nullptr;
        if (sqlite3_open_v2(file().c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return std::nullopt;
        sqlite3_busy_timeout(connection, 5000);
        sqlite3_stmt* statement = nullptr;
        std::optional<std::int64_t> value;
        if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) == SQLITE_OK) {
            if (sqlite3_bind_parameter_count(statement) > 0)
                sqlite3_bind_text(statement, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW)
                value = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
        sqlite3_close(connection);
        return value;
    }
};

// Scans `roots` with the store's defaults into `database` and `cache`.
inline void scanFolders(const std::vector<std::string>& roots, ProcessedFilesDatabase& database, ScanCache& cache) {
    SourceManager::ScanRequest request;
    for (const auto& root : roots)
        request.roots.push_back(ScanRoot{root});
    SourceManager::ScanServices services{database, cache};
    SourceManager::runScan(request, services);
}

inline void scanFolder(const std::string& root, ProcessedFilesDatabase& database, ScanCache& cache) {
    scanFolders({root}, database, cache);
}

}  // namespace geminor::test
