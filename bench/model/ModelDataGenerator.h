#pragma once

// Seeded, reproducible duplicate data for the model's benchmarks: database
// records, built sets and scan-cache entries, under folders of a given depth
// whose names mix ASCII words, composed and decomposed accents and digits.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "model/DuplicateFolders.h"
#include "model/DuplicateGroup.h"
#include "model/Shards.h"
#include "platform/Date.h"
#include "scan/database/ProcessedFilesDatabase.h"

namespace geminor::bench {

struct ModelDataShape {
    std::uint64_t seed = 1;
    std::size_t sets = 100'000;
    std::size_t copiesPerSet = 3;
    std::size_t folderDepth = 4;   // folders below the root
    std::size_t foldersPerLevel = 12;
    double nonASCIIShare = 0.1;    // names with accents, half composed, half decomposed
    bool accentedFolders = true;   // folder names with accents too
};

class ModelDataGenerator {
public:
    explicit ModelDataGenerator(ModelDataShape shape) : shape_(shape), random_(shape.seed) {}

    // A name of the mix: a word, sometimes accented (composed or decomposed),
    // often with a number.
    std::string name()
    {
        static const char* words[] = {"Photo", "holiday", "Invoice", "scan", "Report", "draft", "IMG", "music",
                                      "Backup", "notes", "Archive", "video"};
        std::string text = words[random_() % std::size(words)];
        if (chance(shape_.nonASCIIShare))
            text += chance(0.5) ? "-caf\xC3\xA9" : "-cafe\xCC\x81";
        if (chance(0.7))
            text += " " + std::to_string(random_() % 2000);
        return text;
    }

    // A folder path below `root` of the shape's depth, from a limited set of
    // folder names per level so that folders are shared.
    std::string folder(const std::string& root)
    {
        std::string path = root;
        for (std::size_t level = 0; level < shape_.folderDepth; ++level)
            path += "/" + levelName(level, random_() % shape_.foldersPerLevel);
        return path;
    }

    std::vector<ProcessedFilesDatabase::DuplicateRow> rows(const std::string& root)
    {
        std::vector<ProcessedFilesDatabase::DuplicateRow> result;
        result.reserve(shape_.sets);
        for (std::size_t set = 0; set < shape_.sets; ++set) {
            ProcessedFilesDatabase::DuplicateRow row;
            row.assetID = assetID(set);
            row.assetName = name() + extension();
            const std::uint64_t size = fileSize();
            for (std::size_t copy = 0; copy < shape_.copiesPerSet; ++copy) {
                ProcessedFilesDatabase::DuplicatePath entry;
                entry.path = folder(root) + "/" + row.assetName;
                if (copy > 0)
                    entry.path += " " + std::to_string(copy);
                entry.fileSize = size;
                entry.isPrimary = copy == 0;
                row.paths.push_back(std::move(entry));
            }
            row.primaryPath = row.paths.front().path;
            result.push_back(std::move(row));
        }
        return result;
    }

    std::vector<DuplicateGroup> groups(const std::string& root)
    {
        std::vector<DuplicateGroup> result;
        result.reserve(shape_.sets);
        for (auto& row : rows(root)) {
            std::vector<DuplicatePath> copies;
            for (auto& entry : row.paths) {
                DuplicatePath copy;
                copy.id = CopyID::make();
                copy.path = std::move(entry.path);
                copy.fileSize = entry.fileSize;
                copy.isPrimary = entry.isPrimary;
                copies.push_back(std::move(copy));
            }
            result.push_back(makeDuplicateGroup(std::move(row.assetID), std::move(row.assetName),
                                                std::move(row.primaryPath), std::move(copies)));
        }
        return result;
    }

