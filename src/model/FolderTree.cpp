/*
 * Turns sets of duplicate files into the sidebar's folder tree, with the number of copies at or
 * below each folder. FolderIndex does the work on path text once, in its constructor: it numbers
 * the folders, links them to their parents and sorts the subfolders. Its tree methods then add up
 * numbers for all sets or a selection, so another selection needs no new climbing or sorting. The
 * resulting FolderTree holds its own strings, and rows flattens it for display according to which
 * folders are expanded.
 */
#include "model/FolderTree.h"

#include <algorithm>
#include <set>

#include "foundation/SourceRoots.h"
#include "model/FolderMatcher.h"
#include "model/TextOrder.h"
#include "platform/PathComponents.h"

namespace geminor {

// Cuts at the last slash: "/a/b" gives "/a", "/a" gives "/", and "a" gives nothing. "/" is its own
// parent, so a loop that climbs has to stop when the parent equals the path.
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
    // The cut after the last slash would leave "/" with an empty name.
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

// Allocates nothing, unlike treeParent, but the result points into the text of `path` and lasts no
// longer than that text does.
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

// With the longest first, the first root found to hold a path is the innermost: for "/a/b/c",
// "/a/b" comes before "/a". The stable sort keeps roots of equal length in the order given.
std::vector<std::string> longestFirst(const std::vector<std::string>& roots)
{
    auto ordered = roots;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return ordered;
}

// Adds a folder's row before those of its subfolders, so the vector is in display order. A folder
// with no count or no subfolder entry is valid input. An expanded folder below a collapsed one
// yields no rows, because the recursion stops at the collapsed one.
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
    // The index lives for this call alone; the tree it returns refers neither to it nor to the
    // groups.
    return FolderIndex(groups, sourceRoots).tree();
}

FolderIndex::FolderIndex(const std::vector<std::shared_ptr<const DuplicateGroup>>& groups,
                         std::vector<std::string> sourceRoots)
    : sourceRoots_(std::move(sourceRoots))
{
    // The pointers are dereferenced without a test, so none may be null.
    make(groups.size(), [&](std::size_t i) -> const DuplicateGroup& { return *groups[i]; });
}

FolderIndex::FolderIndex(const std::vector<const DuplicateGroup*>& groups, std::vector<std::string> sourceRoots)
    : sourceRoots_(std::move(sourceRoots))
{
    make(groups.size(), [&](std::size_t i) -> const DuplicateGroup& { return *groups[i]; });
}

