/*
 * Writes rows into the assets and asset_paths tables through raw SQLite calls, past the database
 * class whose queries are tested. A row struct goes to RowWriter::add, which lists its fields in
 * column order, and run binds them to a prepared INSERT and steps it once. DatabaseWithRows opens
 * the database first and then a second connection to the same file, whose handle the writer
 * borrows. An empty optional in a row becomes NULL in its column.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "DatabaseFixture.h"
#include "ScanTestSupport.h"

namespace geminor::test {

// Rows written straight into a database file, so that a test states every
// column the query under test reads.
struct AssetRow {
    std::string assetID = "";
    std::optional<std::string> multisampleHash = "sampled";
    std::optional<std::int64_t> middleSamples = std::nullopt;
    std::optional<std::string> headHash = std::nullopt;
    std::optional<std::string> tailHash = std::nullopt;
    std::optional<std::string> md5Hash = std::nullopt;
    std::optional<std::string> sha256Hash = std::nullopt;
    std::optional<std::int64_t> firstSeenDate = 1000;
    std::optional<std::string> assetName = "name";
    std::optional<std::string> primaryPath = std::nullopt;
    std::optional<std::int64_t> lastActionDate = 1000;
};

// The three dates differ by default (modified 1000, first seen 1500, last seen 2000), so a result
// that took the wrong one shows a different number.
struct PathRow {
    std::string assetID = "";
    std::string path = "";
    std::int64_t fileSize = 100;
    std::optional<std::int64_t> fileModificationDate = 1000;
    std::optional<std::int64_t> lastSeenDate = 2000;
    int isPrimary = 0;
    int isClone = 0;
    std::optional<std::string> verifyMethod = std::nullopt;
    std::optional<std::string> verifyHash = std::nullopt;
    std::optional<std::int64_t> verifySize = std::nullopt;
    std::optional<double> verifyMtime = std::nullopt;
    std::optional<std::int64_t> firstSeenDate = 1500;
};

// Keeps the raw handle of a connection it does not own, so that connection must stay open for as
// long as rows are added.
class RowWriter {
public:
    // The rows only need to reach the file, not survive a power cut.
    explicit RowWriter(const Connection& connection) : db_(connection.get())
    {
        connection.exec("PRAGMA synchronous = OFF;");
    }

    void add(const AssetRow& row) const
    {
        // Values are bound by position: the list in braces has to follow the order of the columns,
        // and the compiler would not notice two text fields swapped.
        run("INSERT INTO assets (asset_id, multisample_hash, middle_samples, head_hash, tail_hash, md5_hash,"
            " sha256_hash, first_seen_date, asset_name, primary_path, last_action_date)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
            {row.assetID, row.multisampleHash, row.middleSamples, row.headHash, row.tailHash, row.md5Hash,
             row.sha256Hash, row.firstSeenDate, row.assetName, row.primaryPath, row.lastActionDate});
    }

    void add(const PathRow& row) const
    {
        // The plain integers are wrapped in an optional by hand, since Value has both an integer
        // and a real alternative and a bare int could convert to either.
        run("INSERT INTO asset_paths (asset_id, path, file_size, file_modification_date, last_seen_date,"
            " is_primary, is_clone, verify_method, verify_hash, verify_size, verify_mtime, first_seen_date)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
            {row.assetID, row.path, std::optional<std::int64_t>(row.fileSize), row.fileModificationDate, row.lastSeenDate,
             std::optional<std::int64_t>(row.isPrimary), std::optional<std::int64_t>(row.isClone), row.verifyMethod, row.verifyHash,
             row.verifySize, row.verifyMtime, row.firstSeenDate});
    }

    // An asset with one path row per entry of `paths`, all of `size` bytes;
    // the first path is its primary.
    void addAsset(AssetRow asset, const std::vector<std::string>& paths, std::int64_t size = 100) const
    {
        // A primary path set by the caller is kept, but is_primary goes by position. For paths /a
        // and /b with none set, primary_path is /a and the rows get is_primary 1 and 0; with no
        // paths it stays NULL.
        if (!asset.primaryPath && !paths.empty())
            asset.primaryPath = paths.front();
        add(asset);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            PathRow row;
            row.assetID = asset.assetID;
            row.path = paths[i];
            row.fileSize = size;
            row.isPrimary = i == 0 ? 1 : 0;
            add(row);
        }
    }

private:
    using Value = std::variant<std::optional<std::string>, std::optional<std::int64_t>, std::optional<double>>;

    void run(const char* sql, const std::vector<Value>& values) const
    {
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        int position = 1;
        for (const Value& value : values) {
            // An empty optional fails the second half of its test and ends at the NULL branch,
            // whatever its type. SQLITE_TRANSIENT makes SQLite take its own copy of the text.
            if (auto text = std::get_if<std::optional<std::string>>(&value); text && *text)
                sqlite3_bind_text(statement, position, (*text)->c_str(), static_cast<int>((*text)->size()),
                                  SQLITE_TRANSIENT);
            else if (auto integer = std::get_if<std::optional<std::int64_t>>(&value); integer && *integer)
                sqlite3_bind_int64(statement, position, **integer);
            else if (auto real = std::get_if<std::optional<double>>(&value); real && *real)
                sqlite3_bind_double(statement, position, **real);
            else
                sqlite3_bind_null(statement, position);
            ++position;
        }
        // Not an ASSERT, which would return before the statement is finalized.
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
    }

    sqlite3* db_;
};

// An open database with a second connection that writes rows into its file.
class DatabaseWithRows : public DatabaseFixture {
protected:
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        // The file has to exist before the second connection is made. freshDatabase() calls SetUp
        // virtually, so it renews the writer as well.
        open();
        writer = std::make_unique<Connection>(databasePath);
        rows = std::make_unique<RowWriter>(*writer);
    }

    // Opened once the database has made the file.
    std::unique_ptr<Connection> writer;
    std::unique_ptr<RowWriter> rows;
};

}  // namespace geminor::test
