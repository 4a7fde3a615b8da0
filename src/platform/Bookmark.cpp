#include "platform/Bookmark.h"

#include "platform/VolumeInfo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace geminor::platform::Bookmark {

namespace {

// Layout: "GMBK", version byte, device (8 bytes), inode (8 bytes), path length
// (4 bytes), path bytes; numbers little-endian.
constexpr char magic[4] = {'G', 'M', 'B', 'K'};
constexpr std::uint8_t version = 1;
constexpr std::size_t headerSize = 4 + 1 + 8 + 8 + 4;

void putNumber(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t getNumber(const std::uint8_t* in, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

// Whether the folder that holds `path` (taken by name, not through a link at
// the path) is on `device`: then the bookmarked volume is still there, and
// only the item at the path lies elsewhere (a link to another disk).
bool parentIsOnDevice(const std::string& path, std::uint64_t device)
{
    const auto end = path.find_last_not_of('/');
    const auto slash = end == std::string::npos ? std::string::npos : path.find_last_of('/', end);
    const std::string parent = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat info;
    return ::stat(parent.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_dev) == device;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> create(const std::string& path, std::string& error)
{
    if (path.empty() || path.front() != '/') {
        error = path + ": not an absolute path";
        return std::nullopt;
    }
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::uint8_t> data(magic, magic + 4);
    data.push_back(version);
    putNumber(data, static_cast<std::uint64_t>(info.st_dev), 8);
    putNumber(data, static_cast<std::uint64_t>(info.st_ino), 8);
    putNumber(data, path.size(), 4);
    data.insert(data.end(), path.begin(), path.end());
    return data;
}

std::optional<std::string> storedPath(const std::vector<std::uint8_t>& data)
{
    if (data.size() < headerSize || std::memcmp(data.data(), magic, 4) != 0 || data[4] != version)
        return std::nullopt;
    const auto length = getNumber(data.data() + 5 + 16, 4);
    if (length == 0 || length != data.size() - headerSize || data[headerSize] != '/')
        return std::nullopt;
    std::string path(reinterpret_cast<const char*>(data.data() + headerSize), length);
    if (path.find('\0') != std::string::npos)
        return std::nullopt;
    return path;
}

// A folder that was the root of a volume is not found either when its volume
// is not mounted: the path then names the bare mount point on the volume
// beneath, another item on another device, and no volume is mounted there.
// The same folder on a device numbered anew (same inode), or a volume mounted
// at the path again, still resolves, as stale.
std::optional<Resolved> resolve(const std::vector<std::uint8_t>& data, std::string& error)
{
    if (data.size() < headerSize || std::memcmp(data.data(), magic, 4) != 0 || data[4] != version) {
        error = "The bookmark data is damaged";
        return std::nullopt;
    }
    const std::uint8_t* in = data.data() + 5;
    auto device = getNumber(in, 8);
    auto inode = getNumber(in + 8, 8);
    auto length = getNumber(in + 16, 4);
    if (length == 0 || length != data.size() - headerSize || data[headerSize] != '/') {
        error = "The bookmark data is damaged";
        return std::nullopt;
    }
    Resolved resolved;
    resolved.path.assign(reinterpret_cast<const char*>(data.data() + headerSize), length);
    if (resolved.path.find('\0') != std::string::npos) {
        error = "The bookmark data is damaged";
        return std::nullopt;
    }
    struct stat info;
    if (::stat(resolved.path.c_str(), &info) != 0) {
        error = resolved.path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const bool sameDevice = static_cast<std::uint64_t>(info.st_dev) == device;
    const bool sameInode = static_cast<std::uint64_t>(info.st_ino) == inode;
    // Another item on another device where no volume is mounted, and the
    // folder's parent is not on the bookmarked device either: the volume that
    // held the folder is gone and this is what lies beneath it (its empty
    // mount point). Taking it for the folder would make a scan find nothing
    // there and forget every file recorded under it.
    if (!sameDevice && !sameInode && !isMountRoot(resolved.path) && !parentIsOnDevice(resolved.path, device)) {
        error = resolved.path + ": the volume that held it is not mounted";
        return std::nullopt;
    }
    resolved.isStale = !sameDevice || !sameInode;
    return resolved;
}

}  // namespace geminor::platform::Bookmark
