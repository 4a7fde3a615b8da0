// A cleanup run as a whole: records, progress, stopping, the completion, the
// database and scan-cache edits and the set edits handed to the finish.

#include "EngineFixture.h"

#include "cleanup/CleanupFileGate.h"
#include "model/GeminorModelTestSupport.h"

#include "support/LogCapture.h"
#include "support/LoopMount.h"

namespace geminor::test {
namespace {

using geminor::testing::LogCapture;
using Mode = AppSettings::CleanupMode;

using EngineRunTest = EngineFixture;

// The mixture gives 2 removals, 1 same-file skip and 1 skip for a changed primary. These four
// outcomes are then checked in the report, the progress count, the log line and the activity
// details, which all have to agree.
TEST_F(EngineRunTest, OneRecordPerItemInOrderAndProgressCountsEveryItem)
{
    auto items = sets(3);
    // A mixture: a removal, a skip (primary gone), a removal of a path the
    // database does not know, another skip (same file).
    std::filesystem::remove(items[1].primaryPath);
    // 'c' is 'a' + 2, the byte that sets() gives to its third set, so this loose copy really does
    // match the primary it names. It is written after the scan and has an empty asset ID, so the
    // removal has no database row to edit.
    CleanupItem unknown{write("loose/extra.jpg", std::string(4096, 'c')), "", items[2].primaryPath, 4096};
    CleanupItem same{items[2].primaryPath, items[2].assetID, items[2].primaryPath, 4096};
    const std::vector<CleanupItem> list{items[0], items[1], unknown, same};
    // Shows that the record exists before the run, so that its absence afterwards can be put down
    // to the removal.
    ASSERT_TRUE(cache->pathRecord(items[0].path));
    // The activity list belongs to the shared LogManager and outlives a single run. Clearing it
    // after the scan lets the counts below cover this run alone.
    LogManager::shared().clearActivity();
    LogCapture log;
    auto made = job(list);
    made.quick = true;
    run(std::move(made));

    ASSERT_EQ(host->finishes, 1);
    EXPECT_TRUE(host->quick);
    ASSERT_EQ(host->report.fileResults.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(host->report.fileResults[i].path, list[i].path);
    // Skips advance the progress as well as removals: 2 removed and 2 skipped make 4.
    EXPECT_EQ(host->processed, 4);
    EXPECT_EQ(host->report.mode, "trash");
    ASSERT_TRUE(host->report.endTime);
    EXPECT_EQ(host->report.succeededCount(), 2);
    EXPECT_EQ(host->report.fileResults[2].action, CleanupAction::trash);
    EXPECT_TRUE(host->report.fileResults[2].success);
    // Only the known path is edited.
    EXPECT_EQ(host->edits, (std::vector<CleanupEdit>{{CleanupEdit::Kind::removePath, items[0].assetID, items[0].path}}));
    EXPECT_FALSE(store.database->assetIDForPath(items[0].path));
    EXPECT_FALSE(cache->pathRecord(items[0].path));
    // Two deletions are reported although there is only one edit, because removing the unknown
    // path is still a deletion the user should see.
    EXPECT_EQ(activitiesOf(UIActivityType::fileDeleted).size(), 2u);
    EXPECT_TRUE(log.has("INFO", "Cleanup complete: 2 succeeded, 0 failed, 0 cross-volume skipped, 1 same-file skipped, "
                                "0 not confirmed, 1 primary missing or changed (mode: trash)"));
    const auto completed = activitiesOf(UIActivityType::cleanupCompleted);
    ASSERT_EQ(completed.size(), 1u);
    auto details = completed.front().details;
    // The duration differs from run to run, so it is only required to be present, then taken out
    // so that the rest of the map can be compared exactly.
    EXPECT_FALSE(details["duration"].empty());
    details.erase("duration");
    EXPECT_EQ(details, (std::map<std::string, std::string>{{"count", "2"},
                                                          {"mode", "trash"},
                                                          {"failed", "0"},
                                                          {"crossVolumeSkipped", "0"},
                                                          {"protectedSkipped", "0"},
                                                          {"sameFileSkipped", "1"},
                                                          {"hashSkipped", "0"},
                                                          {"changedSkipped", "1"}}));
}

// The two halves pin down where a stop takes effect. Set before the first item, it leaves both
// files alone; set while the last item is under way, it lets that item finish, and no item remains
// to be held back.
TEST_F(EngineRunTest, StoppingBeforeTheFirstAndDuringTheLastItem)
{
    {
        SCOPED_TRACE("before the first");
        const auto items = sets(2);
        host->cancelled = true;
        LogCapture log;
        run(job(items));
        EXPECT_TRUE(log.has("INFO", "Cleanup cancelled after 0 of 2 files"));
        EXPECT_EQ(host->finishes, 1);
        EXPECT_TRUE(host->report.fileResults.empty());
        EXPECT_TRUE(std::filesystem::exists(items[0].path));
    }
    {
        SCOPED_TRACE("during the last");
        // The first host has already finished and its progress calls would now fail their
        // expectation. The new one must be in place before job() is called, since job() takes the
        // host from this member.
        host = std::make_shared<RecordingHost>();
        const auto items = sets(2, "again/");
        auto made = job(items);
        // The hook reads the host through the fixture, which is the same object the job was given.
        // It fires once the last item has passed its checks but before it is acted on, and the
        // flag is atomic because the engine runs on another thread.
        made.checksPassed = [this, last = items.back().path](const CleanupItem& item) {
            if (item.path == last)
                host->cancelled = true;
        };
        std::optional<bool> completionCancelled;
        made.completion = [&](CleanupReport& report, bool cancelled, const CleanupServices&) {
            // The completion sees every item's record but no end time yet, so it can still add
            // records of its own before the report is closed.
            EXPECT_FALSE(report.endTime);
            EXPECT_EQ(report.fileResults.size(), 2u);
            completionCancelled = cancelled;
        };
        LogCapture log;
        run(std::move(made));
        EXPECT_TRUE(log.linesContaining("INFO", "Cleanup cancelled").empty());
        // The completion is told of the stop even though both items were done and no "Cleanup
        // cancelled" line was logged. Code that depends on this flag must not take it to mean that
        // items were left over.
        EXPECT_EQ(completionCancelled, true);
        EXPECT_EQ(host->report.succeededCount(), 2);
        EXPECT_EQ(host->processed, 2);
        EXPECT_FALSE(std::filesystem::exists(items.back().path));
    }
}

// A quit that closes the gate between two files: the file done stays done,
// the rest are left as they are and the run ends as a stopped one.
TEST_F(EngineRunTest, AClosedFileGateLeavesTheRestUntouched)
{
    const auto items = sets(3);
    CleanupFileGate gate;
    auto made = job(items);
    // The job holds a plain pointer, so the gate has to outlive the run. It does, because run()
    // joins the engine thread before returning.
    made.fileGate = &gate;
    made.checksPassed = [&gate, second = items[1].path](const CleanupItem& item) {
        if (item.path == second) {
            // The hook runs before the second item enters the gate, so the close finds nobody
            // inside and succeeds at once. If the item had already entered, the close would be
            // waiting for a file that is itself held up by this hook.
            EXPECT_TRUE(gate.closeAndWait(1.0)) << "no file is inside between two files";
        }
    };
    LogCapture log;
    run(std::move(made));
    EXPECT_TRUE(log.has("INFO", "Cleanup cancelled after 1 of 3 files"));
    ASSERT_EQ(host->finishes, 1);
    // The second item passed its checks but was refused at the gate, so it leaves no record at
    // all, not even a skip: 1 of 3 files is counted as done.
    ASSERT_EQ(host->report.fileResults.size(), 1u);
    EXPECT_TRUE(host->report.fileResults[0].success);
    EXPECT_FALSE(std::filesystem::exists(items[0].path));
    EXPECT_TRUE(std::filesystem::exists(items[1].path));
    EXPECT_TRUE(std::filesystem::exists(items[2].path));
    EXPECT_FALSE(gate.enter());
}

// The orphan purge runs only when something succeeded, the completion's own
// records included.
TEST_F(EngineRunTest, CompletionRecordsCountAndTriggerTheOrphanPurge)
{
    auto items = sets(2);
    std::filesystem::remove(items[0].primaryPath);  // the only item is skipped
    // A set whose paths are gone from the database: an orphan for the purge.
    const auto orphan = items[1].assetID;
    // With both of its paths removed, the asset is left without any path, which is what the purge
    // looks for.
    store.database->removePath(orphan, items[1].path);
    store.database->removePath(orphan, items[1].primaryPath);
    // The order matters. The round without a success must leave the orphan in place, or the second
    // round would find nothing to purge and its "Removed 1" line would be missing.
    for (const bool appendSuccess : {false, true}) {
        SCOPED_TRACE(appendSuccess);
        host = std::make_shared<RecordingHost>();
        auto made = job({items[0]});
        made.completion = [&](CleanupReport& report, bool, const CleanupServices&) {
            if (appendSuccess)
                report.fileResults.push_back(CleanupFileResult::make(folder.path().string() + "/emptied", "",
                                                                     CleanupAction::folderRemoved, true,
                                                                     std::nullopt, 0));
        };
        LogCapture log;
        run(std::move(made));
        EXPECT_EQ(log.has("INFO", "Removed 1 orphaned assets"), appendSuccess);
        EXPECT_EQ(host->report.succeededCount(), appendSuccess ? 1 : 0);
        // The skipped item gives one record in both rounds, and the completion's folder record
        // makes it two in the second.
        EXPECT_EQ(host->report.fileResults.size(), appendSuccess ? 2u : 1u);
        EXPECT_TRUE(log.contains("INFO", appendSuccess ? "Cleanup complete: 1 succeeded" : "Cleanup complete: 0 succeeded"));
    }
}

TEST_F(EngineRunTest, EmptyListStillEndsAndFinishes)
{
    // With no item to hold back, even a stop requested in advance logs no cancellation, and the
    // run ends with its usual summary.
    host->cancelled = true;
    LogManager::shared().clearActivity();
    LogCapture log;
    run(job({}));
    EXPECT_EQ(host->finishes, 1);
    EXPECT_TRUE(host->report.fileResults.empty());
    EXPECT_TRUE(log.linesContaining("INFO", "Cleanup cancelled").empty());
    EXPECT_FALSE(log.contains("INFO", "orphaned assets"));
    EXPECT_TRUE(log.has("INFO", "Cleanup complete: 0 succeeded, 0 failed, 0 cross-volume skipped, 0 same-file "
                                "skipped, 0 not confirmed, 0 primary missing or changed (mode: trash)"));
    const auto completed = activitiesOf(UIActivityType::cleanupCompleted);
    ASSERT_EQ(completed.size(), 1u);
    for (const auto& [key, value] : completed.front().details) {
        if (key != "mode" && key != "duration") {
            EXPECT_EQ(value, "0") << key;
        }
    }
}

TEST_F(EngineRunTest, AGoneHostGetsNothing)
{
    const auto items = sets(1);
    auto made = job(items);
    // The host is dropped only after the job has been made, so the job starts with a host that
    // then disappears, rather than with none. This relies on the job not keeping the host alive.
    host.reset();
    LogCapture log;
    run(std::move(made));
    EXPECT_TRUE(std::filesystem::exists(items[0].path));
    EXPECT_TRUE(log.linesContaining("INFO", "Cleanup complete").empty());
}

// A file or primary rewritten after the checks judged it is not acted on.
TEST_F(EngineRunTest, RewrittenBetweenCheckAndActionIsSkipped)
{
    for (const bool primary : {false, true}) {
        SCOPED_TRACE(primary ? "primary rewritten" : "file rewritten");
        host = std::make_shared<RecordingHost>();
        const auto items = sets(1, primary ? "p/" : "f/");
        // The primary is taken from the item, not built from the prefix. Both rounds use the same
        // contents, so in the second one the primary may be a copy left over from the first.
        const auto target = primary ? items[0].primaryPath : items[0].path;
        auto made = job(items);
        // The new contents are 11 bytes against the scanned 4096, so the change shows in the size
        // even if the modification time is too coarse to reveal it.
        made.checksPassed = [&](const CleanupItem&) { geminor::testing::writeFile(target, "other bytes"); };
        LogCapture log;
        run(std::move(made));
        ASSERT_EQ(host->report.fileResults.size(), 1u);
        const auto& record = host->report.fileResults.front();
        EXPECT_EQ(record.action, CleanupAction::skippedChanged);
        EXPECT_EQ(record.error, "Changed since the last scan — rescan before cleaning it up");
        EXPECT_TRUE(log.has("ERROR", "Cleanup check failed for " + items[0].path + " (primary " +
                                         items[0].primaryPath + "): " + *record.error));
        EXPECT_TRUE(std::filesystem::exists(items[0].path));
        EXPECT_TRUE(host->edits.empty());
    }
}

TEST_F(EngineRunTest, CloneMarksFileThenPrimaryAndLeavesTheScanCache)
{
    geminor::testing::LoopMount volume(geminor::testing::LoopMount::xfsWithReflink(), 320LL << 20);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    const auto item = setOnVolume(volume.path(), std::string(65536, 'z'));
    auto made = job({item}, Mode::clone);
    // job() sets the root to the temporary folder, but this item lies on the mounted volume, so
    // the root has to be replaced.
    made.roots = {volume.path()};
    run(std::move(made));
    ASSERT_EQ(host->report.fileResults.size(), 1u);
    EXPECT_TRUE(host->report.fileResults[0].success) << host->report.fileResults[0].error.value_or("");
    EXPECT_EQ(host->edits, (std::vector<CleanupEdit>{{CleanupEdit::Kind::markClone, item.assetID, item.path},
                                                     {CleanupEdit::Kind::markClone, item.assetID, item.primaryPath}}));
    EXPECT_EQ(store.storedClone(item.path), 1);
    EXPECT_EQ(store.storedClone(item.primaryPath), 1);
    // Cloning leaves both files at their paths, so the cache record stays valid, whereas a removal
    // drops it.
    EXPECT_TRUE(cache->pathRecord(item.path));
    EXPECT_EQ(host->processed, 1);
}

TEST_F(EngineRunTest, CloneOntoAVolumeThatCannotClone)
{
    geminor::testing::LoopMount volume(geminor::testing::LoopMount::ext4(), 32LL << 20);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    const auto item = setOnVolume(volume.path(), std::string(8192, 'q'));
    auto made = job({item}, Mode::clone);
    made.roots = {volume.path()};
    LogCapture log;
    run(std::move(made));
    ASSERT_EQ(host->report.fileResults.size(), 1u);
    const auto& record = host->report.fileResults[0];
    // A clone that was tried and failed keeps the clone action with success unset, which sets it
    // apart from the skips.
    EXPECT_EQ(record.action, CleanupAction::clone);
    EXPECT_FALSE(record.success);
    ASSERT_TRUE(record.error);
    EXPECT_TRUE(record.error->starts_with("Not supported: ")) << *record.error;
    // "Not supported: " is 15 characters long, so substr(15) leaves the bare reason, which the log
    // line gives without that prefix.
    EXPECT_TRUE(log.has("ERROR", "Cannot clone " + item.path + ": " + record.error->substr(15)));
    EXPECT_TRUE(host->edits.empty());
    EXPECT_EQ(host->processed, 1);
    EXPECT_TRUE(std::filesystem::exists(item.path));
}

}  // namespace
}  // namespace geminor::test
