/*
 * Drives a quit from the request to the call of the exit function and checks what holds it up on
 * the way. A request may put a question, whose answer is scripted beforehand; an agreed quit then
 * waits until the model's work flags drop, flushes the database writes and calls exit. A second
 * request cuts the wait short, except for a file the cleanup gate is held for, and that only up to
 * a limit. Most tests set the flags by hand, so the work ends exactly when they say; the last two
 * run a real scan and a real cleanup.
 */
#include "AppTestSupport.h"

#include "ScreenshotSupport.h"

#include <nlohmann/json.hpp>

#include <QLabel>
#include <QPushButton>

#include "app/QuitCoordinator.h"
#include "app/Views/QuitBar.h"
#include "app/Views/StatusBar.h"
#include "cleanup/CleanupFileGate.h"
#include "foundation/BookmarkManager.h"
#include "platform/UserDefaults.h"
#include "support/SeededBytes.h"
#include "support/WaitUntil.h"

#include <csignal>

namespace geminor::test {

namespace {

// The log line the tests take as proof that the database was flushed on the way out. Where a quit
// is cancelled it must be absent.
constexpr const char* flushLine = "DB writes flushed, proceeding with quit";

}  // namespace

// The guarded quit over the window's model, with scripted answers; the
// running work is the model's own flags, as a scan or cleanup sets them.
class GuardedQuit : public WindowFixture {
protected:
    // The base class comes first, since the alerts, the view and the store used below are its own.
    // The exit function only counts and notes the time, so the test process lives on and can check
    // what happened.
    void SetUp() override
    {
        WindowFixture::SetUp();
        services.alerts = alerts;
        services.model = [this] { return view().sharedModel(); };
        services.database = store.database.get();
        services.exit = [this] {
            ++exits;
            exitedAt = std::chrono::steady_clock::now();
        };
        services.cleanupGate = &gate;
        quit = std::make_unique<app::QuitCoordinator>(services);
        // As the application wires it: the bar's "Quit Now" asks the quit again.
        QObject::connect(view().quitBar(), &app::QuitBar::quitNowRequested, view().quitBar(), [this] {
            // Reads the member at the time of the click, so it reaches whichever coordinator a
            // test has put there since. It is null once TearDown() has released it.
            if (quit)
                quit->requestQuit();
        });
    }

    // Ends the pretended work first, then lets a flush that has begun reach the exit function,
    // which writes to this fixture. The coordinator goes before the base class tears down the
    // model and the database it uses.
    void TearDown() override
    {
        model().isScanning.set(false);
        model().isCleaningUp.set(false);
        model().cleanupReportsSaving = 0;
        waitFor([this] { return quit->state() != app::QuitCoordinator::State::flushing || exits > 0; }, geminor::testing::kPatience);
        quit.reset();
        WindowFixture::TearDown();
    }

    // Waits for at least one exit. A test that exits more than once sets `exits` back to 0 first,
    // or this returns at once; "exactly one" is checked separately.
    bool exited() { return waitFor([this] { return exits > 0; }, geminor::testing::kPatience); }

