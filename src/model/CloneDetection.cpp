/*
 * Decides which copies of a set share their data on disk, by comparing the device and physical
 * position of each file's first extent. The caller supplies whether the volume can hold clones at
 * all, which the cached volume check can answer. Stored clone flags are the starting point;
 * differences found on disk are written to the database and returned by path.
 */
#include "model/CloneDetection.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/LogManager.h"
#include "foundation/SourceRoots.h"
#include "platform/VolumeInfo.h"
#include "scan/database/ProcessedFilesDatabase.h"

namespace geminor {

std::optional<VolumeProbe> volumeProbe(const std::string& path)
{
    auto volume = platform::mountedVolume(path);
    if (!volume)
        return std::nullopt;
    return VolumeProbe{volume->mountPoint, volume->supportsClones};
}

bool checkVolumeCloneSupport(const std::string& path, const std::vector<std::string>& roots,
                             CloneCapabilityCaches& caches)
{
    // Paths under a source root are answered from the root's own probe, so a second path there
    // needs no probe. A failed probe is cached as not capable too.
    if (auto root = containingSourceRoot(path, roots)) {
        if (auto cached = caches.byRoot.find(*root); cached != caches.byRoot.end())
            return cached->second;
        auto probe = volumeProbe(*root);
        const bool capable = probe && probe->cloneCapable;
        caches.byRoot.emplace(*root, capable);
        return capable;
    }
    auto probe = volumeProbe(path);
    if (!probe)
        return false;
    // The probe has to run each time to learn the mount point, but the first answer stored for
    // that mount point stays in force. A failed probe is not cached here.
    return caches.byMount.try_emplace(probe->mountPoint, probe->cloneCapable).first->second;
}

std::optional<BlockKey> firstBlockKey(const std::string& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return std::nullopt;
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    // The request and room for one extent, as the ioctl expects them in one block.
    alignas(struct fiemap) unsigned char buffer[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
    auto* map = reinterpret_cast<struct fiemap*>(buffer);
    map->fm_start = 0;
    map->fm_length = 1;
    // Has the kernel write out pending data first, so that freshly written files have a physical
    // place to report.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 1;
    const int result = ::ioctl(fd, FS_IOC_FIEMAP, map);
    ::close(fd);
    // An empty file has no extent and therefore no key.
    if (result != 0 || map->fm_mapped_extents == 0)
        return std::nullopt;
    const auto& extent = map->fm_extents[0];
    constexpr std::uint32_t unusable = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_DATA_INLINE |
                                       FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_ENCODED;
    // A first extent starting after byte 0 means the file begins with a hole. The rejected flags
    // mark extents whose physical address is missing or does not reliably identify a block of its
    // own.
    if (extent.fe_logical > 0 || extent.fe_physical == 0 || (extent.fe_flags & unusable) != 0)
        return std::nullopt;
    return BlockKey{static_cast<std::uint64_t>(info.st_dev), extent.fe_physical};
}

std::unordered_map<std::string, bool> detectClones(const std::vector<CloneCandidate>& copies, const std::string& assetID,
                                                   ProcessedFilesDatabase& database, bool capable)
{
    std::unordered_map<std::string, bool> clones;
    for (const auto& copy : copies)
        clones.insert_or_assign(copy.path, copy.storedClone);
    // Stored flags are overridden in the result only; the database keeps them.
    if (!capable) {
        for (auto& [path, isClone] : clones)
            isClone = false;
        return clones;
    }

    std::unordered_map<BlockKey, std::vector<std::string>, BlockKeyHash> sharing;
    std::vector<std::optional<BlockKey>> keys;
    keys.reserve(copies.size());
    bool everyCopyExamined = true;
    for (const auto& copy : copies) {
        keys.push_back(firstBlockKey(copy.path));
        if (keys.back())
            sharing[*keys.back()].push_back(copy.path);
        else
            everyCopyExamined = false;
    }
    for (const auto& [key, paths] : sharing) {
        if (paths.size() < 2)
            continue;
        for (const auto& path : paths) {
            auto& isClone = clones[path];
            // Already stored as a clone, so the database needs no write.
            if (isClone)
                continue;
            isClone = true;
            database.markClone(assetID, path);
        }
    }
    // A copy that could not be examined might still share the stored clone's
    // blocks, so flags are only taken back when the whole set was seen.
    if (everyCopyExamined) {
        // Every key has a value here, which the dereference relies on. If A and B share a block
        // and C is a stored clone alone on its own, C loses its flag; had B been unreadable, C
        // would keep it.
        for (std::size_t i = 0; i < copies.size(); ++i) {
            if (!copies[i].storedClone || sharing[*keys[i]].size() >= 2)
                continue;
            clones[copies[i].path] = false;
            database.clearClone(assetID, copies[i].path);
            LogManager::info("No longer a clone: " + copies[i].path + " shares its data with no other copy");
        }
    }
    return clones;
}

}  // namespace geminor
