#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace geminor {

// A folder less the source folders nested in it: what a folder selected in the
// sidebar and a folder action cover. Paths are compared as bytes: a composed
// and a decomposed spelling of one name are two folders on Linux, and a test
// that merged them would reach a sibling.
struct FolderMatcher {
    std::string folder;
    std::vector<std::string> nestedRoots;  // in the source folders' order

    // The roots other than `folder` that lie in it, in their order.
    static FolderMatcher forFolder(const std::string& folder, const std::vector<std::string>& roots);
    // Whether `path` lies in the folder and in none of its nested roots.
    bool matches(std::string_view path) const;
    // The first root of the list in which `path` lies; pass the roots longest
    // first for the innermost.
    static std::optional<std::string> containingRoot(std::string_view path, const std::vector<std::string>& roots);

    friend bool operator==(const FolderMatcher&, const FolderMatcher&) = default;
};

}  // namespace geminor