    // The cleanup engine's gate, held by a test as a run holds it for a file.
    CleanupFileGate gate;
    // Declared after the gate, whose address the services carry, and before the coordinator, so
    // the coordinator is destroyed while both still exist.
    app::QuitCoordinator::Services services;
    std::unique_ptr<app::QuitCoordinator> quit;
    int exits = 0;
    std::chrono::steady_clock::time_point exitedAt;
    geminor::testing::LogCapture log;
};

TEST_F(GuardedQuit, NothingRunningFlushesAndExits)
{
    quit->requestQuit();
    ASSERT_TRUE(exited());
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_TRUE(log.has("INFO", flushLine));
    EXPECT_EQ(exits, 1);
}

TEST_F(GuardedQuit, CancelDuringAScanKeepsRunning)
{
    model().isScanning.set(true);
    // An answer is the index of a button in the question: 1 is "Cancel" here, 0 the button that
    // agrees to quit.
    alerts->answers = {1};
    quit->requestQuit();
    settle(300);
    ASSERT_EQ(alerts->shown.size(), 1u);
    const auto& question = alerts->shown[0];
    EXPECT_EQ(question.title.toStdString(), "A scan is running");
    EXPECT_EQ(question.message.toStdString(), "Stop and Quit stops the scan and saves the files hashed so far, then "
                                              "quits. The rest are hashed the next time you scan.");
    ASSERT_EQ(question.buttons.size(), 2u);
    EXPECT_EQ(question.buttons[0].title.toStdString(), "Stop and Quit");
    EXPECT_EQ(question.buttons[1].title.toStdString(), "Cancel");
    EXPECT_EQ(question.defaultButton, 0);
    // A cancelled quit leaves no trace: the coordinator is back in its first state, the model is
    // not marked as quitting, and no quit or flush line is logged.
    EXPECT_EQ(quit->state(), app::QuitCoordinator::State::running);
    EXPECT_FALSE(model().isQuitting.value());
    EXPECT_EQ(exits, 0);
    EXPECT_FALSE(log.contains("INFO", "Quit during"));
    EXPECT_FALSE(log.contains("INFO", flushLine));
}

TEST_F(GuardedQuit, StopAndQuitWaitsForTheScanThenExits)
{
    model().isScanning.set(true);
    alerts->answers = {0};
    quit->requestQuit();
    // The scripted answer is given within requestQuit(), so the state and the model's flags can be
    // checked right after the call.
    EXPECT_EQ(quit->state(), app::QuitCoordinator::State::waiting);
    EXPECT_TRUE(model().isQuitting.value());
    // Only a request. No scan runs behind the flag here, so `isScanning` stays true until the test
    // clears it.
    EXPECT_TRUE(model().isStopping.load()) << "the scan was asked to stop";
    settle(600);
    EXPECT_EQ(exits, 0) << "still scanning";
    // Taken before the flag drops, so that the measured time covers the whole way from the end of
    // the scan to the exit.
    const auto stopped = std::chrono::steady_clock::now();
    model().isScanning.set(false);
    ASSERT_TRUE(exited());
    EXPECT_LE(std::chrono::duration<double>(exitedAt - stopped).count(), 0.25 + 0.25);
    EXPECT_TRUE(log.has("INFO", "Quit during a scan: waiting for it to stop and save"));
    EXPECT_TRUE(log.has("INFO", flushLine));
}

TEST_F(GuardedQuit, CleanupWaitsForItsReport)
{
    model().isCleaningUp.set(true);
    alerts->answers = {0};
    quit->requestQuit();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].title.toStdString(), "A cleanup is running");
    EXPECT_EQ(alerts->shown[0].buttons[0].title.toStdString(), "Finish Current File and Quit");
    EXPECT_TRUE(model().cleanupCancelled.load());
    // Raised before the cleanup flag drops. In the other order there would be a moment with
    // neither set, and the quit could go on without the report.
    model().cleanupReportsSaving = 1;
    model().isCleaningUp.set(false);
    settle(600);
    EXPECT_EQ(exits, 0) << "the report is still being saved";
    model().cleanupReportsSaving = 0;
    ASSERT_TRUE(exited());
    EXPECT_TRUE(log.has("INFO", "Quit during a cleanup: waiting for it to stop and save"));
}

TEST_F(GuardedQuit, ASecondRequestWhileWaitingFlushesAtOnce)
{
    model().isScanning.set(true);
    alerts->answers = {0};
    quit->requestQuit();
    ASSERT_EQ(quit->state(), app::QuitCoordinator::State::waiting);
    // `isScanning` stays true to the end of the test, so an exit can only mean that the second
    // request gave up waiting.
    quit->requestQuit();
    ASSERT_TRUE(exited());
    EXPECT_EQ(alerts->shown.size(), 1u) << "no second question";
    EXPECT_TRUE(log.has("INFO", flushLine));
}

// Work the user is not asked about still ends before the flush.
TEST_F(GuardedQuit, PromotionAndDatabaseUpdatesAreWaitedForWithoutAQuestion)
{
    // Both flags go through the same steps, one per round. No answer is scripted, and the list of
    // shown alerts has to stay empty.
    for (auto* flag : {&model().isPromoting, &model().isUpdatingDatabase}) {
        exits = 0;
        // A new coordinator for each round, as the last one has already gone through to its exit.
        quit = std::make_unique<app::QuitCoordinator>(app::QuitCoordinator::Services{
            alerts, [this] { return view().sharedModel(); }, store.database.get(), [this] { ++exits; }, 0.25, &gate,
            10.0});
        model().isQuitting.set(false);
        flag->set(true);
        quit->requestQuit();
        settle(400);
        EXPECT_TRUE(alerts->shown.empty());
        EXPECT_EQ(exits, 0);
        // Dropping the flag is the only change after the pause with no exit, so it is what lets
        // the quit go on.
        flag->set(false);
        ASSERT_TRUE(exited());
    }
}

