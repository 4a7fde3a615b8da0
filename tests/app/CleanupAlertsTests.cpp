// The cleanup questions and results of the main window, answered as
// scripted over a real model that really cleans the fixture tree.

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"

#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QListView>
#include <QPushButton>

#include "app/ContentViewAlerts.h"
#include "app/Presenters.h"
#include "app/Views/ActionMenu.h"
#include "app/Views/ActivityLogView.h"
#include "app/Views/CleanupConfirmSheet.h"
#include "app/Views/DetailPane.h"
#include "app/Views/MainToolbar.h"
#include "cleanup/CleanupFakes.h"
#include "cleanup/Removal.h"
#include "foundation/FileOperations.h"
#include "foundation/LogManager.h"
#include "foundation/SettingsManager.h"
#include "support/WaitUntil.h"

namespace geminor::test {

namespace {

// Changes the shared settings in memory and then saves them, so the running window and a later
// reader of the store both see the change. Cases use it before the step it should affect.
void storePreferences(const std::function<void(AppSettings::Preferences&)>& change)
{
    SettingsManager::shared().updatePreferences(change);
    SettingsManager::shared().save();
}

// The preferences as a new reader of the stored settings finds them.
AppSettings::Preferences storedPreferences()
{
    // A second manager over the same userDefaults, so a change that was made only in the shared
    // manager's own settings value and never saved is not found here.
    SettingsManager reader(SettingsManager::shared().userDefaults);
    return reader.settings.value().preferences;
}

// Keeps the buttons' order, which matters as much as their wording: the cases answer an alert with
// a button's index, so for "Cancel", "Don't Ask Again", "Clean" the answer 2 means "Clean".
std::vector<std::string> titles(const std::vector<app::Alert::Button>& buttons)
{
    std::vector<std::string> result;
    for (const auto& button : buttons)
        result.push_back(button.title.toStdString());
    return result;
}

}  // namespace

// Base of the cleanup cases: a window whose cleanups really move files, starting from Trash mode
// with all three questions turned on. Derived fixtures change services or flags first and then
// call this SetUp.
class CleanupAlerts : public WindowFixture {
protected:
    void SetUp() override
    {
        // The flag and the model's preferences are set ahead of WindowFixture::SetUp, so they are
        // already in place when the base fixture does its work.
        realCleanups = true;
        if (!modelPreferencesUnpicked)
            modelPreferences.cleanupMode = AppSettings::CleanupMode::trash;
        // The settings manager is shared by the whole process, so what an earlier case stored,
        // such as a question turned off, must be overwritten before the window starts.
        storePreferences([](AppSettings::Preferences& preferences) {
            preferences.cleanupMode = AppSettings::CleanupMode::trash;
            preferences.confirmCleanAll = preferences.confirmCleanSelected = preferences.confirmBatchCleanup = true;
        });
        WindowFixture::SetUp();
    }
    void TearDown() override
    {
        // The order counts: running cleanups end first, then the event loop gets time to deliver
        // what they queued, and only then is the window torn down. Otherwise a cleanup could still
        // report to a window that is going away.
        GeminorModel::waitUntilCleanupRunsEnded();
        settle(50);
        WindowFixture::TearDown();
        // Puts back the mode a newly constructed Preferences holds, not the Trash mode SetUp
        // stored, so later cases in the process start from the program's defaults.
        storePreferences([](AppSettings::Preferences& preferences) {
            preferences.cleanupMode = AppSettings::Preferences().cleanupMode;
            preferences.confirmCleanAll = preferences.confirmCleanSelected = preferences.confirmBatchCleanup = true;
        });
    }

    // The copies of the set that are neither primary nor protected.
    std::vector<std::string> cleanableCopies(const std::string& name)
    {
        std::vector<std::string> paths;
        // Protection is read from the path here, not from the copy's protection field:
        // "/p/My.photoslibrary/a.jpg" is left out because a library folder is part of it, while
        // "/p/a.jpg" is kept. The result can be empty.
        for (const auto& copy : groupNamed(name).paths) {
            if (!copy.isPrimary && copy.path.find(".photoslibrary/") == std::string::npos)
                paths.push_back(copy.path);
        }
        return paths;
    }

    // True only when none of the paths exists any more, so false says no more than that at least
    // one is left. An empty list also counts as gone.
    static bool gone(const std::vector<std::string>& paths)
    {
        for (const auto& path : paths) {
            if (std::filesystem::exists(path))
                return false;
        }
        return true;
    }

    // Set by a derived fixture before it calls this SetUp, to leave the model's cleanup mode
    // unpicked. Setting it later has no effect, as it is read only there.
    bool modelPreferencesUnpicked = false;

    // The "Clean Up Duplicates?" sheet, once it is on screen.
    app::CleanupConfirmSheet* waitForSheet()
    {
        // Asked for again on each poll, because the sheet may be created some turns after the
        // click. After a timeout the expectation fails but the function still returns, possibly
        // with null, so callers check the pointer before using it.
        app::CleanupConfirmSheet* sheet = nullptr;
        EXPECT_TRUE(waitFor([&] {
            sheet = view().alerts().cleanupSheet();
            return sheet != nullptr && sheet->isVisible();
        }));
        return sheet;
    }

