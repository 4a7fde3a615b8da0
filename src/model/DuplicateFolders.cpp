#include "model/DuplicateFolders.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include "model/FolderTree.h"
#include "model/SearchText.h"
#include "model/Shards.h"
#include "model/TextOrder.h"
#include "platform/Digest.h"
#include "platform/HeapSettings.h"
#include "platform/TextNormalization.h"

namespace geminor::DuplicateFolders {

namespace {

constexpr std::uint32_t none = UINT32_MAX;
constexpr std::size_t cancellationStride = 10'000;

// A file's name and asset in 24 bytes rather than two views' 32: there is
// one a path, and fresh pages cost more than the work done on them. Left
// unset when made, so that the shards that fill the array are the first to
// touch its pages, side by side.
struct File {
    File() = default;
    File(std::string_view name, std::string_view asset)
        : nameData(name.data()), assetData(asset.data()), nameLength(static_cast<std::uint32_t>(name.size())),
          assetLength(static_cast<std::uint32_t>(asset.size()))
    {
    }
    std::string_view name() const { return {nameData, nameLength}; }
    std::string_view asset() const { return {assetData, assetLength}; }

    const char* nameData;
    const char* assetData;
    std::uint32_t nameLength;  // no name or asset comes near 4 GiB
    std::uint32_t assetLength;
};

struct Folder {
    std::string_view path;
    std::size_t hash = 0;  // of the path
    std::uint32_t parent = none;  // set when the parent is a known folder
    // The folder's files: a range of one array that all folders share, which
    // spares a list of its own per folder.
    std::uint32_t firstFile = 0;
    std::uint32_t fileTotal = 0;
    // Likewise its subfolders, a range of another shared array.
    std::uint32_t firstSubfolder = 0;
    std::uint32_t subfolderTotal = 0;
    // Its own files' bytes once collected; signing adds its subfolders'.
    std::uint64_t size = 0;
    std::uint64_t cloneSize = 0;
    // Filled by signing, subfolders included.
    Signature signature;
    std::int64_t fileCount = 0;
};

// Folder numbers by path, by open addressing over the paths' hashes: a node
// per folder, and a comparison of whole paths with every folder met on the
// way to the right one, cost more than the look-ups themselves.
class FolderIndex {
public:
    void reserve(std::size_t count)
    {
        std::size_t capacity = 16;
        while (capacity < count * 2)
            capacity *= 2;
        if (capacity > slots_.size())
            rehash(capacity);
    }

    // The value of `path`, and whether `value` was added for it as new.
    std::pair<std::uint32_t, bool> tryEmplace(std::string_view path, std::size_t hash, std::uint32_t value)
    {
        if ((used_ + 1) * 2 > slots_.size())
            rehash(std::max<std::size_t>(16, slots_.size() * 2));
        auto& slot = slots_[position(path, hash)];
        if (slot.value != none)
            return {slot.value, false};
        slot = {hash, path.data(), static_cast<std::uint32_t>(path.size()), value};
        ++used_;
        return {value, true};
    }

    std::uint32_t find(std::string_view path, std::size_t hash) const
    {
        return slots_.empty() ? none : slots_[position(path, hash)].value;
    }

    // Asks for the slot where a look-up of `hash` starts, and a little later
    // for the path held there, before the look-up needs them: look-ups in a
    // row otherwise wait for memory one after the other.
    void prefetchSlot(std::size_t hash) const
    {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
    }
    void prefetchPath(std::size_t hash) const
    {
        if (slots_.empty())
            return;
        const auto& slot = slots_[hash & (slots_.size() - 1)];
        if (slot.value != none)
            __builtin_prefetch(slot.data);
    }

    void addToValues(std::uint32_t offset)
    {
        for (auto& slot : slots_)
            if (slot.value != none)
                slot.value += offset;
    }

private:
    // 24 bytes: the slots are most of the memory the search takes.
    struct Slot {
        std::size_t hash = 0;
        const char* data = nullptr;
        std::uint32_t length = 0;  // no path comes near 4 GiB
        std::uint32_t value = none;
    };

    // The slot that holds `path`, or the free one where it goes.
    std::size_t position(std::string_view path, std::size_t hash) const
    {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
            const auto& slot = slots_[at];
            if (slot.value == none || (slot.hash == hash && std::string_view(slot.data, slot.length) == path))
                return at;
        }
    }