// The bar of an agreed quit says what it waits for; "Quit Now" asks the
// quit again, which no longer asks nor waits for the work.
TEST_F(GuardedQuit, QuitBarSaysWhatItWaitsForAndQuitNowExits)
{
    // `cleanup` picks the flag that is set, and with it the text the bar has to show.
    struct Case {
        const char* name;
        bool cleanup;
        const char* text;
    };
    for (const auto& c : {Case{"scan", false, "Quitting when the scan has saved the files hashed so far\u2026"},
                          Case{"cleanup", true,
                               "Quitting when the current file is done and the cleanup report is saved\u2026"}}) {
        SCOPED_TRACE(c.name);
        exits = 0;
        // Cleared in each round, so that the count of one question further down is this round's
        // own.
        alerts->shown.clear();
        model().isQuitting.set(false);
        (c.cleanup ? model().isCleaningUp : model().isScanning).set(true);
        settle(50);
        auto* bar = view().quitBar();
        EXPECT_FALSE(bar->isVisible()) << "no bar before the quit is agreed";
        alerts->answers = {0};
        quit->requestQuit();
        ASSERT_EQ(quit->state(), app::QuitCoordinator::State::waiting);
        // The bar is shown through the event loop, so it may not be visible yet when requestQuit()
        // returns.
        ASSERT_TRUE(waitFor([bar] { return bar->isVisible(); }, geminor::testing::kPatience));
        EXPECT_EQ(bar->waitText()->text().toStdString(), c.text);
        EXPECT_EQ(bar->warning()->text().toStdString(), "Quit Now loses what isn't saved yet.");
        EXPECT_EQ(bar->quitNowButton()->text().toStdString(), "Quit Now");
        // Qt's y grows downwards, so the larger value is the lower widget.
        EXPECT_GT(bar->y(), view().statusBar()->y()) << "under the status bar";
        if (c.cleanup)
            save(composed(window(), {}), "quit-bar");

        // The work flag is still set at this point; the exit that follows therefore did not wait
        // for the work.
        QTest::mouseClick(bar->quitNowButton(), Qt::LeftButton);
        ASSERT_TRUE(exited());
        EXPECT_EQ(exits, 1);
        EXPECT_EQ(alerts->shown.size(), 1u) << "no second question";
        EXPECT_TRUE(log.has("INFO", flushLine));
        EXPECT_TRUE(bar->isVisible()) << "the bar stays until the program ends";
        model().isScanning.set(false);
        model().isCleaningUp.set(false);
        // Stopping was asked for in the scan round, so jobs still on their way are waited for
        // before the next round starts with a new coordinator.
        GeminorModel::waitUntilScanJobsEnded();
        quit = std::make_unique<app::QuitCoordinator>(services);
    }
}

// "Quit Now" during a cleanup still lets the file in hand finish (a link
// or clone replacing it in place), at most for the wait's limit.
TEST_F(GuardedQuit, QuitNowWaitsForTheFileInHand)
{
    model().isCleaningUp.set(true);
    alerts->answers = {0};
    quit->requestQuit();
    // Entered after the quit was agreed and before "Quit Now": the agreed quit leaves the gate
    // open, as the running cleanup may still need it.
    ASSERT_TRUE(gate.enter()) << "the engine is on a file";
    auto* bar = view().quitBar();
    ASSERT_TRUE(waitFor([bar] { return bar->isVisible(); }, geminor::testing::kPatience));
    QTest::mouseClick(bar->quitNowButton(), Qt::LeftButton);
    settle(400);
    EXPECT_EQ(exits, 0) << "the file is still being replaced";
    // The second request has closed the gate. A refused enter() holds nothing, so the single
    // leave() below matches the first one.
    EXPECT_FALSE(gate.enter()) << "no further file starts";
    const auto left = std::chrono::steady_clock::now();
    gate.leave();
    ASSERT_TRUE(exited());
    EXPECT_LT(std::chrono::duration<double>(exitedAt - left).count(), 1.0);
    EXPECT_TRUE(log.has("INFO", flushLine));
    // A warning belongs to the case where the limit runs out, which the next test covers. Here the
    // file ended in time.
    EXPECT_TRUE(log.messages("WARNING").empty());
}

