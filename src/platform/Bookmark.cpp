#include "platform/Bookmark.h"

#include <cerrno>
#include <cstring>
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
    resolved.isStale = static_cast<std::uint64_t>(info.st_dev) != device || static_cast<std::uint64_t>(info.st_ino) != inode;
    return resolved;
}

}  // namespace geminor::platform::Bookmark
