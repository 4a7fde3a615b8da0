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

std::string_view treeParentView(std::string_view path)
{
    return parentFolder(path).value_or("/");
}

// The first of `roots` (longest first) that holds `path`.
const std::string* innermostRoot(std::string_view path, const std::vector<std::string>& roots)
{
    for (const auto& root : roots)
        if (pathLiesIn(path, root))
            return &root;
    return nullptr;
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
    std::vector<const DuplicateGroup*> refs;
    refs.reserve(groups.size());
    for (const auto& group : groups)
        refs.push_back(&group);
    return build(refs, sourceRoots);
}

FolderTree FolderTree::build(const std::vector<const DuplicateGroup*>& groups,
                             const std::vector<std::string>& sourceRoots)
{
    // Every folder is a prefix of a copy's path, so the work is done on views
    // into the sets (which outlive the build) and text is copied only into
    // the finished tree: a filter pass builds one per keystroke.
    std::unordered_map<std::string_view, std::int64_t> perFolder;
    for (const auto* group : groups)
        for (const auto& copy : group->paths)
            ++perFolder[treeParentView(copy.path)];

    const auto ordered = longestFirst(sourceRoots);
    std::unordered_map<std::string_view, std::int64_t> counts;
    std::unordered_map<std::string_view, std::vector<std::string_view>> subfolders;
    counts.reserve(perFolder.size() * 2);
    for (const auto& [folder, count] : perFolder) {
        const std::string* root = innermostRoot(folder, ordered);
        if (!root)
            continue;
        std::string_view current = folder;
        while (true) {
            auto [slot, added] = counts.try_emplace(current, 0);
            slot->second += count;
            if (current == *root)
                break;
            const auto parent = treeParentView(current);
            if (parent == current)
                break;
            // A folder joins its parent's list on its first visit only: a
            // later walk through it comes from the same root.
            if (added)
                subfolders[parent].push_back(current);
            current = parent;
        }
    }

    FolderTree tree;
    tree.counts.reserve(counts.size());
    for (const auto& [folder, count] : counts)
        tree.counts.emplace(std::string(folder), count);
    // Folder names repeat across a library (years, "Photos", "Backup"): one
    // collation key per distinct name.
    std::unordered_map<std::string_view, std::string> nameKeys;
    tree.children.reserve(subfolders.size());
    for (auto& [folder, list] : subfolders) {
        std::vector<std::pair<const std::string*, std::string_view>> keyed;  // (collation key, path)
        keyed.reserve(list.size());
        for (const auto child : list) {
            const auto name = folderName(child);
            auto [key, added] = nameKeys.try_emplace(name);
            if (added)
                key->second = localizedSortKey(name);
            keyed.emplace_back(&key->second, child);
        }
        // Equal keys in byte order of the paths.
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            if (int order = a.first->compare(*b.first); order != 0)
                return order < 0;
            return a.second < b.second;
        });
        auto& children = tree.children[std::string(folder)];
        children.reserve(keyed.size());
        for (const auto& [key, child] : keyed)
            children.emplace_back(child);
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
