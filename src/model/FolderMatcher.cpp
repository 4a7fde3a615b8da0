/*
 * Decides by path alone which files a folder covers: those lying in it, less those lying in a
 * source root nested inside it.
 */
#include "model/FolderMatcher.h"

#include "foundation/SourceRoots.h"

namespace geminor {

FolderMatcher FolderMatcher::forFolder(const std::string& folder, const std::vector<std::string>& roots)
{
    FolderMatcher matcher{folder, {}};
    // The folder itself is kept out of its nested roots: listed there, it would make matches
    // refuse every path it covers.
    for (const auto& root : roots)
        if (root != folder && pathLiesIn(root, folder))
            matcher.nestedRoots.push_back(root);
    return matcher;
}

bool FolderMatcher::matches(std::string_view path) const
{
    if (!pathLiesIn(path, folder))
        return false;
    for (const auto& root : nestedRoots)
        if (pathLiesIn(path, root))
            return false;
    return true;
}

std::optional<std::string> FolderMatcher::containingRoot(std::string_view path, const std::vector<std::string>& roots)
{
    for (const auto& root : roots)
        if (pathLiesIn(path, root))
            return root;
    return std::nullopt;
}

}  // namespace geminor
