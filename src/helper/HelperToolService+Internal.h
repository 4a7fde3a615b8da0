#pragma once

// Shared by the files of HelperToolService only.

#include "helper/HelperToolService.h"

#include <string>

namespace geminor::helper::detail {

// A path argument after standardization, and whether the helper may use it:
// absolute, and free of NUL bytes (which would cut the path short in a
// system call).
struct PathArgument {
    std::string path;
    bool usable = false;
};

inline PathArgument pathArgument(const std::string& sent)
{
    std::string path = standardizePath(sent);
    bool usable = !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
    return {std::move(path), usable};
}

}  // namespace geminor::helper::detail
