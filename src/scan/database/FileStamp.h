#pragma once

#include "foundation/FileServices.h"
#include "platform/DigestValue.h"
#include "platform/FileRecord.h"
#include "scan/database/HashKind.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace geminor {

// One state of a file. Two stamps are equal only when all fields are exactly
// equal; an `mtime` that is not a number equals nothing, itself included
// (plain floating-point comparison gives exactly that).
struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    double mtime = 0;  // seconds since 1970-01-01 UTC, fraction kept
    // The status-change time in nanoseconds since 1970. A program can put a
    // rewritten file's modification time back, never this: it tells such a
    // file from an unchanged one. None where the stamp's source does not give
    // it (a listing, a NAS agent's answer, a hash stored before it was kept).
    std::optional<std::int64_t> changeTime{};

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of a file as its record describes it (no status-change time).
inline FileStamp stampOf(const platform::FileRecord& record)
{
    return FileStamp{record.fileSize, record.inode, record.modificationDate.timeIntervalSince1970()};
}

// The stamp of a file as its status describes it, status-change time included.
inline FileStamp stampOf(const FileServices::StatResult& status)
{
    return FileStamp{status.fileSize, status.inode, status.modDateEpoch, status.changeTime};
}

// The file's stamp as FileServices::stat sees it (links followed); none when
// the status cannot be read.
inline std::optional<FileStamp> currentStamp(const std::string& path)
{
    auto status = FileServices::stat(path);
    if (!status)
        return std::nullopt;
    return stampOf(*status);
}

// Whether two stamps describe the same file content: same size and inode,
// modification times less than a millisecond apart, and the same
// status-change time (a stamp that has one matches no stamp without).
inline bool stampsMatch(const FileStamp& a, const FileStamp& b)
{
    return a.size == b.size && a.inode == b.inode && std::fabs(a.mtime - b.mtime) < 0.001 &&
           a.changeTime == b.changeTime;
}

// Leaves the elements a vector grows by uninitialised, for buffers that a
// read fills at once: zeroing megabytes first would cost as much as the read.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* where) noexcept(std::is_nothrow_default_constructible_v<U>)
    {
        ::new (static_cast<void*>(where)) U;
    }
    template <class U, class... Arguments>
    void construct(U* where, Arguments&&... arguments)
    {
        ::new (static_cast<void*>(where)) U(std::forward<Arguments>(arguments)...);
    }
};

using ByteBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// A whole-file hash computed ahead of the checks that need it.
struct AheadHash {
    HashKind kind = HashKind::sha256;
    platform::DigestValue digest;
};

// A file read ahead of its hash, with the stamp the file had before and
// after the read: its bytes, or, when `hash` is set, their hash alone
// (`data` is then empty).
struct PreRead {
    ByteBuffer data;
    FileStamp stamp;
    std::optional<AheadHash> hash{};
};

}  // namespace geminor
