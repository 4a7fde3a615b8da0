#include "model/DuplicateFolders.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "model/FolderTree.h"
#include "model/SearchText.h"
#include "model/TextOrder.h"
#include "platform/Digest.h"

namespace geminor::DuplicateFolders {

namespace {

constexpr std::uint32_t none = UINT32_MAX;
constexpr std::size_t cancellationStride = 10'000;

struct SignatureHash {
    std::size_t operator()(const Signature& signature) const noexcept
    {
        return static_cast<std::size_t>(signature.a ^ (signature.b * 0x9E3779B97F4A7C15ULL));
    }
};

struct Folder {
    std::string_view path;
    std::uint32_t parent = none;  // set when the parent is a known folder
    std::vector<std::pair<std::string_view, std::string_view>> files;  // (name, asset)
    std::vector<std::uint32_t> subfolders;
    std::uint64_t bytes = 0;
    std::uint64_t cloneBytes = 0;
    // Filled by signing, subfolders included.
    Signature signature;
    std::int64_t fileCount = 0;
    std::uint64_t size = 0;
    std::uint64_t cloneSize = 0;
};

std::size_t depthOf(std::string_view path)
{
    if (path == "/")
        return 0;
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

bool cancelled(const platform::CancellationFlag* cancel)
{
    return cancel && cancel->isCancelled();
}

// Plain text order, then bytes: two spellings of one name are two folders and
// still need a fixed order.
bool folderLess(std::string_view a, std::string_view b)
{
    if (int order = plainTextCompare(a, b); order != 0)
        return order < 0;
    return a < b;
}

void appendBigEndian(std::uint8_t* out, std::uint64_t value)
{
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

struct Item {
    std::string_view name;
    std::string_view asset;                // a file's
    const Signature* signature = nullptr;  // a subfolder's
};

// `items` is scratch space that the caller keeps across folders.
Signature sign(const Folder& folder, const std::vector<Folder>& folders, std::vector<Item>& items)
{
    items.clear();
    items.reserve(folder.files.size() + folder.subfolders.size());
    for (const auto& [name, asset] : folder.files)
        items.push_back({name, asset, nullptr});
    for (auto sub : folder.subfolders)
        items.push_back({folderName(folders[sub].path), {}, &folders[sub].signature});
    std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.name < y.name; });

    platform::Digest digest(platform::Digest::Algorithm::sha256);
    static constexpr std::uint8_t zero = 0x00, newline = 0x0A, fileTag = 0x66, folderTag = 0x64;
    for (const auto& item : items) {
        digest.update(item.signature ? &folderTag : &fileTag, 1);
        digest.update(item.name.data(), item.name.size());
        digest.update(&zero, 1);
        if (item.signature) {
            std::uint8_t bytes[16];
            appendBigEndian(bytes, item.signature->a);
            appendBigEndian(bytes + 8, item.signature->b);
            digest.update(bytes, sizeof bytes);
        } else {
            digest.update(item.asset.data(), item.asset.size());
            digest.update(&newline, 1);
        }
    }
    const auto bytes = digest.finish();
    Signature signature;
    for (std::size_t i = 0; i < 8 && bytes.size() >= 16; ++i) {
        signature.a = (signature.a << 8) | bytes[i];
        signature.b = (signature.b << 8) | bytes[8 + i];
    }
    return signature;
}

std::string identifier(const Signature& signature)
{
    char text[33];
    std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, signature.a, signature.b);
    return text;
}

bool groupPrecedes(const DuplicateFolderGroup& x, const DuplicateFolderGroup& y)
{
    if (x.reclaimable != y.reclaimable)
        return x.reclaimable > y.reclaimable;
    return folderLess(x.folders.front(), y.folders.front());
}

void sortForest(std::vector<DuplicateFolderGroup>& groups)
{
    for (auto& group : groups)
        sortForest(group.children);
    std::stable_sort(groups.begin(), groups.end(), groupPrecedes);
}

struct Candidate {
    Signature signature;
    std::vector<std::uint32_t> folders;  // plain text order
};

}  // namespace