    // Waits for the quick cleanup to end and the set list to follow.
    void waitForCleanups()
    {
        // The model's flag drops first, then the runs themselves are waited out, and the last
        // pause lets queued updates reach the set list. A fatal failure here leaves only this
        // helper; the calling case goes on.
        ASSERT_TRUE(waitFor([this] { return !model().isCleaningUp.value(); }));
        GeminorModel::waitUntilCleanupRunsEnded();
        settle(100);
    }
};

// Runs the whole question for three sets, one for each button, and then once more with the
// question turned off. It checks the wording, the window's state, the files on disk and the saved
// preference.
TEST_F(CleanupAlerts, CleanAllDuplicatesAsksThenCleansEachButtonItsWay)
{
    struct Case {
        const char* set;
        int button;
        bool cleaned;
        bool stillAsks;
    };
    // "Don't Ask Again" has to come last, because no question appears after it. Cancelling on
    // beach.jpg leaves that set whole for the unasked cleanup at the end.
    const Case cases[] = {
        {"beach.jpg", 0, false, true},   // Cancel
        {"image.bin", 2, true, true},    // Clean Duplicates
        {"report.txt", 1, true, false},  // Don't Ask Again
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::string(entry.set) + " button " + std::to_string(entry.button));
        // The set and its copies are taken before the request, since the model's list changes once
        // the cleanup has run and the checks below still need the old paths.
        const auto group = groupNamed(entry.set);
        const auto copies = cleanableCopies(entry.set);
        ASSERT_FALSE(copies.empty());
        alerts->shown.clear();
        // The answer is scripted ahead, so the question is already settled when requestCleanAll
        // returns. That is why the state can be checked below without waiting.
        alerts->answers = {entry.button};
        view().requestCleanAll(group);
        ASSERT_EQ(alerts->shown.size(), 1u);
        const auto& alert = alerts->shown.front();
        EXPECT_EQ(alert.title.toStdString(), "Clean All Duplicates?");
        // The number counts only the cleanable copies: a set with a primary and two plain copies
        // gives "Clean 2 duplicate(s) of", not 3.
        EXPECT_EQ(alert.message.toStdString(), "Clean " + std::to_string(copies.size()) + " duplicate(s) of \"" +
                                                   group.assetName + "\"? The primary copy will be kept.");
        EXPECT_EQ(titles(alert.buttons),
                  (std::vector<std::string>{"Cancel", "Don't Ask Again", "Clean Duplicates"}));
        // Any answer, Cancel included, must clear both the flag and the remembered set, or the
        // next request would start from stale state.
        EXPECT_FALSE(state().showCleanAllConfirm.value());
        EXPECT_FALSE(state().batchActionGroup.value().has_value());
        waitForCleanups();
        EXPECT_EQ(gone(copies), entry.cleaned);
        EXPECT_TRUE(std::filesystem::exists(*group.primaryPath)) << "the primary is kept";
        // Checked twice: the live value decides whether this window asks again, and the stored one
        // whether a later start does.
        EXPECT_EQ(SettingsManager::shared().settings.value().preferences.confirmCleanAll, entry.stillAsks);
        EXPECT_EQ(storedPreferences().confirmCleanAll, entry.stillAsks) << "saved";
    }

    // The question is off: the next set is cleaned without asking.
    alerts->shown.clear();
    // This set was only cancelled above, so its copies are still on disk for the run without a
    // question.
    const auto copies = cleanableCopies("beach.jpg");
    view().requestCleanAll(groupNamed("beach.jpg"));
    EXPECT_TRUE(alerts->shown.empty());
    waitForCleanups();
    EXPECT_TRUE(gone(copies));
}

// The question belongs to the copy that was selected when it was asked. The case moves the
// selection to another set before answering, then checks that the first copy was cleaned and its
// own primary kept.
TEST_F(CleanupAlerts, CleanSelectedDuplicateCleansTheCapturedCopyAgainstItsOwnPrimary)
{
    struct Case {
        int button;
        bool cleaned;
        bool stillAsks;
    };
    // Cancel, Clean, then Don't Ask Again, each on its own set. The last one turns the question
    // off, so it cannot stand earlier.
    const Case cases[] = {{0, false, true}, {2, true, true}, {1, true, false}};
    // The selection moves on to the next of these while the question is open: at index 0 from
    // image.bin to report.txt, and at index 2, since (2 + 1) % 3 is 0, from beach.jpg back to
    // image.bin.
    const char* sets[] = {"image.bin", "report.txt", "beach.jpg"};
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& entry = cases[index];
        SCOPED_TRACE("button " + std::to_string(entry.button));
        const auto path = selectPlainCopy(sets[index]);
        ASSERT_FALSE(path.empty());
        // Held by value, because the set may change or leave the model's list during the cleanup.
        const auto primary = *groupNamed(sets[index]).primaryPath;
        alerts->shown.clear();
        // No answer is scripted this time, so the presenter keeps the callback in pending and the
        // question stays open until the case answers it.
        view().cleanSelectedDuplicate();
        ASSERT_EQ(alerts->shown.size(), 1u);
        EXPECT_EQ(alerts->shown[0].title.toStdString(), "Clean Selected Duplicate?");
        EXPECT_EQ(alerts->shown[0].message.toStdString(),
                  "Clean \"" + std::filesystem::path(path).filename().string() + "\"? The primary copy will be kept.");
        EXPECT_EQ(titles(alerts->shown[0].buttons), (std::vector<std::string>{"Cancel", "Don't Ask Again", "Clean"}));
        // Another set is selected while the question is up.
        select(sets[(index + 1) % std::size(sets)]);
        ASSERT_TRUE(alerts->pending);
        // The callback is taken out of pending before it is called. If answering brings up another
        // alert, that alert can store its own callback there without it being overwritten
        // afterwards.
        std::exchange(alerts->pending, nullptr)(entry.button);
        EXPECT_FALSE(state().showPathCleanConfirm.value());
        EXPECT_FALSE(state().pathToClean.value().has_value());
        waitForCleanups();
        EXPECT_EQ(!std::filesystem::exists(path), entry.cleaned);
        EXPECT_TRUE(std::filesystem::exists(primary));
        EXPECT_EQ(storedPreferences().confirmCleanSelected, entry.stillAsks);
        if (entry.cleaned) {
            // The text after << is evaluated only when the expectation fails, which is when the
            // optional holds a message, so it is never dereferenced while empty.
            EXPECT_FALSE(model().lastErrorMessage.value().has_value()) << *model().lastErrorMessage.value();
        }
    }
}

// An answer can come late: between question and answer the copy is cleaned in another way.
// Confirming then must start no cleanup and show no error.
TEST_F(CleanupAlerts, CleanSelectedCleansNothingOnceItsSetNoLongerListsTheCopy)
{
    const auto path = selectPlainCopy("image.bin");
    view().cleanSelectedDuplicate();
    ASSERT_TRUE(alerts->pending);
    // The copy leaves the set before the answer (cleaned through the group menu).
    storePreferences([](AppSettings::Preferences& preferences) { preferences.confirmCleanAll = false; });
    // With confirmCleanAll off this request asks nothing, so the callback of the first question
    // stays untouched in pending while the set is cleaned.
    view().requestCleanAll(groupNamed("image.bin"));
    waitForCleanups();
    ASSERT_FALSE(std::filesystem::exists(path));
    // The first question is still recorded in the list, so the check compares counts instead of
    // expecting an empty list.
    const auto errorsBefore = alerts->shown.size();
    std::exchange(alerts->pending, nullptr)(2);
    // A fixed pause, because the case expects that nothing happens and there is no condition to
    // wait for.
    settle(100);
    EXPECT_FALSE(model().isCleaningUp.value());
    EXPECT_EQ(alerts->shown.size(), errorsBefore) << "nothing cleaned, so nothing failed";
}

