#pragma once

// A cleanup run end to end: a tree of duplicate sets with a manifest of their
// content, the cleanup driver run as its own process with a home of its own,
// and what a run leaves behind read back from the disk, the Trash, the
// recovery folders, the database, the reports and the log.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/Digest.h"
#include "platform/DigestValue.h"
#include "cleanup/TrashRecords.h"
#include "support/SeededBytes.h"
#include "support/TestFiles.h"

namespace geminor::test {

namespace fs = std::filesystem;

#ifdef GEMINOR_CLEANUP_DRIVER
inline constexpr const char* cleanupDriver = GEMINOR_CLEANUP_DRIVER;
#define REQUIRE_DRIVER() (void)0
#else
inline constexpr const char* cleanupDriver = "";
#define REQUIRE_DRIVER() GTEST_SKIP() << "the cleanup driver is built with the benchmarks only"
#endif

inline std::string sha256Hex(const std::string& bytes)
{
    return platform::DigestValue::fromBytes(platform::Digest::sha256(bytes.data(), bytes.size()))->hex();
}

// The SHA-256 of what reading `path` gives (through a link too); empty when it can't be read.
inline std::string contentHash(const std::string& path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return {};
    return sha256Hex(geminor::testing::readFile(path));
}

// Regular files and links to them below `root`, sorted; hidden names and the
// recovery folders left out.
inline std::vector<std::string> regularFiles(const std::string& root, bool withLinks = false)
{
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.starts_with(".") || name == "Geminor-Trash") {
            if (it->is_directory() && !it->is_symlink())
                it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink() ? withLinks : it->is_regular_file())
            files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class CleanupFlow : public ::testing::Test {
protected:
    // One set: its copies and the hash every copy had when made.
    struct ManifestSet {
        std::vector<std::string> paths;
        std::string hash;
    };

    void SetUp() override { resetHome(); }

    // A fresh home and database for the next run.
    void resetHome()
    {
        ++homes;
        home = work / ("home" + std::to_string(homes));
        database = work / ("geminor" + std::to_string(homes) + ".db");
        fs::create_directories(home);
        manifest.clear();
    }

    // `sets` sets of `copies` copies each under `root`: copy j of set i is
    // "<root>/c<j>/set<i>.bin", of 4 KiB and more, content seeded by i.
    std::string makeSets(const fs::path& root, int sets, int copies, std::size_t size = 4096)
    {
        for (int i = 0; i < sets; ++i) {
            const auto bytes = geminor::testing::seededBytes(size + static_cast<std::size_t>(i) * 512, 1000u + unsigned(i));
            ManifestSet entry{{}, sha256Hex(bytes)};
            for (int j = 0; j < copies; ++j) {
                const auto path = (root / ("c" + std::to_string(j)) / ("set" + std::to_string(i) + ".bin")).string();
                geminor::testing::writeFile(path, bytes);
                entry.paths.push_back(path);
            }
            manifest.push_back(entry);
        }
        return root.string();
    }

    geminor::testing::ProgramOutput runDriver(std::vector<std::string> arguments) const
    {
        std::vector<std::string> command = {cleanupDriver, "--database", database.string(), "--home", home.string(),
                                            "--minimum-size", "0"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return geminor::testing::captureProgram(command);
    }

    std::vector<std::vector<std::string>> query(const std::string& sql) const
    {
        std::vector<std::vector<std::string>> result;
        sqlite3* connection = nullptr;
        if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
            return result;
        sqlite3_busy_timeout(connection, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                    const auto* text = sqlite3_column_text(statement, i);
                    row.push_back(text ? reinterpret_cast<const char*>(text) : "");
                }
                result.push_back(std::move(row));
            }
        }
        sqlite3_finalize(statement);
        sqlite3_close(connection);
        return result;
    }
    long long pathCount() const { return std::stoll(query("SELECT count(*) FROM asset_paths;").at(0).at(0)); }
    std::vector<std::string> storedPaths() const
    {
        std::vector<std::string> paths;
        for (const auto& row : query("SELECT path FROM asset_paths ORDER BY path;"))
            paths.push_back(row[0]);
        return paths;
    }
    std::vector<int> storedCloneFlags() const
    {
        std::vector<int> flags;
        for (const auto& row : query("SELECT is_clone FROM asset_paths ORDER BY path;"))
            flags.push_back(std::stoi(row[0]));
        return flags;
    }

