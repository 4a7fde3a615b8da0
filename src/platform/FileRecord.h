#pragma once

#include "platform/Date.h"

#include <cstdint>
#include <string>

namespace geminor::platform {

// What a listing found at a path, as far as the scan cares: a link, a folder,
// or a file (anything else, devices and fifos included).
enum class FileKind : std::uint8_t { file, symbolicLink, directory };

// One file's identity and state as a listing saw it: what the folder walk,
// the helper's listing, a NAS agent's listing and the scan's stages all hand
// on. Plain value.
struct FileRecord {
    std::string path{};                // absolute
    std::uint64_t fileSize = 0;        // of the entry itself (a link's own size)
    Date modificationDate{};           // of the entry itself
    // From stat with links followed (a link carries its target's numbers);
    // both 0 when unknown (a dangling link, a listing that gives none). The
    // device is the low 32 bits of the kernel's device number.
    std::int32_t deviceID = 0;
    std::uint64_t inode = 0;
    FileKind kind = FileKind::file;
    bool isInProtectedContainer = false;  // inside a library package: protected from cleanup

    bool isSymbolicLink() const { return kind == FileKind::symbolicLink; }
    bool isDirectory() const { return kind == FileKind::directory; }

    friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

// Whether a listing leaves out an entry of `kind` and `fileSize` for being
// smaller than `minimumFileSize` (0: no minimum). Links and folders are never
// left out: their own size says nothing about a file's content. The one rule
// every listing (the walk, the helper's, a NAS agent's) applies.
constexpr bool isBelowMinimumSize(FileKind kind, std::uint64_t fileSize, std::uint64_t minimumFileSize)
{
    return kind == FileKind::file && fileSize < minimumFileSize;
}

}  // namespace geminor::platform
