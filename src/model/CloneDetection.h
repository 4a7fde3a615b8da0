#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace geminor {

class ProcessedFilesDatabase;

// Where a file's first byte lies on the disk: copies of one set with equal
// keys share their data blocks (reflink clones), so removing one frees nothing.
struct BlockKey {
    std::uint64_t deviceID = 0;  // lstat's st_dev
    std::uint64_t offset = 0;    // the physical byte offset of the extent that holds byte 0

    friend bool operator==(const BlockKey&, const BlockKey&) = default;
};

struct BlockKeyHash {
    std::size_t operator()(const BlockKey& key) const noexcept
    {
        return std::hash<std::uint64_t>{}(key.deviceID * 0x9E3779B97F4A7C15ULL ^ key.offset);
    }
};

// The volume that holds a path: its mount point and whether it can hold clones
// (Btrfs, or XFS made with reflink). None when statfs fails.
struct VolumeProbe {
    std::string mountPoint;
    bool cloneCapable = false;
};
std::optional<VolumeProbe> volumeProbe(const std::string& path);

// The capabilities probed during one build of the groups: per source root, and
// per mount point for paths outside every root.
struct CloneCapabilityCaches {
    std::unordered_map<std::string, bool> byRoot;
    std::unordered_map<std::string, bool> byMount;
};

// Whether the volume of `path` (a set's first copy) can hold clones: the
// volume of its source root when it lies in one, else its own. A failed probe
// outside every root is not cached.
bool checkVolumeCloneSupport(const std::string& path, const std::vector<std::string>& roots,
                             CloneCapabilityCaches& caches);

// The key of a file's first byte from FIEMAP (synced first, so data still in
// the page cache has its place). None when the file cannot be opened or
// examined, has no data at offset 0, or its first extent has no stable
// address of its own (inline, delayed, unknown, encoded or unaligned data).
std::optional<BlockKey> firstBlockKey(const std::string& path);

// One copy as clone detection sees it.
struct CloneCandidate {
    std::string path;
    bool storedClone = false;
};

// Which copies of one set are clones, by path. Not capable: none, whatever is
// stored, and the database is left alone. Capable: copies that share a key are
// clones, and newly found ones are marked in the database. When every copy
// could be examined, a stored flag whose key no other copy shares (the copy has
// since been rewritten) is cleared in the result and in the database. Blocks
// on the database queue; never on the main thread.
std::unordered_map<std::string, bool> detectClones(const std::vector<CloneCandidate>& copies, const std::string& assetID,
                                                   ProcessedFilesDatabase& database, bool capable);

}  // namespace geminor
