// The reports through the cleanup driver, as the window's commands make them:
// the duplicates report and the planned-cleanup list of a scanned tree, and
// the export of a run's report, each through a save panel that answers the
// driver's path.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "CleanupFlowSupport.h"
#include "support/TestFiles.h"

namespace geminor::test {
namespace {

namespace fs = std::filesystem;
using geminor::testing::readFile;
using geminor::testing::splitLines;

// The reports need a finished scan, so the tests here call scannedTree after REQUIRE_DRIVER and
// then run the driver again on the same tree. Nothing is shared between tests but what CleanupFlow
// sets up.
class CleanupReportsDriver : public CleanupFlow {
protected:
    // Two sets of three copies of 100 KiB and more, scanned with full SHA-256.
    std::string scannedTree()
    {
        // 102'400 bytes is 100 * 1024, the same figure as the --minimum-size of the duplicates
        // test, so a file of exactly that size must still be listed there.
        const auto tree = makeSets(work / "tree", 2, 3, 102'400);
        // EXPECT and not ASSERT, because a function that returns a value cannot use gtest's fatal
        // checks; a failed scan therefore shows again in the caller's own assertions.
        EXPECT_EQ(runDriver({"--scan", "--no-clean", "--hash-method", "sha256", tree}).status, 0);
        return tree;
    }
};

TEST_F(CleanupReportsDriver, ExportDuplicatesWritesEverySetPrimaryFirst)
{
    REQUIRE_DRIVER();
    const auto tree = scannedTree();
    const auto report = (work / "d.csv").string();
    const auto run = runDriver({"--minimum-size", "102400", "--export-duplicates", report, tree});
    ASSERT_EQ(run.status, 0) << run.output;
    const auto bytes = readFile(report);
    // The UTF-8 byte order mark comes first; it is cut off before the split, or the header
    // comparison below would fail on it.
    ASSERT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    ASSERT_EQ(bytes.back(), '\n');
    const auto lines = splitLines(bytes.substr(3));
    // One header, 2 * 3 = 6 path rows and 5 closing lines: 12 in all, at indexes 0 to 11.
    ASSERT_EQ(lines.size(), 1 + 6 + 5u) << bytes;
    EXPECT_EQ(lines[0], "Set,Match Hash,File,Size (bytes),Primary,Clone,Full Hash");
    for (std::size_t set = 0; set < 2; ++set) {
        SCOPED_TRACE(set);
        const auto& first = lines[1 + set * 3];
        // The inner find gives the first comma and the outer one the second, which leaves the set
        // number and the match hash, such as "1,sha256:" and 64 hex digits.
        const auto fields = first.substr(0, first.find(',', first.find(',') + 1));
        EXPECT_TRUE(std::regex_match(fields, std::regex(std::to_string(set + 1) + ",sha256:[0-9a-f]{64}"))) << first;
        // Both Primary and Clone are followed by another column, so the search in the other two
        // rows also fails on a "yes" in the Clone column.
        EXPECT_NE(first.find(",yes,"), std::string::npos) << first;
        for (std::size_t row = 2; row <= 3; ++row)
            EXPECT_EQ(lines[set * 3 + row].find(",yes,"), std::string::npos) << lines[set * 3 + row];
    }
    EXPECT_EQ(lines[8], "# Duplicates report");
    EXPECT_EQ(lines[9], "# Sets: 2");
    EXPECT_EQ(lines[10], "# Paths: 6");
    EXPECT_EQ(lines[11], "# Shown in the list: minimum file size 100 KB");
    EXPECT_TRUE(logHas("Duplicates report exported: 2 sets, 6 paths to " + report));
}

TEST_F(CleanupReportsDriver, PlannedListDescribesTheRunWithoutCleaning)
{
    REQUIRE_DRIVER();
    const auto tree = scannedTree();
    // Taken before the run and compared at the end: a planned list must leave each file's content
    // as it was.
    const auto before = hashesOf(tree);
    const auto list = (work / "p.csv").string();
    const auto run = runDriver({"--mode", "clone", "--planned-list", list, tree});
    ASSERT_EQ(run.status, 0) << run.output;
    const auto lines = splitLines(readFile(list).substr(3));
    // Two sets of three leave 2 * (3 - 1) = 4 copies to clean; an empty line and four notes
    // follow.
    ASSERT_EQ(lines.size(), 1 + 4 + 5u);
    EXPECT_EQ(lines[0], "Action,File,Primary,Size (bytes)");
    std::uint64_t total = 0;
    std::vector<std::string> files;
    for (std::size_t row = 1; row <= 4; ++row) {
        SCOPED_TRACE(lines[row]);
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test.
        ASSERT_EQ(lines[row].rfind("clone," + tree + "/c", 0), 0u);
        // "clone," is 6 characters long, so the path runs from index 6 to the next comma; this
        // holds while the path has no comma.
        files.push_back(lines[row].substr(6, lines[row].find(',', 6) - 6));
        total += std::stoull(lines[row].substr(lines[row].rfind(',') + 1));
    }
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "# Planned cleanup (not yet run)");
    EXPECT_EQ(lines[7], "# Mode: clone");
    EXPECT_EQ(lines[8], "# Files: 4");
    EXPECT_EQ(lines[9], "# Size (bytes): " + std::to_string(total));
    EXPECT_TRUE(logHas("Cleanup list saved: 4 files to " + list));
    EXPECT_EQ(hashesOf(tree), before);
    EXPECT_TRUE(reportRows().empty()) << "nothing ran";
}

TEST_F(CleanupReportsDriver, ExportReportAfterARunAsPDFAndCSV)
{
    REQUIRE_DRIVER();
    const auto tree = scannedTree();
    const auto pdf = (work / "r.pdf").string();
    auto run = runDriver({"--mode", "trash", "--export-report", pdf, "--format", "pdf", tree});
    ASSERT_EQ(run.status, 0) << run.output;
    // The "-" makes pdftotext write to standard output, where captureProgram picks it up.
    const auto text = geminor::testing::captureProgram({"pdftotext", pdf, "-"}).output;
    for (const char* expected :
         {"Geminor Cleanup Report", "Mode:", "Completed:", "Total Files:", "File Details", "1. [OK] trash"}) {
        SCOPED_TRACE(expected);
        EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
    EXPECT_TRUE(logHas("Cleanup report exported to: " + pdf));

    // Nothing is left to clean: the empty run's report fits on one page, and
    // its CSV export is the automatic save.
    const auto empty = (work / "empty.pdf").string();
    run = runDriver({"--mode", "trash", "--export-report", empty, "--format", "pdf", tree});
    ASSERT_EQ(run.status, 0) << run.output;
    const auto info = geminor::testing::captureProgram({"pdfinfo", empty}).output;
    // The line break after the 1 keeps a count such as 10 from matching.
    EXPECT_TRUE(std::regex_search(info, std::regex(R"(Pages:\s+1\n)"))) << info;

    const auto csv = (work / "empty.csv").string();
    run = runDriver({"--mode", "trash", "--export-report", csv, "--format", "csv", tree});
    ASSERT_EQ(run.status, 0) << run.output;
    std::smatch saved;
    ASSERT_TRUE(std::regex_search(run.output, saved, std::regex("report: (.*)\n"))) << run.output;
    // saved points into run.output, so run must not be assigned again before this line.
    EXPECT_EQ(readFile(csv), readFile(saved[1]));
}

}  // namespace
}  // namespace geminor::test