    void rehash(std::size_t capacity)
    {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        const std::size_t mask = capacity - 1;
        for (const auto& slot : old) {
            if (slot.value == none)
                continue;
            auto at = slot.hash & mask;
            while (slots_[at].value != none)
                at = (at + 1) & mask;
            slots_[at] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

std::size_t pathHash(std::string_view path)
{
    return std::hash<std::string_view>{}(path);
}

// An entry whose parent's hash falls in one shard, as the first pass
// leaves it for that shard.
struct Pending {
    std::size_t hash = 0;  // of the parent
    std::uint32_t entry = 0;
    std::uint32_t parentLength = 0;
};

// The folders whose hashes fall in one shard, numbered within it.
struct FolderShard {
    FolderIndex index;
    std::vector<Folder> folders;
    std::uint32_t folderCount = 0;       // kept once the folders move out
    std::vector<std::uint32_t> folderOf;  // the folder of each pending entry, in the order of the passes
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

Signature sign(const Folder& folder, const std::vector<Folder>& folders, const File* files,
               const std::vector<std::uint32_t>& subfolders, Signer& signer)
{
    auto& items = signer.items;
    items.clear();
    items.reserve(folder.fileTotal + folder.subfolderTotal);
    for (std::uint32_t i = folder.firstFile; i < folder.firstFile + folder.fileTotal; ++i)
        items.push_back({files[i].name(), files[i].asset(), nullptr});
    for (std::uint32_t i = folder.firstSubfolder; i < folder.firstSubfolder + folder.subfolderTotal; ++i)
        items.push_back({folderName(folders[subfolders[i]].path), {}, &folders[subfolders[i]].signature});
    // A file and a folder of one name (the only names that can meet) keep
    // the file first, whatever order the folder's items were gathered in.
    std::sort(items.begin(), items.end(), [](const Item& x, const Item& y) {
        if (int order = x.name.compare(y.name); order != 0)
            return order < 0;
        return !x.signature && y.signature;
    });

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
        : folders_(folders), keys_(folders.size()), states_(folders.size(), State::unknown), composed_(1)
    {
    }

    // Makes the keys of `list` (no folder twice) in shards, ahead of the
    // comparisons.
    void prepare(const std::vector<std::uint32_t>& list, std::size_t shards)
    {
        composed_.resize(std::max(composed_.size(), shards));
        forEachInShards(shards, list.size(), [&](std::size_t shard, std::size_t i) { state(list[i], shard); });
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

    State state(std::uint32_t folder, std::size_t shard = 0)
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
            keys_[folder] = composed_[shard].emplace_back(platform::precomposedForm(path));
        }
        states_[folder] = result;
        return result;
    }

    const std::vector<Folder>& folders_;
    std::vector<std::string_view> keys_;
    std::vector<State> states_;
    // A deque a shard: the keys point into their strings, which never move.
    std::vector<std::deque<std::string>> composed_;
};

struct Candidate {
    Signature signature;
    std::vector<std::uint32_t> folders;  // plain text order
};

// The search over either kind of entry: the cache's views or owned copies.
template <class Entries>
std::vector<DuplicateFolderGroup> search(const Entries& entries, const std::vector<std::string>& roots,
                                         const platform::CancellationFlag* cancel)
{
    // 1. Collect, in two passes over the entries. First each shard takes one
    // range of the entries, splits off their parents, hashes them and sorts
    // the entries out by the shard of their parent's hash; then each shard
    // gathers the folders of its hashes, in an index of its own. A folder is
    // then made once, by one shard, whichever ranges its files lie in.
    const std::size_t shards = shardCountFor(entries.size(), 25'000);
    auto shardOf = [shards](std::size_t hash) { return (hash >> 32) % shards; };
    // pending[range * shards + shard]: the range's entries whose parent falls in the shard, in order
    std::vector<std::vector<Pending>> pending(shards * shards);
    runShards(shards, [&](std::size_t range) {
        const auto span = shardRange(entries.size(), range, shards);
        for (std::size_t shard = 0; shard < shards; ++shard)
            pending[range * shards + shard].reserve((span.end - span.begin) / shards + 16);
        // A path is asked for a few entries before it is read, so that the
        // waits for memory of neighbouring entries overlap.
        constexpr std::size_t pathAhead = 16;
        for (auto e = span.begin; e < std::min(span.end, span.begin + pathAhead); ++e)
            __builtin_prefetch(entries[e].path.data());
        for (auto e = span.begin; e < span.end; ++e) {
            if (e + pathAhead < span.end)
                __builtin_prefetch(entries[e + pathAhead].path.data());
            const std::string_view path = entries[e].path;
            const auto slash = path.rfind('/');
            if (slash == std::string_view::npos)
                continue;
            const auto parent = path.substr(0, slash == 0 ? 1 : slash);
            const auto hash = pathHash(parent);
            pending[range * shards + shardOf(hash)].push_back(
                {hash, static_cast<std::uint32_t>(e), static_cast<std::uint32_t>(parent.size())});
        }
    });
    if (cancelled(cancel))
        return {};

    std::vector<FolderShard> folderShards(shards);
    runShards(shards, [&](std::size_t shard) {
        auto& own = folderShards[shard];
        std::size_t count = 0;
        for (std::size_t range = 0; range < shards; ++range)
            count += pending[range * shards + shard].size();
        own.index.reserve(count / 8 + 16);
        own.folders.reserve(count + 16);  // pages it does not use are never touched; growing would copy
        own.folderOf.reserve(count);
        // The slot of a look-up is asked for some entries ahead, and the
        // path in it a little later, as the paths above.
        constexpr std::size_t slotAhead = 8;
        for (std::size_t range = 0; range < shards; ++range) {
            const auto& list = pending[range * shards + shard];
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i + slotAhead < list.size())
                    own.index.prefetchSlot(list[i + slotAhead].hash);
                if (i + slotAhead / 2 < list.size())
                    own.index.prefetchPath(list[i + slotAhead / 2].hash);
                const auto& entry = entries[list[i].entry];
                const std::string_view parent(entry.path.data(), list[i].parentLength);
                const auto [local, added] =
                    own.index.tryEmplace(parent, list[i].hash, static_cast<std::uint32_t>(own.folders.size()));
                if (added) {
                    own.folders.emplace_back();
                    own.folders.back().path = parent;
                    own.folders.back().hash = list[i].hash;
                }
                auto& folder = own.folders[local];
                ++folder.fileTotal;
                folder.size += entry.fileSize;
                if (entry.isClone)
                    folder.cloneSize += entry.fileSize;
                own.folderOf.push_back(local);
            }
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
        own.index.addToValues(shardStart[shard]);
        own.folderCount = static_cast<std::uint32_t>(own.folders.size());
        std::move(own.folders.begin(), own.folders.end(), std::back_inserter(folders));
        own.folders = {};
    }
    auto indexOf = [&](std::string_view path) -> std::uint32_t {
        const auto hash = pathHash(path);
        return folderShards[shardOf(hash)].index.find(path, hash);
    };
    auto folderAt = [&](std::string_view path, std::size_t hash) -> std::pair<std::uint32_t, bool> {
        auto added = folderShards[shardOf(hash)].index.tryEmplace(path, hash, static_cast<std::uint32_t>(folders.size()));
        if (added.second) {
            folders.emplace_back();
            folders.back().path = path;
            folders.back().hash = hash;
        }
        return added;
    };
    std::vector<std::pair<std::size_t, std::string_view>> rootKeys;
    for (const auto& root : roots)
        rootKeys.emplace_back(pathHash(root), root);
    auto isRoot = [&](const Folder& folder) {
        return std::any_of(rootKeys.begin(), rootKeys.end(),
                           [&](const auto& root) { return root.first == folder.hash && root.second == folder.path; });
    };
    // Every folder but a source root and "/" is linked to its parent on the
    // way up; a source root afterwards, once all ancestors are known. The
    // entries' folders' parents are split off and hashed side by side first.
    const auto entryFolderCount = static_cast<std::uint32_t>(folders.size());
    std::vector<std::size_t> upHash(entryFolderCount);
    std::vector<std::uint32_t> upLength(entryFolderCount, none);  // none: no parent to link
    forEachInShards(shards, entryFolderCount, [&](std::size_t, std::size_t f) {
        const auto& folder = folders[f];
        if (folder.path == "/" || isRoot(folder))
            return;
        if (auto up = parentFolder(folder.path)) {
            upLength[f] = static_cast<std::uint32_t>(up->size());  // "/" is a prefix too
            upHash[f] = pathHash(*up);
        }
    });
    constexpr std::uint32_t ahead = 8;
    auto prefetchParent = [&](std::uint32_t f, bool path) {
        if (f < entryFolderCount && upLength[f] != none) {
            const auto& index = folderShards[shardOf(upHash[f])].index;
            path ? index.prefetchPath(upHash[f]) : index.prefetchSlot(upHash[f]);
        }
    };
    std::vector<std::uint32_t> rootFolders;
    for (std::uint32_t first = 0; first < entryFolderCount; ++first) {
        prefetchParent(first + ahead, false);
        prefetchParent(first + ahead / 2, true);
        if (upLength[first] == none) {
            if (folders[first].path != "/" && isRoot(folders[first]))
                rootFolders.push_back(first);
            continue;
        }
        std::uint32_t current = first;
        std::string_view up = folders[first].path.substr(0, upLength[first]);
        std::size_t hash = upHash[first];
        for (;;) {
            auto [parentIndex, parentAdded] = folderAt(up, hash);
            folders[current].parent = parentIndex;
            if (!parentAdded)
                break;
            current = parentIndex;
            const auto path = folders[current].path;
            if (path == "/")
                break;
            if (isRoot(folders[current])) {
                rootFolders.push_back(current);
                break;
            }
            auto next = parentFolder(path);
            if (!next)
                break;
            up = *next;
            hash = pathHash(up);
        }
    }
    // Each folder's subfolders, gathered from the links, before a source
    // root's link to its parent, which makes it no subfolder.
    std::vector<std::uint32_t> subfolders;
    {
        for (const auto& folder : folders)
            if (folder.parent != none)
                ++folders[folder.parent].subfolderTotal;
        std::uint32_t next = 0;
        for (auto& folder : folders) {
            folder.firstSubfolder = next;
            next += std::exchange(folder.subfolderTotal, 0);
        }
        subfolders.resize(next);
        for (std::uint32_t f = 0; f < folders.size(); ++f) {
            if (folders[f].parent == none)
                continue;
            auto& parent = folders[folders[f].parent];
            subfolders[parent.firstSubfolder + parent.subfolderTotal++] = f;
        }
    }
    for (auto root : rootFolders)
        if (auto up = parentFolder(folders[root].path))
            folders[root].parent = indexOf(*up);
    if (cancelled(cancel))
        return {};
    // The files, folder by folder, in the order of the entries: each shard
    // fills its own folders' files.
    const auto files = std::make_unique_for_overwrite<File[]>(entries.size());
    platform::adviseHugePages(files.get(), entries.size() * sizeof(File));
    {
        std::uint32_t next = 0;
        for (auto& folder : folders) {
            folder.firstFile = next;
            next += folder.fileTotal;
        }
        runShards(shards, [&](std::size_t shard) {
            const auto& own = folderShards[shard];
            std::vector<std::uint32_t> filled(own.folderCount);
            for (std::uint32_t local = 0; local < own.folderCount; ++local)
                filled[local] = folders[shardStart[shard] + local].firstFile;
            std::size_t at = 0;
            for (std::size_t range = 0; range < shards; ++range)
                for (const auto& item : pending[range * shards + shard]) {
                    // The name as folderName has it, without reading the path
                    // again: a path of one character with a "/" is "/".
                    const std::string_view path = entries[item.entry].path;
                    files[filled[own.folderOf[at++]]++] = {
                        path.size() == 1 ? path : path.substr(item.parentLength + 1), entries[item.entry].assetID};
                }
        });
    }
    pending = {};
    if (cancelled(cancel))
        return {};

    // 2. Order: deepest first, so a folder's subfolders are signed before it.
    std::vector<std::uint32_t> depth(folders.size());
    forEachInShards(shards, folders.size(), [&](std::size_t, std::size_t f) {
        depth[f] = static_cast<std::uint32_t>(depthOf(folders[f].path));
    });
    std::vector<std::uint32_t> order(folders.size());
    {
        const std::uint32_t deepest = depth.empty() ? 0 : *std::max_element(depth.begin(), depth.end());
        std::vector<std::uint32_t> levelStart(deepest + 2, 0);
        for (auto d : depth)
            ++levelStart[deepest - d + 1];
        for (std::size_t level = 1; level < levelStart.size(); ++level)
            levelStart[level] += levelStart[level - 1];
        for (std::uint32_t f = 0; f < folders.size(); ++f)
            order[levelStart[deepest - depth[f]]++] = f;
    }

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
                for (auto i = folder.firstSubfolder; i < folder.firstSubfolder + folder.subfolderTotal; ++i) {
                    const auto& sub = folders[subfolders[i]];
                    folder.fileCount += sub.fileCount;
                    folder.size += sub.size;
                    folder.cloneSize += sub.cloneSize;
                }
                folder.signature = sign(folder, folders, files.get(), subfolders, signers[shard]);
            }
        });
        if (stopped)
            return {};
        level = levelEnd;
    }
    if (cancelled(cancel))
        return {};

