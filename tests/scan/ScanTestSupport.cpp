#include "ScanTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "foundation/LogManager.h"

namespace geminor::test {

namespace {

// Points HOME and the XDG folders at one temporary folder before any test
// runs, so nothing here touches the real ones.
struct TemporaryHome {
    std::filesystem::path root;

    TemporaryHome()
    {
        char pattern[] = "/tmp/geminor-scan-tests-XXXXXX";
        if (!::mkdtemp(pattern))
            std::abort();
        root = pattern;
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    }
    ~TemporaryHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

TemporaryHome& temporaryHome()
{
    static TemporaryHome home;
    return home;
}

[[maybe_unused]] const bool homeReady = (temporaryHome(), true);

std::uintmax_t logSize()
{
    auto path = LogManager::shared().logPath();
    std::error_code ec;
    auto size = path ? std::filesystem::file_size(*path, ec) : 0;
    return ec ? 0 : size;
}

}  // namespace

TempFolder::TempFolder()
{
    auto pattern = (temporaryHome().root / "tmp-XXXXXX").string();
    std::filesystem::create_directories(temporaryHome().root);
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::writeFile(const std::string& relative, std::size_t size) const
{
    auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(size, 'x');
    return file.string();
}

LogCapture::LogCapture()
{
    LogManager::shared().flush();
    start_ = logSize();
}

std::vector<std::string> LogCapture::lines() const
{
    LogManager::shared().flush();
    std::vector<std::string> lines;
    auto path = LogManager::shared().logPath();
    if (!path)
        return lines;
    std::ifstream file(*path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(start_));
    for (std::string line; std::getline(file, line);) {
        // Drop the time: "[yyyy-MM-dd HH:mm:ss.SSS] [LEVEL] message" -> "[LEVEL] message".
        if (line.size() > 26 && line[0] == '[' && line.compare(24, 2, "] ") == 0)
            line.erase(0, 26);
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> LogCapture::linesContaining(const std::string& level, const std::string& text) const
{
    std::vector<std::string> found;
    for (const auto& line : lines())
        if (line.find("[" + level + "]") != std::string::npos && line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

Connection::Connection(const std::filesystem::path& file)
{
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK)
        ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
}

Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::exec(const std::string& sql) const
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
        ADD_FAILURE() << sql << ": " << (message ? message : "?");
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
    return firstColumnTexts(db_, "PRAGMA table_info(" + table + ");", 1);
}

std::vector<std::string> Connection::indexNames() const
{
    return firstColumnTexts(db_, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name;", 0);
}

}  // namespace geminor::test
