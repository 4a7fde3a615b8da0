/*
 * Cuts path strings into display and file names by text alone, without touching the file system.
 * distinguishingNames splits each path once, last component first, then lengthens clashing names
 * round by round until a round changes nothing. The split parts are views into the caller's
 * strings, so those must stay alive and unchanged meanwhile. nameWithTag stands apart and counts
 * bytes to fit a limit.
 */
#include "platform/PathComponents.h"

#include "platform/ControlCharacters.h"

namespace geminor::platform {

std::string lastPathComponent(std::string_view path)
{
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos)
        return path.empty() ? std::string() : std::string("/");
    // For "/a/b/" end is 3 and slash is 2, so start is 3 and the one byte "b" is taken.
    auto slash = path.find_last_of('/', end);
    auto start = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(path.substr(start, end + 1 - start));
}

namespace {

// The path's components, last first; trailing and repeated slashes ignored.
std::vector<std::string_view> componentsLastFirst(std::string_view path)
{
    std::vector<std::string_view> components;
    std::size_t end = path.size();
    while (end > 0) {
        const auto last = path.find_last_not_of('/', end - 1);
        if (last == std::string_view::npos)
            break;
        const auto slash = path.find_last_of('/', last);
        const auto start = slash == std::string_view::npos ? 0 : slash + 1;
        components.push_back(path.substr(start, last + 1 - start));
        // start lies before the old end, so end shrinks each round and the loop finishes.
        end = start;
    }
    return components;
}

// The last `count` components joined by "/"; past the first: the whole path.
std::string lastComponents(std::string_view path, const std::vector<std::string_view>& components, std::size_t count)
{
    if (components.empty())
        return lastPathComponent(path);
    if (count > components.size())
        return std::string(path.substr(0, path.find_last_not_of('/') + 1));
    std::string name;
    // Components are stored last first, so counting the index down gives reading order.
    for (std::size_t index = count; index-- > 0;) {
        name += components[index];
        if (index > 0)
            name += '/';
    }
    return name;
}

}  // namespace

std::vector<std::string> distinguishingNames(const std::vector<std::string>& paths)
{
    std::vector<std::vector<std::string_view>> components;
    components.reserve(paths.size());
    for (const auto& path : paths)
        components.push_back(componentsLastFirst(path));
    std::vector<std::size_t> shown(paths.size(), 1);
    std::vector<std::string> names(paths.size());
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t index = 0; index < paths.size(); ++index)
            names[index] = lastComponents(paths[index], components[index], shown[index]);
        // Every path that shares its name with another path shows one more
        // component, while it has one.
        for (std::size_t index = 0; index < paths.size(); ++index) {
            for (std::size_t other = 0; other < paths.size(); ++other) {
                // Equal paths are skipped because no number of components could tell them apart.
                if (names[other] != names[index] || paths[other] == paths[index])
                    continue;
                // The count may reach one past the components, which stands for the whole path.
                // "/photos" and "/a/photos" both start as "photos"; both counts grow to 2, giving
                // "/photos" and "a/photos", and the next round changes nothing.
                if (shown[index] <= components[index].size()) {
                    ++shown[index];
                    changed = true;
                }
                break;
            }
        }
    }
    return names;
}

std::string nameWithTag(std::string_view name, std::string_view tag, std::size_t limit)
{
    std::string_view stem = name;
    std::string_view extension;
    const auto dot = name.rfind('.');
    // The extension length includes its dot, and the strict comparison leaves at least one byte
    // for the stem.
    if (dot != std::string_view::npos && dot != 0 && name.size() - dot + tag.size() < limit) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    // The subtraction is unsigned, so it relies on the tag being shorter than the limit. With
    // "photo.jpg", ".2" and limit 10, room is 10 - 2 - 4 = 4 and the result is "phot.2.jpg".
    const std::size_t room = limit - tag.size() - extension.size();
    std::string shortened(stem.size() <= room ? stem : prefixAtCharacterBoundary(stem, room));
    // Not UTF-8 at all: bytes are all there is to go by.
    if (shortened.empty() && !stem.empty())
        shortened = std::string(stem.substr(0, room));
    return shortened + std::string(tag) + std::string(extension);
}

}  // namespace geminor::platform