    // 4. Group: the folders with files, side by side by signature.
    std::vector<std::pair<Signature, std::uint32_t>> bySignature;
    bySignature.reserve(folders.size());
    for (std::uint32_t f = 0; f < folders.size(); ++f)
        if (folders[f].fileCount >= 1)
            bySignature.emplace_back(folders[f].signature, f);
    std::sort(bySignature.begin(), bySignature.end(), [](const auto& x, const auto& y) {
        if (x.first.a != y.first.a)
            return x.first.a < y.first.a;
        if (x.first.b != y.first.b)
            return x.first.b < y.first.b;
        return x.second < y.second;
    });
    std::vector<Candidate> candidates;
    std::vector<std::uint32_t> seenAsParent(folders.size(), none);  // the run that last saw the folder as a parent
    std::vector<std::uint32_t> members;
    for (std::size_t run = 0; run < bySignature.size();) {
        std::size_t runEnd = run + 1;
        while (runEnd < bySignature.size() && bySignature[runEnd].first == bySignature[run].first)
            ++runEnd;
        const auto slot = static_cast<std::uint32_t>(run);
        members.clear();
        for (auto at = run; at < runEnd; ++at)
            members.push_back(bySignature[at].second);
        run = runEnd;
        if (members.size() < 2)
            continue;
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
        if (!redundant)
            candidates.push_back({folders[members.front()].signature, members});
    }
    FolderOrder folderOrder(folders);
    {
        members.clear();
        for (const auto& candidate : candidates)
            members.insert(members.end(), candidate.folders.begin(), candidate.folders.end());
        folderOrder.prepare(members, std::min(shards, shardCountFor(members.size(), 5'000)));
    }
    for (auto& candidate : candidates)
        std::sort(candidate.folders.begin(), candidate.folders.end(),
                  [&](std::uint32_t x, std::uint32_t y) { return folderOrder.less(x, y); });
    // A numbering that does not depend on the input's order; it is also the
    // order of the first folders, which the final order uses.
    std::sort(candidates.begin(), candidates.end(), [&](const Candidate& x, const Candidate& y) {
        return folderOrder.less(x.folders.front(), y.folders.front());
    });

    // 5. Measure, in shards of the candidates.
    std::vector<std::uint32_t> candidateOf(folders.size(), none);
    for (std::uint32_t k = 0; k < candidates.size(); ++k)
        for (auto member : candidates[k].folders)
            candidateOf[member] = k;
    std::vector<std::optional<DuplicateFolderGroup>> groups(candidates.size());
    std::vector<std::uint32_t> parentOf(candidates.size(), none);
    const std::size_t measureShards = std::min(shards, shardCountFor(candidates.size(), 5'000));
    // (enclosing group or none, own path), a list a shard
    std::vector<std::vector<std::pair<std::uint32_t, std::string_view>>> placementLists(measureShards);
    forEachInShards(measureShards, candidates.size(), [&](std::size_t shard, std::size_t k) {
        const auto& candidate = candidates[k];
        const auto& first = folders[candidate.folders.front()];
        auto& placements = placementLists[shard];
        placements.clear();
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
            return;
        DuplicateFolderGroup group;
        group.id = identifier(candidate.signature);
        group.folders.reserve(candidate.folders.size());
        for (auto member : candidate.folders)
            group.folders.emplace_back(folders[member].path);
        group.fileCount = first.fileCount;
        group.size = first.size;
        group.reclaimable = raw - clones;
        groups[k] = std::move(group);
        parentOf[k] = parent;
    });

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

}  // namespace

std::vector<DuplicateFolderGroup> find(const std::vector<EntryView>& entries, const std::vector<std::string>& roots,
                                       const platform::CancellationFlag* cancel)
{
    return search(entries, roots, cancel);
}

std::vector<DuplicateFolderGroup> find(const std::vector<Entry>& entries, const std::vector<std::string>& roots,
                                       const platform::CancellationFlag* cancel)
{
    return search(entries, roots, cancel);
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
