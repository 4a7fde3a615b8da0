#pragma once

// Pieces shared by the FileServices sources; not part of its interface.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace geminor::fileservices {

// The text after the last "." of a path component; empty when there is none
// or when the only "." begins the name (".profile" has no extension).
inline std::string_view pathExtension(std::string_view component)
{
    std::size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return component.substr(dot + 1);
}

// Whether `extension`, lower-cased (ASCII), is a package / library-package
// extension. No allocation.
bool isPackageExtension(std::string_view extension);
bool isLibraryPackageExtension(std::string_view extension);

}  // namespace geminor::fileservices