    // Scan-cache entries: `folders` folders of `filesPerFolder` files each;
    // every `duplicateEvery`-th folder repeats an earlier folder's contents,
    // so that duplicate folders (and nested ones) exist.
    std::vector<DuplicateFolders::Entry> snapshot(const std::string& root, std::size_t folders,
                                                  std::size_t filesPerFolder, std::size_t duplicateEvery = 3)
    {
        std::vector<DuplicateFolders::Entry> entries;
        entries.reserve(folders * filesPerFolder);
        std::vector<std::string> paths;
        paths.reserve(folders);
        while (paths.size() < folders)
            paths.push_back(folder(root) + "/" + std::to_string(paths.size()));
        for (std::size_t f = 0; f < folders; ++f) {
            const std::size_t contents = (f % duplicateEvery == 0 && f > 0) ? f - 1 : f;
            for (std::size_t i = 0; i < filesPerFolder; ++i) {
                const std::uint64_t seed = contents * filesPerFolder + i;
                entries.push_back({paths[f] + "/file " + std::to_string(i) + ".jpg", assetID(seed),
                                   1000 + seed % 100'000, (seed % 50) == 0});
            }
        }
        std::shuffle(entries.begin(), entries.end(), random_);
        return entries;
    }

private:
    bool chance(double share) { return std::uniform_real_distribution<double>(0, 1)(random_) < share; }
    std::string extension()
    {
        static const char* extensions[] = {".jpg", ".JPG", ".png", ".mov", ".pdf", ".txt", ".heic", ""};
        return extensions[random_() % std::size(extensions)];
    }
    // Few sizes, so that many sets tie on the numeric keys; some beyond 2^63.
    std::uint64_t fileSize()
    {
        if (chance(0.01))
            return (1ULL << 63) + random_() % 4;
        return 1024 * (1 + random_() % 4096);
    }
    static std::string assetID(std::uint64_t n)
    {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(n * 0x9E3779B97F4A7C15ULL));
        return text;
    }
    std::string levelName(std::size_t level, std::size_t index)
    {
        std::string text = "L" + std::to_string(level) + " ";
        switch (shape_.accentedFolders ? index % 4 : index % 4 == 3 ? 3 : 0) {
        case 0: text += "Folder " + std::to_string(index); break;
        case 1: text += "caf\xC3\xA9 " + std::to_string(index); break;
        case 2: text += "cafe\xCC\x81 " + std::to_string(index); break;
        default: text += "Album" + std::to_string(index * 7); break;
        }
        return text;
    }

    ModelDataShape shape_;
    std::mt19937_64 random_;
};

// The floor of finding duplicate folders: one pass over the paths that only
// splits off and hashes each path's parent, sharded as the search's own
// first pass is. Seconds.
template <class Paths, class PathOf>
double parentSplitFloorSeconds(const Paths& paths, PathOf pathOf)
{
    const auto start = std::chrono::steady_clock::now();
    const std::size_t shards = shardCountFor(paths.size(), 25'000);
    std::vector<std::size_t> sums(shards);
    forEachInShards(shards, paths.size(), [&](std::size_t shard, std::size_t i) {
        const std::string_view path = pathOf(paths[i]);
        const auto slash = path.rfind('/');
        if (slash != std::string_view::npos)
            sums[shard] += std::hash<std::string_view>{}(path.substr(0, slash == 0 ? 1 : slash));
    });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    volatile std::size_t sink = 0;
    for (auto sum : sums)
        sink = sink + sum;
    return took.count();
}

// A library of `shape.sets` sets and `singles` files without a copy under
// `root`, written through the database in scan-sized batches: the input of
// the launch benchmarks (1,000,000 processed files with the defaults).
inline bool writeLibrary(ProcessedFilesDatabase& database, const std::string& root, std::size_t singles = 700'000,
                         ModelDataShape shape = {})
{
    ModelDataGenerator generator(shape);
    const auto rows = generator.rows(root);
    const auto now = platform::Date::now();
    constexpr std::size_t batchSize = 5000;
    bool written = true;
    auto inBatches = [&](std::size_t count, const std::function<void(std::size_t)>& write) {
        for (std::size_t first = 0; first < count; first += batchSize) {
            database.beginBatch();
            database.databaseQueue().sync([&] {
                for (std::size_t i = first; i < std::min(count, first + batchSize); ++i)
                    write(i);
            });
            written = database.endBatch() && written;
        }
    };
    inBatches(rows.size(), [&](std::size_t i) {
        const auto& row = rows[i];
        const auto& first = row.paths.front();
        database.insertAsset(first.path, row.assetName, row.assetID, {}, first.fileSize, now);
        for (std::size_t copy = 1; copy < row.paths.size(); ++copy)
            database.addPath(row.assetID, row.paths[copy].path, row.paths[copy].fileSize, now);
    });
    inBatches(singles, [&](std::size_t i) {
        const std::string path = generator.folder(root) + "/single " + std::to_string(i) + ".dat";
        database.insertAsset(path, std::nullopt, "U" + std::to_string(i), {}, 4096 + i, now);
    });
    return written;
}

// The folder holding every path that the database `file` records, or
// `generated` when it records none: the source folder of a launch over it.
// A database made elsewhere (by a scan of a tree, say) lies under another
// folder than writeLibrary's root, and the launch's integrity check would
// purge every path outside the source folders.
inline std::string libraryRoot(const std::filesystem::path& file, const std::string& generated)
{
    sqlite3* connection = nullptr;
    std::string first;
    std::string last;
    if (sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(connection, "SELECT MIN(path), MAX(path) FROM asset_paths", -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL) {
            first = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            last = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(connection);
    if (first.empty())
        return generated;
    // The longest common prefix of the smallest and the largest path, cut
    // back to a whole folder name: every path between them shares it.
    const auto end = std::mismatch(first.begin(), first.end(), last.begin(), last.end()).first;
    const auto slash = std::string_view(first.data(), static_cast<std::size_t>(end - first.begin())).rfind('/');
    return slash == 0 || slash == std::string_view::npos ? "/" : first.substr(0, slash);
}

}  // namespace geminor::bench
