/*
 * Checks the texts and icons that the window's static helpers produce, without building a window.
 * Most tests pass in plain values and compare the whole sentence. The cleanup mode test instead
 * goes through the shared settings, which it has to put back for the tests after it.
 */
#include <gtest/gtest.h>

#include "app/ContentView.h"
#include "cleanup/CleanupReport.h"
#include "foundation/SettingsManager.h"

namespace geminor::test {

namespace {

// Builds one file's outcome with fixed paths, as the messages count outcomes by action and
// success. An empty recovery leaves recoveryPath unset instead of storing an empty path.
CleanupFileResult result(CleanupAction action, bool success, const std::string& recovery = {})
{
    CleanupFileResult file;
    file.path = "/data/copy.jpg";
    file.primaryPath = "/data/primary.jpg";
    file.action = action;
    file.success = success;
    if (!recovery.empty())
        file.recoveryPath = recovery;
    return file;
}

}  // namespace

TEST(WindowMessages, StopScanMessage)
{
    const std::string fixed = "Files hashed so far are saved and shown; the rest are hashed the next time you scan, "
                              "so results are incomplete until then.";
    // A fixed present moment makes the running times exact, whatever the clock says.
    const platform::Date now(1'700'000'000);
    struct Case {
        std::optional<double> runningFor;
        std::string expected;
    };
    // 75 seconds read as 1m 15s. 3700 seconds are 1h 1m 40s, but from an hour on the seconds are
    // dropped; 42.4 loses its fraction. Without a start time the whole first sentence is left out.
    for (const Case& c : std::vector<Case>{{75, "It has been running for 1m 15s. " + fixed},
                                           {3700, "It has been running for 1h 1m. " + fixed},
                                           {42.4, "It has been running for 42s. " + fixed},
                                           {std::nullopt, fixed}}) {
        SCOPED_TRACE(c.expected);
        std::optional<platform::Date> start;
        if (c.runningFor)
            start = now.addingTimeInterval(-*c.runningFor);
        EXPECT_EQ(app::ContentView::stopScanMessage(start, now), c.expected);
    }
}

// With several sources only the first is named, and with none a general phrase takes its place.
TEST(WindowMessages, ReplaceImportMessage)
{
    EXPECT_EQ(app::ContentView::replaceImportMessage({}),
              "This is a static imported report. Scanning will read and verify the files at \u201Cthe source "
              "folder\u201D, replacing the imported sets with live results.");
    EXPECT_EQ(app::ContentView::replaceImportMessage({"/data/photos", "/data/other"}),
              "This is a static imported report. Scanning will read and verify the files at \u201C/data/photos\u201D, "
              "replacing the imported sets with live results.");
}

TEST(WindowMessages, CleanupReportMessage)
{
    struct Case {
        const char* what;
        std::vector<CleanupFileResult> results;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"3 ok and 1 cross-volume",
         {result(CleanupAction::trash, true), result(CleanupAction::trash, true), result(CleanupAction::trash, true),
          result(CleanupAction::skippedCrossVolume, false)},
         "3 file(s) processed successfully. 1 skipped (cross-volume)."},
        {"all ok", {result(CleanupAction::symlink, true)}, "1 file(s) processed successfully."},
    };
    EXPECT_EQ(app::ContentView::cleanupReportMessage(std::nullopt), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CleanupReport report;
        report.fileResults = c.results;
        auto expected = c.expected;
        // The problem list comes from the report itself, so this test fixes how it is joined to
        // the counts, not its wording.
        if (auto problems = report.problemSummary(5))
            expected += "\n\n" + *problems;
        EXPECT_EQ(app::ContentView::cleanupReportMessage(report), expected);
    }
    CleanupReport failed;
    failed.fileResults = {result(CleanupAction::trash, false), result(CleanupAction::trash, false)};
    failed.fileResults[0].error = "Permission denied";
    failed.fileResults[1].error = "Permission denied";
    const auto message = app::ContentView::cleanupReportMessage(failed);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the problem details may follow.
    EXPECT_EQ(message.rfind("0 file(s) processed successfully. 2 failed.", 0), 0u) << message;
}

TEST(WindowMessages, CleanupModeTextsNameClones)
{
    SettingsManager::shared().updatePreferences([](auto& p) { p.cleanupMode = AppSettings::CleanupMode::clone; });
    // The deleter runs at the end of the scope even though the pointer is null, so the shared
    // preference is cleared on every way out of the test.
    std::shared_ptr<void> unpick(nullptr, [](void*) {
        SettingsManager::shared().updatePreferences([](auto& p) { p.cleanupMode = std::nullopt; });
    });
    EXPECT_EQ(app::ContentView::cleanupModeDescription().toStdString(),
              "Replace with clone (saves disk space, keeps both paths)");
    EXPECT_EQ(app::ContentView::cleanupModeShortLabel().toStdString(), "Clone");
    EXPECT_EQ(app::ContentView::cleanupActionLabel().toStdString(), "Replace with Clones");
}

TEST(WindowMessages, IconsComeFromTheCacheByName)
{
    const auto first = app::ContentView::iconForExtension("jpg");
    const auto again = app::ContentView::iconForExtension("jpg");
    // Equal cache keys show that the second call gave the same icon, not a newly made one.
    EXPECT_EQ(first.cacheKey(), again.cacheKey());
    // An unknown extension still has to give an icon that can be drawn.
    EXPECT_FALSE(app::ContentView::iconForExtension("no-such-type-here").isNull());
}

}  // namespace geminor::test
