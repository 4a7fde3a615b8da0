#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace geminor::test {

// A fresh folder below the test's temporary HOME, removed with its contents.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Creates a file with `size` bytes (and its folders); returns its path.
    std::string writeFile(const std::string& relative, std::size_t size) const;

private:
    std::filesystem::path path_;
};

// The application log lines written since the capture was made.
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines() const;
    // Lines at `level` ("ERROR", "INFO", "DEBUG"…) that contain `text`.
    std::vector<std::string> linesContaining(const std::string& level, const std::string& text) const;
    bool contains(const std::string& level, const std::string& text) const
    {
        return !linesContaining(level, text).empty();
    }

private:
    std::uintmax_t start_ = 0;
};

// A second, independent connection to a database file, as another program
// would hold it.
class Connection {
public:
    explicit Connection(const std::filesystem::path& file);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }
    // Runs `sql`; fails the current test when it fails.
    void exec(const std::string& sql) const;
    bool tryExec(const std::string& sql) const;
    std::optional<std::int64_t> integer(const std::string& sql) const;
    std::optional<std::string> text(const std::string& sql) const;
    // Column 1 (the name) of every row of PRAGMA table_info(table).
    std::vector<std::string> columnNames(const std::string& table) const;
    std::vector<std::string> indexNames() const;

private:
    sqlite3* db_ = nullptr;
};

}  // namespace geminor::test