// Errors set on the model turn into alerts, one at a time. The text has to arrive with its tags as
// written, and the message is cleared once the last alert has been answered.
TEST_F(CleanupAlerts, OperationFailedShowsTheErrorPlainAndOKClearsIt)
{
    model().lastErrorMessage.set("Couldn't clean <b>x</b>");
    ASSERT_TRUE(waitFor([this] { return !alerts->shown.empty(); }));
    EXPECT_EQ(alerts->shown[0].title.toStdString(), "Operation Failed");
    EXPECT_EQ(alerts->shown[0].message.toStdString(), "Couldn't clean <b>x</b>");
    EXPECT_EQ(titles(alerts->shown[0].buttons), std::vector<std::string>{"OK"});
    // A second text while the first is up follows it instead of being lost.
    model().lastErrorMessage.set("second");
    // Gives the loop time to show a second alert at once, which would be wrong: the count must
    // stay at 1 until the first has been answered.
    settle(50);
    EXPECT_EQ(alerts->shown.size(), 1u);
    // Answering the first alert brings up the waiting one within the same call, so the next check
    // needs no wait. The new alert leaves its own callback in pending for the second answer.
    std::exchange(alerts->pending, nullptr)(0);
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[1].message.toStdString(), "second");
    std::exchange(alerts->pending, nullptr)(0);
    EXPECT_FALSE(model().lastErrorMessage.value().has_value());
}

