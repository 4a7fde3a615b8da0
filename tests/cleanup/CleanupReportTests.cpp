/*
 * Checks the cleanup report from single records up to the saved file: stored action names, counts,
 * the problem text, the JSON of one record, the CSV of a whole report and the files autoSave
 * writes. Reports are built by hand and compared with literal text or golden files. The saving
 * tests share a fixture that pins the time zone, because the file name holds the start time in
 * local time, and that gives each test its own folder to save into.
 */
#include "cleanup/CleanupReport.h"

#include "CleanupReportRecords.h"

#include "support/CSVRecords.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/Unprivileged.h"
#include "platform/Random.h"
#include "platform/SystemLocations.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <thread>

namespace geminor {
namespace {

using testing::ScopedEnvironment;
using testing::TempFolder;

using testing::kReportStart;
using testing::reportRecord;

// The names are written out because records store them: JSON holds "clone" and refuses an action
// it does not know, so a changed name would make earlier records unreadable.
TEST(CleanupActionTests, RawValuesRoundTripInDeclarationOrder)
{
    const std::vector<std::string> expected = {"trash",
                                               "symlink",
                                               "clone",
                                               "skipped_cross_volume",
                                               "skipped_protected",
                                               "skipped_hash_mismatch",
                                               "skipped_hash_failed",
                                               "skipped_read_only",
                                               "skipped_same_file",
                                               "skipped_changed",
                                               "folder_removed",
                                               "skipped_folder_not_empty"};
    // The sizes must agree first, since the loop indexes both lists by the same i. A newly added
    // action fails here until it is listed.
    ASSERT_EQ(allCleanupActions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(rawValue(allCleanupActions[i]), expected[i]);
        EXPECT_EQ(cleanupActionFromRawValue(expected[i]), allCleanupActions[i]);
    }
    EXPECT_FALSE(cleanupActionFromRawValue("Trash"));
}

// An action such as trash adds to succeeded or failed by its flag, while an unsuccessful skip adds
// to its own counter and not to failed. The two hash skips share one counter, and an unsuccessful
// skippedFolderNotEmpty adds to none.
TEST(CleanupReportTests, CountsLookAtSuccessForActionsAndAtTheActionAloneForSkips)
{
    struct Row {
        CleanupAction action;
        bool success;
        // succeeded, failed, crossVolume, protected, readOnly, sameFile, hash, changed
        std::array<std::int64_t, 8> counts;
    };
    const std::vector<Row> rows = {
        {CleanupAction::trash, true, {1, 0, 0, 0, 0, 0, 0, 0}},
        {CleanupAction::trash, false, {0, 1, 0, 0, 0, 0, 0, 0}},
        {CleanupAction::symlink, false, {0, 1, 0, 0, 0, 0, 0, 0}},
        {CleanupAction::clone, true, {1, 0, 0, 0, 0, 0, 0, 0}},
        {CleanupAction::folderRemoved, false, {0, 1, 0, 0, 0, 0, 0, 0}},
        {CleanupAction::skippedCrossVolume, false, {0, 0, 1, 0, 0, 0, 0, 0}},
        {CleanupAction::skippedProtected, false, {0, 0, 0, 1, 0, 0, 0, 0}},
        {CleanupAction::skippedReadOnly, false, {0, 0, 0, 0, 1, 0, 0, 0}},
        {CleanupAction::skippedSameFile, false, {0, 0, 0, 0, 0, 1, 0, 0}},
        {CleanupAction::skippedHashMismatch, false, {0, 0, 0, 0, 0, 0, 1, 0}},
        {CleanupAction::skippedHashFailed, false, {0, 0, 0, 0, 0, 0, 1, 0}},
        {CleanupAction::skippedChanged, false, {0, 0, 0, 0, 0, 0, 0, 1}},
        {CleanupAction::skippedFolderNotEmpty, false, {0, 0, 0, 0, 0, 0, 0, 0}},
        // A skip that says it succeeded still counts as its skip.
        {CleanupAction::skippedChanged, true, {1, 0, 0, 0, 0, 0, 0, 1}},
    };
    // Gathers the record of each row to show that the counts add up in a mixed report: 3
    // succeeded, 3 failed, 2 hash skips, 2 changed and 1 for each of the other four.
    CleanupReport all{"trash", platform::Date(kReportStart), std::nullopt, {}};
    std::array<std::int64_t, 8> totals{};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.action)) + (row.success ? " ok" : " failed"));
        CleanupReport one{"trash", platform::Date(kReportStart), std::nullopt, {reportRecord("/a/x", row.action, row.success)}};
        std::array<std::int64_t, 8> counts = {one.succeededCount(),         one.failedCount(),
                                              one.crossVolumeSkippedCount(), one.protectedSkippedCount(),
                                              one.readOnlySkippedCount(),   one.sameFileSkippedCount(),
                                              one.hashSkippedCount(),       one.changedSkippedCount()};
        EXPECT_EQ(counts, row.counts);
        all.fileResults.push_back(one.fileResults.front());
        // The totals come from the table and not from the counts just read, so a wrong getter
        // cannot confirm itself.
        for (std::size_t i = 0; i < totals.size(); ++i)
            totals[i] += row.counts[i];
    }
    std::array<std::int64_t, 8> allCounts = {all.succeededCount(),         all.failedCount(),
                                             all.crossVolumeSkippedCount(), all.protectedSkippedCount(),
                                             all.readOnlySkippedCount(),   all.sameFileSkippedCount(),
                                             all.hashSkippedCount(),       all.changedSkippedCount()};
    EXPECT_EQ(allCounts, totals);
}

