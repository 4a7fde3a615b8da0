#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace geminor {

// Equal blocks ("lines") in a reserved range of address space, handed out and
// taken back one at a time, for SQLite's page cache: a scan's batch keeps
// thousands of pages to its commit, and from the heap they would sit between
// the scan's own short-lived blocks, pinning the room those leave behind. Here
// the pages lie together, apart from the heap, and the room of a group of
// lines goes back to the system as soon as the last of them is given back.
// Lines not yet handed out are never touched, so they cost no memory.
// Thread-safe.
class PageLines {
public:
    // `lineSize` bytes a line, a multiple of 8; room for at most
    // `reservedBytes` of them. The range is reserved without memory behind
    // it; when even that is refused, every take() answers null.
    PageLines(std::size_t lineSize, std::size_t reservedBytes);
    ~PageLines();
    PageLines(const PageLines&) = delete;
    PageLines& operator=(const PageLines&) = delete;

    // A line, or null when the range is full (or can't be made writable):
    // the caller takes its block elsewhere then.
    void* take();
    // Gives back a line this object handed out.
    void give(void* line);
    // Whether `block` is one of this object's lines.
    bool owns(const void* block) const
    {
        const auto* at = static_cast<const char*>(block);
        return base_ != nullptr && at >= base_ && at < base_ + groupCount_ * groupBytes_;
    }
    // Whether the range could be reserved.
    bool reserved() const { return base_ != nullptr; }
    std::size_t lineSize() const { return lineSize_; }
    std::size_t linesInUse() const;
    // The lines of one group: the unit that is made writable and handed back.
    static constexpr std::uint32_t linesPerGroup = 64;

private:
    struct Group {
        std::uint32_t freeLine = UINT32_MAX;  // the chain of given-back lines, through their first bytes
        std::uint32_t handedOut = 0;          // lines taken so far from the untouched end
        std::uint32_t inUse = 0;
        bool writable = false;
    };
    void* lineAt(std::size_t group, std::uint32_t line) const
    {
        return base_ + group * groupBytes_ + static_cast<std::size_t>(line) * lineSize_;
    }

    std::size_t lineSize_;
    std::size_t groupBytes_;
    std::size_t groupCount_ = 0;
    std::size_t mappedBytes_ = 0;
    char* base_ = nullptr;
    mutable std::mutex lock_;
    std::vector<Group> groups_;      // guarded by lock_
    std::set<std::size_t> withRoom_;  // groups with a line to spare, lowest first; guarded by lock_
    std::size_t linesInUse_ = 0;     // guarded by lock_
};

// Gives SQLite's page cache lines of its own (PageLines, for pages of the
// default size) and leaves every other block of SQLite's to its usual
// allocator. Takes effect only before SQLite is first used in the process;
// later calls, and calls once SQLite is in use, change nothing. True when the
// lines are in place.
bool installSQLitePageMemory();
// The lines in place, or null.
const PageLines* sqlitePageLines();

}  // namespace geminor
