/*
 * Runs the model's scans over a small tree of real files and checks what is published, logged and
 * told to the desktop. The fixture writes the tree and makes a model; a test then requests a scan,
 * or fills the database with scanFolder() and calls publishScanResults(), and settles before it
 * reads. Some tests set the scan's state by hand and call finishScanJob(), to reach endings that a
 * real scan can't be made to reach on demand. The last two tests cover exclusions and the merging
 * of changed folders, without a scan.
 */
#include <filesystem>
#include <future>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "GeminorModelTestSupport.h"
#include "platform/NumberFormatting.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "support/LogCapture.h"
#include "support/SeededBytes.h"
#include "support/WaitUntil.h"

namespace geminor::test {

namespace {

using geminor::testing::LogCapture;
using PathSets = std::set<std::set<std::string>>;

// Small files, so that the scan's size minimum lets them all in.
AppSettings::Preferences scanPreferences()
{
    AppSettings::Preferences preferences;
    // The files of the tree have 1,234 to 9,000 bytes; a minimum of one byte keeps the size rule
    // out of these tests.
    preferences.minimumFileSize = 1;
    return preferences;
}

// Three sets of copies (one of them three strong), two unique files and an
// unequal file of a set's size.
void writeTree(const std::filesystem::path& root)
{
    // Creates both levels, since the parent is made along with the deepest folder.
    std::filesystem::create_directories(root / "sub" / "deeper");
    // The same size and seed give the same bytes, and the three contents differ in size as well as
    // in seed. The numbers tested later follow from these sizes.
    const auto a = geminor::testing::seededBytes(5000, 1);
    const auto b = geminor::testing::seededBytes(7000, 2);
    const auto c = geminor::testing::seededBytes(9000, 3);
    geminor::testing::writeFile((root / "a1.jpg").string(), a);
    geminor::testing::writeFile((root / "sub" / "a2.jpg").string(), a);
    geminor::testing::writeFile((root / "sub" / "deeper" / "a3.jpg").string(), a);
    geminor::testing::writeFile((root / "b1.mov").string(), b);
    geminor::testing::writeFile((root / "sub" / "b2.mov").string(), b);
    geminor::testing::writeFile((root / "c1.bin").string(), c);
    geminor::testing::writeFile((root / "sub" / "c2.bin").string(), c);
    // It has the 5,000 bytes of the first set but another seed, so a scan that trusted size alone
    // would put it in that set.
    geminor::testing::writeFile((root / "u1.bin").string(), geminor::testing::seededBytes(5000, 4));
    // No other file has this size.
    geminor::testing::writeFile((root / "u2.bin").string(), geminor::testing::seededBytes(1234, 5));
}

// The sets of copies as the files' bytes give them, independent of the scan.
PathSets groupsByContent(const std::filesystem::path& root)
{
    // The whole content is the key, so files share an entry exactly when their bytes are equal.
    // Reading the disk at the time of the call keeps the expectation in step with the tree.
    std::map<std::string, std::set<std::string>> byContent;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            byContent[geminor::testing::readFile(entry.path().string())].insert(entry.path().string());
    }
    PathSets sets;
    for (auto& [content, paths] : byContent) {
        // An entry with a single path is a unique file and no set of copies.
        if (paths.size() > 1)
            sets.insert(paths);
    }
    return sets;
}

PathSets groupsOf(const std::vector<DuplicateGroup>& groups)
{
    // Sets of sets make the comparison independent of the order of groups and copies. Two groups
    // with the same paths would fall together here, which is why the number of sets is checked
    // separately.
    PathSets sets;
    for (const auto& group : groups) {
        std::set<std::string> paths;
        for (const auto& copy : group.paths)
            paths.insert(copy.path);
        sets.insert(paths);
    }
    return sets;
}

class ScanFixture : public ModelFixture {
protected:
    void SetUp() override
    {
        // The tree lies inside the store's folder and must be written before a scan is asked for.
        root = store.folder.path() / "Photos";
        writeTree(root);
        model = makeModel(scanPreferences());
    }
    void TearDown() override
    {
        // Expected, not asserted, so that the base class still tears down when the model can't be
        // released.
        if (model) {
            EXPECT_TRUE(releasedAfterScans());
        }
        ModelFixture::TearDown();
    }
    // Unlike a plain wait this can fail, so callers assert it; results read after an unfinished
    // scan would mislead.
    bool settle() { return settleScans(*model); }
    bool releasedAfterScans()
    {
        // A scan job that is still running must end before the model is checked for release, or
        // the job itself could be what keeps it alive.
        GeminorModel::waitUntilScanJobsEnded();
        return releasedOnceIdle(model);
    }