// No summary means no problems, not no files: a report whose only record succeeded gives nullopt
// just as an empty one does.
TEST(CleanupReportTests, EmptyReportHasNothingToSay)
{
    CleanupReport report{"trash", platform::Date(kReportStart), std::nullopt, {}};
    EXPECT_EQ(report.succeededCount(), 0);
    EXPECT_EQ(report.failedCount(), 0);
    EXPECT_TRUE(report.recoveryFolders().empty());
    EXPECT_EQ(report.problemSummary(5), std::nullopt);
    report.fileResults.push_back(reportRecord("/a/x", CleanupAction::trash, true));
    EXPECT_EQ(report.problemSummary(5), std::nullopt);
}

// Each unsuccessful record gives one line in report order: the last part of its path, then its
// error text, or without one "skipped" for a skip and "failed" for another action.
TEST(CleanupReportTests, ProblemSummaryListsUpToTheLimitAndCountsTheRest)
{
    // Puts one successful record before the unsuccessful ones, to show that it takes up no place
    // in the limit. From the third on, each failure carries its own number in its error text.
    auto reportWith = [](int unsuccessful) {
        CleanupReport report{"trash", platform::Date(kReportStart), std::nullopt, {}};
        report.fileResults.push_back(reportRecord("/ok/file", CleanupAction::trash, true));
        for (int i = 1; i <= unsuccessful; ++i) {
            if (i == 1)
                report.fileResults.push_back(reportRecord("/a/Folder", CleanupAction::skippedFolderNotEmpty, false));
            else if (i == 2)
                report.fileResults.push_back(reportRecord("/a/b/gone.jpg", CleanupAction::trash, false));
            else
                report.fileResults.push_back(
                    reportRecord("/a/f" + std::to_string(i) + ".jpg", CleanupAction::symlink, false, "Error " + std::to_string(i)));
        }
        return report;
    };
    const std::string firstFive =
        "Folder: skipped\ngone.jpg: failed\nf3.jpg: Error 3\nf4.jpg: Error 4\nf5.jpg: Error 5";
    EXPECT_EQ(reportWith(0).problemSummary(5), std::nullopt);
    // Five problems just fill the limit, so no closing line follows; with seven it counts 7 - 5 =
    // 2.
    EXPECT_EQ(reportWith(5).problemSummary(5), firstFive);
    EXPECT_EQ(reportWith(7).problemSummary(5),
              firstFive + "\n\u2026 and 2 more (see the cleanup report)");
    // With a limit of 0 nothing is listed, and the text begins with the line break that otherwise
    // parts the list from the closing line.
    EXPECT_EQ(reportWith(2).problemSummary(0), "\n\u2026 and 2 more (see the cleanup report)");
}

