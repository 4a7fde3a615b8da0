#include "scan/database/SQLitePageMemory.h"

#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace geminor {

PageLines::PageLines(std::size_t lineSize, std::size_t reservedBytes) : lineSize_(lineSize)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    groupBytes_ = (lineSize_ * linesPerGroup + page - 1) / page * page;
    const std::size_t groups = reservedBytes / groupBytes_;
    if (groups == 0)
        return;
    // Address space only: no access, so nothing is counted against the
    // system's memory until a group is made writable.
    void* range = ::mmap(nullptr, groups * groupBytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED)
        return;
    base_ = static_cast<char*>(range);
    groupCount_ = groups;
    mappedBytes_ = groups * groupBytes_;
    groups_.resize(groups);
}

PageLines::~PageLines()
{
    if (base_ != nullptr)
        ::munmap(base_, mappedBytes_);
}

void* PageLines::take()
{
    std::lock_guard guard(lock_);
    if (base_ == nullptr)
        return nullptr;
    // The lowest group with room, or the first never used: keeping the lines
    // low lets the groups above empty and go back.
    std::size_t index = withRoom_.empty() ? groupCount_ : *withRoom_.begin();
    if (index == groupCount_) {
        const auto fresh = std::find_if(groups_.begin(), groups_.end(),
                                        [](const Group& group) { return group.inUse == 0; });
        if (fresh == groups_.end())
            return nullptr;
        index = static_cast<std::size_t>(fresh - groups_.begin());
    }
    Group& group = groups_[index];
    if (!group.writable) {
        if (::mprotect(base_ + index * groupBytes_, groupBytes_, PROT_READ | PROT_WRITE) != 0)
            return nullptr;
        group.writable = true;
    }
    void* line = nullptr;
    if (group.freeLine != UINT32_MAX) {
        line = lineAt(index, group.freeLine);
        std::memcpy(&group.freeLine, line, sizeof group.freeLine);
    } else {
        line = lineAt(index, group.handedOut++);
    }
    ++group.inUse;
    ++linesInUse_;
    if (group.inUse == linesPerGroup)
        withRoom_.erase(index);
    else
        withRoom_.insert(index);
    return line;
}

void PageLines::give(void* line)
{
    std::lock_guard guard(lock_);
    const auto offset = static_cast<std::size_t>(static_cast<char*>(line) - base_);
    const std::size_t index = offset / groupBytes_;
    Group& group = groups_[index];
    --linesInUse_;
    if (--group.inUse == 0) {
        // The whole group is free: its memory goes back to the system, and
        // its lines start untouched again.
        ::madvise(base_ + index * groupBytes_, groupBytes_, MADV_DONTNEED);
        group.freeLine = UINT32_MAX;
        group.handedOut = 0;
        withRoom_.erase(index);
        return;
    }
    const auto number = static_cast<std::uint32_t>((offset % groupBytes_) / lineSize_);
    std::memcpy(line, &group.freeLine, sizeof group.freeLine);
    group.freeLine = number;
    withRoom_.insert(index);
}

std::size_t PageLines::linesInUse() const
{
    std::lock_guard guard(lock_);
    return linesInUse_;
}

namespace {

// The database's pages are SQLite's default size; pages of any other size
// come from the usual allocator.
constexpr std::size_t pageSize = 4096;
// Room for four times the page cache a scan allows itself; beyond it the
// pages come from the usual allocator.
constexpr std::size_t reservedBytes = std::size_t{1} << 30;

sqlite3_mem_methods usual{};
PageLines* lines = nullptr;

void* allocate(int bytes)
{
    if (static_cast<std::size_t>(bytes) == lines->lineSize())
        if (void* line = lines->take())
            return line;
    return usual.xMalloc(bytes);
}

void release(void* block)
{
    if (lines->owns(block))
        lines->give(block);
    else
        usual.xFree(block);
}

int sizeOf(void* block)
{
    return lines->owns(block) ? static_cast<int>(lines->lineSize()) : usual.xSize(block);
}

void* reallocate(void* block, int bytes)
{
    if (!lines->owns(block))
        return usual.xRealloc(block, bytes);
    if (static_cast<std::size_t>(bytes) == lines->lineSize())
        return block;
    void* moved = usual.xMalloc(bytes);
    if (moved == nullptr)
        return nullptr;  // SQLite keeps the old block
    std::memcpy(moved, block, std::min(lines->lineSize(), static_cast<std::size_t>(bytes)));
    lines->give(block);
    return moved;
}

int roundUp(int bytes)
{
    return usual.xRoundup(bytes);
}

int initialize(void*)
{
    return usual.xInit(usual.pAppData);
}

void shutDown(void*)
{
    usual.xShutdown(usual.pAppData);
}

bool install()
{
    int headerSize = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &headerSize) != SQLITE_OK ||
        sqlite3_config(SQLITE_CONFIG_GETMALLOC, &usual) != SQLITE_OK)
        return false;
    // The size of each block the page cache asks for: the page and SQLite's
    // headers for it, in 8-byte units as SQLite rounds it.
    const std::size_t lineSize = (pageSize + static_cast<std::size_t>(headerSize) + 7) / 8 * 8;
    auto* made = new PageLines(lineSize, reservedBytes);  // lives as long as SQLite may use it: to the end
    if (!made->reserved()) {
        delete made;
        return false;
    }
    lines = made;
    static const sqlite3_mem_methods methods{allocate, release, reallocate, sizeOf, roundUp,
                                            initialize, shutDown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
        lines = nullptr;
        delete made;
        return false;
    }
    return true;
}

}  // namespace

bool installSQLitePageMemory()
{
    static const bool installed = install();
    return installed;
}

const PageLines* sqlitePageLines()
{
    return lines;
}

}  // namespace geminor
