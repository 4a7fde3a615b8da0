/*
 * Builds scan requests and inspects SQLite databases for tests. A connection opens its handle on
 * construction and every query runs through that handle until destruction. Failures to open or
 * exec are recorded as non-fatal gtest failures, so the test carries on, while the other queries
 * report trouble only through their return value.
 */
#include "ScanTestSupport.h"

#include <gtest/gtest.h>

namespace geminor::test {

SourceManager::ScanRequest scanRequest(std::vector<ScanRoot> roots, const AppSettings::Preferences& preferences)
{
    // Preferences fill the request first, then the assignments below replace these three fields
    // whatever the preferences held.
    auto request = SourceManager::ScanRequest::fromPreferences(preferences);
    request.roots = std::move(roots);
    request.excludePatterns = {".*"};
    request.minimumFileSize = 0;
    return request;
}

Connection::Connection(const std::filesystem::path& file)
{
    // SQLite normally hands back a handle even when opening fails, which is why the message can be
    // read from it and the destructor still closes it.
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK)
        ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
}

Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::exec(const std::string& sql) const
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
        ADD_FAILURE() << sql << ": " << (message ? message : "?");
    // Frees the message SQLite allocated; on success it is null and this does nothing.
    sqlite3_free(message);
}

bool Connection::tryExec(const std::string& sql) const
{
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::optional<std::int64_t> Connection::integer(const std::string& sql) const
{
    sqlite3_stmt* statement = nullptr;
    std::optional<std::int64_t> value;
    // A failed prepare, no row and SQL NULL all give nullopt, whereas a stored 0 comes back as 0.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW &&
        sqlite3_column_type(statement, 0) != SQLITE_NULL)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

std::optional<std::string> Connection::text(const std::string& sql) const
{
    sqlite3_stmt* statement = nullptr;
    std::optional<std::string> value;
    // The text is copied into the string before finalize, which invalidates SQLite's pointer.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW &&
        sqlite3_column_type(statement, 0) != SQLITE_NULL)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return value;
}

namespace {

std::vector<std::string> firstColumnTexts(sqlite3* db, const std::string& sql, int column)
{
    std::vector<std::string> texts;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW)
            texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
    sqlite3_finalize(statement);
    return texts;
}

}  // namespace

std::vector<std::string> Connection::columnNames(const std::string& table) const
{
    // In table_info rows column 0 is the position and column 1 the name; an unknown table yields
    // no rows, hence an empty vector.
    return firstColumnTexts(db_, "PRAGMA table_info(" + table + ");", 1);
}

std::vector<std::string> Connection::indexNames() const
{
    // Skips indexes SQLite creates itself, such as sqlite_autoindex_ entries, and sorts so results
    // compare predictably.
    return firstColumnTexts(db_, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name;", 0);
}

}  // namespace geminor::test
