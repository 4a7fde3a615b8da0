#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bookmark.h"

namespace geminor {

// Keeps source folders across launches as bookmarks (platform::Bookmark).
// Holds no state of its own: any instance serves, and callers use a
// default-constructed one. Thread-safe.
class BookmarkManager {
public:
    // How bookmark bytes become a folder; the platform's resolution unless a
    // test supplies another (for example one that takes its time).
    using Resolver = std::function<std::optional<platform::Bookmark::Resolved>(const std::vector<std::uint8_t>&, std::string& error)>;

    BookmarkManager();
    explicit BookmarkManager(Resolver resolver);

    // The bookmark of the folder at `path`, made on the calling thread; nothing
    // (and an error line in the log) when it cannot be made.
    std::optional<std::vector<std::uint8_t>> createBookmark(const std::string& path) const;

    // The folder a bookmark names. Resolution runs on a worker thread of its
    // own, since it can stall on an unreachable network volume; the caller
    // waits at most `timeout` seconds. On time-out it gets nothing and a
    // warning line; the worker finishes on its own and its answer is dropped.
    // A failed resolution gives nothing and an error line. A stale bookmark
    // that still resolves is returned like a fresh one. Resolving never mounts
    // a volume and starts no access to the folder.
    std::optional<std::string> resolveBookmark(const std::vector<std::uint8_t>& bookmarkData, double timeout) const;

    // The same for several bookmarks at once: each resolves on its own worker
    // and all share one deadline `timeout` seconds away. Results and log
    // lines come in the order given.
    std::vector<std::optional<std::string>> resolveBookmarks(const std::vector<std::vector<std::uint8_t>>& bookmarks,
                                                             double timeout) const;

private:
    Resolver resolver_;
};

}  // namespace geminor