// Feeds made-up reports to the model. The middle button must appear only when files went to
// recovery folders, and pressing it must show each of those folders.
TEST_F(CleanupAlerts, CleanupCompleteOffersShowInFilesOnlyWithRecoveryFolders)
{
    struct Case {
        const char* name;
        // One entry for each cleaned file: no value stands for the system Trash, a path for the
        // place in a recovery folder where the file went.
        std::vector<std::optional<std::string>> recoveryPaths;
        // The same index means different buttons: 1 is "OK" in the row of two and "Show in Files"
        // in the row of three.
        int button;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {"system Trash", {std::nullopt}, 1, {"Export Report", "OK"}},
        {"two recovery folders", {"/mnt/a/Geminor-Trash/x.bin", "/mnt/b/Geminor-Trash/y.bin"}, 1,
         {"Export Report", "Show in Files", "OK"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        CleanupReport report;
        report.mode = "trash";
        for (const auto& recovery : entry.recoveryPaths)
            report.fileResults.push_back(
                CleanupFileResult::make("/t/file", "/t/primary", CleanupAction::trash, true, std::nullopt, 10, recovery));
        alerts->shown.clear();
        model().cleanupReport.set(report);
        ASSERT_TRUE(waitFor([this] { return !alerts->shown.empty(); }));
        EXPECT_EQ(alerts->shown[0].title.toStdString(), "Cleanup Complete");
        // The expected text comes from the same function the window uses, so this checks that the
        // message arrives whole, not how it is worded.
        EXPECT_EQ(alerts->shown[0].message.toStdString(), app::ContentView::cleanupReportMessage(report));
        EXPECT_EQ(titles(alerts->shown[0].buttons), entry.titles);
        std::exchange(alerts->pending, nullptr)(entry.button);
        EXPECT_FALSE(model().cleanupReport.value().has_value());
        EXPECT_FALSE(state().showCleanupResult.value());
        // Three buttons mark the case with recovery folders. Each folder is expected in a request
        // of its own: two folders give two entries of one path, not one entry of two.
        if (entry.titles.size() == 3) {
            ASSERT_EQ(shownFolders.size(), report.recoveryFolders().size());
            for (std::size_t index = 0; index < shownFolders.size(); ++index)
                EXPECT_EQ(shownFolders[index], std::vector<std::string>{report.recoveryFolders()[index]});
        }
    }
}

// The result of thirty copies whose volumes refused them a Trash, as the
// removal reports them, in the program's own dialog: it tells what to do once
// for each volume and names the files it lists, and however long its text,
// it fits a 1366 x 768 screen, the text scrolling, with its buttons on it.
class RefusedTrashResult : public CleanupAlerts {
protected:
    // The replacement is stored before the base SetUp runs, so the window starts with the real
    // dialog instead of the scripted alerts. The parent window is looked up only when the function
    // is called, since it does not exist yet.
    void SetUp() override
    {
        adjustServices = [](app::ContentView::Services& services) {
            services.presenters.alerts =
                app::Presenters::desktop([] { return app::WindowManager::shared().mainWindow(); }).alerts;
        };
        CleanupAlerts::SetUp();
    }

    // Looks only at visible boxes, as a closed one can remain among the top-level widgets for a
    // while. Null means that no dialog is up.
    static QMessageBox* shownBox()
    {
        for (auto* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                return box;
        return nullptr;
    }
};

// Takes real error texts from trashOrRecover through the report into the dialog, once with all
// copies on one volume and once with a volume for each copy, then measures the dialog and closes
// it with a click.
TEST_F(RefusedTrashResult, ThirtyRefusedCopiesSayWhatToDoOnceAndFitTheScreen)
{
    const auto top = tree.path() / "refused";
    // Iterating an absolute path yields the root as a component too. "/tmp/t/refused" gives "/",
    // "tmp", "t" and "refused", so the distance is 4 and the depth 3.
    const auto depth = static_cast<std::size_t>(std::distance(top.begin(), top.end())) - 1;  // less the root
    struct Case {
        const char* what;
        std::size_t volumeDepth;  // components of a copy's path that name its volume
        std::size_t volumes;
        bool helperOffered;
    };
    // At the depth of the top folder all thirty copies share one volume. One component more takes
    // in the "volume N" folder, which makes thirty volumes of the same tree.
    const Case cases[] = {
        {"one volume, no helper to offer", depth, 1, false},
        {"thirty volumes, the helper offered", depth + 1, 30, true},
    };
    const std::string toMake = "make the volume's Trash folder ";
    const std::string helper = "\"Use privileged helper for scanning and cleanup\"";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the services, which hold only a pointer to it, and made anew for each
        // case because the volume depth differs.
        testing::RootOwnedVolumeTrash trash(c.volumeDepth);
        auto services = testing::servicesWith();
        services.trash = &trash;
        services.helperOffered = [&c] { return c.helperOffered; };
        CleanupReport report;
        report.mode = "trash";
        std::vector<std::string> copies;
        for (int copy = 1; copy <= 30; ++copy) {
            copies.push_back((top / ("volume " + std::to_string(copy)) / ("copy " + std::to_string(copy) + ".bin")).string());
            writeFile(copies.back(), "refused");
            // Each copy must be refused, and the error goes into the report word for word, so the
            // dialog is tested on the text the removal code really produces.
            const auto removal = trashOrRecover(copies.back(), false, {top.string()}, services);
            ASSERT_FALSE(removal.success);
            report.fileResults.push_back(CleanupFileResult::make(copies.back(), (tree.path() / "primary.bin").string(),
                                                                 CleanupAction::trash, false, removal.error, 7));
        }
        model().cleanupReport.set(report);
        QMessageBox* box = nullptr;
        ASSERT_TRUE(waitFor([&] { return (box = shownBox()) != nullptr; }));
        settle(50);
        const QString text = box->informativeText();
        // Counts how often the instruction occurs. Thirty copies on one volume must give it once,
        // and thirty volumes thirty times, although only five files are listed by name.
        EXPECT_EQ(static_cast<std::size_t>(text.count(QString::fromStdString(toMake))), c.volumes) << text.toStdString();
        // The advice about the helper does not depend on the volume, so it appears once even for
        // thirty volumes, and not at all when no helper is offered.
        EXPECT_EQ(text.count(QString::fromStdString(helper)), c.helperOffered ? 1 : 0) << text.toStdString();
        // The first five files are named, "copy 1.bin" to "copy 5.bin". The other 30 - 5 = 25 are
        // summed up in the closing line checked below.
        for (int line = 0; line < 5; ++line)
            EXPECT_TRUE(text.contains(QStringLiteral("copy %1.bin: Unable to").arg(line + 1))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("\u2026 and 25 more"))) << text.toStdString();

        // The frame geometry includes the window's title bar and borders, which also have to fit
        // on the screen.
        const QRect frame = box->frameGeometry();
        const QRect screen = box->screen()->availableGeometry();
        // The smaller bound applies: on a 1920 pixel wide screen the dialog may still take only
        // 1366, and on an 800 pixel wide one only 800.
        EXPECT_LE(frame.width(), std::min(1366, screen.width())) << frame.width();
        EXPECT_LE(frame.height(), std::min(768, screen.height())) << frame.height();
        // Button positions are relative to their parent widget, so each is mapped to the dialog
        // before testing that its whole rectangle lies inside. A long text must not push a button
        // out.
        for (auto* button : box->buttons())
            EXPECT_TRUE(box->rect().contains(QRect(button->mapTo(box, QPoint(0, 0)), button->size())))
                << button->text().toStdString();
        save(composed(window(), {box}), c.volumes == 1 ? "refused-trash-one-volume" : "refused-trash-thirty-volumes");
        // Found by its text, because the order of a message box's buttons depends on the platform.
        QAbstractButton* ok = nullptr;
        for (auto* button : box->buttons())
            if (button->text() == QStringLiteral("OK"))
                ok = button;
        ASSERT_NE(ok, nullptr);
        QTest::mouseClick(ok, Qt::LeftButton);
        // Waits for both the dialog and the report to go. Otherwise the next case could find this
        // dialog and take it for its own.
        ASSERT_TRUE(waitFor([&] { return shownBox() == nullptr && !model().cleanupReport.value().has_value(); }));
        // The next case writes the same paths again, so it starts from an empty folder.
        std::filesystem::remove_all(top);
    }
}

// The summary a batch cleanup of every set plans: each copy that is neither
// primary nor protected, against its set's primary.
CleanupSummary plannedSummary(const std::vector<DuplicateGroup>& groups)
{
    CleanupSummary summary;
    for (const auto& group : groups) {
        for (const auto& copy : group.paths) {
            // A set without a primary adds nothing, and this test is also what allows the primary
            // to be dereferenced below. Copies that are already clones are skipped as well.
            if (!group.primaryPath || copy.isPrimary || copy.isClone ||
                copy.protection.kind != DuplicatePath::ProtectionReason::Kind::none)
                continue;
            summary.filesToProcess.push_back({copy.path, group.id, *group.primaryPath, copy.fileSize});
            // The total grows together with the list: two planned copies of 7 bytes each give 14.
            summary.totalBytes += copy.fileSize;
        }
    }
    return summary;
}

// Replaces the planning and the start of a batch cleanup with plain versions that work on the
// model's sets, while the toolbar, the sheet and the cleanup itself stay real.
class BatchCleanupFlow : public CleanupAlerts {
protected:
    void SetUp() override
    {
        adjustServices = [this](app::ContentView::Services& services) {
            // Planned once: a later Clean Up hands the same files on again.
            services.batchCleanup.summarize = [this](std::function<void(CleanupSummary)> done) {
                // Planned at the first request rather than in SetUp, because the model's sets are
                // not there before the window has been built.
                if (!plan)
                    plan = plannedSummary(model().duplicateGroups().value());
                // Handed over in the same call, so the summary is ready without a background step.
                done(*plan);
            };
            services.batchCleanup.perform = [this](AppSettings::CleanupMode mode, const CleanupSummary& summary) {
                // Counts the runs started, which lets a case tell a cancelled request from a
                // confirmed one even when the files look the same.
                ++performs;
                model().performCleanup(mode, std::nullopt, summary, false);
            };
        };
        CleanupAlerts::SetUp();
    }

    // Empty until the first request. Each test gets a new fixture object, so a plan does not carry
    // over from one test to the next.
    std::optional<CleanupSummary> plan;
    int performs = 0;
};

// The full path of a confirmed batch: toolbar, sheet, cleanup, result. It ends by comparing the
// plan with the disk, where each planned copy is gone and its primary still there.
TEST_F(BatchCleanupFlow, ToolbarCleanUpConfirmedInTheSheetEndsWithCleanupComplete)
{
    // Worked out before the click, since the model's sets no longer list these copies after the
    // cleanup.
    const auto planned = plannedSummary(model().duplicateGroups().value());
    // One copy of each set, and both loose beach copies when the scan made a
    // library copy the primary.
    ASSERT_GE(planned.filesToProcess.size(), 3u);
    view().toolbar()->cleanUpAction()->trigger();
    auto* sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowTitle().toStdString(), "Clean Up Duplicates?");
    EXPECT_EQ(sheet->actionButton()->text(), "Move to Trash");
    // The sheet opens collapsed and, in plain Trash mode, offers "Don't Ask Again" but no
    // secondary button.
    EXPECT_FALSE(sheet->isExpanded());
    ASSERT_NE(sheet->dontAskAgainButton(), nullptr);
    EXPECT_EQ(sheet->secondaryButton(), nullptr);
    sheet->actionButton()->click();
    EXPECT_EQ(state().cleanupSummary.value(), nullptr) << "the dismissal clears the summary";
    EXPECT_FALSE(state().showCleanupConfirm.value());

    // Real files are being moved, so this wait gets the longer time limit.
    ASSERT_TRUE(waitFor([this] { return !alerts->shown.empty(); }, geminor::testing::kPatience));
    const auto& result = alerts->shown.back();
    EXPECT_EQ(result.title.toStdString(), "Cleanup Complete");
    ASSERT_TRUE(model().lastCleanupReport.value().has_value());
    EXPECT_EQ(result.message.toStdString(), app::ContentView::cleanupReportMessage(model().lastCleanupReport.value()));
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with". For three planned files the message must begin "3 file(s) processed
    // successfully."
    EXPECT_EQ(result.message.toStdString().rfind(std::to_string(planned.filesToProcess.size()) +
                                                     " file(s) processed successfully.", 0),
              0u)
        << result.message.toStdString();
    for (const auto& item : planned.filesToProcess) {
        EXPECT_FALSE(std::filesystem::exists(item.path)) << item.path;
        EXPECT_TRUE(std::filesystem::exists(item.primaryPath)) << item.primaryPath;
    }
    std::exchange(alerts->pending, nullptr)(2);
    EXPECT_FALSE(model().cleanupReport.value().has_value());
}

