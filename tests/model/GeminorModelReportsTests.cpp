/*
 * Exports the duplicates report and the cleanup report and compares the written files, toasts,
 * error messages and log lines with exact expectations. Two tests call the report writer directly;
 * the fixture tests go through a model whose prompts are scripted. There the answer to the save
 * panel is queued in saveAnswers before the export command, settle() then runs the panel's answer,
 * the background write and the outcome, and afterwards the results are read. A test that makes
 * several models shares one prompts object and one folder between them, so what was recorded
 * earlier is still there unless it is cleared.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <unicode/locid.h>

#include "GeminorModelTestSupport.h"
#include "ScriptedPrompts.h"
#include "support/CSVRecords.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"

namespace geminor::test {

namespace {

using geminor::testing::LogCapture;
using geminor::testing::TempFolder;

std::string golden(const std::string& name)
{
    // The fixtures folder is a macro given at build time; wrapping it in std::string lets the
    // following pieces be appended.
    return geminor::testing::readFile(std::string(GEMINOR_FIXTURES_DIR) + "/cleanup/" + name);
}

DuplicatePath copyAt(std::string path, std::uint64_t size, bool primary = false, bool clone = false)
{
    // The two flags are easy to swap at a call: primary comes first, clone second.
    // copyAt("/a/c,d.jpg", 102'400, false, true) is therefore a clone that is not the primary.
    DuplicatePath copy;
    copy.path = std::move(path);
    copy.fileSize = size;
    copy.isPrimary = primary;
    copy.isClone = clone;
    return copy;
}

// Lets the prompt's answer, the background write and its outcome run.
void settle()
{
    // Work moves back and forth between the main executor and the background runner, so one pass
    // is not enough: a main task may start a write, and the write's end may post another main
    // task. Each round runs what is queued on the main side and then waits for the background
    // side.
    auto& executor = platform::MainExecutor::shared();
    for (int round = 0; round < 5; ++round) {
        executor.runPending();
        TaskRunner::shared().waitUntilIdle();
    }
    // The wait that ends the fifth round may have queued one more main task, such as the outcome
    // of a write; without this call its toast or error would not be set when the test looks.
    executor.runPending();
}

// The locale whose digit grouping the large-report alert shows.
class ScopedICULocale {
public:
    // The initialiser list reads the old default before the body replaces it. ICU's default locale
    // belongs to the whole process, so it has to be put back for the tests that follow.
    explicit ScopedICULocale(const char* name) : previous_(icu::Locale::getDefault())
    {
        // ICU functions do nothing when the status passed in already holds a failure, so it must
        // start as U_ZERO_ERROR.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
    }
    // Restoring in the destructor also covers a test that a failed ASSERT leaves early.
    ~ScopedICULocale()
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(previous_, status);
    }

private:
    icu::Locale previous_;
};

// A primary sorting last is still first; the rest by path; quoting of
// comma, quote, CR and LF; empty Match Hash and Full Hash where the maps have
// none; a set without copies keeps its number.
TEST(DuplicatesReportWriter, WritesTheGoldenReport)
{
    // The copies are listed out of path order on purpose: in the first set the primary /z/last.jpg
    // stands second and /a/b.jpg last, so writing them in the given order would not match the
    // golden file.
    const std::vector<DuplicateGroup> sets = {
        makeDuplicateGroup("asset-1", "last.jpg", "/z/last.jpg",
                           {copyAt("/a/c,d.jpg", 102'400, false, true), copyAt("/z/last.jpg", 102'400, true),
                            copyAt("/a/b.jpg", 102'400)}),
        makeDuplicateGroup("asset-2", "q", std::nullopt,
                           {copyAt("/q/line\nbreak.jpg", 5), copyAt("/q/\"quoted\".jpg", 5), copyAt("/q/cr\r.jpg", 5)}),
        makeDuplicateGroup("asset-3", "none", std::nullopt, {}),
        makeDuplicateGroup("asset-4", "x.jpg", "/b/x.jpg", {copyAt("/b/x.jpg", 7, true)}),
    };
    // The two maps have different keys: match keys are looked up by the set's id, full hashes by
    // the path of a copy. asset-2 is in neither, and /a/c,d.jpg has a match key through its set
    // but no full hash.
    const GeminorModel::ReportHashMap matchKeys = {{"asset-1", "sha256:aa11"}, {"asset-4", "s3:h:t:m"}};
    const GeminorModel::ReportHashMap fullHashes = {{"/z/last.jpg", "sha256:ff00"}, {"/a/b.jpg", "md5:0e0e"}};
    TempFolder folder;
    const auto destination = folder / "d.csv";
    // The old content is filled with a letter so that any rest of it left behind a shorter report
    // would show in the byte comparison.
    geminor::testing::writeFile(destination, std::string(5'000, 'x'));  // replaced entirely
    const auto rows = GeminorModel::writeDuplicatesReport(
        sets, matchKeys, fullHashes, {GeminorModel::minimumSizeDescription(102'400)}, destination);
    // The result counts copies, not lines of the file: 3 + 3 + 0 + 1 = 7. The heading, the summary
    // and the set without copies add nothing to it.
    EXPECT_EQ(rows, 7);
    EXPECT_EQ(geminor::testing::readFile(destination), golden("duplicates-report.csv"));
}

TEST(DuplicatesReportWriter, MinimumSizeWording)
{
    // Zero has wording of its own instead of "0 KB".
    EXPECT_EQ(GeminorModel::minimumSizeDescription(0), "no minimum file size");
    // The units are powers of 1024: 102,400 / 1024 = 100 KB, and 10,485,760 / 1024 / 1024 = 10 MB.
    EXPECT_EQ(GeminorModel::minimumSizeDescription(102'400), "minimum file size 100 KB");
    EXPECT_EQ(GeminorModel::minimumSizeDescription(10'485'760), "minimum file size 10 MB");
}

class ModelReports : public ModelFixture {
protected:
    // The prompts are attached right after the model is made, before a command could ask for them.
    // Preferences are fixed here, so a test that varies them makes a new model for each case.
    std::shared_ptr<GeminorModel> makeReportingModel(AppSettings::Preferences preferences = {})
    {
        auto model = makeModel(preferences);
        model->uiPrompts = prompts;
        return model;
    }

    // Held by the fixture as well as by the model, so the recorded requests and alerts can be read
    // while the model is in use and after it has gone.
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
    TempFolder folder;
};

// Every set the model holds, also those the search hides, under a name
// dated by the UTC day (the day before, just after midnight in Tokyo); the
// toast and the INFO line tell the outcome.
TEST_F(ModelReports, DuplicatesReportOfEverySetUnderTheUTCDate)
{
    geminor::testing::ScopedEnvironment environment;
    // Tokyo is nine hours ahead of UTC, so the local day and the UTC day differ at the instant
    // chosen below. A name built from local time would say 2024-03-06.
    environment.set("TZ", "Asia/Tokyo");
    AppSettings::Preferences preferences;
    preferences.minimumFileSize = 0;
    auto model = makeReportingModel(preferences);
    model->setDuplicateGroups({groupOf("a1", "apple.jpg", 10, {"/d/apple.jpg", "/e/apple.jpg"}),
                               groupOf("a2", "pear.jpg", 20, {"/d/pear.jpg", "/e/pear.jpg"})});
    model->currentSearchText.set("pear");
    model->applyFilter();
    // The search runs asynchronously. Without this wait and the size check that follows, the
    // export could start before a set is hidden, and the test would prove nothing about hidden
    // sets.
    ASSERT_TRUE(settleFilter(*model));
    ASSERT_EQ(model->filteredGroups.value().size(), 1u);
    // 1709652600 is 15:30 UTC on 5 March 2024, hence the 2024-03-05 in the proposed name. The
    // clock is replaced before the export asks for the name.
    model->reportClock = [] { return platform::Date(1709652600); };  // 2024-03-06 00:30 in Tokyo
    const auto destination = (folder / "d.csv").string();
    prompts->saveAnswers = {destination};
    LogCapture log;
    model->exportDuplicatesReport();
    settle();

    ASSERT_EQ(prompts->saveRequests.size(), 1u);
    EXPECT_EQ(prompts->saveRequests[0].title, "Export Duplicates Report");
    EXPECT_EQ(prompts->saveRequests[0].proposedName, "Geminor-Duplicates-2024-03-05.csv");
    EXPECT_EQ(prompts->saveRequests[0].contentType.extension, "csv");
    EXPECT_TRUE(prompts->saveRequests[0].canCreateFolders);
    const auto lines = geminor::testing::splitLines(geminor::testing::readFile(destination));
    // Ten lines are one heading, two rows for each of the two sets, and five closing lines: an
    // empty one and four that start with "#". The size is asserted first because fixed indexes are
    // read next.
    ASSERT_EQ(lines.size(), 10u);
    // The columns are set number, match hash, path, size, primary, clone and full hash. These sets
    // have no hashes and no clones, which leaves those cells empty; the commas must still be
    // there.
    EXPECT_EQ(lines[1], "1,,/d/apple.jpg,10,yes,,");
    // Index 3 is the first row of the second set, the one the search shows; the first set's row at
    // index 1 is the one it hides.
    EXPECT_EQ(lines[3], "2,,/d/pear.jpg,20,yes,,");
    EXPECT_EQ(lines.back(), "# Shown in the list: no minimum file size");
    EXPECT_EQ(model->toastMessage.value(), "Exported 2 duplicate sets");
    EXPECT_TRUE(log.has("INFO", "Duplicates report exported: 2 sets, 4 paths to " + destination));
    EXPECT_TRUE(prompts->alerts.empty());
}

// The toast counts the sets as a person says it.
TEST_F(ModelReports, TheExportToastCountsOneSetInTheSingular)
{
    AppSettings::Preferences preferences;
    preferences.minimumFileSize = 0;
    auto model = makeReportingModel(preferences);
    model->setDuplicateGroups({groupOf("a1", "apple.jpg", 10, {"/d/apple.jpg", "/e/apple.jpg"})});
    prompts->saveAnswers = {(folder / "one.csv").string()};
    model->exportDuplicatesReport();
    settle();
    EXPECT_EQ(model->toastMessage.value(), "Exported 1 duplicate set");
}

// Names that hold line breaks, quotes, commas, semicolons, tabs, formulas
// and bytes that are not UTF-8 read back whole, each in its own cell, and
// none starts a formula, wherever the spreadsheet splits cells: through the
// menu command, as the user exports.
TEST_F(ModelReports, DuplicatesReportKeepsHostileNamesInTheirCells)
{
    using geminor::testing::neutralisedCell;
    AppSettings::Preferences preferences;
    preferences.minimumFileSize = 0;
    auto model = makeReportingModel(preferences);
    std::vector<DuplicateGroup> sets;
    std::vector<geminor::testing::CSVRecord> expected;
    // Each name yields one set with two copies. The first copy's path is the bare name, so a
    // leading formula character really stands at the start of a cell; the second has "/b/" before
    // it and must come back unchanged.
    for (const auto& name : geminor::testing::hostileNames()) {
        // Taken before the set is added, so the numbers start at 1 like those in the report.
        const auto number = std::to_string(sets.size() + 1);
        sets.push_back(groupOf("id" + number, name, 9, {name, "/b/" + name}));
        // The first path is the primary and is expected in its neutralised form, not as the raw
        // name.
        expected.push_back({number, "", neutralisedCell(name), "9", "yes", "", ""});
        expected.push_back({number, "", "/b/" + name, "9", "", "", ""});
    }
    model->setDuplicateGroups(sets);
    const auto destination = (folder / "d.csv").string();
    prompts->saveAnswers = {destination};
    model->exportDuplicatesReport();
    settle();
    // Checked before the file is read, so that a failed export is reported as such and not as a
    // parsing problem.
    ASSERT_FALSE(model->lastErrorMessage.value());

    const auto text = geminor::testing::readFile(destination);
    const auto count = std::to_string(sets.size());
    const std::vector<geminor::testing::CSVRecord> summary = {
        {""}, {"# Duplicates report"}, {"# Sets: " + count}, {"# Paths: " + std::to_string(2 * sets.size())},
        {"# Shown in the list: no minimum file size"}};
    // Both sides are sorted the same way, so the order of rows inside a set doesn't matter. Set
    // numbers sort as text, "10" before "2", which is harmless since the rows taken from the file
    // are sorted by the same rule.
    std::sort(expected.begin(), expected.end());
    // The same bytes are parsed once for each reader, with the separators that reader splits at. A
    // name that isn't quoted well enough for one of them breaks into extra cells or records there.
    for (const auto& reader : geminor::testing::spreadsheetReaders) {
        SCOPED_TRACE(reader.name);
        auto parsed = geminor::testing::parseCSV(text, reader.separators);
        ASSERT_TRUE(parsed) << text;
        // One heading, two rows for each name and five closing records: three names would give 1 +
        // 6 + 5 = 12. This must hold before the slices below, which step back five records from
        // the end.
        ASSERT_EQ(parsed->size(), 1 + expected.size() + 5) << text;
        EXPECT_EQ(parsed->front(), (geminor::testing::CSVRecord{"Set", "Match Hash", "File", "Size (bytes)", "Primary",
                                                                "Clone", "Full Hash"}));
        EXPECT_EQ(std::vector<geminor::testing::CSVRecord>(parsed->end() - 5, parsed->end()), summary);
        // The rows of a set follow the report's own order; compared as a whole.
        std::vector<geminor::testing::CSVRecord> rows(parsed->begin() + 1, parsed->end() - 5);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, expected);
    }
}

TEST_F(ModelReports, NoSetsOrACancelledPanelWritesNothing)
{
    auto model = makeReportingModel();
    // No answer is queued here; with no sets the command has to stop before it asks for a
    // destination.
    model->exportDuplicatesReport();
    settle();
    EXPECT_TRUE(prompts->saveRequests.empty()) << "no sets, no panel";

    model->setDuplicateGroups({groupOf("a1", "a.jpg", 10, {"/d/a.jpg", "/e/a.jpg"})});
    // An empty optional is the answer of a cancelled panel.
    prompts->saveAnswers = {std::nullopt};
    LogCapture log;
    model->exportDuplicatesReport();
    settle();
    // The recorded requests were not cleared, so a total of one also shows that the first command
    // asked nothing.
    EXPECT_EQ(prompts->saveRequests.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    EXPECT_FALSE(model->toastMessage.value());
    EXPECT_FALSE(log.contains("INFO", "Duplicates report"));
}

// Spreadsheets load about a million rows: from there on an alert (grouped
// digits of the locale) takes the toast's place.
TEST_F(ModelReports, AMillionRowsEndWithTheAlertInsteadOfTheToast)
{
    // Fixes the grouping to commas, since the alert's text is compared word for word.
    ScopedICULocale locale("en_US");
    // The two cases stand on either side of the limit: 999,999 rows still end with the toast, and
    // exactly 1,000,000 bring the alert.
    const struct {
        std::int64_t rows;
        bool alert;
    } cases[] = {{999'999, false}, {1'000'000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        auto model = makeReportingModel();
        std::vector<DuplicateGroup> sets;
        // Sets of up to 10,000 copies make 100 sets in both cases. For 999,999 rows the last one
        // starts at 990,000 and holds 9,999 copies, so the wording "100 duplicate sets" is the
        // same and the row count alone makes the difference.
        for (std::int64_t first = 0; first < c.rows; first += 10'000) {
            std::vector<std::string> paths;
            for (std::int64_t n = first; n < std::min(c.rows, first + 10'000); ++n)
                paths.push_back("/d/" + std::to_string(n));
            sets.push_back(groupOf("a" + std::to_string(first), "n", 1, paths));
        }
        model->setDuplicateGroups(std::move(sets));
        // Both models write to the same prompts object, so alerts of an earlier pass would be
        // counted again.
        prompts->alerts.clear();
        prompts->saveAnswers = {(folder / "big.csv").string()};
        model->exportDuplicatesReport();
        settle();
        if (c.alert) {
            ASSERT_EQ(prompts->alerts.size(), 1u);
            EXPECT_EQ(prompts->alerts[0].style, UiPrompts::AlertStyle::informational);
            EXPECT_EQ(prompts->alerts[0].title, "Exported 100 duplicate sets");
            EXPECT_EQ(prompts->alerts[0].text,
                      "The report has 1,000,000 rows. Excel and LibreOffice Calc show only about the first million "
                      "rows, so the rest won't appear there.");
            EXPECT_FALSE(model->toastMessage.value());
        } else {
            EXPECT_TRUE(prompts->alerts.empty());
            EXPECT_EQ(model->toastMessage.value(), "Exported 100 duplicate sets");
        }
    }
}

TEST_F(ModelReports, AFailedDuplicatesReportSetsTheErrorLineAndMessage)
{
    auto model = makeReportingModel();
    model->setDuplicateGroups({groupOf("a1", "a.jpg", 10, {"/d/a.jpg", "/e/a.jpg"})});
    // The parent folder doesn't exist, and the export is expected to fail rather than create it.
    const auto destination = (folder / "missing" / "d.csv").string();
    prompts->saveAnswers = {destination};
    LogCapture log;
    model->exportDuplicatesReport();
    settle();
    // The reason already starts with the path. The log line therefore names the destination twice,
    // while the message for the user names it once.
    const std::string reason = destination + ": No such file or directory";
    EXPECT_TRUE(log.has("ERROR", "Couldn't export the duplicates report to " + destination + ": " + reason));
    EXPECT_EQ(model->lastErrorMessage.value(), "The duplicates report couldn't be exported: " + reason);
    EXPECT_FALSE(model->toastMessage.value());
}

CleanupReport finishedReport()
{
    // Fixed times keep the proposed file name repeatable, and the comma in the path makes the CSV
    // need quoting.
    CleanupReport report{"trash", platform::Date(1709647629.123), platform::Date(1709647630.0), {}};
    report.fileResults.push_back(
        CleanupFileResult::make("/d/a,b.jpg", "/p/a.jpg", CleanupAction::trash, true, std::nullopt, 10));
    return report;
}

// The format preference picks the proposed name and the one type offered; a
// CSV export is byte for byte the automatic save.
TEST_F(ModelReports, CleanupReportExportInThePreferredFormat)
{
    const auto report = finishedReport();
    // The automatic save goes to a subfolder before the loop, and its file is the reference for
    // the CSV pass.
    const auto saved = report.autoSave(folder / "auto");
    for (auto format : AppSettings::allReportFormats) {
        const std::string extension(rawValue(format));
        SCOPED_TRACE(extension);
        AppSettings::Preferences preferences;
        preferences.reportFormat = format;
        auto model = makeReportingModel(preferences);
        model->lastCleanupReport.set(report);
        // The requests of the previous format are dropped so that index 0 is this pass's panel.
        prompts->saveRequests.clear();
        const auto destination = (folder / ("r." + extension)).string();
        prompts->saveAnswers = {destination};
        LogCapture log;
        model->exportCleanupReport();
        settle();
        ASSERT_EQ(prompts->saveRequests.size(), 1u);
        EXPECT_EQ(prompts->saveRequests[0].title, "Export Cleanup Report");
        EXPECT_EQ(prompts->saveRequests[0].proposedName, report.exportFileName(format));
        EXPECT_EQ(prompts->saveRequests[0].contentType.extension, extension);
        EXPECT_TRUE(log.has("INFO", "Cleanup report exported to: " + destination));
        const auto written = geminor::testing::readFile(destination);
        // CSV is compared in full with the automatic save; for PDF the check stops at the
        // five-character signature that opens such a file.
        if (format == AppSettings::ReportFormat::csv)
            EXPECT_EQ(written, geminor::testing::readFile(saved));
        else
            EXPECT_EQ(written.substr(0, 5), "%PDF-");
        EXPECT_FALSE(model->lastErrorMessage.value());
    }
}

// A report exported to a folder the user chose is made as any program makes
// a file there: 0666 less the umask, never wider.
TEST_F(ModelReports, ExportsAreMadeWithTheUmask)
{
    // 0666 less the mask gives 0644 for 022, 0600 for 077 and 0664 for 002. A fixed mode could
    // match one of these but not all three.
    for (const mode_t mask : {022, 077, 002}) {
        SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
        geminor::testing::ScopedUmask umask(mask);
        // The mask is part of the name, in decimal (022 becomes "18-"), so each pass creates new
        // files whose mode comes from its own mask.
        const auto named = [&](const std::string& name) {
            return (folder / (std::to_string(mask) + "-" + name)).string();
        };
        std::vector<std::string> written;
        {
            auto model = makeReportingModel();
            model->setDuplicateGroups({groupOf("a1", "apple.jpg", 10, {"/d/apple.jpg", "/e/apple.jpg"})});
            written.push_back(named("duplicates.csv"));
            prompts->saveAnswers = {written.back()};
            model->exportDuplicatesReport();
            settle();
        }
        for (auto format : AppSettings::allReportFormats) {
            AppSettings::Preferences preferences;
            preferences.reportFormat = format;
            auto model = makeReportingModel(preferences);
            model->lastCleanupReport.set(finishedReport());
            written.push_back(named("cleanup." + std::string(rawValue(format))));
            prompts->saveAnswers = {written.back()};
            model->exportCleanupReport();
            settle();
        }
        for (const auto& file : written) {
            struct stat info {};
            ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
            // 07777 drops the file type bits but keeps the set-id and sticky bits, so an
            // unexpected special bit would fail too.
            EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask) << file;
        }
    }
}

TEST_F(ModelReports, CleanupReportExportWithoutReportOrAfterCancelDoesNothing)
{
    auto model = makeReportingModel();
    model->exportCleanupReport();
    settle();
    EXPECT_TRUE(prompts->saveRequests.empty()) << "no finished run, no panel";

    model->lastCleanupReport.set(finishedReport());
    prompts->saveAnswers = {std::nullopt};
    LogCapture log;
    model->exportCleanupReport();
    settle();
    EXPECT_EQ(prompts->saveRequests.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    // Unlike a finished or failed export, a cancelled one leaves no log line at all.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ModelReports, AnUnwritableExportTargetSetsTheErrorLineAndMessage)
{
    auto model = makeReportingModel();
    model->lastCleanupReport.set(finishedReport());
    // A plain file stands where a folder is needed, which makes the system answer "Not a
    // directory" instead of "No such file or directory".
    geminor::testing::writeFile(folder / "file", "not a folder");
    const auto destination = (folder / "file" / "r.csv").string();
    prompts->saveAnswers = {destination};
    LogCapture log;
    model->exportCleanupReport();
    settle();
    const std::string reason = destination + ": Not a directory";
    EXPECT_TRUE(log.has("ERROR", "Couldn't export the cleanup report: " + reason));
    EXPECT_EQ(model->lastErrorMessage.value(), "The cleanup report couldn't be exported: " + reason);
}

TEST_F(ModelReports, ReportsFolderIsCreatedAndOpenedOrTheFailureShown)
{
    geminor::testing::ScopedEnvironment environment;
    // The state folder doesn't exist yet, so opening the reports folder has to create the whole
    // path. The variable must be set before the model is asked, because the location follows it.
    environment.set("XDG_STATE_HOME", (folder / "state").string());
    auto model = makeReportingModel();
    // There is no settle() after this call: the folder and the recorded request are expected as
    // soon as it returns.
    model->openCleanupReportsFolder();
    const auto reports = CleanupReport::reportsFolder();
    EXPECT_TRUE(std::filesystem::is_directory(reports));
    EXPECT_EQ(prompts->openedFolders, std::vector<std::string>{reports.string()});
    EXPECT_FALSE(model->lastErrorMessage.value());

    geminor::testing::writeFile(folder / "blocked", "a file");
    // No folder can be created below a plain file, which forces the failure.
    environment.set("XDG_STATE_HOME", (folder / "blocked").string());
    LogCapture log;
    model->openCleanupReportsFolder();
    ASSERT_TRUE(model->lastErrorMessage.value());
    // rfind with position 0 tests for a prefix; the rest is the cause, which is left open and
    // printed on failure.
    EXPECT_EQ(model->lastErrorMessage.value()->rfind("The cleanup reports folder couldn't be opened: ", 0), 0u)
        << *model->lastErrorMessage.value();
    // The count is still that of the first call: a folder that couldn't be made isn't handed to
    // the desktop.
    EXPECT_EQ(prompts->openedFolders.size(), 1u);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace

}  // namespace geminor::test
