#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "foundation/AppSettings.h"
#include "scan/engine/SourceManager.h"
#include "support/LogCapture.h"
#include "support/TestDigest.h"
#include "support/TestFiles.h"

namespace geminor::test {

// `size` bytes from a generator seeded with `seed`: the same bytes for the
// same seed, different ones (almost surely) for another.
inline std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// A request to scan `roots` with `preferences` (by default the stored ones),
// hidden names excluded and no minimum size, as the scan tests scan.
SourceManager::ScanRequest scanRequest(std::vector<ScanRoot> roots,
                                       const AppSettings::Preferences& preferences = AppSettings::load());

// The scan tests' names for the shared test helpers.
using geminor::testing::LogCapture;
using geminor::testing::TempFolder;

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