    std::filesystem::path root;
    std::shared_ptr<GeminorModel> model;
};

}  // namespace

TEST_F(ScanFixture, ManualScanPublishesTheSetsOfEqualContentAndRemovalEmptiesTheDatabase)
{
    model->addSourceFolder(root.string());
    std::vector<std::int64_t> badges;
    std::vector<platform::DesktopNotifier::Notice> notices;
    // The hooks are replaced before the scan, so nothing reaches the real desktop and each call is
    // recorded. The application is made to look inactive for the notice.
    model->desktopNotifier.setBadgeCount = [&](std::int64_t count) { badges.push_back(count); };
    model->desktopNotifier.isApplicationActive = [] { return false; };
    model->desktopNotifier.notify = [&](const platform::DesktopNotifier::Notice& notice) { notices.push_back(notice); };
    LogCapture log;
    model->requestScan();
    // Holds at once, before the executor has run anything: the request itself marks the scan as
    // running.
    ASSERT_TRUE(model->isScanning.value());
    ASSERT_TRUE(settle());

    // The finished scan tells the desktop once, with the database's figures.
    EXPECT_EQ(badges, (std::vector<std::int64_t>{4}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Scan Complete");
    // 2 × 5,000 + 7,000 + 9,000 = 26,000 bytes. The notice counts 1,000 bytes to a KB, which gives
    // 26; with 1,024 it would say 25.
    EXPECT_EQ(notices[0].body, "4 duplicates found — 26 KB duplicated");
    EXPECT_EQ(groupsOf(model->duplicateGroups().value()), groupsByContent(root));
    // One copy in each set isn't counted as a duplicate: three files of the first content give 2,
    // the pairs give 1 and 1, together 4 in 3 sets.
    EXPECT_EQ(model->totalDuplicates.value(), 4);
    EXPECT_EQ(model->duplicateSetsTotal.value(), 3);
    EXPECT_EQ(model->totalWastedBytes.value(), 2u * 5000 + 7000 + 9000);
    EXPECT_EQ(model->scanProgress.value(), "");
    EXPECT_FALSE(model->isStopping);
    EXPECT_TRUE(log.contains("INFO", "Manual scan started: Photos"));
    EXPECT_TRUE(log.contains("INFO", "Manual scan completed: "));
    EXPECT_TRUE(log.contains("INFO", "publishScanResults: UI published "));

    // Taking away the only source folder has to remove its stored paths too, and the list is read
    // after that work has settled.
    model->removeSourceFolder(model->sourceFolders().value().front());
    ASSERT_TRUE(settle());
    EXPECT_EQ(store.storedPathCount(), 0);
    EXPECT_TRUE(model->duplicateGroups().value().empty());
    EXPECT_TRUE(model->sourceFolders().value().empty());
}

// A rescan that finds nothing new still ends with the sets the list shows:
// its activity counts those, not only the copies it hashed this time.
TEST_F(ScanFixture, TheScanActivityCountsTheDuplicatesTheListShows)
{
    model->addSourceFolder(root.string());
    // Each completion overwrites the text, so the last one in the list remains. With none the text
    // is empty and the search for the count fails.
    auto lastCompletion = [] {
        std::string text;
        for (const auto& event : LogManager::shared().activityEvents()) {
            if (event.activityType == UIActivityType::scanCompleted)
                text = event.displayText();
        }
        return text;
    };
    // The second pass meets unchanged files, so a figure built from newly hashed copies would
    // differ from the 4 in the list.
    for (const char* pass : {"first scan", "unchanged rescan"}) {
        SCOPED_TRACE(pass);
        // Without this the second pass could find the first pass's completion and pass by mistake.
        LogManager::shared().clearActivity();
        model->requestScan();
        ASSERT_TRUE(settle());
        EXPECT_EQ(model->totalDuplicates.value(), 4);
        EXPECT_NE(lastCompletion().find(" files, 4 duplicates"), std::string::npos) << lastCompletion();
    }
}

TEST_F(ScanFixture, RequestsThatStartNoScan)
{
    SCOPED_TRACE("no source folders: nothing at all");
    // Asked before a folder is added: no scan, no toast and no message.
    model->requestScan();
    EXPECT_FALSE(model->isScanning.value());
    EXPECT_FALSE(model->toastMessage.value());
    EXPECT_FALSE(model->lastErrorMessage.value());

    model->addSourceFolder(root.string());
    {
        SCOPED_TRACE("during the launch load: the notice");
        // The flag is set by hand to hold the model in its launch load, and cleared again so that
        // it can't be what stops the next request.
        model->isLoadingResults.set(true);
        model->requestScan();
        EXPECT_FALSE(model->isScanning.value());
        EXPECT_EQ(model->toastMessage.value(), "Still loading results \u2014 scan again when they're shown.");
        model->isLoadingResults.set(false);
    }
    {
        SCOPED_TRACE("every folder disconnected: the message and the warning");
        auto folders = model->sourceFolders().value();
        // A folder counts as disconnected here with the flag off and without its bookmark data, so
        // both are taken away.
        folders.front().isAvailable = false;
        folders.front().bookmarkData.reset();
        model->setSourceFolders(folders);
        // An older message is put in place to show that the new one replaces it.
        model->lastErrorMessage.set("an earlier message");
        LogCapture log;
        model->requestScan();
        EXPECT_FALSE(model->isScanning.value());
        EXPECT_EQ(model->scanProgress.value(), "");
        EXPECT_EQ(model->lastErrorMessage.value(),
                  "None of the source folders are connected. Connect the volume, then scan again \u2014 existing "
                  "results are kept.");
        EXPECT_TRUE(log.has("WARNING", "Scan skipped: no source folder is connected"));
        EXPECT_TRUE(log.has("WARNING", "Scan skipping source folder that is not connected: " + root.string() +
                                           " (results kept)"));
    }
}

TEST_F(ScanFixture, ADoublePressStartsOneScan)
{
    model->addSourceFolder(root.string());
    LogCapture log;
    model->requestScan();
    // Nothing runs between the two requests, so the second meets the scan that the first has just
    // marked as running.
    model->requestScan();
    ASSERT_TRUE(settle());
    EXPECT_EQ(log.linesContaining("INFO", "Manual scan started").size(), 1u);
    // The first half guards the second: an empty toast is never dereferenced. "Still" opens the
    // notice of the launch load, which must not appear for a second press.
    EXPECT_FALSE(model->toastMessage.value() && model->toastMessage.value()->starts_with("Still"));
}

TEST_F(ScanFixture, StopPublishesThePartialResultsAndASecondStopDoesNothing)
{
    model->addSourceFolder(root.string());
    int told = 0;
    // Both hooks raise one counter, so zero rules out the badge as well as the notice.
    model->desktopNotifier.setBadgeCount = [&](std::int64_t) { ++told; };
    model->desktopNotifier.notify = [&](const platform::DesktopNotifier::Notice&) { ++told; };
    LogCapture log;
    model->requestScan();
    // The stop follows the request without a turn of the executor in between, so the progress text
    // changes at once while the job still has to end.
    model->requestStop();
    EXPECT_EQ(model->scanProgress.value(), "Stopping...");
    model->requestStop();
    ASSERT_TRUE(settle());
    // Two stops leave one line, so the second was ignored and not handled again.
    EXPECT_EQ(log.linesContaining("INFO", "Manual scan cancelled by user").size(), 1u);
    EXPECT_TRUE(log.contains("INFO", "Manual scan stopped after "));
    EXPECT_EQ(told, 0) << "a stopped scan publishes without the notice";
    EXPECT_TRUE(log.contains("INFO", "publishScanResults: UI published "));
    EXPECT_FALSE(model->isStopping);
    EXPECT_EQ(model->scanProgress.value(), "");
}

TEST_F(ScanFixture, ADatabaseResetDuringAScanRunsAfterTheJobAndPublishesNothing)
{
    model->addSourceFolder(root.string());
    LogCapture log;
    model->requestScan();
    bool completed = false;
    // The reset is parked behind the job just started, so its completion comes later, while the
    // executor is pumped.
    model->requestDatabaseReset([&] { completed = true; });
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return completed; }, geminor::testing::kPatience));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(model->isScanning.value());
    EXPECT_TRUE(model->duplicateGroups().value().empty());
    // Results that the job gathered before the reset must not come back into the emptied list.
    EXPECT_FALSE(log.contains("INFO", "publishScanResults: UI published"));
    EXPECT_EQ(model->activeScanJobs, 0);
}

