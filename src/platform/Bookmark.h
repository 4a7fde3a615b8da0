#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace geminor::platform {

// A bookmark: opaque bytes that name a folder (or file) so that it can be
// found again in a later run. It holds the absolute path and the item's
// identity (device and inode) when it was made. Resolving never mounts
// anything; it only looks at what is there now, which on a hung network mount
// can block for a long time, so callers resolve on a worker with a deadline.
// Thread-safe (no shared state).
namespace Bookmark {

// The bookmark of `path`, which must be absolute and exist (links followed);
// nothing with `error` set to "what: why" otherwise.
std::optional<std::vector<std::uint8_t>> create(const std::string& path, std::string& error);

struct Resolved {
    std::string path;
    // The item at the path is no longer the one that was bookmarked (another
    // device or inode, as after a volume was mounted anew or the folder was
    // replaced). The path still names an existing item.
    bool isStale = false;
};

// The path recorded in a bookmark, read without looking at the disk; none for
// damaged data.
std::optional<std::string> storedPath(const std::vector<std::uint8_t>& data);

// The item a bookmark names, or nothing with `error` set: damaged data, or
// nothing exists at the path (the folder was removed, its volume is not
// mounted).
std::optional<Resolved> resolve(const std::vector<std::uint8_t>& data, std::string& error);

}  // namespace Bookmark

}  // namespace geminor::platform
