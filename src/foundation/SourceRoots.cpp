/*
 * Tests by plain byte prefix whether a path lies in a folder, and picks the deepest matching root.
 */
#include "foundation/SourceRoots.h"

namespace geminor {

bool pathLiesIn(std::string_view path, std::string_view folder) {
    // Needs its own case: for "/a" the byte after the prefix is "a", not a slash.
    if (folder == "/") {
        return !path.empty() && path.front() == '/';
    }
    if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) {
        return false;
    }
    // Keeps "/data/ab" out of "/data/a".
    return path.size() == folder.size() || path[folder.size()] == '/';
}

std::optional<std::string> containingSourceRoot(const std::string& path, const std::vector<std::string>& roots) {
    const std::string* best = nullptr;
    for (const std::string& root : roots) {
        if (pathLiesIn(path, root) && (best == nullptr || root.size() > best->size())) {
            best = &root;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return *best;
}

}  // namespace geminor