TEST_F(ScanFixture, AStoppedScanCountsItsHashedFilesInTheUsersLocale)
{
    const auto previous = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    struct Case {
        std::int64_t value;
        const char* text;
    };
    // The values surround the first separator: 999 has none and 1,234 has one. Zero and a negative
    // number are covered as well.
    for (const auto& c : {Case{0, "0"}, Case{7, "7"}, Case{999, "999"}, Case{1234, "1,234"},
                          Case{1234567, "1,234,567"}, Case{-1234, "-1,234"}}) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(platform::groupedInteger(c.value), c.text);
    }

    // The end of a stopped job, as the engine hands it over.
    model->isScanning.set(true);
    // No engine runs here, so the marks of a stopping scan are set by hand, with one active job
    // counted. The generation is raised in the call below, so the job handed over is the current
    // one.
    model->isStopping = true;
    ++model->activeScanJobs;
    SourceManager::ScanResults results;
    results.stoppedEarly = true;
    results.filesEvaluated = 1234;
    model->finishScanJob(++model->scanGeneration, results, true, [](std::int64_t) {});
    // The number of evaluated files, 1234, appears grouped, in the same form as in the table
    // above.
    EXPECT_EQ(model->toastMessage.value(), "Scan stopped \u2014 1,234 hashed files saved. Scan again to finish.");
    ASSERT_TRUE(settle());
    icu::Locale::setDefault(previous, status);
}

