/*
 * Exercises a pool of fixed-size lines cut from a reserved address range, and a SQLite database
 * whose pages live in that pool. The PageLines tests take lines, write into them and give them
 * back, and ask the kernel through mincore whether the memory behind a group of lines is still
 * held. The database test follows the shared pool's count of lines in use through a large batch, a
 * close and a reopen. Writing comes before the residency checks, since untouched memory is not
 * resident.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include "DatabaseFixture.h"
#include "scan/database/SQLitePageMemory.h"

namespace geminor::test {
namespace {

constexpr std::size_t lineSize = 4360;  // a page of 4096 bytes and SQLite's headers for it

std::size_t memoryPageSize()
{
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// How many of the memory pages wholly inside [start, start + bytes) are resident.
std::size_t residentPages(const void* start, std::size_t bytes)
{
    const auto page = memoryPageSize();
    // The start is rounded up and the end down. With pages of 4096 bytes, 10000 bytes from address
    // 5000 shrink to 8192 up to 12288, so one page is counted.
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) / page * page;
    // A range holding no whole page can end below its rounded start, and the unsigned difference
    // would wrap around.
    if (end <= first)
        return 0;
    std::vector<unsigned char> states((end - first) / page);
    if (::mincore(reinterpret_cast<void*>(first), end - first, states.data()) != 0)
        return 0;
    std::size_t resident = 0;
    // Only the lowest bit of each byte tells residency, so the rest is masked off.
    for (auto state : states)
        resident += state & 1;
    return resident;
}

}  // namespace

TEST(PageLines, LinesAreApartWritableAndTakenBackForReuse)
{
    PageLines lines(lineSize, 16 * 1024 * 1024);
    ASSERT_TRUE(lines.reserved());
    std::vector<char*> taken;
    for (std::uint32_t i = 0; i < 3 * PageLines::linesPerGroup; ++i) {
        auto* line = static_cast<char*>(lines.take());
        ASSERT_NE(line, nullptr);
        ASSERT_TRUE(lines.owns(line));
        std::memset(line, static_cast<int>(i & 0x7f), lineSize);
        taken.push_back(line);
    }
    EXPECT_EQ(lines.linesInUse(), taken.size());
    // No line overlaps another: each still holds what was written into it.
    for (std::size_t i = 0; i < taken.size(); ++i)
        for (std::size_t at : {std::size_t{0}, lineSize / 2, lineSize - 1})
            ASSERT_EQ(taken[i][at], static_cast<char>(i & 0x7f)) << "line " << i;
    // The fill byte repeats every 128 lines, so two such lines at one address would pass the check
    // above; comparing the addresses settles it.
    std::set<char*> distinct(taken.begin(), taken.end());
    EXPECT_EQ(distinct.size(), taken.size());

    // A line given back is the next one handed out.
    lines.give(taken[5]);
    EXPECT_EQ(lines.take(), taken[5]);
    char outside = 0;
    EXPECT_FALSE(lines.owns(&outside));
    EXPECT_FALSE(lines.owns(nullptr));
}

TEST(PageLines, AGroupWhoseLinesAreAllGivenBackGoesBackToTheSystem)
{
    PageLines lines(lineSize, 16 * 1024 * 1024);
    ASSERT_TRUE(lines.reserved());
    std::vector<void*> first;
    std::vector<void*> second;
    // The first group has to be used up before the second is begun, or neither list would stand
    // for one group.
    for (std::uint32_t i = 0; i < PageLines::linesPerGroup; ++i)
        first.push_back(lines.take());
    for (std::uint32_t i = 0; i < PageLines::linesPerGroup; ++i)
        second.push_back(lines.take());
    for (void* line : first)
        std::memset(line, 1, lineSize);
    for (void* line : second)
        std::memset(line, 2, lineSize);
    const auto groupBytes = PageLines::linesPerGroup * lineSize;
    ASSERT_GT(residentPages(first.front(), groupBytes), 0u);

    // All but one line of the first group back: its pages stay.
    for (std::size_t i = 1; i < first.size(); ++i)
        lines.give(first[i]);
    EXPECT_GT(residentPages(first.front(), groupBytes), 0u);
    // The group's last line in use goes back here, which is what releases its memory.
    lines.give(first.front());
    EXPECT_EQ(residentPages(first.front(), groupBytes - memoryPageSize()), 0u) << "the emptied group stays resident";
    EXPECT_GT(residentPages(second.front(), groupBytes), 0u) << "the group still in use was handed back";
    EXPECT_EQ(lines.linesInUse(), PageLines::linesPerGroup);

    // The emptied group is used again, lowest first, and reads as written.
    auto* again = static_cast<char*>(lines.take());
    EXPECT_EQ(again, first.front());
    std::memset(again, 3, lineSize);
    EXPECT_EQ(again[lineSize - 1], 3);
    EXPECT_EQ(static_cast<char*>(second.back())[0], 2);
}

TEST(PageLines, AFullRangeRefusesAndAnUnreservableOneHandsOutNothing)
{
    // The eight pages on top of two groups are too few for a third, so taking ends with null after
    // exactly two.
    PageLines lines(lineSize, 2 * PageLines::linesPerGroup * lineSize + 8 * memoryPageSize());
    ASSERT_TRUE(lines.reserved());
    std::vector<void*> taken;
    while (void* line = lines.take())
        taken.push_back(line);
    EXPECT_EQ(taken.size(), 2u * PageLines::linesPerGroup);
    lines.give(taken.back());
    EXPECT_EQ(lines.take(), taken.back());

    PageLines none(lineSize, lineSize);  // less than one group
    EXPECT_FALSE(none.reserved());
    EXPECT_EQ(none.take(), nullptr);
}

// The database's pages come from the lines, and its data reads back whole
// after a batch that held thousands of them, a shrink and a reopen.
class SQLitePageMemoryDatabase : public DatabaseFixture {};

TEST_F(SQLitePageMemoryDatabase, TheDatabasesPagesLieInTheLinesAndGoBackWhenItCloses)
{
    auto& db = open();
    const PageLines* lines = sqlitePageLines();
    if (lines == nullptr)
        GTEST_SKIP() << "SQLite was in use in this process before the first database opened";
    // Counted with the database already open, so its first pages are in the number and the count
    // after closing may be lower.
    const auto before = lines->linesInUse();
    db.beginLargeCache();
    db.beginBatch();
    // Paths of at least 205 characters times 6000 make about 1.2 MB, some 300 pages of 4096 bytes,
    // which clears the 200 lines expected below.
    const std::string directory = "/r/" + std::string(200, 'f') + "/";
    constexpr int files = 6000;
    for (int i = 0; i < files; ++i) {
        const auto id = "asset-" + std::to_string(i);
        const auto path = directory + std::to_string(i);
        // The write may run after this turn of the loop, so it holds copies of id and path.
        db.queueWrite([&db, id, path, i] {
            db.insertAsset(path, std::nullopt, id, ContentHashes{.md5 = digestOf(id)},
                           static_cast<std::uint64_t>(1000 + i), platform::Date(1000.0));
        });
    }
    ASSERT_TRUE(db.endBatch());
    EXPECT_GT(lines->linesInUse(), before + 200) << "the batch's pages are not in the lines";
    db.endLargeCache();
    database.reset();
    EXPECT_LE(lines->linesInUse(), before) << "the closed database's pages were not given back";

    auto& reopened = open();
    const auto rows = reopened.loadFullCache();
    EXPECT_EQ(rows.paths.size(), static_cast<std::size_t>(files));
    std::set<std::string> paths;
    for (const auto& row : rows.paths)
        paths.insert(row.path);
    EXPECT_TRUE(paths.contains(directory + "0"));
    EXPECT_TRUE(paths.contains(directory + std::to_string(files - 1)));
}

}  // namespace geminor::test
