/*
 * Splits a folder path into labelled symbols, starting with the volume that holds it. The part of
 * the path up to the mount point is replaced by the volume's segment, and what remains is cut at
 * its slashes, each piece getting its symbol from a small table of folder names.
 */
#include "app/Views/BreadcrumbSegments.h"

#include <array>
#include <string_view>
#include <utility>

namespace geminor::app {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kFolderIcons{{
    {"Users", "person.2"},
    {"Applications", "app.badge"},
    {"Library", "books.vertical"},
    {"Documents", "doc"},
    {"Desktop", "desktopcomputer"},
    {"Downloads", "arrow.down.circle"},
    {"Pictures", "photo"},
    {"Movies", "film"},
    {"Music", "music.note"},
}};

}  // namespace

std::string breadcrumbIcon(const std::string& component)
{
    for (const auto& [name, icon] : kFolderIcons) {
        if (name == component)
            return std::string(icon);
    }
    return "folder";
}

std::vector<BreadcrumbSegment> breadcrumbSegments(const std::string& path,
                                                  const std::optional<BreadcrumbVolume>& volume)
{
    const BreadcrumbVolume shown = volume.value_or(BreadcrumbVolume{"Root", "/"});
    std::vector<BreadcrumbSegment> segments;
    segments.push_back({shown.mountPoint == "/" ? "internaldrive" : "externaldrive", shown.name});

    std::string rest = path;
    if (shown.mountPoint != "/") {
        // The closing slash makes the match stop at a whole component: "/Volumes/A" must not claim
        // "/Volumes/AB/x". For "/Volumes/A/x" the rest becomes "/x".
        std::string prefix = shown.mountPoint;
        if (prefix.empty() || prefix.back() != '/')
            prefix += '/';
        // The mount point itself is the volume's root: the volume alone, not
        // the volume followed by the path it is mounted at.
        if (path.starts_with(prefix))
            rest = "/" + path.substr(prefix.size());
        else if (path + '/' == prefix)
            rest.clear();
    }

    std::size_t start = 0;
    while (start <= rest.size()) {
        const auto slash = rest.find('/', start);
        const auto end = slash == std::string::npos ? rest.size() : slash;
        // Empty pieces are skipped, so leading, doubled and trailing slashes add no segment:
        // "/a//b/" gives "a" and "b".
        if (end > start) {
            std::string component = rest.substr(start, end - start);
            // Braced initialisers run left to right, so the icon is looked up before the component
            // is moved away.
            segments.push_back({breadcrumbIcon(component), std::move(component)});
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return segments;
}

}  // namespace geminor::app