TEST_F(ScanFixture, TheProblemsOfAScanBecomeOneMessage)
{
    SourceManager::ScanResults results;
    results.databaseError = "The database is unwell.";
    // The message names these by their last part, so /Volumes/A/Photos is shown as Photos.
    results.emptyListingRoots = {"/Volumes/A/Photos", "/Volumes/B/Music"};
    results.helperErrors = {"Photos: timed out", "Music: refused", "nas (hashing): gone"};
    results.helperFailedShareRoots = {"/mnt/a", "/mnt/b", "/mnt/c"};
    // The expected texts are built once and joined by blank lines in the order database error,
    // empty listings, helper errors. A case without a database error starts with the second part.
    const std::string listing =
        "The scan found no files in Photos, Music, although results are recorded there and the folder isn't "
        "empty. Nothing was removed. Scan again; if this repeats, check the Activity log.";
    const std::string agents =
        "The NAS helper couldn't scan 3 source folders. Their previous results are kept.\n\n"
        "Photos: timed out\nMusic: refused\nnas (hashing): gone";

    struct Case {
        const char* name;
        bool stopped;
        std::optional<std::string> databaseError;
        std::int64_t filesEvaluated;
        std::string message;
        std::optional<std::string> toast;
    };
    // The toast about saved files appears for a stopped scan only while no database error is
    // reported, since that error would contradict it.
    const std::vector<Case> cases = {
        {"completed", false, results.databaseError, 10, "The database is unwell.\n\n" + listing + "\n\n" + agents,
         std::nullopt},
        {"stopped with a database error", true, results.databaseError, 10,
         "The database is unwell.\n\n" + listing + "\n\n" + agents, std::nullopt},
        {"stopped without one", true, std::nullopt, 10, listing + "\n\n" + agents,
         "Scan stopped \u2014 10 hashed files saved. Scan again to finish."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lostRoots;
        // Replaces the step that marks helpers as lost and records the share roots, which must
        // arrive unchanged in each case.
        model->markNASHelpersLost = [&](const std::vector<std::string>& roots, const std::vector<std::string>&) {
            lostRoots = roots;
        };
        // The model serves all three cases, so what the last one left must be cleared; otherwise
        // an old toast could pass for a new one.
        model->lastErrorMessage.set(std::nullopt);
        model->toastMessage.set(std::nullopt);
        model->isScanning.set(true);
        model->isStopping = c.stopped;
        ++model->activeScanJobs;
        // Each case works on a copy and changes three fields, which leaves the listings and helper
        // errors the same throughout.
        auto outcome = results;
        outcome.databaseError = c.databaseError;
        outcome.filesEvaluated = c.filesEvaluated;
        outcome.stoppedEarly = c.stopped;
        model->finishScanJob(++model->scanGeneration, outcome, false, [](std::int64_t) {});
        EXPECT_EQ(model->lastErrorMessage.value(), c.message);
        EXPECT_EQ(model->toastMessage.value(), c.toast);
        EXPECT_EQ(lostRoots, results.helperFailedShareRoots);
        ASSERT_TRUE(settle());
    }
}

TEST_F(ScanFixture, PublishingNarrowsTheExtensionFilterAndDropsResultsOfAReset)
{
    // Fills the database directly, without the model, so that publishing can be tried by itself.
    // The source folder is then set to match what was stored.
    scanFolder(root.string(), *store.database, *model->scanCache);
    model->setSourceFolders({SourceFolder{"ID", root.string(), std::nullopt, true}});
    {
        SCOPED_TRACE("a reset while the results load");
        LogCapture log;
        model->publishScanResults(false);
        bool completed = false;
        // The reset follows in the same turn, so it comes while the results are still being
        // loaded; they belong to the old database and have to be thrown away.
        model->requestDatabaseReset([&] { completed = true; });
        ASSERT_TRUE(settle());
        EXPECT_TRUE(completed);
        EXPECT_TRUE(log.has("INFO", "Discarded scan results: the database was reset while they were being published"));
        EXPECT_TRUE(model->duplicateGroups().value().empty());
    }
    // The reset above emptied the database, so the tree is scanned again.
    scanFolder(root.string(), *store.database, *model->scanCache);
    {
        SCOPED_TRACE("jpg and mov narrowed to what the sets hold");
        // With both files gone, the next scan leaves the jpg and bin sets. The selection of jpg
        // and mov then shrinks to jpg; bin isn't added, as it was not chosen.
        std::filesystem::remove(root / "b1.mov");
        std::filesystem::remove(root / "sub" / "b2.mov");
        scanFolder(root.string(), *store.database, *model->scanCache);
        model->setSelectedFileExtensions({"jpg", "mov"});
        model->publishScanResults(false);
        ASSERT_TRUE(settle());
        EXPECT_EQ(model->selectedFileExtensions().value(), GeminorModel::Extensions{"jpg"});
        ASSERT_TRUE(settleFilter(*model));
        // Two sets are stored, and the narrowed filter lets the jpg one through.
        EXPECT_EQ(model->filteredGroups.value().size(), 1u);
    }
}

// A refresh asked for after a scan's publication may publish first; the
// scan's own publication then shows nothing older, but the scan has ended:
// its state is cleared, its notice uses the totals shown, and the events
// queued while it ran are handled. Else Scan does nothing until a restart.
TEST_F(ScanFixture, AScanWhosePublicationANewerRefreshOvertookStillEnds)
{
    scanFolder(root.string(), *store.database, *model->scanCache);
    model->setSourceFolders({SourceFolder{"ID", root.string(), std::nullopt, true}});
    std::vector<platform::DesktopNotifier::Notice> notices;
    model->desktopNotifier.isApplicationActive = [] { return false; };
    model->desktopNotifier.notify = [&](const platform::DesktopNotifier::Notice& notice) { notices.push_back(notice); };
    struct Case {
        const char* name;
        bool notify;
        bool stopping;
    };
    // The two cases differ in whether a notice is due: a stopped scan ends just as fully but tells
    // nobody.
    for (const auto& c : {Case{"a scan that ran to its end", true, false}, Case{"a stopped scan", false, true}}) {
        SCOPED_TRACE(c.name);
        notices.clear();
        model->isScanning.set(true);
        model->isStopping = c.stopping;
        model->scanProgress.set("Scanning...");
        // Stands for a change seen during the scan. It stays queued until the scan ends, which
        // makes it a sign that the ending was handled.
        model->pendingFSEventDirs.insert((root / "sub").string());
        // Earlier refreshes and delayed updates must be over first, or one of them could be taken
        // for the refresh started below.
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
            [&] { return !model->isRefreshingDuplicates && !DatabaseUpdateDebouncer::shared().isPending(); }, geminor::testing::kPatience));

        // The publication's load waits behind tasks that hold every thread of
        // its pool, while the refresh runs on its own pool and publishes.
        std::promise<void> release;
        // A shared future lets several tasks wait for the same signal, each with its own copy.
        const auto released = release.get_future().share();
        for (int thread = 0; thread < 4; ++thread)
            TaskRunner::shared().run(TaskRunner::Priority::userInitiated,
                                     [released](const platform::CancellationFlag&) { released.wait(); });
        // The order matters: the publication is asked for first and is held up, then the refresh
        // is asked for and finishes before it.
        model->publishScanResults(c.notify);
        model->refreshDuplicates();
        // The outcome is kept and asserted after the release, so the held threads are let go
        // whichever way the wait ends.
        const bool refreshed =
            platform::MainExecutor::shared().pumpUntil([&] { return !model->isRefreshingDuplicates; }, geminor::testing::kPatience);
        release.set_value();
        ASSERT_TRUE(refreshed);
        EXPECT_TRUE(model->isScanning.value()) << "the refresh leaves the scan's state to the scan";
        // The freed load finishes in the background and its result is delivered by the next line.
        // Only then can the scan's end be seen.
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();

        EXPECT_FALSE(model->isStopping);
        EXPECT_EQ(model->scanProgress.value(), "");
        EXPECT_TRUE(model->pendingFSEventDirs.empty()) << "the queued events were handed to a rescan";
        // The queued event has started a rescan, so the scanning mark is read after that has ended
        // too.
        ASSERT_TRUE(settle());
        EXPECT_FALSE(model->isScanning.value());
        // At most one notice in all: the overtaken publication sends it when asked to, and the
        // rescan that follows adds none.
        ASSERT_EQ(notices.size(), c.notify ? 1u : 0u);
        if (c.notify) {
            EXPECT_EQ(notices[0].body, "4 duplicates found \u2014 26 KB duplicated");
        }
    }
}

