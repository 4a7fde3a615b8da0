#include "model/FolderTree.h"

#include <algorithm>
#include <set>

#include "foundation/SourceRoots.h"
#include "model/FolderMatcher.h"
#include "model/TextOrder.h"

namespace geminor {

std::optional<std::string_view> parentFolder(std::string_view path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    if (slash == 0)
        return std::string_view("/");
    return path.substr(0, slash);
}

std::string_view folderName(std::string_view path)
{
    if (path == "/")
        return path;
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

// The tree's parent: as parentFolder, and "/" for a path without "/".
std::string treeParent(std::string_view path)
{
    return std::string(parentFolder(path).value_or("/"));
}

std::vector<std::string> longestFirst(const std::vector<std::string>& roots)
{
    auto ordered = roots;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return ordered;
}

void appendRows(const FolderTree& tree, const std::string& folder, std::int64_t depth,
                const std::unordered_set<std::string>& expanded, std::vector<FolderTree::Row>& rows)
{
    auto count = tree.counts.find(folder);
    auto subfolders = tree.children.find(folder);
    const bool hasChildren = subfolders != tree.children.end() && !subfolders->second.empty();
    rows.push_back({folder, std::string(folderName(folder)), depth, count == tree.counts.end() ? 0 : count->second,
                    hasChildren});
    if (hasChildren && expanded.contains(folder))
        for (const auto& child : subfolders->second)
            appendRows(tree, child, depth + 1, expanded, rows);
}

}  // namespace

FolderTree FolderTree::build(const std::vector<DuplicateGroup>& groups, const std::vector<std::string>& sourceRoots)
{
    std::unordered_map<std::string, std::int64_t> perFolder;
    for (const auto& group : groups)
        for (const auto& copy : group.paths)
            ++perFolder[treeParent(copy.path)];

    const auto ordered = longestFirst(sourceRoots);
    FolderTree tree;
    std::unordered_map<std::string, std::set<std::string>> subfolders;
    for (const auto& [folder, count] : perFolder) {
        auto root = FolderMatcher::containingRoot(folder, ordered);
        if (!root)
            continue;
        std::string current = folder;
        while (true) {
            tree.counts[current] += count;
            if (current == *root)
                break;
            auto parent = treeParent(current);
            if (parent == current)
                break;
            subfolders[parent].insert(current);
            current = std::move(parent);
        }
    }
    for (auto& [folder, set] : subfolders) {
        std::vector<std::pair<std::string, std::string>> keyed;  // (collation key, path)
        keyed.reserve(set.size());
        for (const auto& child : set)
            keyed.emplace_back(localizedSortKey(folderName(child)), child);
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        auto& list = tree.children[folder];
        list.reserve(keyed.size());
        for (auto& [key, child] : keyed)
            list.push_back(std::move(child));
    }
    for (const auto& root : sourceRoots)
        if (tree.counts.contains(root) && std::find(tree.roots.begin(), tree.roots.end(), root) == tree.roots.end())
            tree.roots.push_back(root);
    tree.sourceRoots = sourceRoots;
    return tree;
}

std::vector<FolderTree::Row> FolderTree::rows(const std::unordered_set<std::string>& expanded) const
{
    std::vector<Row> result;
    for (const auto& root : roots)
        appendRows(*this, root, 0, expanded, result);
    return result;
}

std::optional<std::string> FolderTree::nearestFolder(const std::string& path,
                                                     const std::unordered_map<std::string, std::int64_t>& counts)
{
    std::string current = path;
    while (true) {
        if (counts.contains(current))
            return current;
        if (current == "/")
            return std::nullopt;
        auto parent = treeParent(current);
        if (parent == current)
            return std::nullopt;
        current = std::move(parent);
    }
}

std::vector<std::string> FolderTree::ancestorsToExpand(const std::string& path,
                                                       const std::vector<std::string>& sourceRoots)
{
    auto root = containingSourceRoot(path, sourceRoots);
    if (!root || *root == path)
        return {};
    std::vector<std::string> ancestors;
    std::string current = path;
    while (current != *root) {
        auto parent = treeParent(current);
        if (parent == current)
            break;
        ancestors.push_back(parent);
        current = std::move(parent);
    }
    std::reverse(ancestors.begin(), ancestors.end());
    return ancestors;
}

}  // namespace geminor
