#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/DuplicateGroup.h"

namespace geminor {

// The sidebar's tree of the folders that hold copies of the listed sets, each
// source folder a root of its own (a nested one included), with the number of
// copies below each folder. An immutable value once built.
struct FolderTree {
    std::vector<std::string> roots;  // source folders with counted copies, in the given order
    std::unordered_map<std::string, std::int64_t> counts;
    std::unordered_map<std::string, std::vector<std::string>> children;  // by name, localized order
    std::vector<std::string> sourceRoots;                                // as given to build

    // One line of the sidebar.
    struct Row {
        std::string path;
        std::string name;
        std::int64_t depth = 0;
        std::int64_t count = 0;
        bool hasChildren = false;

        friend bool operator==(const Row&, const Row&) = default;
    };

    static FolderTree empty() { return {}; }
    static FolderTree build(const std::vector<DuplicateGroup>& groups, const std::vector<std::string>& sourceRoots);
    static FolderTree build(const std::vector<const DuplicateGroup*>& groups,
                            const std::vector<std::string>& sourceRoots);

    // The roots and, below each expanded folder, its subfolders, depth first.
    std::vector<Row> rows(const std::unordered_set<std::string>& expanded) const;

    // The path itself when it is a folder of the tree, else its nearest
    // ancestor that is; none outside the tree.
    static std::optional<std::string> nearestFolder(const std::string& path,
                                                    const std::unordered_map<std::string, std::int64_t>& counts);

    // The folders from the path's source root down to its parent, root first;
    // empty outside every root and for a root itself.
    static std::vector<std::string> ancestorsToExpand(const std::string& path, const std::vector<std::string>& sourceRoots);

    friend bool operator==(const FolderTree&, const FolderTree&) = default;
};

// The parent of a path as the tree and duplicate folders see it: the text
// before the last "/", "/" when that is the first character. None without "/".
std::optional<std::string_view> parentFolder(std::string_view path);

// The text after the last "/"; "/" for "/"; the whole path without "/".
std::string_view folderName(std::string_view path);

}  // namespace geminor

template <>
struct std::hash<geminor::FolderTree::Row> {
    std::size_t operator()(const geminor::FolderTree::Row& row) const noexcept
    {
        std::size_t seed = std::hash<std::string>{}(row.path);
        auto mix = [&seed](std::size_t value) { seed ^= value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2); };
        mix(std::hash<std::string>{}(row.name));
        mix(std::hash<std::int64_t>{}(row.depth));
        mix(std::hash<std::int64_t>{}(row.count));
        mix(std::hash<bool>{}(row.hasChildren));
        return seed;
    }
};
