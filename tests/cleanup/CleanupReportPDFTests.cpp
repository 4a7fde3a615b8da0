#include "cleanup/CleanupReport.h"

#include "CleanupReportRecords.h"

#include "support/LogCapture.h"
#include "support/LookAlikeNames.h"
#include "support/TestEnvironment.h"
#include "support/TestFiles.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace geminor {
namespace {

using testing::TempFolder;

using testing::kReportStart;
using testing::reportRecord;

// The PDF read back by poppler's tools, as a reader would see it.
class ReportPDF {
public:
    explicit ReportPDF(const CleanupReport& report)
    {
        auto bytes = report.pdfData();
        EXPECT_TRUE(bytes);
        testing::writeFile(file_, bytes.value_or(""));
    }

    int pages() const
    {
        const auto info = testing::captureProgram({"pdfinfo", file_});
        std::smatch match;
        if (info.status != 0 || !std::regex_search(info.output, match, std::regex(R"(Pages:\s+(\d+))")))
            return -1;
        return std::stoi(match[1]);
    }
    // In reading layout, one page or all of them.
    std::string text(int page = 0) const
    {
        std::vector<std::string> arguments{"pdftotext", "-layout"};
        if (page > 0)
            arguments.insert(arguments.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
        arguments.insert(arguments.end(), {file_, "-"});
        return testing::captureProgram(arguments).output;
    }

private:
    TempFolder folder_;
    std::string file_ = (folder_ / "report.pdf").string();
};

// The text without spaces and line breaks: a label wider than its column
// wraps, as the layout of the local fonts decides.
std::string withoutBlanks(const std::string& text)
{
    std::string kept;
    for (char c : text)
        if (c != '\n' && c != ' ')
            kept += c;
    return kept;
}

CleanupReport emptyReport()
{
    return CleanupReport{"trash", platform::Date(kReportStart), std::nullopt, {}};
}

TEST(CleanupReportPDF, EmptyReportIsOnePageWithTitleSummaryAndHeading)
{
    ReportPDF pdf(emptyReport());
    EXPECT_EQ(pdf.pages(), 1);
    const auto text = pdf.text();
    for (const char* expected : {"Geminor Cleanup Report", "Mode:", "Started:", "Total Files:", "Succeeded:",
                                 "Failed:", "Cross-Volume Skipped:", "Protected Skipped:",
                                 "Hash Verification Skipped:", "File Details"}) {
        SCOPED_TRACE(expected);
        EXPECT_NE(withoutBlanks(text).find(withoutBlanks(expected)), std::string::npos);
    }
    EXPECT_TRUE(std::regex_search(text, std::regex("Completed:\\s+\u2014"))) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("Mode:\\s+trash")));
    EXPECT_TRUE(std::regex_search(text, std::regex("Total Files:\\s+0")));
    EXPECT_EQ(text.find("Recovery Folders:"), std::string::npos);
    EXPECT_EQ(text.find("1. ["), std::string::npos);
}

// Every summary label reads on one line, the longest too, with its value
// beside it on that line.
TEST(CleanupReportPDF, SummaryLabelsFitTheirColumn)
{
    CleanupReport report = emptyReport();
    report.fileResults = {reportRecord("/d/ok.jpg", CleanupAction::trash, true, std::nullopt, "/r/one/ok.jpg")};
    const auto text = ReportPDF(report).text();
    for (const char* row : {"Mode: +trash", "Total Files: +1", "Succeeded: +1", "Cross-Volume Skipped: +0",
                            "Protected Skipped: +0", "Hash Verification Skipped: +0", "Recovery Folders: +/r/one"}) {
        SCOPED_TRACE(row);
        EXPECT_TRUE(std::regex_search(text, std::regex(row))) << text;
    }
}

// The tenth summary row only with recovery paths, one line per folder; the
// counts; each outcome's status word.
TEST(CleanupReportPDF, SummaryRowsAndOutcomeHeaders)
{
    CleanupReport report = emptyReport();
    report.endTime = platform::Date(kReportStart + 60);
    report.fileResults = {
        reportRecord("/d/ok.jpg", CleanupAction::trash, true, std::nullopt, "/r/one/ok.jpg"),
        reportRecord("/d/skipped.jpg", CleanupAction::skippedSameFile, false, "Same file"),
        reportRecord("/d/failed.jpg", CleanupAction::trash, false, "Permission denied", "/r/two/failed.jpg"),
    };
    ReportPDF pdf(report);
    const auto text = pdf.text();
    EXPECT_TRUE(std::regex_search(text, std::regex("Total Files:\\s+3")));
    EXPECT_TRUE(std::regex_search(text, std::regex("Succeeded:\\s+1")));
    EXPECT_TRUE(std::regex_search(text, std::regex("Failed:\\s+1")));
    EXPECT_TRUE(std::regex_search(text, std::regex("Recovery Folders:\\s+/r/one\\s+/r/two")));
    EXPECT_FALSE(std::regex_search(text, std::regex("Completed:\\s+\u2014")));
    for (const char* expected : {"1. [OK] trash", "2. [SKIPPED] skipped_same_file", "3. [FAILED] trash",
                                 "File: /d/failed.jpg", "Primary: /primary/p.jpg", "Error: Permission denied",
                                 "Recovered to: /r/two/failed.jpg"}) {
        SCOPED_TRACE(expected);
        EXPECT_NE(text.find(expected), std::string::npos);
    }
}

