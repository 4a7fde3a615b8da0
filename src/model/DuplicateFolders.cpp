#include "model/DuplicateFolders.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "model/FolderTree.h"
#include "model/SearchText.h"
#include "model/Shards.h"
#include "model/TextOrder.h"
#include "platform/Digest.h"
#include "platform/TextNormalization.h"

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

using File = std::pair<std::string_view, std::string_view>;  // (name, asset)

struct Folder {
    std::string_view path;
    std::uint32_t parent = none;  // set when the parent is a known folder
    // The folder's files: a range of one array that all folders share, which
    // spares a list of its own per folder.
    std::uint32_t firstFile = 0;
    std::uint32_t fileTotal = 0;
    std::vector<std::uint32_t> subfolders;
    std::uint64_t bytes = 0;
    std::uint64_t cloneBytes = 0;
    // Filled by signing, subfolders included.
    Signature signature;
    std::int64_t fileCount = 0;
    std::uint64_t size = 0;
    std::uint64_t cloneSize = 0;
};

// A folder's path with its hash, made once.
struct HashedPath {
    std::string_view path;
    std::size_t hash = 0;

    friend bool operator==(const HashedPath& x, const HashedPath& y) { return x.path == y.path; }
};

struct HashedPathHash {
    std::size_t operator()(const HashedPath& key) const noexcept { return key.hash; }
};

// An entry's folder: the hash and length of its path; `length` none without one.
struct EntryFolder {
    std::size_t hash = 0;
    std::uint32_t length = none;
};

// The folders of one shard of the entries, numbered within it, and the
// folder of each of the shard's entries in the order of the entries.
struct FolderShard {
    std::unordered_map<HashedPath, std::uint32_t, HashedPathHash> index;
    std::vector<Folder> folders;
    std::vector<std::uint32_t> entryFolders;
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

// Scratch space that signing keeps across folders: the items, the bytes to
// digest and one digest context.
struct Signer {
    std::vector<Item> items;
    std::string bytes;
    platform::Digest digest{platform::Digest::Algorithm::sha256};
};

Signature sign(const Folder& folder, const std::vector<Folder>& folders, const std::vector<File>& files,
               Signer& signer)
{
    auto& items = signer.items;
    items.clear();
    items.reserve(folder.fileTotal + folder.subfolders.size());
    for (std::uint32_t i = folder.firstFile; i < folder.firstFile + folder.fileTotal; ++i)
        items.push_back({files[i].first, files[i].second, nullptr});
    for (auto sub : folder.subfolders)
        items.push_back({folderName(folders[sub].path), {}, &folders[sub].signature});
    std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.name < y.name; });

    // The folder's bytes are gathered first and digested at once: a call into
    // the digest per field would cost more than the hashing itself.
    auto& bytes = signer.bytes;
    bytes.clear();
    for (const auto& item : items) {
        bytes.push_back(item.signature ? 'd' : 'f');
        bytes.append(item.name);
        bytes.push_back('\0');
        if (item.signature) {
            std::uint8_t halves[16];
            appendBigEndian(halves, item.signature->a);
            appendBigEndian(halves + 8, item.signature->b);
            bytes.append(reinterpret_cast<const char*>(halves), sizeof halves);
        } else {
            bytes.append(item.asset);
            bytes.push_back('\n');
        }
    }
    if (!signer.digest.isValid())
        return {};
    signer.digest.update(bytes.data(), bytes.size());
    std::uint8_t digest[platform::Digest::maximumLength];
    const auto length = signer.digest.finishAndRestart(digest);
    Signature signature;
    for (std::size_t i = 0; i < 8 && length >= 16; ++i) {
        signature.a = (signature.a << 8) | digest[i];
        signature.b = (signature.b << 8) | digest[8 + i];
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

// folderLess over the known folders with each path's composed form made
// once, when first compared, instead of on every comparison.
class FolderOrder {
public:
    explicit FolderOrder(const std::vector<Folder>& folders)
        : folders_(folders), keys_(folders.size()), states_(folders.size(), State::unknown)
    {
    }

    bool less(std::uint32_t x, std::uint32_t y)
    {
        const auto& a = folders_[x].path;
        const auto& b = folders_[y].path;
        if (state(x) == State::irregular || state(y) == State::irregular)
            return folderLess(a, b);
        if (int order = keys_[x].compare(keys_[y]); order != 0)
            return order < 0;
        return a < b;
    }

private:
    // Text that is not UTF-8 keeps plainTextCompare's own rules, which no
    // per-path key reproduces against every other path.
    enum class State : std::uint8_t { unknown, regular, irregular };

    State state(std::uint32_t folder)
    {
        if (states_[folder] != State::unknown)
            return states_[folder];
        const auto path = folders_[folder].path;
        State result = State::regular;
        if (!platform::isWellFormedUTF8(path)) {
            result = State::irregular;
        } else if (isPlainTextComposed(path)) {
            keys_[folder] = path;
        } else {
            keys_[folder] = composed_.emplace_back(platform::precomposedForm(path));
        }
        states_[folder] = result;
        return result;
    }

    const std::vector<Folder>& folders_;
    std::vector<std::string_view> keys_;
    std::vector<State> states_;
    std::deque<std::string> composed_;  // a deque: the keys point into its strings, which never move
};

struct Candidate {
    Signature signature;
    std::vector<std::uint32_t> folders;  // plain text order
};

}  // namespace