template <class GroupAt>
void FolderIndex::make(std::size_t sets, GroupAt groupAt)
{
    // Every folder is a prefix of a copy's path (or "/"), so the folders are
    // found as views into the sets, which outlive this, and their text is
    // copied once at the end.
    std::vector<std::string_view> found;
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::uint32_t> parents;
    // Gives a folder its number, the next free one at first sight. `found` and `parents` grow
    // together, so the number is an index into both.
    auto idOf = [&](std::string_view folder) {
        auto [slot, added] = ids.try_emplace(folder, static_cast<std::uint32_t>(found.size()));
        if (added) {
            found.push_back(folder);
            parents.push_back(none);
        }
        return slot->second;
    };
    // Set i owns the copies from its start up to the next one's: sets of 2 and 3 copies give 0, 2,
    // 5. The extra entry at the end closes the last set, so readers need no special case for it.
    setStarts_.reserve(sets + 1);
    for (std::size_t i = 0; i < sets; ++i) {
        setStarts_.push_back(copyFolders_.size());
        for (const auto& copy : groupAt(i).paths)
            copyFolders_.push_back(idOf(treeParentView(copy.path)));
    }
    setStarts_.push_back(copyFolders_.size());

    // Each copy's folder counts in every folder from it up to the innermost
    // source root that holds it. A folder on that way lies in the same root
    // (a longer root holding it would hold the copy too), so each folder has
    // one parent, the same from every copy below it; "/" has none either.
    enum class State : std::uint8_t { unseen, outside, counted };
    std::vector<State> states(found.size(), State::unseen);
    const auto ordered = longestFirst(sourceRoots_);
    // Fixed before the climb, since idOf appends ancestors to `found` during it. Those are marked
    // by the climb that adds them and need no start of their own.
    const auto copyFolders = static_cast<std::uint32_t>(found.size());
    for (std::uint32_t folder = 0; folder < copyFolders; ++folder) {
        if (states[folder] != State::unseen)
            continue;
        const std::string* root = innermostRoot(found[folder], ordered);
        if (!root) {
            states[folder] = State::outside;
            continue;
        }
        auto current = folder;
        // With the root "/p" and a copy in "/p/a/b", this links "/p/a/b" to "/p/a" and that to
        // "/p", then stops. The root keeps no parent, so nothing is passed on from a nested root
        // to the one around it.
        while (true) {
            states[current] = State::counted;
            if (found[current] == *root)
                break;
            const auto parentView = treeParentView(found[current]);
            if (parentView == found[current])
                break;
            const auto parent = idOf(parentView);
            // idOf may just have added the parent, so the states must grow before they are indexed
            // with it. The link is set ahead of the test below, or a folder joining a known way
            // would stay without a parent.
            states.resize(found.size(), State::unseen);
            parents[current] = parent;
            if (states[parent] == State::counted)
                break;  // the way on up is known
            current = parent;
        }
    }
    // Folders outside the source roots were numbered too; marking their copies here lets the
    // counting loops skip them with one comparison.
    for (auto& folder : copyFolders_)
        if (states[folder] != State::counted)
            folder = none;

    // Each folder before its parent: by depth below its root, deepest first.
    std::vector<std::uint32_t> depths(found.size(), none);
    std::vector<std::uint32_t> way;
    for (std::uint32_t folder = 0; folder < found.size(); ++folder) {
        auto current = folder;
        // Climbs to a folder whose depth is known or that has no parent, then fills in the way
        // back down. From "/p/a/b" below the root "/p", the way holds "/p/a/b" and "/p/a"; "/p"
        // gets 0, "/p/a" 1 and "/p/a/b" 2. Known depths end later climbs early.
        while (depths[current] == none && parents[current] != none) {
            way.push_back(current);
            current = parents[current];
        }
        if (depths[current] == none)
            depths[current] = 0;
        for (auto below = way.rbegin(); below != way.rend(); ++below)
            depths[*below] = depths[parents[*below]] + 1;
        way.clear();
    }
    upward_.resize(found.size());
    for (std::uint32_t folder = 0; folder < found.size(); ++folder)
        upward_[folder] = folder;
    std::stable_sort(upward_.begin(), upward_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return depths[a] > depths[b]; });

    // The subfolders of each folder in the sidebar's order: localized by name,
    // equal keys in byte order of the paths. Folder names repeat across a
    // library (years, "Photos", "Backup"): one collation key per distinct name.
    subfolderStarts_.assign(found.size() + 1, 0);
    // Counts each parent's subfolders one place further on, so that the running sum turns the
    // counts into starts: 2, 0 and 1 subfolders are stored as 0, 2, 0, 1 and become 0, 2, 2, 3.
    for (std::uint32_t folder = 0; folder < found.size(); ++folder)
        if (parents[folder] != none)
            ++subfolderStarts_[parents[folder] + 1];
    for (std::size_t folder = 0; folder < found.size(); ++folder)
        subfolderStarts_[folder + 1] += subfolderStarts_[folder];
    subfolders_.resize(subfolderStarts_.back());
    {
        // The copy serves as write positions that advance as subfolders are placed; the starts
        // themselves must stay as they are for later readers.
        auto next = subfolderStarts_;
        for (std::uint32_t folder = 0; folder < found.size(); ++folder)
            if (parents[folder] != none)
                subfolders_[next[parents[folder]]++] = folder;
    }
    std::unordered_map<std::string_view, std::string> nameKeys;
    std::vector<std::pair<const std::string*, std::uint32_t>> keyed;  // (collation key, folder)
    for (std::size_t folder = 0; folder < found.size(); ++folder) {
        const auto first = subfolders_.begin() + static_cast<std::ptrdiff_t>(subfolderStarts_[folder]);
        const auto last = subfolders_.begin() + static_cast<std::ptrdiff_t>(subfolderStarts_[folder + 1]);
        // A single subfolder needs no order, so no collation key is made for it.
        if (last - first < 2)
            continue;
        keyed.clear();
        for (auto child = first; child != last; ++child) {
            const auto name = folderName(found[*child]);
            auto [key, added] = nameKeys.try_emplace(name);
            if (added)
                key->second = localizedSortKey(name);
            // The pointer stays good while more names are added, because an unordered_map does not
            // move its elements when it rehashes.
            keyed.emplace_back(&key->second, *child);
        }
        std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
            if (int order = a.first->compare(*b.first); order != 0)
                return order < 0;
            return found[a.second] < found[b.second];
        });
        // The sorted numbers go back into the same stretch of subfolders_, so the starts still
        // hold.
        for (std::size_t k = 0; k < keyed.size(); ++k)
            first[static_cast<std::ptrdiff_t>(k)] = keyed[k].second;
    }

    std::size_t bytes = 0;
    for (const auto folder : found)
        bytes += folder.size();
    text_.reserve(bytes);
    folders_.reserve(found.size());
    for (std::size_t folder = 0; folder < found.size(); ++folder) {
        // The offset is read before the text is appended: "/p/a/b" followed by "/p/a" gives offset
        // 0 with length 6, then offset 6 with length 4.
        folders_.push_back({text_.size(), found[folder].size(), parents[folder]});
        text_ += found[folder];
    }
}