// Background verification follows a publication only when the setting asks
// for it with a full hash, and never over an imported report.
TEST_F(ScanFixture, PublishingStartsVerificationOnlyWhenTheSettingsAskForIt)
{
    scanFolder(root.string(), *store.database, *model->scanCache);
    struct Case {
        const char* name;
        bool verifyInBackground;
        AppSettings::HashVerification method;
        bool imported;
        bool starts;
    };
    using Method = AppSettings::HashVerification;
    // SHA-256 and MD5 are full hashes and start the work. The other three cases each fail one
    // condition: the switch, the method, or the results being the user's own scan.
    for (const auto& c : {Case{"switched off", false, Method::sha256, false, false},
                          Case{"SHA-256", true, Method::sha256, false, true},
                          Case{"MD5", true, Method::md5, false, true},
                          Case{"multi-sample has nothing to verify with", true, Method::multisample, false, false},
                          Case{"an imported report", true, Method::sha256, true, false}}) {
        SCOPED_TRACE(c.name);
        auto preferences = scanPreferences();
        preferences.verifyInBackground = c.verifyInBackground;
        preferences.hashVerification = c.method;
        // Preferences are given when a model is made, so each case has its own, all reading the
        // database filled above.
        auto verifying = makeModel(preferences);
        verifying->sourceRootPaths = {root.string()};
        verifying->setIsStaticImport(c.imported);
        LogCapture log;
        verifying->publishScanResults(false);
        ASSERT_TRUE(settleScans(*verifying));
        // Without sets nothing would be verified anyway, and the cases that expect no start would
        // pass for the wrong reason.
        ASSERT_FALSE(verifying->duplicateGroups().value().empty());
        if (c.starts) {
            EXPECT_TRUE(platform::MainExecutor::shared().pumpUntil(
                [&] { return log.contains("INFO", "Background verification: "); }, geminor::testing::kPatience));
        } else {
            // Absence can't be waited for, so the executor gets 0.3 s in which an unwanted start
            // would show in the log.
            platform::MainExecutor::shared().pumpFor(0.3);
            EXPECT_FALSE(log.contains("INFO", "Background verification: "));
            EXPECT_FALSE(verifying->isVerifyingInBackground.value());
        }
        // Stopped before the release check, so that a verification still running doesn't hold the
        // model.
        verifying->cancelBackgroundVerification();
        EXPECT_TRUE(releasedOnceIdle(verifying));
    }
}