std::vector<DuplicateFolderGroup> find(const std::vector<Entry>& entries, const std::vector<std::string>& roots,
                                       const platform::CancellationFlag* cancel)
{
    // 1. Collect.
    const std::unordered_set<std::string_view> rootSet(roots.begin(), roots.end());
    std::vector<Folder> folders;
    std::unordered_map<std::string_view, std::uint32_t> known;
    // Never more folders than entries plus their ancestors; reserving for the
    // entries spares most rehashing of long paths.
    known.reserve(entries.size());
    folders.reserve(entries.size() / 4 + 16);
    auto folderAt = [&](std::string_view path) -> std::pair<std::uint32_t, bool> {
        auto [at, added] = known.try_emplace(path, static_cast<std::uint32_t>(folders.size()));
        if (added) {
            folders.emplace_back();
            folders.back().path = path;
        }
        return {at->second, added};
    };
    for (const auto& entry : entries) {
        auto parent = parentFolder(entry.path);
        if (!parent)
            continue;
        auto [index, added] = folderAt(*parent);
        auto& folder = folders[index];
        folder.files.emplace_back(folderName(entry.path), entry.assetID);
        folder.bytes += entry.size;
        if (entry.isClone)
            folder.cloneBytes += entry.size;
        std::uint32_t current = index;
        while (added) {
            const auto path = folders[current].path;
            if (rootSet.contains(path) || path == "/")
                break;
            auto up = parentFolder(path);
            if (!up)
                break;
            auto [parentIndex, parentAdded] = folderAt(*up);
            folders[parentIndex].subfolders.push_back(current);
            current = parentIndex;
            added = parentAdded;
        }
    }
    // Parent links for every known folder, the nested source roots' too.
    for (auto& folder : folders) {
        if (folder.path == "/")
            continue;
        if (auto up = parentFolder(folder.path)) {
            if (auto at = known.find(*up); at != known.end())
                folder.parent = at->second;
        }
    }
    if (cancelled(cancel))
        return {};

    // 2. Order: deepest first, so a folder's subfolders are signed before it.
    std::vector<std::uint32_t> order(folders.size());
    std::vector<std::size_t> depth(folders.size());
    for (std::uint32_t i = 0; i < folders.size(); ++i) {
        order[i] = i;
        depth[i] = depthOf(folders[i].path);
    }
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return depth[x] > depth[y]; });

    // 3. Sign.
    std::vector<Item> items;
    for (std::size_t position = 0; position < order.size(); ++position) {
        if (position % cancellationStride == 0 && cancelled(cancel))
            return {};
        auto& folder = folders[order[position]];
        folder.fileCount = static_cast<std::int64_t>(folder.files.size());
        folder.size = folder.bytes;
        folder.cloneSize = folder.cloneBytes;
        for (auto sub : folder.subfolders) {
            folder.fileCount += folders[sub].fileCount;
            folder.size += folders[sub].size;
            folder.cloneSize += folders[sub].cloneSize;
        }
        folder.signature = sign(folder, folders, items);
    }
    if (cancelled(cancel))
        return {};

    // 4. Group.
    std::unordered_map<Signature, std::vector<std::uint32_t>, SignatureHash> bySignature;
    bySignature.reserve(folders.size());
    for (auto index : order)
        if (folders[index].fileCount >= 1)
            bySignature[folders[index].signature].push_back(index);
    std::vector<Candidate> candidates;
    for (auto& [signature, members] : bySignature) {
        if (members.size() < 2)
            continue;
        bool redundant = true;
        std::unordered_set<std::uint32_t> parents;
        for (auto member : members) {
            const auto parent = folders[member].parent;
            if (parent == none || !parents.insert(parent).second ||
                !(folders[parent].signature == folders[folders[members.front()].parent].signature)) {
                redundant = false;
                break;
            }
        }
        if (redundant)
            continue;
        std::sort(members.begin(), members.end(),
                  [&](std::uint32_t x, std::uint32_t y) { return folderLess(folders[x].path, folders[y].path); });
        candidates.push_back({signature, std::move(members)});
    }
    // A numbering that does not depend on the input's order.
    std::sort(candidates.begin(), candidates.end(), [&](const Candidate& x, const Candidate& y) {
        return folderLess(folders[x.folders.front()].path, folders[y.folders.front()].path);
    });

    // 5. Measure.
    std::vector<std::uint32_t> candidateOf(folders.size(), none);
    for (std::uint32_t k = 0; k < candidates.size(); ++k)
        for (auto member : candidates[k].folders)
            candidateOf[member] = k;
    std::vector<std::optional<DuplicateFolderGroup>> groups(candidates.size());
    std::vector<std::uint32_t> parentOf(candidates.size(), none);
    for (std::uint32_t k = 0; k < candidates.size(); ++k) {
        const auto& candidate = candidates[k];
        const auto& first = folders[candidate.folders.front()];
        std::vector<std::pair<std::uint32_t, std::string_view>> placements;  // (enclosing group or none, own path)
        std::uint32_t parent = none;
        std::uint64_t cloneSum = 0, cloneLargest = 0;
        for (auto member : candidate.folders) {
            std::uint32_t enclosing = none;
            for (auto up = folders[member].parent; up != none; up = folders[up].parent) {
                if (candidateOf[up] != none) {
                    enclosing = candidateOf[up];
                    break;
                }
            }
            placements.emplace_back(enclosing, enclosing == none ? folders[member].path : std::string_view());
            if (parent == none)
                parent = enclosing;
            cloneSum += folders[member].cloneSize;
            cloneLargest = std::max(cloneLargest, folders[member].cloneSize);
        }
        std::sort(placements.begin(), placements.end());
        const auto distinct =
            static_cast<std::uint64_t>(std::unique(placements.begin(), placements.end()) - placements.begin());
        const std::uint64_t raw = (distinct - 1) * first.size;
        const std::uint64_t clones = cloneSum - cloneLargest;
        if (raw <= clones)
            continue;
        DuplicateFolderGroup group;
        group.id = identifier(candidate.signature);
        for (auto member : candidate.folders)
            group.folders.emplace_back(folders[member].path);
        group.fileCount = first.fileCount;
        group.size = first.size;
        group.reclaimable = raw - clones;
        groups[k] = std::move(group);
        parentOf[k] = parent;
    }

    // 6. Nest and order.
    std::vector<std::uint32_t> nested;
    for (std::uint32_t k = 0; k < candidates.size(); ++k)
        if (groups[k] && parentOf[k] != none)
            nested.push_back(k);
    std::stable_sort(nested.begin(), nested.end(), [&](std::uint32_t x, std::uint32_t y) {
        return folders[candidates[x].folders.front()].path.size() > folders[candidates[y].folders.front()].path.size();
    });
    std::vector<bool> moved(candidates.size(), false);
    std::vector<std::vector<std::uint32_t>> childrenOf(candidates.size());
    for (auto c : nested) {
        auto p = parentOf[c];
        while (p != none && moved[p])
            p = groups[p] ? parentOf[p] : none;
        if (p == none || !groups[p])
            continue;
        childrenOf[p].push_back(c);
        moved[c] = true;
    }
    // Every group moved was moved before anything could join it, so the
    // children can be gathered once at the end.
    auto assemble = [&](auto& self, std::uint32_t k) -> DuplicateFolderGroup {
        DuplicateFolderGroup group = std::move(*groups[k]);
        for (auto child : childrenOf[k])
            group.children.push_back(self(self, child));
        return group;
    };
    std::vector<DuplicateFolderGroup> forest;
    for (std::uint32_t k = 0; k < candidates.size(); ++k)
        if (groups[k] && !moved[k])
            forest.push_back(assemble(assemble, k));
    sortForest(forest);
    return forest;
}