// Counts the copies of the chosen sets in their own folders; treeOfCounts carries them upward. A
// position must be below the number of sets, and one given twice counts twice.
FolderTree FolderIndex::tree(const std::vector<std::uint32_t>& positions) const
{
    std::vector<std::int64_t> counts(folders_.size(), 0);
    for (const auto position : positions)
        for (auto copy = setStarts_[position]; copy < setStarts_[position + 1]; ++copy)
            if (copyFolders_[copy] != none)
                ++counts[copyFolders_[copy]];
    return treeOfCounts(std::move(counts));
}

FolderTree FolderIndex::tree() const
{
    std::vector<std::int64_t> counts(folders_.size(), 0);
    for (const auto folder : copyFolders_)
        if (folder != none)
            ++counts[folder];
    return treeOfCounts(std::move(counts));
}

FolderTree FolderIndex::treeOfCounts(std::vector<std::int64_t> counts) const
{
    // Deepest first, so a folder's sum is complete before it is passed on. With 2 copies in
    // "/p/a/b" and 1 in "/p/a", the latter reaches 3 before adding 3 to "/p"; the other way round
    // "/p" would miss the 2.
    for (const auto folder : upward_)
        if (counts[folder] != 0 && folders_[folder].parent != none)
            counts[folders_[folder].parent] += counts[folder];

    // A folder is in the tree when a copy counts in it, and a subfolder is
    // listed under its parent likewise.
    FolderTree tree;
    tree.counts.reserve(static_cast<std::size_t>(
        std::count_if(counts.begin(), counts.end(), [](std::int64_t count) { return count != 0; })));
    for (std::uint32_t folder = 0; folder < folders_.size(); ++folder) {
        if (counts[folder] == 0)
            continue;
        tree.counts.emplace(std::string(path(folder)), counts[folder]);
        std::vector<std::string> children;
        // Skipping subfolders without copies keeps the sorted order of the rest, so nothing is
        // sorted again here.
        for (auto child = subfolderStarts_[folder]; child < subfolderStarts_[folder + 1]; ++child)
            if (counts[subfolders_[child]] != 0)
                children.emplace_back(path(subfolders_[child]));
        if (!children.empty())
            tree.children.emplace(std::string(path(folder)), std::move(children));
    }
    // Roots stay in the source folders' order; one without copies is left out, and one listed
    // twice appears once.
    for (const auto& root : sourceRoots_)
        if (tree.counts.contains(root) && std::find(tree.roots.begin(), tree.roots.end(), root) == tree.roots.end())
            tree.roots.push_back(root);
    tree.sourceRoots = sourceRoots_;
    return tree;
}

std::vector<FolderTree::Row> FolderTree::rows(const std::unordered_set<std::string>& expanded) const
{
    std::vector<Row> result;
    // A source folder shows as much of its path as tells it from another
    // of the same name.
    const auto names = platform::distinguishingNames(sourceRoots);
    for (const auto& root : roots) {
        // Remembers where the root's own row will be, since appendRows puts its subfolders after
        // it. The name is looked up by position in sourceRoots, because `roots` may be shorter.
        const auto first = result.size();
        appendRows(*this, root, 0, expanded, result);
        const auto named = std::find(sourceRoots.begin(), sourceRoots.end(), root);
        if (named != sourceRoots.end())
            result[first].name = names[static_cast<std::size_t>(named - sourceRoots.begin())];
    }
    return result;
}

// Starts with `path` itself and climbs to the first folder that has a count: if "/p/a/b" has none
// but "/p/a" does, the answer is "/p/a". Source roots do not stop the climb; it ends without a
// result once "/" has been tried.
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

// Lists the folders from the source root down to the parent of `path`, which is itself left out:
// "/p/a/b" below "/p" gives "/p", "/p/a". A root, or a path in no root, needs nothing expanded.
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
    // The climb collected the nearest parent first; callers get the root first.
    std::reverse(ancestors.begin(), ancestors.end());
    return ancestors;
}

}  // namespace geminor
