#pragma once

#include "platform/FileRecord.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace geminor {

// One state of a file. Two stamps are equal only when all three fields are
// exactly equal; an `mtime` that is not a number equals nothing, itself
// included (plain floating-point comparison gives exactly that).
struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    double mtime = 0;  // seconds since 1970-01-01 UTC, fraction kept

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of a file as its record describes it.
inline FileStamp stampOf(const platform::FileRecord& record)
{
    return FileStamp{record.fileSize, record.inode, record.modificationDate.timeIntervalSince1970()};
}

// Whether two stamps describe the same file content: same size and inode,
// modification times less than a millisecond apart.
inline bool stampsMatch(const FileStamp& a, const FileStamp& b)
{
    return a.size == b.size && a.inode == b.inode && std::fabs(a.mtime - b.mtime) < 0.001;
}

// Bytes of a file read ahead of its hash, with the stamp the file had then.
struct PreRead {
    std::vector<std::uint8_t> data;
    FileStamp stamp;
};

}  // namespace geminor
