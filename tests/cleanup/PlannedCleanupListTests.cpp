#include "cleanup/PlannedCleanupList.h"

#include "support/CSVRecords.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace geminor {
namespace {

using testing::TempFolder;

std::string golden(const std::string& name)
{
    return testing::readFile(std::string(GEMINOR_FIXTURES_DIR) + "/cleanup/" + name);
}

CleanupItem item(std::string path, std::string primaryPath, std::uint64_t size)
{
    return CleanupItem{std::move(path), "asset", std::move(primaryPath), size};
}

TEST(PlannedCleanupList, EmptySummaryHasHeaderAndCommentsOnly)
{
    TempFolder folder;
    const auto destination = folder / "p.csv";
    writePlannedCleanupList(CleanupSummary{}, AppSettings::CleanupMode::clone, destination);
    EXPECT_EQ(testing::readFile(destination), golden("planned-empty.csv"));
}

// Rows by the NFC form of their path whatever order the plan gives them in
// ("A" before "a"; the decomposed "é" sorts as the composed one, after "f",
// and is written as given); quoting of both paths; the mode word on every
// row; totalBytes as given, not summed; the cross-volume line last.
TEST(PlannedCleanupList, RowsInScalarOrderWithQuotingAndSummaryAsGiven)
{
    CleanupSummary summary;
    summary.filesToProcess = {
        item("/d/f.jpg", "/p/plain name.jpg", 40),
        item("/d/e\u0301.jpg", "/p/e.jpg", 50),
        item("/d/comma,quote\"s.jpg", "/p/cr\rlf\n.jpg", 30),
        item("/d/a.jpg", "/p/a.jpg", 20),
        item("/d/A.jpg", "/p/A.jpg", 10),
    };
    summary.totalBytes = 999;
    summary.crossVolumeCount = 3;
    TempFolder folder;
    const auto destination = folder / "p.csv";
    writePlannedCleanupList(summary, AppSettings::CleanupMode::symlink, destination);
    EXPECT_EQ(testing::readFile(destination), golden("planned-symlink.csv"));
}

TEST(PlannedCleanupList, ModeWordAndBatchedRowsOfALargePlan)
{
    CleanupSummary summary;
    for (int i = 25'000; i-- > 0;) {
        char name[32];
        std::snprintf(name, sizeof name, "/d/%06d", i);
        summary.filesToProcess.push_back(item(name, "/p/x", 1));
    }
    TempFolder folder;
    const auto destination = folder / "p.csv";
    writePlannedCleanupList(summary, AppSettings::CleanupMode::trash, destination);
    const auto lines = testing::splitLines(testing::readFile(destination));
    ASSERT_EQ(lines.size(), 1 + 25'000 + 5u);
    EXPECT_EQ(lines[1], "trash,/d/000000,/p/x,1");
    EXPECT_EQ(lines[10'000], "trash,/d/009999,/p/x,1");
    EXPECT_EQ(lines[25'000], "trash,/d/024999,/p/x,1");
    EXPECT_EQ(lines.back(), "# Size (bytes): 0");
}

// Names that hold line breaks, quotes, commas, semicolons, tabs, formulas
// and bytes that are not UTF-8 read back whole, each in its own cell, and
// none starts a formula, wherever the spreadsheet splits cells.
TEST(PlannedCleanupList, HostileNamesStayInTheirCells)
{
    CleanupSummary summary;
    std::vector<testing::CSVRecord> expected;
    for (const auto& name : testing::hostileNames()) {
        summary.filesToProcess.push_back(item(name, "/p/" + name, 7));
        expected.push_back({"trash", testing::neutralisedCell(name), "/p/" + name, "7"});
    }
    TempFolder folder;
    const auto destination = folder / "p.csv";
    writePlannedCleanupList(summary, AppSettings::CleanupMode::trash, destination);
    const auto text = testing::readFile(destination);
    const std::vector<testing::CSVRecord> comments = {{""},
                                                      {"# Planned cleanup (not yet run)"},
                                                      {"# Mode: trash"},
                                                      {"# Files: " + std::to_string(expected.size())},
                                                      {"# Size (bytes): 0"}};
    std::sort(expected.begin(), expected.end());
    for (const auto& reader : testing::spreadsheetReaders) {
        SCOPED_TRACE(reader.name);
        auto parsed = testing::parseCSV(text, reader.separators);
        ASSERT_TRUE(parsed) << text;
        ASSERT_EQ(parsed->size(), 1 + expected.size() + 5) << text;
        EXPECT_EQ(parsed->front(), (testing::CSVRecord{"Action", "File", "Primary", "Size (bytes)"}));
        EXPECT_EQ(std::vector<testing::CSVRecord>(parsed->end() - 5, parsed->end()), comments);
        // The rows follow the NFC order of the names; compared as a whole.
        std::vector<testing::CSVRecord> rows(parsed->begin() + 1, parsed->end() - 5);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, expected);
    }
}

// A new list is made as any program makes a file in the folder the user
// chose: 0666 less the umask, never wider.
TEST(PlannedCleanupList, ANewListIsMadeWithTheUmask)
{
    TempFolder folder;
    for (const mode_t mask : {022, 077, 002}) {
        SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
        testing::ScopedUmask umask(mask);
        const auto destination = folder / (std::to_string(mask) + ".csv");
        writePlannedCleanupList(CleanupSummary{}, AppSettings::CleanupMode::trash, destination);
        struct stat info {};
        ASSERT_EQ(::stat(destination.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
    }
}

// Choosing an existing file replaces it whole, keeping its permissions, and
// leaves no temporary file beside it.
TEST(PlannedCleanupList, ReplacesAnExistingFileWhole)
{
    TempFolder folder;
    const auto destination = folder / "p.csv";
    testing::writeFile(destination, std::string(100'000, 'x'));
    ::chmod(destination.c_str(), 0640);
    writePlannedCleanupList(CleanupSummary{}, AppSettings::CleanupMode::clone, destination);
    EXPECT_EQ(testing::readFile(destination), golden("planned-empty.csv"));
    struct stat info {};
    ASSERT_EQ(::stat(destination.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// The list is built beside the chosen file, so a write that cannot happen
// never truncates what the user chose to replace.
TEST(PlannedCleanupList, FailedWriteLeavesTheChosenFileAsItWas)
{
    TempFolder folder;
    const auto locked = folder / "locked";
    std::filesystem::create_directory(locked);
    const auto destination = locked / "p.csv";
    testing::writeFile(destination, "old contents");
    // Writable itself, in a folder where nothing can be created.
    ::chmod(destination.c_str(), 0666);
    ::chmod(locked.c_str(), 0555);
    auto outcome = testing::runUnprivileged([&]() -> std::string {
        try {
            writePlannedCleanupList(CleanupSummary{}, AppSettings::CleanupMode::trash, destination);
            return "written";
        } catch (const std::system_error& error) {
            return error.what();
        }
    });
    ::chmod(locked.c_str(), 0755);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, destination.string() + ": Permission denied");
    EXPECT_EQ(testing::readFile(destination), "old contents");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(locked), {}), 1);
}

}  // namespace
}  // namespace geminor