TEST(CleanupReportTests, RecoveryFoldersAreDistinctAndSortedByBytes)
{
    // A folder is the recovery path without its last part, and a record without such a path adds
    // none. /b/Geminor-Trash occurs twice but is listed once, the slash that ends
    // /B/Geminor-Trash/5/ is ignored, and "top-level" has no folder, so it gives the empty string,
    // which sorts first.
    CleanupReport report{"trash", platform::Date(kReportStart), std::nullopt, {}};
    report.fileResults = {
        reportRecord("/x/1", CleanupAction::trash, true, std::nullopt, "/b/Geminor-Trash/1"),
        reportRecord("/x/2", CleanupAction::trash, true),
        reportRecord("/x/3", CleanupAction::trash, true, std::nullopt, "/a/Geminor-Trash/3"),
        reportRecord("/x/4", CleanupAction::trash, true, std::nullopt, "/b/Geminor-Trash/4"),
        // Upper case sorts before lower case by bytes.
        reportRecord("/x/5", CleanupAction::trash, true, std::nullopt, "/B/Geminor-Trash/5/"),
        reportRecord("/x/6", CleanupAction::trash, true, std::nullopt, "top-level"),
    };
    EXPECT_EQ(report.recoveryFolders(),
              (std::vector<std::string>{"", "/B/Geminor-Trash", "/a/Geminor-Trash", "/b/Geminor-Trash"}));
}

// An absent optional leaves no key at all, not a null. Present ones have fixed places: error
// between success and fileSize, recoveryPath at the end.
TEST(CleanupFileResultTests, JSONKeepsFieldOrderAndLeavesOutAbsentOptionals)
{
    auto plain = reportRecord("/a/x.jpg", CleanupAction::clone, true);
    auto json = plain.toJSON();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "primaryPath", "action", "success", "fileSize",
                                              "timestamp"}));
    EXPECT_EQ(json["action"], "clone");
    EXPECT_EQ(json["timestamp"], "2024-03-05T14:07:09.123Z");
    EXPECT_EQ(CleanupFileResult::fromJSON(json), plain);

    auto full = reportRecord("/a/y.jpg", CleanupAction::trash, false, "Denied", "/r/Geminor-Trash/y.jpg");
    keys.clear();
    auto fullJSON = full.toJSON();
    for (auto it = fullJSON.begin(); it != fullJSON.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "primaryPath", "action", "success", "error", "fileSize",
                                              "timestamp", "recoveryPath"}));
    EXPECT_EQ(CleanupFileResult::fromJSON(nlohmann::ordered_json::parse(full.encoded())), full);
}

// Reading gives nullopt and fills in no default. Each pass removes one key from a fresh copy;
// error and recoveryPath are not tried, as a record may lack them.
TEST(CleanupFileResultTests, DecodingRefusesARecordMissingARequiredKey)
{
    const auto json = reportRecord("/a/x.jpg", CleanupAction::trash, true).toJSON();
    for (const char* key : {"id", "path", "primaryPath", "action", "success", "fileSize", "timestamp"}) {
        SCOPED_TRACE(key);
        auto lacking = json;
        lacking.erase(key);
        EXPECT_EQ(CleanupFileResult::fromJSON(lacking), std::nullopt);
    }
    auto badAction = json;
    badAction["action"] = "shred";
    EXPECT_EQ(CleanupFileResult::fromJSON(badAction), std::nullopt);
    auto negativeSize = json;
    // A record's size is unsigned, so -1 must be refused and not wrap round to a huge number.
    negativeSize["fileSize"] = -1;
    EXPECT_EQ(CleanupFileResult::fromJSON(negativeSize), std::nullopt);
}

// The byte 0xE9 alone is not valid UTF-8, at which nlohmann's dump throws by default. The encoding
// writes U+FFFD, bytes EF BF BD, in its place, so such a path does not come back from JSON byte
// for byte.
TEST(CleanupFileResultTests, NonUTF8PathNeverMakesEncodingThrow)
{
    auto odd = reportRecord("/a/caf\xE9.jpg", CleanupAction::trash, true);
    std::string text;
    ASSERT_NO_THROW(text = odd.encoded());
    EXPECT_NE(text.find("caf\xEF\xBF\xBD.jpg"), std::string::npos);
}

// Both calls get the same arguments, so only the generated id can tell the results apart. A UUID's
// 32 hex digits and 4 hyphens make 36 characters.
TEST(CleanupFileResultTests, MadeResultsHaveDistinctUpperCaseIdentifiers)
{
    auto a = CleanupFileResult::make("/a", "/b", CleanupAction::trash, true, std::nullopt, 1);
    auto b = CleanupFileResult::make("/a", "/b", CleanupAction::trash, true, std::nullopt, 1);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.id.size(), 36U);
    for (char c : a.id)
        EXPECT_FALSE(c >= 'a' && c <= 'z') << a.id;
}

// ---- CSV ---------------------------------------------------------------------

std::string fixture(const std::string& name)
{
    return testing::readFile(std::string(GEMINOR_FIXTURES_DIR) + "/cleanup/" + name);
}