namespace {

void filterInto(const DuplicateFolderGroup& group, std::uint64_t minimum, const std::optional<std::string>& needle,
                std::vector<DuplicateFolderGroup>& out)
{
    std::vector<DuplicateFolderGroup> kept;
    for (const auto& child : group.children)
        filterInto(child, minimum, needle, kept);
    if (group.reclaimable < minimum) {
        for (auto& child : kept)
            out.push_back(std::move(child));
        return;
    }
    bool matches = !needle || !kept.empty();
    for (std::size_t i = 0; !matches && i < group.folders.size(); ++i)
        matches = lowercasedForSearch(group.folders[i]).find(*needle) != std::string::npos;
    if (!matches)
        return;
    DuplicateFolderGroup copy;
    copy.id = group.id;
    copy.folders = group.folders;
    copy.fileCount = group.fileCount;
    copy.size = group.size;
    copy.reclaimable = group.reclaimable;
    copy.children = std::move(kept);
    out.push_back(std::move(copy));
}

}  // namespace

std::vector<DuplicateFolderGroup> filter(const std::vector<DuplicateFolderGroup>& groups, std::uint64_t minimum,
                                         const std::optional<std::string>& needle)
{
    std::vector<DuplicateFolderGroup> result;
    for (const auto& group : groups)
        filterInto(group, minimum, needle, result);
    std::stable_sort(result.begin(), result.end(), groupPrecedes);
    return result;
}

}  // namespace geminor::DuplicateFolders