// Three requests in a row: the first is cancelled with Escape, the second is confirmed through
// "Don't Ask Again", and the third must start without a sheet.
TEST_F(BatchCleanupFlow, CancelCleansNothingAndDontAskAgainCleansAndStopsAsking)
{
    const auto planned = plannedSummary(model().duplicateGroups().value());
    view().toolbar()->cleanUpAction()->trigger();
    auto* sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(state().cleanupSummary.value(), nullptr);
    // A cleanup started by mistake would need a moment to show, so the loop runs for a while
    // before the file is checked.
    settle(100);
    EXPECT_FALSE(model().isCleaningUp.value());
    EXPECT_TRUE(std::filesystem::exists(planned.filesToProcess.front().path));

    view().toolbar()->cleanUpAction()->trigger();
    sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->dontAskAgainButton()->click();
    // Saved by the click itself, before the cleanup has ended, so the choice does not depend on
    // how the run turns out.
    EXPECT_FALSE(storedPreferences().confirmBatchCleanup);
    ASSERT_TRUE(waitFor([this] { return model().cleanupReport.value().has_value(); }, geminor::testing::kPatience));
    EXPECT_FALSE(std::filesystem::exists(planned.filesToProcess.front().path));
    // "Cleanup Complete" follows the report in a later turn of the loop.
    ASSERT_TRUE(waitFor([this] { return static_cast<bool>(alerts->pending); }));
    std::exchange(alerts->pending, nullptr)(2);
    waitForCleanups();

    // The cancelled request must not have started a run: two requests so far, one run.
    EXPECT_EQ(performs, 1);

    // No sheet the next time: the cleanup starts at once.
    view().toolbar()->cleanUpAction()->trigger();
    settle(50);
    // No sheet and a higher count together show that the question was skipped, not that the click
    // was lost.
    EXPECT_EQ(view().alerts().cleanupSheet(), nullptr);
    EXPECT_EQ(performs, 2);
    // The third run is waited out as well, so it does not reach into the teardown.
    waitForCleanups();
}

// The sheet collapsed and expanded over the window, and the result that
// follows its confirmation, for a person to look at.
TEST_F(BatchCleanupFlow, Screenshots)
{
    window().move(0, 0);
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    view().toolbar()->cleanUpAction()->trigger();
    auto* sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);
    settle(150);
    save(composed(window(), {sheet}), "cleanup-sheet");

    sheet->toggle()->click();
    // The rows do not exist while the sheet is collapsed, so their presence shows that the toggle
    // has worked. The pause after it lets the sheet reach its final size before the picture.
    ASSERT_TRUE(waitFor([&] { return sheet->rows() != nullptr; }));
    settle(400);
    save(composed(window(), {sheet}), "cleanup-sheet-expanded");

    sheet->actionButton()->click();
    ASSERT_TRUE(waitFor([this] { return !alerts->shown.empty(); }, geminor::testing::kPatience));
    // The scripted presenter only records alerts, so the recorded one is drawn again by the real
    // presenter. Its callback does nothing; the window gets its answer through pending below.
    auto presenters = app::Presenters::desktop([this] { return static_cast<QWidget*>(&window()); });
    presenters.alerts->present(alerts->shown.back(), [](int) {});
    saveMessageBox(window(), "cleanup-complete");
    std::exchange(alerts->pending, nullptr)(2);
}