// Results are numbered across pages and no block is split: every header
// is on the same page as its "File:" line.
TEST(CleanupReportPDF, ResultsNumberedAcrossPagesWithoutSplittingABlock)
{
    CleanupReport report = emptyReport();
    for (int i = 1; i <= 300; ++i)
        report.fileResults.push_back(reportRecord("/d/file-" + std::to_string(i) + ".jpg", CleanupAction::trash, true));
    ReportPDF pdf(report);
    const int pages = pdf.pages();
    ASSERT_GT(pages, 5);
    int seen = 0;
    for (int page = 1; page <= pages; ++page) {
        const auto text = pdf.text(page);
        for (int n = seen + 1; n <= 300; ++n) {
            const bool header = text.find(std::to_string(n) + ". [OK] trash") != std::string::npos;
            const bool file = text.find("File: /d/file-" + std::to_string(n) + ".jpg") != std::string::npos;
            SCOPED_TRACE("page " + std::to_string(page) + ", result " + std::to_string(n));
            EXPECT_EQ(header, file);
            if (!header)
                break;
            seen = n;
        }
    }
    EXPECT_EQ(seen, 300);
}

// Names are outside text: markup in one is printed as it stands, and a long
// path wraps inside its column instead of running off the page.
TEST(CleanupReportPDF, NamesArePrintedLiterallyAndLongPathsWrap)
{
    CleanupReport report = emptyReport();
    const std::string longName(300, 'n');
    report.fileResults = {reportRecord("/d/<b>a&amp;b</b>.jpg", CleanupAction::trash, true),
                          reportRecord("/d/" + longName, CleanupAction::trash, true)};
    ReportPDF pdf(report);
    const auto text = pdf.text();
    EXPECT_NE(text.find("File: /d/<b>a&amp;b</b>.jpg"), std::string::npos) << text;
    EXPECT_NE(withoutBlanks(text).find("File:/d/" + longName + "Primary:"), std::string::npos);
    EXPECT_EQ(text.find(longName), std::string::npos) << "the long name wraps";
}

TEST(CleanupReportPDF, ANameThatIsNotUTF8KeepsItsLineWithTheInvalidBytesEscaped)
{
    CleanupReport report = emptyReport();
    report.fileResults = {reportRecord("/d/caf\xE9 latin1.jpg", CleanupAction::trash, true),
                          reportRecord("/d/odd \xFF\xFE folder/inside.jpg", CleanupAction::trash, true)};
    const auto text = ReportPDF(report).text();
    EXPECT_NE(text.find("File: /d/caf\\xE9 latin1.jpg"), std::string::npos) << text;
    EXPECT_NE(text.find("File: /d/odd \\xFF\\xFE folder/inside.jpg"), std::string::npos) << text;
}

