#include "platform/PathComponents.h"

#include "platform/ControlCharacters.h"

namespace geminor::platform {

std::string lastPathComponent(std::string_view path)
{
    auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos)
        return path.empty() ? std::string() : std::string("/");
    auto slash = path.find_last_of('/', end);
    auto start = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(path.substr(start, end + 1 - start));
}

std::string nameWithTag(std::string_view name, std::string_view tag, std::size_t limit)
{
    std::string_view stem = name;
    std::string_view extension;
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && name.size() - dot + tag.size() < limit) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    const std::size_t room = limit - tag.size() - extension.size();
    std::string shortened(stem.size() <= room ? stem : prefixAtCharacterBoundary(stem, room));
    // Not UTF-8 at all: bytes are all there is to go by.
    if (shortened.empty() && !stem.empty())
        shortened = std::string(stem.substr(0, room));
    return shortened + std::string(tag) + std::string(extension);
}

}  // namespace geminor::platform