// The result's title and icon tell what the run did: "Cleanup Complete" with
// the information icon only when something succeeded and nothing failed.
TEST(CleanupResultHeading, SaysWhatTheRunDid)
{
    // Builds a report from three counts. The paths repeat, which does no harm because the heading
    // is tested on the kinds of results and not on the files.
    auto run = [](int succeeded, int failed, int skipped) {
        CleanupReport report;
        report.mode = "clone";
        for (int index = 0; index < succeeded; ++index)
            report.fileResults.push_back(
                CleanupFileResult::make("/t/ok", "/t/p", CleanupAction::clone, true, std::nullopt, 10));
        for (int index = 0; index < failed; ++index)
            report.fileResults.push_back(CleanupFileResult::make(
                "/t/bad", "/t/p", CleanupAction::clone, false, "Not supported: Volume 'Root' does not support clones", 10));
        for (int index = 0; index < skipped; ++index)
            report.fileResults.push_back(
                CleanupFileResult::make("/t/changed", "/t/p", CleanupAction::skippedChanged, false, "changed", 10));
        return std::optional<CleanupReport>(report);
    };
    using Icon = app::Alert::Icon;
    // A single failure rules out "Cleanup Complete", even after 93 successes. Skipped files count
    // neither as success nor as failure: two skipped alone mean nothing was cleaned, while one
    // success with one skipped is still complete.
    const struct {
        const char* name;
        std::optional<CleanupReport> report;
        const char* title;
        Icon icon;
    } cases[] = {
        {"all succeeded", run(3, 0, 0), "Cleanup Complete", Icon::information},
        {"every file failed", run(0, 2, 0), "Cleanup Failed", Icon::critical},
        {"some failed", run(93, 2, 0), "Cleanup Finished with Errors", Icon::warning},
        {"every file skipped", run(0, 0, 2), "Nothing Was Cleaned Up", Icon::warning},
        {"succeeded, some skipped", run(1, 0, 1), "Cleanup Complete", Icon::information},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto heading = app::ContentViewAlerts::cleanupResultHeading(c.report);
        EXPECT_EQ(heading.title.toStdString(), c.title);
        EXPECT_EQ(heading.icon, c.icon);
    }
}

// The window over the application's own kind of model, on the stored
// preferences, with nothing picked: the cleanup mode follows the volume of
// the tree, which is the source folder, and the toolbar's Clean Up runs the
// real planning and cleanup.
class CleanupOnAVolumeWithoutClones : public CleanupAlerts {
protected:
    void SetUp() override
    {
        // Must be set before the base SetUp, which otherwise picks Trash for the model and leaves
        // nothing for the volume check to decide.
        modelPreferencesUnpicked = true;
        // Checked before the window is built: on a volume that can clone, the mode would not fall
        // back to Trash and these cases would have nothing to show.
        if (FileOperations::canClone(tree.path().string(), false).first)
            GTEST_SKIP() << "the temporary folder's volume holds clones; these cases need one that does not";
        CleanupAlerts::SetUp();
        // A fatal failure in the base SetUp only returns from that function. This check stops the
        // set-up here instead of going on with a window that may not exist.
        ASSERT_FALSE(HasFatalFailure());
        // The window's model leaves the mode unpicked, like the stored settings.
        ASSERT_FALSE(model().fixedPreferences->cleanupMode.has_value());
        // The base SetUp has just stored Trash as the picked mode, so the pick is removed again
        // afterwards. With a mode picked, the default would not be used.
        storePreferences([](AppSettings::Preferences& preferences) { preferences.cleanupMode = std::nullopt; });
        // As a volume that clones would leave it: the check must undo it.
        SettingsManager::shared().defaultCleanupMode.set(AppSettings::CleanupMode::clone);
        const auto root = tree.path().string();
        model().setSourceFolders({SourceFolder{root, root, std::nullopt, true}});
        model().checkCloneCapability();
        // The check ends later than the call that starts it. The default mode may be read only
        // once this root has been recorded as checked.
        ASSERT_TRUE(waitFor([this, root] { return model().cloneCapabilityChecked.count(root) == 1; }));
        // A model on fixed preferences keeps its default to itself; the
        // application's own model hands it on (shown in the model's tests).
        SettingsManager::shared().defaultCleanupMode.set(model().defaultCleanupMode.value());
        settle(150);
        // Drops what the set-up itself logged, so the case that counts entries in the activity
        // list sees only its own cleanups.
        LogManager::resetForTesting();
        settle(100);
    }
    void TearDown() override
    {
        CleanupAlerts::TearDown();
        // The default mode is not part of the preferences the base class restores, and it is
        // shared by the whole process, so it is put back separately.
        SettingsManager::shared().defaultCleanupMode.set(AppSettings::CleanupMode::trash);
    }

    std::vector<CleanupItem> planned() { return plannedSummary(model().duplicateGroups().value()).filesToProcess; }
};

// With default settings the toolbar offers, and runs, Move to Trash.
TEST_F(CleanupOnAVolumeWithoutClones, DefaultSettingsMoveToTheTrash)
{
    // Nothing is picked, so this mode comes from the default that the volume check changed from
    // clone to Trash.
    EXPECT_EQ(SettingsManager::shared().cleanupMode(), AppSettings::CleanupMode::trash);
    EXPECT_EQ(view().toolbar()->cleanUpAction()->text().toStdString(), "Clean Up (Trash)");
    const auto items = planned();
    ASSERT_GE(items.size(), 3u);
    view().toolbar()->cleanUpAction()->trigger();
    auto* sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->actionButton()->text(), "Move to Trash");
    // Trash is the ordinary mode here and not a replacement for clones, so no label on the sheet
    // may mention them.
    for (auto* label : sheet->findChildren<QLabel*>())
        EXPECT_FALSE(label->text().contains("clones")) << label->text().toStdString();
    sheet->actionButton()->click();
    ASSERT_TRUE(waitFor([this] { return !alerts->shown.empty(); }, geminor::testing::kPatience));
    EXPECT_EQ(alerts->shown.back().title.toStdString(), "Cleanup Complete");
    EXPECT_EQ(alerts->shown.back().icon, app::Alert::Icon::information);
    for (const auto& item : items) {
        EXPECT_FALSE(std::filesystem::exists(item.path)) << item.path;
        EXPECT_TRUE(std::filesystem::exists(item.primaryPath)) << item.primaryPath;
    }
    std::exchange(alerts->pending, nullptr)(2);
}