TEST_F(GuardedQuit, AFileThatNeverEndsHoldsTheQuitOnlyForTheLimit)
{
    // The coordinator made in SetUp() was given the services before this change, so a new one is
    // built with the shorter limit.
    services.cleanupFileWait = 0.3;
    quit = std::make_unique<app::QuitCoordinator>(services);
    ASSERT_TRUE(gate.enter());
    // Puts the quit past its question: the model already counts as quitting, so no answer is
    // scripted and the request goes straight to the gate.
    model().isQuitting.set(true);
    const auto asked = std::chrono::steady_clock::now();
    quit->requestQuit();
    ASSERT_TRUE(exited());
    // Leaving earlier than 0.3 seconds would mean the file was not waited for. The upper end is
    // only the patience of exited().
    EXPECT_GE(std::chrono::duration<double>(exitedAt - asked).count(), 0.3);
    EXPECT_EQ(log.linesContaining("WARNING", "still on a file").size(), 1u);
    // Left only after the exit, so the limit alone can have ended the wait. It also balances the
    // enter() above.
    gate.leave();
    model().isQuitting.set(false);
}

// The same quit over a real scan of a tree large enough that it is still
// running when the question is answered; the second time through SIGTERM.
TEST_F(GuardedQuit, StopAndQuitOverARealScanStopsItSavesAndExits)
{
    const geminor::testing::TempFolder bigFolder{"geminor-quit-scan"};
    const auto big = bigFolder.path() / "tree";
    // 40 folders of 100 files make 4,000 files, about 80 MB. Size and seed depend on `i` alone, so
    // "c7" has the same 20,007 bytes in all 40 folders and the scan has real duplicates to hash.
    for (int folder = 0; folder < 40; ++folder) {
        const auto dir = big / ("f" + std::to_string(folder));
        std::filesystem::create_directories(dir);
        for (int i = 0; i < 100; ++i) {
            const auto bytes = geminor::testing::seededBytes(20000 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
            geminor::testing::writeFile((dir / ("c" + std::to_string(i))).string(), bytes);
        }
    }
    struct Case {
        const char* name;
        bool signal;
    };
    for (const auto& c : {Case{"menu", false}, Case{"SIGTERM", true}}) {
        SCOPED_TRACE(c.name);
        exits = 0;
        model().isQuitting.set(false);
        quit = std::make_unique<app::QuitCoordinator>(app::QuitCoordinator::Services{
            alerts, [this] { return view().sharedModel(); }, store.database.get(),
            [this] {
                ++exits;
                exitedAt = std::chrono::steady_clock::now();
            },
            0.25, &gate, 10.0});
        // Must come before the signal is raised, because the default action of SIGTERM would end
        // the test process.
        if (c.signal)
            quit->handleTerminationSignals();
        // A capture of its own for each round, so the lines of the menu round cannot satisfy the
        // checks of the SIGTERM round.
        geminor::testing::LogCapture scanLog;
        model().addSourceFolder(big.string());
        model().requestScan();
        ASSERT_TRUE(model().isScanning.value());
        // One answer serves both routes: the signal leads to the same question as the menu
        // command.
        alerts->answers = {0};
        if (c.signal)
            std::raise(SIGTERM);
        else
            quit->requestQuit();
        // Here the scan clears its flag itself once it has stopped, and the time to the exit is
        // measured from there.
        ASSERT_TRUE(waitFor([this] { return !model().isScanning.value(); }, geminor::testing::kPatience));
        const auto stopped = std::chrono::steady_clock::now();
        ASSERT_TRUE(exited());
        EXPECT_EQ(exits, 1);
        EXPECT_LE(std::chrono::duration<double>(exitedAt - stopped).count(), 0.25 + 1.0);
        EXPECT_TRUE(scanLog.has("INFO", "Quit during a scan: waiting for it to stop and save"));
        EXPECT_TRUE(scanLog.has("INFO", "Manual scan cancelled by user"));
        EXPECT_TRUE(scanLog.has("INFO", flushLine));
        GeminorModel::waitUntilScanJobsEnded();
        // Takes out the folder this round added, so the next round can add it again. The wait
        // below covers the work that removing it may start.
        model().removeSourceFolder(model().sourceFolders().value().back());
        ASSERT_TRUE(waitFor([this] { return !model().isScanning.value() && !model().isUpdatingDatabase.value(); }, geminor::testing::kPatience));
    }
}

// "Finish Current File and Quit" over a real cleanup on stored preferences:
// the process exits only once the run's report is on disk, and the files
// after the current one stay.
TEST_F(GuardedQuit, FinishCurrentFileAndQuitOverARealCleanupExitsAfterItsReport)
{
    const geminor::testing::TempFolder rootFolder{"geminor-quit-cleanup"};
    const auto root = rootFolder.path() / "tree";
    constexpr int pairs = 300;
    // Each `i` has its own seed and one copy under "a" and one under "b", which gives 300 groups
    // of two files.
    for (int i = 0; i < pairs; ++i) {
        const auto bytes = geminor::testing::seededBytes(8192, static_cast<unsigned>(1000 + i));
        geminor::testing::writeFile((root / "a" / ("f" + std::to_string(i))).string(), bytes);
        geminor::testing::writeFile((root / "b" / ("f" + std::to_string(i))).string(), bytes);
    }
    auto cache = std::make_shared<ScanCache>();
    scanFolder(root.string(), *store.database, *cache);
    AppSettings settings;
    // Far below the 8,192 bytes of the files, so the size filter leaves none of the pairs out.
    settings.preferences.minimumFileSize = 10;
    settings.preferences.cleanupMode = AppSettings::CleanupMode::trash;
    settings.preferences.recoverSpaceImmediately = false;
    // Stored before the model is created further down, so that the model finds these preferences
    // from its start.
    platform::UserDefaults::standard().set(AppSettings::userDefaultsKey, settings.encode());
    // The folder stored as the window stores it: the model's own start-up
    // restores the stored folders and keeps only their records.
    const auto bookmark = BookmarkManager().createBookmark(root.string());
    ASSERT_TRUE(bookmark.has_value());
    auto folders = nlohmann::json::array();
    folders.push_back({{"bookmark", platform::UserDefaults::encodeData(*bookmark)}, {"path", root.string()}});
    platform::UserDefaults::standard().set(GeminorModel::sourceFoldersKey, folders);
    auto cleaning = GeminorModel::create(*store.database, cache, std::nullopt);
    cleaning->setSourceFolders({SourceFolder{"quit", root.string(), std::nullopt, true}});
    cleaning->refreshDuplicates();
    // The cleanup list is built from the groups, so the refresh has to be over and all 300 groups
    // listed.
    ASSERT_TRUE(waitFor([&] {
        return !cleaning->isRefreshingDuplicates && cleaning->duplicateGroups().value().size() == pairs;
    }, geminor::testing::kPatience));

    const auto reports = CleanupReport::reportsFolder();
    // Counts the report files. With the error code, a folder that does not exist yet gives 0
    // instead of an exception.
    const auto reportsOnDisk = [&reports] {
        std::error_code error;
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(reports, error))
            count += entry.path().extension() == ".csv" ? 1 : 0;
        return count;
    };
    // The folder may hold reports of earlier runs, so the check is for one more than before, not
    // for one.
    const auto reportsBefore = reportsOnDisk();
    std::size_t reportsAtExit = 0;
    exits = 0;
    // This quit watches the model made here, not the window's. The services after 0.25 are left
    // out and keep their defaults.
    quit = std::make_unique<app::QuitCoordinator>(app::QuitCoordinator::Services{
        alerts, [&cleaning] { return cleaning; }, store.database.get(),
        [&] {
            ++exits;
            // Counted inside the exit function, because a report written only after that moment
            // would be lost in the real program.
            reportsAtExit = reportsOnDisk();
        },
        0.25});

    // The copies that are not primary, one from each pair, so 300 items. A group must have a
    // primary path, since it is dereferenced.
    std::vector<CleanupItem> items;
    for (const auto& group : cleaning->duplicateGroups().value())
        for (const auto& copy : group.paths)
            if (!copy.isPrimary)
                items.push_back({copy.path, group.id, *group.primaryPath, copy.fileSize});
    cleaning->startCleanup(items);
    ASSERT_TRUE(cleaning->isCleaningUp.value());
    alerts->answers = {0};
    // Asked right after the start, while most of the 300 files are still to come.
    quit->requestQuit();
    ASSERT_TRUE(waitFor([&] { return exits > 0; }, geminor::testing::kPatience));
    EXPECT_EQ(reportsAtExit, reportsBefore + 1) << "the report was not on disk when the process exited";
    EXPECT_FALSE(cleaning->isCleaningUp.value());
    ASSERT_TRUE(cleaning->lastCleanupReport.value());
    // Fewer results than items show that the run stopped early; the last item, still on disk,
    // shows that the rest was left alone.
    EXPECT_LT(cleaning->lastCleanupReport.value()->fileResults.size(), items.size());
    EXPECT_TRUE(std::filesystem::exists(items.back().path));
    // The standard defaults are shared with other tests, so the stored preferences are removed and
    // an empty folder list is saved over the one from above.
    platform::UserDefaults::standard().remove(AppSettings::userDefaultsKey);
    cleaning->setSourceFolders({});
    cleaning->saveSourceFolders();
}

}  // namespace geminor::test