TEST(CleanupCSVTests, QuotingRule)
{
    // The flag is csvNeedsQuoting's answer for the field as given, the last text the whole cell
    // from csvField. They differ in kind: =1+2 is changed to '=1+2 although it needs no quotes.
    struct Case {
        std::string field;
        bool quoted;
        std::string written;
    };
    // A quote inside a quoted cell is doubled, so a field of one quote becomes four. Only the
    // first character decides about the apostrophe, so a=1 and a space before =1 stay as they are.
    const std::vector<Case> cases = {
        {"", false, ""},
        {"   ", false, "   "},
        {"/plain/path.jpg", false, "/plain/path.jpg"},
        {"a,b", true, "\"a,b\""},
        {"say \"hi\"", true, "\"say \"\"hi\"\"\""},
        {"\"", true, "\"\"\"\""},
        {"cr\rhere", true, "\"cr\rhere\""},
        {"lf\nhere", true, "\"lf\nhere\""},
        {"caf\xC3\xA9", false, "caf\xC3\xA9"},
        {"caf\xE9,", true, "\"caf\xE9,\""},
        // Many spreadsheets split at semicolons or tabs as well.
        {"a;=1+1", true, "\"a;=1+1\""},
        {"tab\t=1+1", true, "\"tab\t=1+1\""},
        {";", true, "\";\""},
        // A text a spreadsheet would take for a formula is kept text by a
        // leading apostrophe, quoted as the whole cell needs.
        {"=1+2", false, "'=1+2"},
        {"+1", false, "'+1"},
        {"-1", false, "'-1"},
        {"@A1", false, "'@A1"},
        {"\t=1", true, "\"'\t=1\""},
        {"\r=1", true, "\"'\r=1\""},
        {"=HYPERLINK(\"x\",\"y\")", true, "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
        {"a=1", false, "a=1"},
        {" =1", false, " =1"},
        {"'=1", false, "'=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(csvNeedsQuoting(c.field), c.quoted);
        EXPECT_EQ(csvField(c.field), c.written);
    }
}

// Every text cell, summary lines included, reads back whole from the report
// with names that hold line breaks, quotes, commas, semicolons, tabs,
// formulas and bytes that are not UTF-8, whether a spreadsheet splits at
// commas alone or at semicolons and tabs too: no name starts a row, a cell
// or a formula of its own.
TEST(CleanupCSVTests, HostileNamesStayInTheirCellsAndNeverStartAFormula)
{
    using testing::neutralisedCell;
    // Each name goes into four cells. As path and error it begins the cell and is expected
    // neutralised; in the primary and recovery paths it follows "/p/" or "/r/", which cannot start
    // a formula, and is expected unchanged.
    CleanupReport report{"symlink", platform::Date(kReportStart), platform::Date(kReportStart + 60), {}};
    std::vector<testing::CSVRecord> rows;
    for (const auto& name : testing::hostileNames()) {
        auto record = reportRecord(name, CleanupAction::symlink, false, name, "/r/" + name + "/Geminor-Trash/f.jpg");
        record.primaryPath = "/p/" + name;
        report.fileResults.push_back(record);
        rows.push_back({"FAILED", "symlink", neutralisedCell(name), "/p/" + name, neutralisedCell(name), "100",
                        "/r/" + name + "/Geminor-Trash/f.jpg", "2024-03-05T14:07:09.123Z"});
    }
    // The expected records follow the report's layout: header, one row per file, an empty line,
    // then summary lines that each read back as a record of one cell.
    std::vector<testing::CSVRecord> expected = {
        {"Status", "Action", "File", "Primary", "Error", "Size (bytes)", "Recovery Path", "Timestamp"}};
    expected.insert(expected.end(), rows.begin(), rows.end());
    const auto count = std::to_string(rows.size());
    for (const auto& line : {"", "# Summary", "# Mode: symlink", "# Started: 2024-03-05T14:07:09.123Z",
                             "# Completed: 2024-03-05T14:08:09.123Z", "# Succeeded: 0"})
        expected.push_back({line});
    expected.push_back({"# Failed: " + count});
    for (const auto& line : {"# Cross-volume skipped: 0", "# Protected skipped: 0", "# Hash verification skipped: 0",
                             "# Recovery folders:"})
        expected.push_back({line});
    for (const auto& folder : report.recoveryFolders())
        expected.push_back({"#   " + folder});
    // The expected folder lines come from recoveryFolders() itself, so a folder lost there would
    // be missing on both sides; the count of one per row catches that.
    ASSERT_EQ(report.recoveryFolders().size(), rows.size());

    for (const auto& reader : testing::spreadsheetReaders) {
        SCOPED_TRACE(reader.name);
        const auto parsed = testing::parseCSV(report.csvData(), reader.separators);
        ASSERT_TRUE(parsed) << report.csvText();
        ASSERT_EQ(parsed->size(), expected.size()) << report.csvText();
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            EXPECT_EQ((*parsed)[i], expected[i]);
        }
    }
}

TEST(CleanupCSVTests, EmptyReportMatchesGoldenFile)
{
    CleanupReport report{"trash", platform::Date(kReportStart), std::nullopt, {}};
    EXPECT_EQ(report.csvData(), fixture("empty-report.csv"));
    // The text form is the data form without its first three bytes.
    EXPECT_EQ(report.csvText(), report.csvData().substr(3));
}

// Quoting in rows and in the summary: a recovery folder holding a comma is
// one quoted summary line.
TEST(CleanupCSVTests, RowsSummaryAndRecoveryFoldersMatchGoldenFile)
{
    // The offsets put times close to whole seconds, where wrong rounding of milliseconds would
    // show: 0.877 after 14:07:09.123 is 14:07:10.000, 2.876 is 14:07:11.999 and 2.878 is
    // 14:07:12.001.
    auto at = [](double offset) { return platform::Date(kReportStart + offset); };
    CleanupReport report{"clone", platform::Date(kReportStart), platform::Date(1709647680.0), {}};
    auto add = [&](std::string path, std::string primary, CleanupAction action, bool success,
                   std::optional<std::string> error, std::uint64_t size, std::optional<std::string> recovery,
                   platform::Date time) {
        // The id is random here and the report can still equal a golden file, because the CSV has
        // no column for it.
        report.fileResults.push_back(CleanupFileResult{platform::makeUUIDString(), std::move(path), std::move(primary),
                                                       action, success, std::move(error), size, time,
                                                       std::move(recovery)});
    };
    add("/p/a,b.jpg", "/q/a.jpg", CleanupAction::trash, true, std::nullopt, 10, "/p,x/Geminor-Trash/a,b.jpg", at(0.877));
    add("/p/say \"hi\".jpg", "/q/b.jpg", CleanupAction::symlink, false, "Failed: \"x\"", 20, std::nullopt, at(1.377));
    add("/p/line\rbreak.jpg", "/q/two\nlines.jpg", CleanupAction::skippedHashMismatch, false, "   ", 0, std::nullopt,
        at(2.876));
    // The largest 64-bit size, 18446744073709551615, would turn negative in a writer that used a
    // signed number. The path of three spaces must be neither trimmed nor quoted.
    add("   ", "/q/d.jpg", CleanupAction::clone, true, std::nullopt, UINT64_MAX, "/r/Geminor-Trash/d.jpg", at(2.878));
    EXPECT_EQ(report.csvData(), fixture("quoting-report.csv"));
    // The summary's failed count leaves out the failed skip that shows FAILED.
    EXPECT_EQ(report.failedCount(), 1);
}

// The CSV keeps the byte 0xE9 where the JSON form replaces it. The line breaks round the searched
// text pin a whole row, with empty cells for the absent error and recovery path.
TEST(CleanupCSVTests, PathBytesAreWrittenUnchanged)
{
    CleanupReport report{"trash", platform::Date(kReportStart), std::nullopt, {}};
    report.fileResults.push_back(reportRecord("/a/caf\xE9.jpg", CleanupAction::trash, true));
    EXPECT_NE(report.csvText().find("\nOK,trash,/a/caf\xE9.jpg,/primary/p.jpg,,100,,2024-03-05T14:07:09.123Z\n"),
              std::string::npos);
}

// ---- Saving ------------------------------------------------------------------

class AutoSaveTests : public ::testing::Test {
protected:
    // Without a fixed TZ the names expected from base_ would depend on the machine's own zone.
    AutoSaveTests()
    {
        environment_.set("TZ", "Europe/Berlin");
        // The unprivileged rows must reach the folders inside.
        ::chmod(folder_.path().c_str(), 0755);
    }

    // 14:07:09 UTC is 15:07:09 in Berlin in March.
    CleanupReport report_{"trash", platform::Date(kReportStart), std::nullopt, {}};
    std::string base_ = "Geminor-Cleanup-2024-03-05_150709";
    TempFolder folder_{"geminor-reports"};
    ScopedEnvironment environment_;
};

// Asking only works out the path. The other tests here give autoSave folders of their own, so none
// of them creates this one.
TEST_F(AutoSaveTests, ReportsFolderIsInTheStateFolderAndNotCreatedByAsking)
{
    auto folder = CleanupReport::reportsFolder();
    EXPECT_EQ(folder, platform::SystemLocations::logsFolder() / "Cleanup Reports");
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(AutoSaveTests, ClashingNamesCountUpAndAFreePlainNameIsUsedFirst)
{
    // Neither nested nor the folder inside it exists yet, so the first save has to create both.
    // Names then go from the plain one to -2 and -3; there is no -1.
    auto folder = folder_ / "nested" / "Cleanup Reports";
    EXPECT_EQ(report_.autoSave(folder), folder / (base_ + ".csv"));
    EXPECT_EQ(report_.autoSave(folder), folder / (base_ + "-2.csv"));
    EXPECT_EQ(report_.autoSave(folder), folder / (base_ + "-3.csv"));
    EXPECT_EQ(testing::readFile((folder / (base_ + "-3.csv")).string()), report_.csvData());

    // A file already named -2 does not keep the first save from the plain name. The second save
    // passes over it to -3 and leaves its text alone.
    auto other = folder_ / "other";
    std::filesystem::create_directories(other);
    testing::writeFile((other / (base_ + "-2.csv")).string(), "kept");
    EXPECT_EQ(report_.autoSave(other), other / (base_ + ".csv"));
    EXPECT_EQ(testing::readFile((other / (base_ + "-2.csv")).string()), "kept");
    EXPECT_EQ(report_.autoSave(other), other / (base_ + "-3.csv"));
    // Nothing but the reports: no temporary file stays.
    std::set<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(other))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{base_ + ".csv", base_ + "-2.csv", base_ + "-3.csv"}));
}