// Clones picked on a volume without them: the question comes before anything
// runs, also when the user turned it off, says why, and offers Move to Trash
// or Cancel; the picked mode stays.
TEST_F(CleanupOnAVolumeWithoutClones, PickedClonesAskBeforeAnythingRuns)
{
    // Turning the batch question off makes this the harder case: the sheet may still appear only
    // because the picked mode cannot work on this volume.
    storePreferences([](AppSettings::Preferences& preferences) {
        preferences.cleanupMode = AppSettings::CleanupMode::clone;
        preferences.confirmBatchCleanup = false;
    });
    EXPECT_EQ(view().toolbar()->cleanUpAction()->text().toStdString(), "Clean Up (Clone)");
    const auto items = planned();
    ASSERT_GE(items.size(), 3u);
    window().move(0, 0);
    window().activateWindow();
    // Cancel goes first, because it leaves the files in place for the second pass, which really
    // moves them.
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "Cancel" : "Move to Trash");
        view().toolbar()->cleanUpAction()->trigger();
        auto* sheet = waitForSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->windowTitle().toStdString(), "Clean Up Duplicates?");
        EXPECT_EQ(sheet->actionButton()->text(), "Move to Trash");
        // This question cannot be turned off, so the sheet lacks the button that the ordinary
        // batch question has.
        EXPECT_EQ(sheet->dontAskAgainButton(), nullptr);
        QString message;
        // The label is found by a piece of its text. If none matches, the message stays empty and
        // the checks below fail with an empty text.
        for (auto* label : sheet->findChildren<QLabel*>()) {
            if (label->text().contains("cannot be replaced with clones"))
                message = label->text();
        }
        // The number appears on both sides, since no file on this volume can be cloned: three
        // planned files give "3 of the 3 file(s) cannot be replaced with clones".
        const auto count = std::to_string(items.size());
        EXPECT_TRUE(message.startsWith(QString::fromStdString(count + " of the " + count +
                                                              " file(s) cannot be replaced with clones: Volume '")))
            << message.toStdString();
        EXPECT_TRUE(message.contains("does not support clones. Move the files to the Trash instead, or cancel"))
            << message.toStdString();
        EXPECT_TRUE(message.contains("Move to Trash: " + QString::fromStdString(count) + " duplicate file(s)"))
            << message.toStdString();
        if (cancel) {
            settle(150);
            save(composed(window(), {sheet}), "cleanup-sheet-no-clones");
            QTest::keyClick(sheet, Qt::Key_Escape);
            settle(100);
            EXPECT_FALSE(model().isCleaningUp.value());
            for (const auto& item : items)
                EXPECT_TRUE(std::filesystem::exists(item.path)) << item.path;
            continue;
        }
        sheet->actionButton()->click();
        ASSERT_TRUE(waitFor([this] { return !alerts->shown.empty(); }, geminor::testing::kPatience));
        EXPECT_EQ(alerts->shown.back().title.toStdString(), "Cleanup Complete");
        for (const auto& item : items)
            EXPECT_FALSE(std::filesystem::exists(item.path)) << item.path;
        std::exchange(alerts->pending, nullptr)(2);
    }
    // Moving to the Trash applied to this run only. The stored pick must still be clone, or the
    // next run on another volume would silently use the Trash.
    EXPECT_EQ(storedPreferences().cleanupMode, AppSettings::CleanupMode::clone) << "for this run only";
}

