#include "platform/PathComponents.h"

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

}  // namespace geminor::platform