std::vector<DuplicateFolderGroup> find(const std::vector<Entry>& entries, const std::vector<std::string>& roots,
                                       const platform::CancellationFlag* cancel)
{
    // 1. Collect. The entries' folders are found by shards of their own (a
    // folder's entries all fall in one shard, by the hash of its path), as a
    // million paths scattered in memory cost more in waiting for memory than
    // in work.
    const std::size_t shards = shardCountFor(entries.size(), 25'000);
    std::vector<EntryFolder> entryFolders(entries.size());
    forEachInShards(shards, entries.size(), [&](std::size_t, std::size_t e) {
        if (auto parent = parentFolder(entries[e].path))
            entryFolders[e] = {std::hash<std::string_view>{}(*parent), static_cast<std::uint32_t>(parent->size())};
    });
    if (cancelled(cancel))
        return {};

    std::vector<FolderShard> folderShards(shards);
    auto shardOf = [shards](std::size_t hash) { return (hash >> 32) % shards; };
    runShards(shards, [&](std::size_t shard) {
        auto& own = folderShards[shard];
        own.index.reserve(entries.size() / shards / 4 + 16);
        own.entryFolders.reserve(entries.size() / shards + entries.size() / 64 + 16);
        for (std::size_t e = 0; e < entries.size(); ++e) {
            const auto& found = entryFolders[e];
            if (found.length == none || shardOf(found.hash) != shard)
                continue;
            const auto& entry = entries[e];
            const HashedPath key{std::string_view(entry.path).substr(0, found.length), found.hash};
            auto [at, added] = own.index.try_emplace(key, static_cast<std::uint32_t>(own.folders.size()));
            if (added) {
                own.folders.emplace_back();
                own.folders.back().path = key.path;
            }
            own.entryFolders.push_back(at->second);
            auto& folder = own.folders[at->second];
            ++folder.fileTotal;
            folder.bytes += entry.size;
            if (entry.isClone)
                folder.cloneBytes += entry.size;
        }
    });
    if (cancelled(cancel))
        return {};

    // The shards' folders numbered one after the other, and their ancestors
    // up to a source root added after them.
    std::vector<Folder> folders;
    {
        std::size_t total = 0;
        for (const auto& shard : folderShards)
            total += shard.folders.size();
        folders.reserve(total + total / 4 + 16);
    }
    std::vector<std::uint32_t> shardStart(shards);
    for (std::size_t shard = 0; shard < shards; ++shard) {
        auto& own = folderShards[shard];
        shardStart[shard] = static_cast<std::uint32_t>(folders.size());
        for (auto& [key, index] : own.index)
            index += shardStart[shard];
        std::move(own.folders.begin(), own.folders.end(), std::back_inserter(folders));
        own.folders = {};
    }
    auto indexOf = [&](std::string_view path, std::size_t hash) -> std::uint32_t {
        const auto& index = folderShards[shardOf(hash)].index;
        auto at = index.find(HashedPath{path, hash});
        return at == index.end() ? none : at->second;
    };
    auto folderAt = [&](std::string_view path) -> std::pair<std::uint32_t, bool> {
        const auto hash = std::hash<std::string_view>{}(path);
        auto [at, added] =
            folderShards[shardOf(hash)].index.try_emplace(HashedPath{path, hash}, static_cast<std::uint32_t>(folders.size()));
        if (added) {
            folders.emplace_back();
            folders.back().path = path;
        }
        return {at->second, added};
    };
    const std::unordered_set<std::string_view> rootSet(roots.begin(), roots.end());
    const auto entryFolderCount = static_cast<std::uint32_t>(folders.size());
    for (std::uint32_t first = 0; first < entryFolderCount; ++first) {
        std::uint32_t current = first;
        for (;;) {
            const auto path = folders[current].path;
            if (rootSet.contains(path) || path == "/")
                break;
            auto up = parentFolder(path);
            if (!up)
                break;
            auto [parentIndex, parentAdded] = folderAt(*up);
            folders[parentIndex].subfolders.push_back(current);
            if (!parentAdded)
                break;
            current = parentIndex;
        }
    }
    if (cancelled(cancel))
        return {};

    // The files, folder by folder, in the order of the entries; each shard
    // fills the ranges of its own folders.
    std::vector<File> files(entries.size());
    {
        std::uint32_t next = 0;
        for (auto& folder : folders) {
            folder.firstFile = next;
            next += folder.fileTotal;
        }
        std::vector<std::uint32_t> filled(folders.size(), 0);
        runShards(shards, [&](std::size_t shard) {
            std::size_t taken = 0;
            for (std::size_t e = 0; e < entries.size(); ++e) {
                const auto& found = entryFolders[e];
                if (found.length == none || shardOf(found.hash) != shard)
                    continue;
                const auto index = shardStart[shard] + folderShards[shard].entryFolders[taken++];
                files[folders[index].firstFile + filled[index]++] = {folderName(entries[e].path), entries[e].assetID};
            }
        });
    }
    // Parent links for every known folder, the nested source roots' too.
    for (auto& folder : folders) {
        if (folder.path == "/")
            continue;
        if (auto up = parentFolder(folder.path))
            folder.parent = indexOf(*up, std::hash<std::string_view>{}(*up));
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

    // 3. Sign, a depth at a time: the folders of one depth only read what
    // the deeper ones made, so shards sign each depth's folders side by side.
    std::vector<Signer> signers(shards);
    std::atomic<bool> stopped{false};
    for (std::size_t level = 0; level < order.size();) {
        std::size_t levelEnd = level;
        while (levelEnd < order.size() && depth[order[levelEnd]] == depth[order[level]])
            ++levelEnd;
        const std::size_t count = levelEnd - level;
        const std::size_t levelShards = std::min(shards, shardCountFor(count, 5'000));
        runShards(levelShards, [&](std::size_t shard) {
            const auto range = shardRange(count, shard, levelShards);
            for (auto position = level + range.begin; position < level + range.end; ++position) {
                if ((position - level - range.begin) % cancellationStride == 0 && cancelled(cancel)) {
                    stopped = true;
                    return;
                }
                auto& folder = folders[order[position]];
                folder.fileCount = static_cast<std::int64_t>(folder.fileTotal);
                folder.size = folder.bytes;
                folder.cloneSize = folder.cloneBytes;
                for (auto sub : folder.subfolders) {
                    folder.fileCount += folders[sub].fileCount;
                    folder.size += folders[sub].size;
                    folder.cloneSize += folders[sub].cloneSize;
                }
                folder.signature = sign(folder, folders, files, signers[shard]);
            }
        });
        if (stopped)
            return {};
        level = levelEnd;
    }
    if (cancelled(cancel))
        return {};

    // 4. Group. Folders of one signature are chained through `nextOfSlot`,
    // one slot per signature, instead of a list of their own per signature.
    std::unordered_map<Signature, std::uint32_t, SignatureHash> slotOf;
    slotOf.reserve(folders.size());
    std::vector<std::uint32_t> slotHead, slotSize;
    std::vector<std::uint32_t> nextOfSlot(folders.size(), none);
    for (auto index : order) {
        if (folders[index].fileCount < 1)
            continue;
        auto [at, added] = slotOf.try_emplace(folders[index].signature, static_cast<std::uint32_t>(slotHead.size()));
        if (added) {
            slotHead.push_back(none);
            slotSize.push_back(0);
        }
        nextOfSlot[index] = slotHead[at->second];
        slotHead[at->second] = index;
        ++slotSize[at->second];
    }
    FolderOrder folderOrder(folders);
    std::vector<Candidate> candidates;
    std::vector<std::uint32_t> seenAsParent(folders.size(), none);  // the slot that last saw the folder as a parent
    std::vector<std::uint32_t> members;
    for (std::uint32_t slot = 0; slot < slotHead.size(); ++slot) {
        if (slotSize[slot] < 2)
            continue;
        members.clear();
        for (auto member = slotHead[slot]; member != none; member = nextOfSlot[member])
            members.push_back(member);
        bool redundant = true;
        const auto firstParent = folders[members.front()].parent;
        for (auto member : members) {
            const auto parent = folders[member].parent;
            if (parent == none || seenAsParent[parent] == slot ||
                !(folders[parent].signature == folders[firstParent].signature)) {
                redundant = false;
                break;
            }
            seenAsParent[parent] = slot;
        }
        if (redundant)
            continue;
        std::sort(members.begin(), members.end(),
                  [&](std::uint32_t x, std::uint32_t y) { return folderOrder.less(x, y); });
        candidates.push_back({folders[members.front()].signature, members});
    }
    // A numbering that does not depend on the input's order; it is also the
    // order of the first folders, which the final order uses.
    std::sort(candidates.begin(), candidates.end(), [&](const Candidate& x, const Candidate& y) {
        return folderOrder.less(x.folders.front(), y.folders.front());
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
    // The candidates are numbered in the order of their first folders, so
    // groupPrecedes is the larger saving first, then the smaller number.
    auto precedes = [&](std::uint32_t x, std::uint32_t y) {
        if (groups[x]->reclaimable != groups[y]->reclaimable)
            return groups[x]->reclaimable > groups[y]->reclaimable;
        return x < y;
    };
    // Every group moved was moved before anything could join it, so the
    // children can be gathered once at the end.
    auto assemble = [&](auto& self, std::uint32_t k) -> DuplicateFolderGroup {
        DuplicateFolderGroup group = std::move(*groups[k]);
        auto& children = childrenOf[k];
        std::sort(children.begin(), children.end(), precedes);
        group.children.reserve(children.size());
        for (auto child : children)
            group.children.push_back(self(self, child));
        return group;
    };
    std::vector<std::uint32_t> tops;
    for (std::uint32_t k = 0; k < candidates.size(); ++k)
        if (groups[k] && !moved[k])
            tops.push_back(k);
    std::sort(tops.begin(), tops.end(), precedes);
    std::vector<DuplicateFolderGroup> forest;
    forest.reserve(tops.size());
    for (auto k : tops)
        forest.push_back(assemble(assemble, k));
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