// A name's control characters are shown as escapes on the name's own line,
// in every place a name appears: a line break in a name starts no line of
// its own, an escape sequence changes nothing of what follows, and a
// direction mark or override cannot make a name read as another.
TEST(CleanupReportPDF, ControlCharactersInNamesAreShownEscapedOnTheirLine)
{
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"two\n=HYPERLINK(1)", "two\\n=HYPERLINK(1)"},
        {"cr\r=1+2", "cr\\r=1+2"},
        {"tab\there", "tab\\there"},
        {"esc\x1B[31mred", "esc\\x1B[31mred"},
        {"bell\x07 del\x7F", "bell\\x07 del\\x7F"},
        {"latin\xE9", "latin\\xE9"},
        {"nel\xC2\x85here", "nel\\xC2\\x85here"},
        {"ls\xE2\x80\xA8here", "ls\\xE2\\x80\\xA8here"},
        {"ps\xE2\x80\xA9here", "ps\\xE2\\x80\\xA9here"},
        {"vt\x0B" "ff\x0C" "here", "vt\\x0Bff\\x0Chere"},
        // A right-to-left override would show this name as "hexe.png", and
        // its tagged recovery name as something else again.
        {"h\xE2\x80\xAEgnp.exe", "h\\xE2\\x80\\xAEgnp.exe"},
        {"isolate\xE2\x81\xA7gpj.exe\xE2\x81\xA9", "isolate\\xE2\\x81\\xA7gpj.exe\\xE2\\x81\\xA9"},
        {"mark\xE2\x80\x8F(1).txt", "mark\\xE2\\x80\\x8F(1).txt"},
    };
    CleanupReport report = emptyReport();
    for (const auto& c : cases) {
        auto record = reportRecord("/d/" + c.name, CleanupAction::trash, false, "Cannot move /d/" + c.name,
                             "/r/" + c.name + "/Geminor-Trash/f");
        record.primaryPath = "/p/" + c.name;
        report.fileResults.push_back(record);
    }
    const auto text = ReportPDF(report).text();
    const auto summary = text.substr(0, text.find("File Details"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        for (const auto& line : {"File: /d/" + c.shown, "Primary: /p/" + c.shown, "Error: Cannot move /d/" + c.shown,
                                 "Recovered to: /r/" + c.shown + "/Geminor-Trash/f"})
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        EXPECT_NE(summary.find("/r/" + c.shown + "/Geminor-Trash"), std::string::npos) << summary;
    }
}

// Names that look alike as they are, or that spell another name's escapes,
// read apart in the report: each file's line shows its one name.
TEST(CleanupReportPDF, NamesThatLookAlikeReadApart)
{
    const auto names = testing::lookAlikeNames();
    CleanupReport report = emptyReport();
    for (const auto& name : names)
        report.fileResults.push_back(reportRecord("/d/" + name.name, CleanupAction::trash, true));
    std::vector<std::string> shown;
    std::istringstream lines(ReportPDF(report).text());
    for (std::string line; std::getline(lines, line);)
        if (auto at = line.find("File: "); at != std::string::npos)
            shown.push_back(line.substr(at + 6, line.find_last_not_of(' ') + 1 - at - 6));
    ASSERT_EQ(shown.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].shown);
        EXPECT_EQ(shown[i], "/d/" + names[i].shown);
    }
}

TEST(CleanupReportExport, ProposedNamesCarryTheLocalStartTime)
{
    testing::ScopedEnvironment environment;
    environment.set("TZ", "Asia/Tokyo");
    const auto report = emptyReport();  // 23:07:09 in Tokyo
    EXPECT_EQ(report.exportFileName(AppSettings::ReportFormat::pdf), "Geminor-Cleanup-2024-03-05_230709.pdf");
    EXPECT_EQ(report.exportFileName(AppSettings::ReportFormat::csv), "Geminor-Cleanup-2024-03-05_230709.csv");
}

// A CSV export is what automatic saving writes; a PDF export is the PDF;
// each logs where it went and replaces the chosen file whole.
TEST(CleanupReportExport, WritesTheChosenFormatOverTheChosenFile)
{
    CleanupReport report = emptyReport();
    report.fileResults = {reportRecord("/d/a,b.jpg", CleanupAction::trash, true)};
    TempFolder folder;
    const auto saved = report.autoSave(folder / "auto");
    const auto csv = folder / "export.csv";
    testing::writeFile(csv, std::string(10'000, 'x'));
    testing::LogCapture log;
    report.exportReport(AppSettings::ReportFormat::csv, csv);
    EXPECT_EQ(testing::readFile(csv), testing::readFile(saved));
    EXPECT_TRUE(log.has("INFO", "Cleanup report exported to: " + csv.string()));

    const auto pdf = folder / "export.pdf";
    report.exportReport(AppSettings::ReportFormat::pdf, pdf);
    EXPECT_EQ(testing::readFile(pdf).substr(0, 5), "%PDF-");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 3);
}

TEST(CleanupReportExport, AFailedWriteThrowsAndLeavesTheTargetAsItWas)
{
    TempFolder folder;
    const auto locked = folder / "locked";
    std::filesystem::create_directory(locked);
    const auto target = locked / "r.csv";
    testing::writeFile(target, "old");
    ::chmod(target.c_str(), 0666);
    ::chmod(locked.c_str(), 0555);
    auto outcome = testing::runUnprivileged([&]() -> std::string {
        try {
            emptyReport().exportReport(AppSettings::ReportFormat::csv, target);
            return "written";
        } catch (const std::system_error& error) {
            return error.what();
        }
    });
    ::chmod(locked.c_str(), 0755);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, target.string() + ": Permission denied");
    EXPECT_EQ(testing::readFile(target), "old");
}

}  // namespace
}  // namespace geminor
