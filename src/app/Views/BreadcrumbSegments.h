#pragma once
// A source folder's path as the breadcrumb shows it: its volume, then its
// folders, each with a symbol. Qt-free and free of I/O: the volume is asked
// for elsewhere (off the main thread) and handed in.

#include <optional>
#include <string>
#include <vector>

namespace geminor::app {

// The volume that holds a path, as the file system answered for it.
struct BreadcrumbVolume {
    std::string name;        // its label; "Root" or the mount point's last component without one
    std::string mountPoint;  // exactly as the mount table gives it
    friend bool operator==(const BreadcrumbVolume&, const BreadcrumbVolume&) = default;
};

struct BreadcrumbSegment {
    std::string icon;  // a symbol name
    std::string label;
    friend bool operator==(const BreadcrumbSegment&, const BreadcrumbSegment&) = default;
};

// The volume first ("internaldrive" at "/", else "externaldrive"), then one
// segment per component of the path below the mount point (none for the
// mount point itself; the whole path when it does not lie below it).
// Without an answer the volume is "Root" at "/".
std::vector<BreadcrumbSegment> breadcrumbSegments(const std::string& path,
                                                  const std::optional<BreadcrumbVolume>& volume);

// The symbol of one folder name; exact, case-sensitive names only.
std::string breadcrumbIcon(const std::string& component);

}  // namespace geminor::app
