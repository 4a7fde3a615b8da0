/*
 * Checks how reported changes below a watched source folder turn into rescans of single folders.
 * The first test calls the function that reduces changed paths to scan roots. The next three feed
 * paths to `handleFSEventDirectories`, let `settleScans` run the work out, then compare log lines,
 * stored records and published sets. The last two call the end and progress handlers directly,
 * with scan generation, flags and clock set by hand. A rescan carries the generation it started
 * with, and that number decides whether it may still touch the shared scan state.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "WatchingTestSupport.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

namespace geminor::test {

namespace {

using geminor::testing::LogCapture;

// Rescans are counted by the wording of this log line. If the wording changes in the model, the
// check for an empty result would still pass without testing anything.
std::vector<std::string> targetedScans(const LogCapture& log)
{
    return log.linesContaining("INFO", "FSEvent: targeted scan of ");
}

// A row of an enabled share without a connected agent, holding `folder`.
NASHelperShareStatus shareWithoutAgent(const std::string& mountPoint)
{
    NASHelperShareStatus row;
    // The warning expected further down reads `nas/media`, so the upper-case host also checks that
    // the share is named in lower case.
    row.share.host = "NAS";
    row.share.share = "media";
    row.share.mountPoint = mountPoint;
    row.enabled = true;
    return row;
}

}  // namespace

TEST(TargetedScanRoots, EachChangeBecomesTheFolderThatHoldsItInsideItsSourceFolder)
{
    geminor::testing::TempFolder folder{"geminor-targets"};
    const auto source = (folder.path() / "S").string();
    std::filesystem::create_directories(source + "/A/B");
    std::filesystem::create_directories(source + "/C");
    geminor::testing::writeFile(source + "/A/x.jpg", "x");

    using Target = GeminorModel::FSEventScanTarget;
    // All targets share one source folder, so they can be merged. The folder `/N` is never
    // created: it is there to show that the exclusion list reaches each root unchanged.
    auto target = [&](const std::string& path) {
        return Target{path, "s", source, false, {source + "/N"}, std::nullopt};
    };
    struct Case {
        const char* name;
        std::vector<Target> targets;
        std::vector<std::string> roots;
    };
    // `gone.jpg` does not exist on disk, so its case covers a path that can't be looked up. The
    // nested pair is given inner folder first, so keeping the first target would fail. In the last
    // case the temp folder lies above `S` and is replaced by `S`, which then takes in `/C` and
    // leaves one root.
    const std::vector<Case> cases{
        {"a folder stays", {target(source + "/A")}, {source + "/A"}},
        {"a file becomes its folder", {target(source + "/A/x.jpg")}, {source + "/A"}},
        {"a vanished path becomes its folder", {target(source + "/C/gone.jpg")}, {source + "/C"}},
        {"a folder and one inside it: the outer one", {target(source + "/A/B"), target(source + "/A")}, {source + "/A"}},
        {"the source folder itself", {target(source)}, {source}},
        {"a path outside its source folder: the source folder",
         {target(folder.path().string()), target(source + "/C")},
         {source}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto roots = GeminorModel::targetedScanRoots(c.targets);
        std::vector<std::string> urls;
        for (const auto& root : roots) {
            urls.push_back(root.url);
            // Every root refuses an implausibly empty listing, a subfolder's too.
            EXPECT_TRUE(root.guardsAgainstEmptyListing);
            EXPECT_EQ(root.excludeSubdirectories, std::vector<std::string>{source + "/N"});
        }
        EXPECT_EQ(urls, c.roots);
    }
}

TEST_F(WatchFixture, ADeletedCopyListsOnlyItsFolderAndLosesItsRecord)
{
    addAndScan({root});
    const auto gone = root + "/other/b2.jpg";
    // Without a record and a set at the start, the checks for their absence below would prove
    // nothing.
    ASSERT_TRUE(recorded(gone));
    ASSERT_EQ(model->duplicateGroups().value().size(), 1u);
    std::filesystem::remove(gone);

    LogCapture log;
    model->handleFSEventDirectories(gone);
    ASSERT_TRUE(settleScans(*model));
    EXPECT_EQ(targetedScans(log), std::vector<std::string>{"FSEvent: targeted scan of " + root +
                                                           "/other (privileged: false)"});
    EXPECT_FALSE(recorded(gone));
    EXPECT_TRUE(model->duplicateGroups().value().empty());
    ASSERT_TRUE(model->lastTargetedScanResults);
    // The deleted copy was the last file in `/other`, so the listing is empty, and its record
    // still goes.
    EXPECT_EQ(model->lastTargetedScanResults->totalFiles, 0);
    EXPECT_TRUE(log.contains("INFO", "FSEvent scan completed: " + root + "/other \u2014 0 files, 0 duplicates in "));

    SCOPED_TRACE("the folder and one inside it changed: the outer one alone is listed");
    std::filesystem::create_directories(root + "/sub/deeper");
    geminor::testing::writeFile(root + "/sub/deeper/c.jpg", geminor::testing::seededBytes(300, 5));
    // Both changes are handed over before the scans settle, the inner folder first. They must end
    // up in one rescan of `/sub`, whichever came first.
    model->handleFSEventDirectories(root + "/sub/deeper");
    model->handleFSEventDirectories(root + "/sub");
    ASSERT_TRUE(settleScans(*model));
    EXPECT_EQ(targetedScans(log).back(), "FSEvent: targeted scan of " + root + "/sub (privileged: false)");
    // The capture has been running since the first deletion: one line for `/other` and one for
    // `/sub`. A third would mean that `/sub/deeper` was listed by itself.
    EXPECT_EQ(targetedScans(log).size(), 2u);
    EXPECT_EQ(model->lastTargetedScanResults->totalFiles, 3);
    EXPECT_TRUE(recorded(root + "/sub/deeper/c.jpg"));
}

TEST_F(WatchFixture, ChangesOnAShareWithoutItsAgentAreReportedAndLeftAlone)
{
    addAndScan({root});
    const auto folder = model->sourceFolders().value().front();
    const auto row = shareWithoutAgent(root);
    model->nasHelperShares.set({row});
    // Ties the source folder to the share's row. Through this entry the model finds that the
    // changed paths belong to a share whose agent is not connected.
    model->nasHelperShareOfFolder[folder.id] = row.share.shareKey();
    int rechecks = 0;
    // Stands in for the real recheck. It calls `completion` at once and leaves the row as it was,
    // which is the outcome of a recheck that found no agent.
    model->recheckNASHelpers = [&](bool alerts, bool forScan, std::function<void()> completion) {
        EXPECT_FALSE(alerts);
        EXPECT_FALSE(forScan);
        ++rechecks;
        completion();
    };
    // The file is really gone, so a rescan that ran by mistake would drop its record and fail the
    // last check.
    std::filesystem::remove(root + "/other/b2.jpg");

    struct Case {
        std::vector<std::string> changed;
        std::string changesText;
    };
    // Two changed folders are shown to the user as a count, a single one by its name. The log
    // warning lists the full paths in both cases.
    const std::vector<Case> cases{
        {{root + "/other", root + "/sub"}, "2 folders"},
        {{root + "/other"}, "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changesText);
        // The activity log is shared by the whole process. Clearing it here lets the check for
        // exactly one event count this case alone.
        LogManager::shared().clearActivity();
        LogCapture log;
        for (const auto& path : c.changed)
            model->handleFSEventDirectories(path);
        ASSERT_TRUE(settleScans(*model));
        std::string listed;
        for (const auto& path : c.changed)
            listed += (listed.empty() ? "" : ", ") + path;
        EXPECT_EQ(log.linesContaining("WARNING", "FSEvent: changes"),
                  std::vector<std::string>{"FSEvent: changes in " + std::to_string(c.changed.size()) +
                                           " folder(s) on nas/media not scanned \u2014 its NAS helper isn't "
                                           "connected (results kept): " + listed});
        // Flushing comes before reading, so an event still waiting to be written is not missed.
        LogManager::shared().flush();
        const auto events = LogManager::shared().activityEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].activityType, UIActivityType::changesNotScanned);
        EXPECT_EQ(events[0].filePath, root);
        EXPECT_EQ(events[0].details, (std::map<std::string, std::string>{{"directory", "media"},
                                                                         {"changes", c.changesText}}));
        EXPECT_TRUE(targetedScans(log).empty());
        EXPECT_FALSE(model->isScanning.value());
        EXPECT_EQ(model->scanProgress.value(), "");
    }
    // Three paths were reported in two rounds, so the recheck runs once a round and not once a
    // folder.
    EXPECT_EQ(rechecks, 2);
    EXPECT_TRUE(recorded(root + "/other/b2.jpg")) << "its records stay until the agent is back";
}

TEST_F(WatchFixture, ARemovalOrResetDuringARescanTakesItsPlace)
{
    addAndScan({root});
    {
        SCOPED_TRACE("a database reset: it runs when the rescan ends, which publishes nothing");
        LogCapture log;
        model->handleFSEventDirectories(root + "/sub");
        // The reset has to arrive while the job is running. Asked for earlier, it would meet no
        // rescan to wait for.
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return model->activeScanJobs == 1; }, geminor::testing::kPatience));
        bool reset = false;
        model->requestDatabaseReset([&] { reset = true; });
        // The request alone does not end the scan state: the reset is still waiting for the
        // running job.
        EXPECT_TRUE(model->isScanning.value());
        ASSERT_TRUE(settleScans(*model));
        EXPECT_TRUE(reset);
        EXPECT_EQ(store.storedPathCount(), 0);
        EXPECT_FALSE(log.contains("INFO", "publishScanResults: UI published"));
        EXPECT_FALSE(model->isStopping);
    }
    {
        SCOPED_TRACE("the folder removed: the purge waits for the rescan, which publishes nothing");
        // The reset above emptied the database. A full scan fills it again, so that the zero count
        // after the removal comes from the purge.
        model->requestScan();
        ASSERT_TRUE(settleScans(*model));
        ASSERT_GT(store.storedPathCount(), 0);
        LogCapture log;
        model->handleFSEventDirectories(root + "/sub");
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return model->activeScanJobs == 1; }, geminor::testing::kPatience));
        model->removeSourceFolder(model->sourceFolders().value().front());
        ASSERT_TRUE(settleScans(*model));
        EXPECT_EQ(store.storedPathCount(), 0);
        EXPECT_FALSE(log.contains("INFO", "publishScanResults: UI published"));
        EXPECT_TRUE(model->duplicateGroups().value().empty());
    }
}

TEST_F(WatchFixture, TheEndOfARescanLeavesTheFlagsToWhateverMovedTheGeneration)
{
    struct Case {
        const char* name;
        bool stopping;
        bool current;
        bool scanningAfter;
        bool stoppingAfter;
    };
    // The flags belong to the generation that is current. A rescan that ends with an older number
    // must leave them alone, because a purge or reset may be using them by then; clearing them
    // would end its status display early.
    const std::vector<Case> cases{
        {"stopped, still current: the flags are cleared", true, true, false, false},
        {"stopped, then a purge or reset moved on: its flags stay", true, false, true, true},
        {"not stopped, moved on: nothing", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->isScanning.set(true);
        model->isStopping = c.stopping;
        model->scanProgress.set("Removing Photos...");
        // The job count is lowered in each case, also for an outdated generation. A job that
        // skipped this would leave the model waiting for work that has ended.
        model->activeScanJobs = 1;
        const std::int64_t generation = ++model->scanGeneration;
        // A second increment makes the number just taken outdated, as a purge or reset would.
        if (!c.current)
            ++model->scanGeneration;
        model->finishTargetedScan(generation, {});
        EXPECT_EQ(model->activeScanJobs, 0);
        EXPECT_EQ(model->isScanning.value(), c.scanningAfter);
        EXPECT_EQ(model->isStopping.load(), c.stoppingAfter);
        EXPECT_EQ(model->scanProgress.value(), c.scanningAfter ? "Removing Photos..." : "");
    }
    // Two of the cases leave flags set on purpose, so they are cleared by hand before the fixture
    // is taken down.
    model->isScanning.set(false);
    model->isStopping = false;
}

TEST_F(WatchFixture, ProgressShowsOnlyAfterFiveSecondsOfTheCurrentRescan)
{
    double now = 100;
    // The clock reads `now` by reference, so assigning to it moves the time without any sleeping.
    model->targetedScanClock = [&] { return now; };
    const std::int64_t generation = ++model->scanGeneration;
    ScanProgressInfo info;
    info.phase = "Hashing";
    struct Case {
        const char* name;
        double elapsed;
        bool stopping;
        std::int64_t generation;
        bool shown;
    };
    // The limit is inclusive. With a start at 100, a clock of 104.9 shows nothing and 105 shows
    // the text. The two cases at 6 seconds are past the limit, so what holds them back is the stop
    // flag or the older generation.
    const std::vector<Case> cases{
        {"4.9 s", 4.9, false, generation, false},
        {"stopping", 6, true, generation, false},
        {"an older rescan", 6, false, generation - 1, false},
        {"5 s", 5, false, generation, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->scanProgress.set("");
        model->scanProgressInfo.set(std::nullopt);
        model->isStopping = c.stopping;
        now = 100 + c.elapsed;
        // The second argument is the start time of the rescan, on the same clock as `now`.
        model->targetedScanProgress(c.generation, 100, info);
        EXPECT_EQ(model->scanProgress.value(), c.shown ? info.displayText() : "");
        EXPECT_EQ(model->scanProgressInfo.value().has_value(), c.shown);
    }
    model->isStopping = false;
}

}  // namespace geminor::test