// The quick cleanups in clones on a volume without them: each window command
// asks first, also with its question turned off, says why, and offers Move
// to Trash or Cancel, for that run only.
TEST_F(CleanupOnAVolumeWithoutClones, QuickCleansAskBeforeClonesTheVolumeCannotHold)
{
    // Both questions of the quick cleanups are turned off, so any alert that appears below comes
    // from the missing clone support.
    storePreferences([](AppSettings::Preferences& preferences) {
        preferences.cleanupMode = AppSettings::CleanupMode::clone;
        preferences.confirmCleanAll = preferences.confirmCleanSelected = false;
    });
    // The window's model keeps its preferences to itself, with the mode
    // unpicked: clones come to it as its default.
    model().defaultCleanupMode.set(AppSettings::CleanupMode::clone);
    ASSERT_EQ(model().cleanupMode(), AppSettings::CleanupMode::clone);
    // For a title that is not in the menu this returns an empty function. Calling that throws, so
    // a renamed or missing item fails the test instead of passing unnoticed.
    auto menuItem = [](const std::vector<app::ActionMenuItem>& items, const char* title) {
        const auto item = std::find_if(items.begin(), items.end(), [&](const auto& entry) { return entry.title == QString::fromUtf8(title); });
        return item == items.end() ? std::function<void()>{} : item->action;
    };
    auto copyIn = [this](const char* set) {
        const auto copies = cleanableCopies(set);
        return copies.empty() ? std::string() : copies.front();
    };
    struct Case {
        const char* name;
        const char* title;
        int button;
        std::function<std::vector<std::string>()> trigger;  // the copies it would clean
    };
    // The cancelled case comes first and uses image.bin, whose copy is then still there for the
    // confirmed one. Each trigger collects its paths before anything is cleaned and returns them
    // for the checks on disk.
    const Case cases[] = {
        {"Edit menu's Clean, cancelled", "Clean Selected Duplicate?", 0,
         [&] {
             const auto path = selectPlainCopy("image.bin");
             view().cleanSelectedDuplicate();
             return std::vector<std::string>{path};
         }},
        {"Edit menu's Clean", "Clean Selected Duplicate?", 1,
         [&] {
             const auto path = selectPlainCopy("image.bin");
             view().cleanSelectedDuplicate();
             return std::vector<std::string>{path};
         }},
        {"the set's menu", "Clean All Duplicates?", 1,
         [&] {
             const auto copies = cleanableCopies("beach.jpg");
             menuItem(view().groupMenuItems(groupNamed("beach.jpg")), "Clean All Duplicates")();
             return copies;
         }},
        {"the copy's row in the detail pane", "Clean Duplicate?", 1,
         [&] {
             // The set has to be selected first, because the row menu belongs to the detail pane.
             select("report.txt");
             const auto group = groupNamed("report.txt");
             const auto copy = std::find_if(group.paths.begin(), group.paths.end(),
                                            [&](const auto& entry) { return entry.path == copyIn("report.txt"); });
             menuItem(view().detailView()->rowMenuItems(*copy), "Clean Selected Duplicate")();
             return std::vector<std::string>{copy->path};
         }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        alerts->shown.clear();
        const auto copies = entry.trigger();
        ASSERT_FALSE(copies.empty());
        // Exactly one alert: the question about clones replaces the ordinary one instead of
        // following it.
        ASSERT_EQ(alerts->shown.size(), 1u) << "asked before anything runs";
        const auto& question = alerts->shown.front();
        EXPECT_EQ(question.title.toStdString(), entry.title);
        EXPECT_EQ(titles(question.buttons), (std::vector<std::string>{"Cancel", "Move to Trash"}));
        const auto count = std::to_string(copies.size());
        EXPECT_TRUE(question.message.startsWith(
            QString::fromStdString(count + " of the " + count + " file(s) cannot be replaced with clones: Volume '")))
            << question.message.toStdString();
        // The command has been given but not yet answered, so no cleanup may have started.
        EXPECT_FALSE(model().isCleaningUp.value());
        // One picture is enough, and it is taken in the case that cleans nothing. The recorded
        // question is drawn by the real presenter with an empty callback, so the real answer is
        // still the one given below.
        if (entry.button == 0) {
            auto presenters = app::Presenters::desktop([this] { return static_cast<QWidget*>(&window()); });
            presenters.alerts->present(question, [](int) {});
            saveMessageBox(window(), "quick-clean-no-clones");
        }
        ASSERT_TRUE(alerts->pending);
        std::exchange(alerts->pending, nullptr)(entry.button);
        waitForCleanups();
        if (entry.button == 0) {
            EXPECT_FALSE(gone(copies)) << "Cancel cleans nothing";
            // After Cancel no error or result may follow, so the question stays the only alert.
            EXPECT_EQ(alerts->shown.size(), 1u);
            continue;
        }
        EXPECT_TRUE(gone(copies)) << "moved to the Trash";
        EXPECT_FALSE(model().lastErrorMessage.value().has_value()) << *model().lastErrorMessage.value();
    }
    // Three runs went to the Trash, yet both the picked mode and the switched-off questions must
    // be stored as they were.
    EXPECT_EQ(storedPreferences().cleanupMode, AppSettings::CleanupMode::clone) << "for those runs only";
    EXPECT_FALSE(storedPreferences().confirmCleanAll) << "the questions stay off";
}

// A clone run that fails on every file: its result is no success, and the
// activity list files the failures under Errors and the summary as an error;
// a Trash run's moves are no warnings.
TEST_F(CleanupOnAVolumeWithoutClones, TheActivityListFilesFailuresUnderErrors)
{
    storePreferences([](AppSettings::Preferences& preferences) {
        preferences.cleanupMode = AppSettings::CleanupMode::clone;
    });
    // Both sets are taken before the first run, so the plans do not depend on what the runs do to
    // the model's list.
    const auto image = groupNamed("image.bin");
    const auto beach = groupNamed("beach.jpg");
    // What the window's Clean Up hands the model: a planned run, in clones.
    model().performCleanup(AppSettings::CleanupMode::clone, std::nullopt, plannedSummary({image}), false);
    waitForCleanups();
    ASSERT_TRUE(waitFor([this] { return !alerts->shown.empty(); }, geminor::testing::kPatience));
    EXPECT_EQ(alerts->shown.back().title.toStdString(), "Cleanup Failed");
    EXPECT_EQ(alerts->shown.back().icon, app::Alert::Icon::critical);
    std::exchange(alerts->pending, nullptr)(2);
    // Cleared so that an alert seen later belongs to the Trash run and not to the failed one.
    alerts->shown.clear();
    storePreferences([](AppSettings::Preferences& preferences) {
        preferences.cleanupMode = AppSettings::CleanupMode::trash;
    });
    model().performCleanup(AppSettings::CleanupMode::trash, std::nullopt, plannedSummary({beach}), false);
    waitForCleanups();
    // The result of the Trash run is answered if it is already up, so that no open question stands
    // in the way of the activity sheet.
    if (alerts->pending)
        std::exchange(alerts->pending, nullptr)(2);
    settle(200);

    view().toolbar()->activityAction()->trigger();
    settle();
    auto* sheet = qobject_cast<app::ActivityLogView*>(view().openSheet("Activity Log"));
    ASSERT_NE(sheet, nullptr);
    settle(200);
    std::vector<std::string> errors, warnings;
    for (const auto& event : sheet->events()) {
        if (event.severity() == UIActivitySeverity::error)
            errors.push_back(event.displayText());
        if (event.severity() == UIActivitySeverity::warning)
            warnings.push_back(event.displayText());
    }
    // The number of copies the clone run could not replace, which is also the number of "Failed: "
    // entries to expect.
    const auto failedCopies = app::ContentViewAlerts::cleanableCount(image);
    EXPECT_EQ(warnings, std::vector<std::string>{}) << "moves to the Trash are no warnings";
    // One entry for each failed copy and one for the run's summary: a single failed copy gives two
    // errors. The summary stands first in the list and the failures after it.
    ASSERT_EQ(errors.size(), static_cast<std::size_t>(failedCopies) + 1) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors.back().rfind("Failed: ", 0), 0u) << errors.back();
    EXPECT_EQ(errors.front().rfind("Cleanup: 0 files (clone), " + std::to_string(failedCopies) + " failed", 0), 0u)
        << errors.front();
    sheet->setSeverityFilter(UIActivitySeverity::error);
    // The filtered list must show exactly the entries counted above, so the filter and the events'
    // own severity agree.
    EXPECT_EQ(sheet->list()->model()->rowCount(), static_cast<int>(errors.size()));
    settle(100);
    save(composed(window(), {sheet}), "activity-log-errors");
    // With no warnings logged, this filter leaves the list empty, and the placeholder has to name
    // the chosen kind.
    sheet->setSeverityFilter(UIActivitySeverity::warning);
    EXPECT_EQ(sheet->emptyLabel()->text(), "No warnings");
    sheet->reject();
}

}  // namespace geminor::test