TEST(ModelScanTargets, EffectiveExclusionsKeepTheFirstOfEachPath)
{
    const auto system = systemExcludedDirectories();
    // The first case takes the front entry, which needs a list that isn't empty.
    ASSERT_FALSE(system.empty());
    struct Case {
        const char* name;
        std::vector<std::string> user;
        std::vector<std::string> added;
    };
    // Paths are compared as text. An entry equal to an earlier one is dropped, but /data/skip/ and
    // /data/skip differ by a slash and both stay.
    const std::vector<Case> cases = {
        {"a system folder listed again", {system.front(), "/data/skip"}, {"/data/skip"}},
        {"two equal user entries", {"/data/skip", "/data/skip"}, {"/data/skip"}},
        {"a final slash makes another entry", {"/data/skip", "/data/skip/"}, {"/data/skip", "/data/skip/"}},
    };
    ModelDatabase store;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppSettings::Preferences preferences;
        preferences.excludedDirectories = c.user;
        auto model = GeminorModel::create(*store.database, std::make_shared<ScanCache>(), preferences);
        // The system's folders come first and the user's new ones follow in their own order; the
        // comparison covers that order too.
        auto expected = system;
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(model->effectiveExclusions(), expected);
        EXPECT_TRUE(releasedOnceIdle(model));
    }
}