    fs::path reportsFolder() const { return home / ".local/state/norvale/Cleanup Reports"; }
    // The data rows of every saved report, in file-name order.
    std::vector<std::string> reportRows() const
    {
        std::vector<fs::path> files;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(reportsFolder(), error))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::vector<std::string> rows;
        for (const auto& file : files) {
            const auto lines = geminor::testing::splitLines(geminor::testing::readFile(file));
            for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i)
                rows.push_back(lines[i]);
        }
        return rows;
    }
    bool logHas(const std::string& text) const
    {
        return geminor::testing::readFile((home / ".local/state/norvale/Geminor-app.log").string()).find(text) !=
               std::string::npos;
    }

    // Every file's hash, by path: links and clones read through.
    static std::map<std::string, std::string> hashesOf(const std::string& root)
    {
        std::map<std::string, std::string> hashes;
        for (const auto& file : regularFiles(root, true))
            hashes[file] = contentHash(file);
        for (const auto& file : regularFiles(root))
            hashes[file] = contentHash(file);
        return hashes;
    }

    // Bytes that a cleanup moved away, by hash: the Trash of the home, the
    // recovery folders below `roots`, and the hidden leftovers of an
    // interrupted replacement.
    std::multiset<std::string> rescuedHashes(const std::vector<std::string>& roots) const
    {
        std::multiset<std::string> hashes;
        auto addAll = [&](const fs::path& where) {
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(where, error); !error && it != fs::recursive_directory_iterator();
                 it.increment(error))
                if (it->is_regular_file() && !it->is_symlink())
                    hashes.insert(contentHash(it->path().string()));
        };
        addAll(home / ".local/share/Trash/files");
        for (const auto& root : roots) {
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
                 it.increment(error)) {
                const auto name = it->path().filename().string();
                if (name == "Geminor-Trash" || name.starts_with(".Trash")) {
                    addAll(it->path());
                    it.disable_recursion_pending();
                } else if (it->is_regular_file() && !it->is_symlink() && name.starts_with(".") &&
                           (name.ends_with(".geminor-pending") || name.ends_with(".geminor-clone"))) {
                    hashes.insert(contentHash(it->path().string()));
                }
            }
        }
        return hashes;
    }

    // Items with hidden names below `root`, sorted.
    static std::vector<std::string> hiddenItems(const std::string& root)
    {
        std::vector<std::string> items;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error))
            if (it->path().filename().string().starts_with("."))
                items.push_back(it->path().string());
        std::sort(items.begin(), items.end());
        return items;
    }

    // The items in the Trash of the volume at `volume` (as root uses it),
    // each with the path its record names, made absolute.
    static std::map<std::string, std::string> trashedOriginals(const std::string& volume)
    {
        std::map<std::string, std::string> items;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(volume + "/.Trash-0/files", error)) {
            auto named = geminor::testing::trashedPathOf(entry.path().string());
            items[entry.path().string()] = named.empty() || named.starts_with("/") ? named : volume + "/" + named;
        }
        return items;
    }

    // The hash the manifest gives the copy at `path`; empty when none.
    std::string hashOf(const std::string& path) const
    {
        for (const auto& set : manifest)
            if (std::find(set.paths.begin(), set.paths.end(), path) != set.paths.end())
                return set.hash;
        return {};
    }

    // After a run: every set keeps a copy with its bytes, and every copy path
    // reads its bytes (itself, a link or a clone) or its bytes were moved
    // where a cleanup puts them.
    void expectEverySetIntact(const std::vector<std::string>& roots = {}) const
    {
        const auto rescued = rescuedHashes(roots);
        for (const auto& set : manifest) {
            bool kept = false;
            for (const auto& path : set.paths) {
                const auto now = contentHash(path);
                if (now.empty()) {
                    EXPECT_TRUE(rescued.contains(set.hash)) << path << " is gone and its bytes with it";
                    continue;
                }
                EXPECT_EQ(now, set.hash) << path;
                kept = kept || now == set.hash;
            }
            EXPECT_TRUE(kept) << "no intact copy of " << set.paths.front();
        }
    }

    geminor::testing::TempFolder folder{"geminor-cleanup-flow"};
    fs::path work = folder.path();
    fs::path home;
    fs::path database;
    int homes = 0;
    std::vector<ManifestSet> manifest;
};

}  // namespace geminor::test
