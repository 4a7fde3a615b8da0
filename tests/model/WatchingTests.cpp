/*
 * Drives the model's folder-change handling against real files in two ways. Some tests start the
 * watchers and wait for the file system to report a change; others call handleFSEventDirectories
 * directly, so that the timing of an event is under the test's control. Either way the evidence is
 * the model's published groups, the database rows and the captured log, whose exact lines show how
 * many rescans ran and in which order. Each test calls addAndScan first, so that what is recorded
 * afterwards comes from an event and not from the first scan.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "WatchingTestSupport.h"
#include "support/LogCapture.h"

namespace geminor::test {

namespace {

using geminor::testing::LogCapture;
using geminor::testing::readFile;
using geminor::testing::writeFile;

// Returns whole messages, so a comparison with an exact vector checks the number, the order and
// the privileged flag of the rescans at once.
std::vector<std::string> targetedScans(const LogCapture& log)
{
    return log.linesContaining("INFO", "FSEvent: targeted scan of ");
}

}  // namespace

// The fixture begins with one set, b1.jpg and b2.jpg, while a1.jpg is unique. Copying a1.jpg must
// therefore make a second set, and deleting the copy must leave the first one alone.
TEST_F(WatchFixture, ACopyIsFoundWithoutAScanRequestAndItsDeletionRemovesIt)
{
    addAndScan({root});
    ASSERT_TRUE(model->duplicateGroups().value().size() == 1);
    watch();

    const auto copy = root + "/other/a1 copy.jpg";
    writeFile(copy, readFile(root + "/sub/a1.jpg"));
    // The fixture's pumpUntil also waits for isScanning to fall, so the database check below does
    // not run in the middle of a rescan.
    EXPECT_TRUE(pumpUntil([&] { return hasSetOf({root + "/sub/a1.jpg", copy}); }));
    EXPECT_TRUE(recorded(copy));

    std::filesystem::remove(copy);
    // Both places must forget the copy: the published groups and the stored row.
    EXPECT_TRUE(pumpUntil([&] { return !hasSetOf({root + "/sub/a1.jpg", copy}) && !recorded(copy); }));
    EXPECT_EQ(model->duplicateGroups().value().size(), 1u);
}

TEST_F(WatchFixture, ADirectoryReportedTwiceIsRescannedOnce)
{
    addAndScan({root});
    LogCapture log;
    // The executor is not pumped between the two calls, so the second report arrives while the
    // first is still waiting. Both are logged as received, but they end in one targeted scan.
    model->handleFSEventDirectories(root + "/sub");
    model->handleFSEventDirectories(root + "/sub");
    ASSERT_TRUE(settleScans(*model));
    EXPECT_EQ(log.linesContaining("INFO", "FSEvent received: " + root + "/sub").size(), 2u);
    EXPECT_EQ(targetedScans(log), std::vector<std::string>{"FSEvent: targeted scan of " + root +
                                                           "/sub (privileged: false)"});
}

// The directories are reported as d2 then d1 and must be rescanned as d1 then d2, so the order
// comes from their paths and not from their arrival.
TEST_F(WatchFixture, EventsDuringBusyWorkWaitForItsEndAndAreRescannedTogetherInOrder)
{
    std::filesystem::create_directories(root + "/d1");
    std::filesystem::create_directories(root + "/d2");
    addAndScan({root});
    struct Case {
        const char* activity;
        platform::Published<bool>& flag;
    };
    // The flags are references into the model and the names are the words the queued line uses for
    // each activity.
    const std::vector<Case> cases{
        {"scan", model->isScanning}, {"cleanup", model->isCleaningUp}, {"launch load", model->isLoadingResults}};
    // The queued lines are logged at DEBUG level, which the test has to turn on to see them.
    LogManager::shared().setDebugEnabled(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.activity);
        LogCapture log;
        c.flag.set(true);
        model->handleFSEventDirectories(root + "/d2");
        model->handleFSEventDirectories(root + "/d1");
        // Gives a rescan that was wrongly started the chance to show up before the log is checked
        // for none.
        platform::MainExecutor::shared().runPending();
        const std::string queued = std::string("FSEvent queued \u2014 ") + c.activity + " in progress: " + root;
        EXPECT_EQ(log.linesContaining("DEBUG", "FSEvent queued"),
                  (std::vector<std::string>{queued + "/d2 (1 pending)", queued + "/d1 (2 pending)"}));
        EXPECT_TRUE(targetedScans(log).empty());

        // The flag was raised by hand with no real work behind it, so the test lowers it and then
        // asks for the drain itself.
        c.flag.set(false);
        model->drainFSEventQueue();
        ASSERT_TRUE(settleScans(*model));
        EXPECT_EQ(targetedScans(log),
                  (std::vector<std::string>{"FSEvent: targeted scan of " + root + "/d1 (privileged: false)",
                                            "FSEvent: targeted scan of " + root + "/d2 (privileged: false)"}));
        // An empty queue also matters to the next case, whose count has to start again at 1
        // pending.
        EXPECT_TRUE(model->pendingFSEventDirs.empty());
    }
    LogManager::shared().setDebugEnabled(false);
}

TEST_F(WatchFixture, EventsDuringAnImportOrQuittingAreDroppedWithoutALine)
{
    addAndScan({root});
    struct Case {
        const char* name;
        std::function<void(bool)> set;
    };
    const std::vector<Case> cases{
        {"import", [&](bool on) { model->setIsStaticImport(on); }},
        {"quit", [&](bool on) { model->isQuitting.set(on); }},
    };
    // The state is switched on before the capture begins, so lines logged by the switch itself
    // stay out. Debug logging is on because a directory that was queued instead of dropped would
    // show itself only by a DEBUG line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set(true);
        LogManager::shared().setDebugEnabled(true);
        LogCapture log;
        model->handleFSEventDirectories(root + "/sub");
        platform::MainExecutor::shared().runPending();
        EXPECT_TRUE(model->pendingFSEventDirs.empty());
        EXPECT_FALSE(model->isScanning.value());
        std::vector<std::string> fsEventLines;
        for (const auto& line : log.lines()) {
            if (line.message.find("FSEvent") != std::string::npos)
                fsEventLines.push_back(line.level + " " + line.message);
        }
        EXPECT_EQ(fsEventLines, std::vector<std::string>{"INFO FSEvent received: " + root + "/sub"});
        LogManager::shared().setDebugEnabled(false);
        c.set(false);
    }
}

TEST_F(WatchFixture, ADirectoryInNestedSourceFoldersBelongsToTheInnerOne)
{
    const auto inner = root + "/sub";
    // Folders keep the order in which they were added, so front() is the outer one.
    addAndScan({root, inner});
    // The outer folder lies on a share whose agent is not connected: a change
    // paired with it would be reported as not scanned.
    const auto outer = model->sourceFolders().value().front();
    NASHelperShareStatus row;
    row.share.host = "nas";
    row.share.share = "photos";
    row.share.mountPoint = root;
    row.enabled = true;
    model->nasHelperShares.set({row});
    // Only the outer folder is tied to the share. The inner one has no entry, so a change paired
    // with it is scanned directly.
    model->nasHelperShareOfFolder[outer.id] = row.share.shareKey();

    writeFile(inner + "/new.jpg", geminor::testing::seededBytes(700, 9));
    LogCapture log;
    model->handleFSEventDirectories(inner);
    ASSERT_TRUE(settleScans(*model));
    EXPECT_FALSE(log.contains("WARNING", "not scanned"));
    EXPECT_EQ(targetedScans(log), std::vector<std::string>{"FSEvent: targeted scan of " + inner +
                                                           " (privileged: false)"});
    EXPECT_TRUE(recorded(inner + "/new.jpg"));
}

TEST_F(WatchFixture, AFolderWithANestedSourceFolderInsideIsWatchedWithoutGaps)
{
    const auto inner = root + "/sub";
    addAndScan({root, inner});
    watch();
    const auto outer = model->fsWatchers.at(model->sourceFolders().value().front().id);
    // The outer watcher leaves out sub, which has a watcher of its own. It takes root as its
    // shallow folder and the remaining child folder, other, as a watched path.
    EXPECT_EQ(outer->shallowFolder(), root);
    EXPECT_EQ(outer->watchPaths(), std::vector<std::string>{root + "/other"});

    SCOPED_TRACE("a file directly in the outer folder");
    const auto direct = root + "/direct.jpg";
    writeFile(direct, geminor::testing::seededBytes(800, 11));
    EXPECT_TRUE(pumpUntil([&] { return recorded(direct); }));

    SCOPED_TRACE("a child folder made after watching started, and a file added to it later");
    std::filesystem::create_directories(root + "/later");
    writeFile(root + "/later/x.jpg", geminor::testing::seededBytes(900, 12));
    EXPECT_TRUE(pumpUntil([&] { return recorded(root + "/later/x.jpg"); }));
    // Written only after x.jpg is recorded, so finding it shows that the new folder stays watched
    // and was not merely scanned once.
    writeFile(root + "/later/y.jpg", geminor::testing::seededBytes(901, 13));
    EXPECT_TRUE(pumpUntil([&] { return recorded(root + "/later/y.jpg"); }));
}

TEST_F(WatchFixture, StartingAndStoppingWatchers)
{
    const auto inner = root + "/sub";
    addAndScan({root, inner});
    // A copy of the list, so its entries stay usable after the folder is removed from the model.
    const auto folders = model->sourceFolders().value();

    SCOPED_TRACE("a stop before the child folders are listed starts nothing");
    model->startWatchingAll();
    model->stopWatchingAll();
    // The background work has to finish first, then whatever it posted to the main executor has to
    // run. Only after both would a watcher started too late be visible.
    TaskRunner::shared().waitUntilIdle();
    platform::MainExecutor::shared().runPending();
    EXPECT_TRUE(model->fsWatchers.empty());

    SCOPED_TRACE("a folder removed meanwhile is not watched");
    model->startWatching(folders[1]);
    model->removeSourceFolder(folders[1]);
    ASSERT_TRUE(settleScans(*model));
    EXPECT_TRUE(model->fsWatchers.empty());

    SCOPED_TRACE("a folder without a direct nested folder is watched as a whole");
    model->addSourceFolder(inner);
    watch();
    const auto innerID = model->sourceFolders().value().back().id;
    EXPECT_FALSE(model->fsWatchers.at(innerID)->shallowFolder());
    EXPECT_EQ(model->fsWatchers.at(innerID)->watchPaths(), std::vector<std::string>{inner});

    SCOPED_TRACE("stopping all keeps the exclusions, stopping one drops its entry");
    model->stopAllWatchers();
    EXPECT_TRUE(model->fsWatchers.empty());
    EXPECT_EQ(model->folderExclusions.at(folders[0].id), std::vector<std::string>{inner});
    model->stopWatching(folders[0].id);
    EXPECT_FALSE(model->folderExclusions.contains(folders[0].id));
}

TEST_F(WatchFixture, AReleasedModelLeavesOnlyTheWatchersWarning)
{
    addAndScan({root});
    watch();
    // Keeps the handler alive past the model, as a late callback would find it.
    auto handler = model->fsEventHandler;
    model->handleFSEventDirectories(root + "/sub");
    GeminorModel::waitUntilScanJobsEnded();
    ASSERT_TRUE(releasedOnceIdle(model));

    LogCapture log;
    handler->directoryDidChange(root + "/sub");
    platform::MainExecutor::shared().runPending();
    // Compares the complete log without a filter, so any further line from the released model's
    // leftovers fails the test.
    EXPECT_EQ(log.lines(),
              (std::vector<geminor::testing::LogLine>{{"WARNING", "FSEvent received but model is nil: " + root + "/sub"}}));
}

}  // namespace geminor::test