TEST(ModelScanTargets, CoalescingKeepsOneTargetPerFolderOfASource)
{
    using Target = GeminorModel::FSEventScanTarget;
    auto target = [](const std::string& path, const std::string& source) {
        Target t;
        t.path = path;
        t.sourceID = source;
        return t;
    };
    struct Case {
        const char* name;
        std::vector<Target> targets;
        std::vector<std::string> kept;  // "<source>:<path>"
    };
    // The listing order of the input isn't kept: /Volumes/A/xy is given first but comes out after
    // /Volumes/A/x. It stays because the shared beginning is followed by "y" and not by a slash.
    // The root needs care for the same reason, as it already ends in a slash and still has to
    // cover /a/b.
    const std::vector<Case> cases = {
        {"nested in one source", {target("/Volumes/A/x/y/z", "1"), target("/Volumes/A/x", "1")}, {"1:/Volumes/A/x"}},
        {"a shared stem is not nesting",
         {target("/Volumes/A/xy", "1"), target("/Volumes/A/x", "1")},
         {"1:/Volumes/A/x", "1:/Volumes/A/xy"}},
        {"equal paths", {target("/Volumes/A/x", "1"), target("/Volumes/A/x", "1")}, {"1:/Volumes/A/x"}},
        {"different sources never merge",
         {target("/Volumes/A/x/y", "2"), target("/Volumes/A/x", "1")},
         {"1:/Volumes/A/x", "2:/Volumes/A/x/y"}},
        {"the root covers its source", {target("/a/b", "1"), target("/", "1"), target("/c", "2")}, {"1:/", "2:/c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> kept;
        // Source and path are joined into one text, so a target kept under the wrong source fails
        // as clearly as a wrong path.
        for (const auto& t : GeminorModel::coalesceFSEventTargets(c.targets))
            kept.push_back(t.sourceID + ":" + t.path);
        EXPECT_EQ(kept, c.kept);
    }
}

}  // namespace geminor::test