// A save has to claim its name in one step: looking for a free one first and taking it later would
// let both threads choose the same. Both also use the same report_, so saving must not change it.
TEST_F(AutoSaveTests, TwoThreadsSavingAtOnceNeverShareAName)
{
    std::vector<std::filesystem::path> written(2);
    for (int round = 0; round < 10; ++round) {
        // The folder is new each round and not yet made, so the threads also race to create it.
        auto folder = folder_ / ("round" + std::to_string(round));
        std::thread first([&] { written[0] = report_.autoSave(folder); });
        std::thread second([&] { written[1] = report_.autoSave(folder); });
        first.join();
        second.join();
        // Either thread may get the plain name, so the results are compared as a set; a shared
        // name would leave one element and fail.
        std::set<std::filesystem::path> names(written.begin(), written.end());
        EXPECT_EQ(names, (std::set<std::filesystem::path>{folder / (base_ + ".csv"), folder / (base_ + "-2.csv")}));
    }
}

// Both refusals give the folder's path and the system's reason. First the reports folder cannot be
// created in its parent; then the folder is there but no file can be created in it.
TEST_F(AutoSaveTests, UnwritableParentThrowsAndWritesNothing)
{
    auto parent = folder_ / "locked";
    std::filesystem::create_directories(parent);
    ::chmod(parent.c_str(), 0555);
    // Mode 0555 does not hold root back, so the save runs without privileges. The return type is
    // spelled out because a deduced const char* from what() would outlive the exception it points
    // into; std::string copies the text in time.
    auto outcome = testing::runUnprivileged([&]() -> std::string {
        try {
            report_.autoSave(parent / "Cleanup Reports");
            return "saved";
        } catch (const std::system_error& error) {
            return error.what();
        }
    });
    ::chmod(parent.c_str(), 0755);
    // The mode is put back before this, so an assertion that leaves the test early cannot leave
    // the folder locked. The optional must hold a text before the next line reads it.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (parent / "Cleanup Reports").string() + ": Permission denied");
    EXPECT_TRUE(std::filesystem::is_empty(parent));

    // The folder exists but takes no file.
    ::chmod(parent.c_str(), 0555);
    outcome = testing::runUnprivileged([&]() -> std::string {
        try {
            report_.autoSave(parent);
            return "saved";
        } catch (const std::system_error& error) {
            return error.what();
        }
    });
    ::chmod(parent.c_str(), 0755);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, parent.string() + ": Permission denied");
    EXPECT_TRUE(std::filesystem::is_empty(parent));
}

}  // namespace
}  // namespace geminor
