#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// The folders that hold the copies of a whole list of sets, found once, with
// the tree's shape over them (each folder's parent and its subfolders in the
// sidebar's order): the tree of any part of the list then follows from
// counting that part's copies per folder, without a look at their paths. A
// filter pass keeps another part of the list at every keystroke, and hashing
// every kept copy's folder again cost more than the rest of the pass.
// Immutable once made; any thread.
class FolderIndex {
public:
    FolderIndex(const std::vector<std::shared_ptr<const DuplicateGroup>>& groups,
                std::vector<std::string> sourceRoots);
    FolderIndex(const std::vector<const DuplicateGroup*>& groups, std::vector<std::string> sourceRoots);

    const std::vector<std::string>& sourceRoots() const { return sourceRoots_; }

    // The tree of the sets at `positions` in the list (each at most once).
    FolderTree tree(const std::vector<std::uint32_t>& positions) const;
    // The tree of the whole list.
    FolderTree tree() const;

private:
    static constexpr std::uint32_t none = UINT32_MAX;
    struct Folder {
        std::size_t start = 0;  // its path in text_
        std::size_t length = 0;
        std::uint32_t parent = none;  // none for a source root and "/": a folder's count goes no higher
    };

    template <class GroupAt>
    void make(std::size_t sets, GroupAt groupAt);
    FolderTree treeOfCounts(std::vector<std::int64_t> counts) const;
    std::string_view path(std::uint32_t folder) const
    {
        return std::string_view(text_).substr(folders_[folder].start, folders_[folder].length);
    }

    std::vector<std::string> sourceRoots_;
    std::string text_;  // every folder's path, one after the other
    std::vector<Folder> folders_;
    std::vector<std::uint32_t> copyFolders_;  // each copy's folder, set after set; none outside every root
    std::vector<std::size_t> setStarts_;      // where each set's copies begin there, and the end
    std::vector<std::uint32_t> upward_;       // the folders, each before its parent
    std::vector<std::uint32_t> subfolders_;   // each folder's subfolders in the sidebar's order, folder after folder
    std::vector<std::size_t> subfolderStarts_;  // where each folder's subfolders begin there, and the end
};

// A FolderIndex for one list and these source roots, made by the first pass
// that needs it; later passes over the same list share it.
class LazyFolderIndex {
public:
    explicit LazyFolderIndex(std::vector<std::string> sourceRoots) : sourceRoots_(std::move(sourceRoots)) {}

    const std::vector<std::string>& sourceRoots() const { return sourceRoots_; }
    bool isMade() const { return made_.load(); }
    const FolderIndex& get(const std::vector<std::shared_ptr<const DuplicateGroup>>& groups)
    {
        std::call_once(once_, [&] {
            index_ = std::make_unique<FolderIndex>(groups, sourceRoots_);
            made_ = true;
        });
        return *index_;
    }

private:
    const std::vector<std::string> sourceRoots_;
    std::once_flag once_;
    std::unique_ptr<FolderIndex> index_;
    std::atomic<bool> made_{false};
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
