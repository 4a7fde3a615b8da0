// Folders mode in the main window over a scanned tree holding two identical
// folders: the outline, the mode bar's texts, the overlay, the rows' menus
// and the keep-this-copy flow with its confirmation.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"
#include "app/Views/DuplicateFoldersOutline.h"
#include "app/Views/EmptyStateWidget.h"
#include "app/Views/FilterBar.h"
#include "app/Views/CleanupConfirmSheet.h"
#include "app/Views/FoldersView.h"
#include "app/Views/ListStatusOverlay.h"
#include "app/Views/MainToolbar.h"
#include "foundation/SettingsManager.h"
#include "support/WaitUntil.h"

namespace geminor::test {

namespace fs = std::filesystem;

// The tree holds only "Trip" and its copy "Trip copy" (a photo and notes in
// each), scanned from the Scan button as a user would.
class FoldersWindow : public WindowFixture {
protected:
    // Set in the constructor, so it is already in place when SetUp() of the base class runs; the
    // scan has to wait until the tree has its own files.
    FoldersWindow() { prescan = false; }

    // Leaves the window in Folders mode with exactly one group in the outline. The waits are in
    // order: the source must be accepted before a scan can start, and the folder search needs the
    // finished scan.
    void SetUp() override
    {
        WindowFixture::SetUp();
        // Empties the tree of whatever the base class put there, as any other duplicate would
        // change the counts the tests expect.
        for (const auto& entry : fs::directory_iterator(tree.path()))
            fs::remove_all(entry.path());
        for (const char* folder : {"Trip", "Trip copy"}) {
            // The two files differ in size and content, so they form two sets, one for the photo
            // and one for the notes, and each set has one file in either folder.
            writeFile(tree.path() / folder / "beach.jpg", std::string(200 * 1024, 'j'));
            writeFile(tree.path() / folder / "notes.txt", std::string(150 * 1024, 'n'));
        }
        kept = (tree.path() / "Trip").string();
        other = (tree.path() / "Trip copy").string();
        model().addSourceFolder(tree.path().string());
        ASSERT_TRUE(waitFor([&] { return view().toolbar()->scanAction()->isEnabled(); }));
        view().toolbar()->scanAction()->trigger();
        // Waiting for isScanning to be false would pass before the scan had begun, so the two
        // groups are asked for as well.
        ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 2; }, geminor::testing::kPatience));
        // The group is far below the 1 GB limit, with 350 KB in each folder, and would stay hidden
        // without this.
        model().setShowsSmallFolderGroups(true);
        model().setShowsDuplicateFolders(true);
        // The row count and the flag together show that the search is over and not merely that it
        // has a first result.
        ASSERT_TRUE(waitFor([&] { return outline().outlineModel().rowCount() == 1 && !model().isFindingDuplicateFolders.value(); }, geminor::testing::kPatience));
        settle(50);
    }

    app::DuplicateFoldersOutlineView& outline() { return *view().foldersModeView()->outline(); }
    // Reads the first top-level row, so a row must exist, as SetUp() makes sure. It returns a
    // reference into the outline's own data: a test that changes the outline must take a copy
    // first.
    const DuplicateFolderGroup& shownGroup() { return *outline().outlineModel().node(outline().outlineModel().index(0, 0))->group; }

    // Turns a divider into a dash, so one comparison checks the titles, their order and where the
    // divider stands.
    std::vector<QString> titles(const std::vector<app::ActionMenuItem>& items)
    {
        std::vector<QString> result;
        for (const auto& item : items)
            result.push_back(item.isDivider ? QStringLiteral("—") : item.title);
        return result;
    }

    // A plan as the model's check gives one for the two folders.
    FolderCleanPlan planFor(std::vector<std::string> unmatched = {})
    {
        // Only the photo is listed for cleaning, which is enough for a sheet to have something to
        // show. The paths in unmatched may be invented, since nothing here reads them from disk;
        // whether there are any decides which buttons the sheet offers.
        FolderCleanPlan plan;
        plan.kept = kept;
        plan.folders = {other};
        plan.primaryPlan.folder = kept;
        plan.summary.filesToProcess.push_back({other + "/beach.jpg", "set", kept + "/beach.jpg", 200 * 1024});
        plan.unscannedUnmatched = std::move(unmatched);
        return plan;
    }

    // findChildren() searches at every depth, so labels inside nested widgets are included.
    static QStringList labelTexts(const QWidget& widget)
    {
        QStringList texts;
        for (const auto* label : widget.findChildren<QLabel*>())
            texts << label->text();
        return texts;
    }

    // Full paths of "Trip" and "Trip copy", filled in by SetUp(). Most tests keep the first and
    // clean the second.
    std::string kept;
    std::string other;
};

// Checks the mode bar and the outline with small groups shown, then hides them and checks that
// both give the reason for the empty list.
TEST_F(FoldersWindow, ListsTheOneGroupWithItsSummaryAndToggle)
{
    EXPECT_TRUE(view().foldersView()->isVisible());
    const auto& group = shownGroup();
    EXPECT_EQ(group.folders, (std::vector<std::string>{kept, other}));
    EXPECT_EQ(view().foldersModeView()->overlayWidget(), nullptr) << "the outline shows uncovered";
    auto* bar = view().listModeBar();
    // Only the start is compared, as a size follows the dot and the test leaves it open.
    EXPECT_TRUE(bar->summary()->text().startsWith(QStringLiteral("1 group(s) of identical folders \u00b7 ")))
        << bar->summary()->text().toStdString();
    EXPECT_EQ(bar->smallGroups()->text(), "Show groups under 1 GB");
    EXPECT_TRUE(bar->smallGroups()->isChecked());

    // Hiding small groups leaves the empty state and says what is hidden.
    bar->smallGroups()->click();
    ASSERT_TRUE(waitFor([&] { return outline().outlineModel().rowCount() == 0; }));
    settle();
    EXPECT_EQ(bar->summary()->text(), "No groups of 1 GB or more");
    // The 1 is the number of hidden groups; the size after the comma is again left open.
    EXPECT_TRUE(bar->smallGroups()->text().startsWith(QStringLiteral("Show groups under 1 GB (1, ")));
    // With no rows left, the overlay that was null above is now the empty state.
    auto* empty = qobject_cast<app::EmptyStateWidget*>(view().foldersModeView()->overlayWidget());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->title(), "No Identical Folders");
    EXPECT_EQ(empty->description(), "1 small group(s) are hidden.");
}

TEST_F(FoldersWindow, RowMenusOfferTheirActions)
{
    // A copy, because the test goes on to change flags and to leave the mode, while the menus
    // below still need the group.
    const auto group = shownGroup();
    // Without a folder the menu is for the group's own row and offers only the paths of its
    // copies, one on each line.
    const auto groupItems = view().folderGroupMenuItems(group, std::nullopt);
    EXPECT_EQ(titles(groupItems), (std::vector<QString>{"Copy Paths"}));
    groupItems.front().action();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), kept + "\n" + other);

    // With a folder the menu is for that copy. The indexes used below count the divider too: 0
    // keeps the copy, 2 shows it, 3 goes to it and 4 copies its path.
    auto items = view().folderGroupMenuItems(group, other);
    EXPECT_EQ(titles(items), (std::vector<QString>{"Keep This Copy\u2026", "—", "Show in Files", "Go to Folder", "Copy Path"}));
    EXPECT_TRUE(items[0].enabled);
    items[4].action();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), other);
    items[2].action();
    // The fixture's revealer only records the path, so no file manager opens.
    EXPECT_EQ(revealer->revealed, (std::vector<std::string>{other}));

    // Each busy state disables Keep This Copy… when the menu is built.
    for (auto* flag : {&model().isScanning, &model().isPromoting, &model().isUpdatingDatabase, &model().isCleaningUp,
                       &model().isPreparingFolderAction}) {
        flag->set(true);
        EXPECT_FALSE(view().folderGroupMenuItems(group, other)[0].enabled);
        // Showing a folder changes no files, so it stays enabled while a job is running.
        EXPECT_TRUE(view().folderGroupMenuItems(group, other)[2].enabled);
        flag->set(false);
    }
    settle();

    // Left to the end, as this action takes the window out of Folders mode.
    items[3].action();
    EXPECT_FALSE(model().showsDuplicateFolders().value()) << "Go to Folder returns to Files mode";
    ASSERT_TRUE(waitFor([&] { return view().filesView()->isVisible(); }));
}

TEST_F(FoldersWindow, ARefusedCheckShowsItsAlertAndClearsOnOK)
{
    // The kept folder lost its photo after the scan: the copy no longer matches.
    fs::remove(fs::path(kept) / "beach.jpg");
    // The scan results still list the photo in both folders, so only a check of the disk itself
    // can find that the copy has lost its match.
    view().keepFolderCopy(shownGroup(), kept);
    ASSERT_TRUE(waitFor([&] { return !alerts->shown.empty(); }));
    EXPECT_EQ(alerts->shown.back().title, "Can't Clean These Folders");
    // Names the file in the folder to be cleaned first, then the one it should match in the kept
    // folder.
    EXPECT_EQ(alerts->shown.back().message.toStdString(),
              "“" + other + "/beach.jpg” no longer matches “" + kept + "/beach.jpg”. Scan again, then try again.");
    ASSERT_EQ(alerts->shown.back().buttons.size(), 1u);
    EXPECT_EQ(alerts->shown.back().buttons[0].title, "OK");
    // The refusal stays in the state while the alert is open and is cleared by the answer, and so
    // the same refusal could be shown again later.
    ASSERT_TRUE(state().folderCleanRefusal.value().has_value());
    alerts->pending(0);
    EXPECT_FALSE(state().folderCleanRefusal.value().has_value());
    // A refused check must never get as far as the sheet that starts a cleanup.
    EXPECT_EQ(view().folderCleanSheet(), nullptr);
}

// Puts plans straight into the state, so the sheet is tested without a check of the folders. Two
// plans are shown in turn, without and with unmatched files, and both are cancelled.
TEST_F(FoldersWindow, TheSheetSaysWhatItDoesAndOnlyItsButtonsAct)
{
    // The settings are shared by the whole program, so the mode is set here and not assumed from
    // an earlier test.
    SettingsManager::shared().updatePreferences([](auto& p) { p.cleanupMode = AppSettings::CleanupMode::trash; });
    state().folderCleanPlan.set(planFor());
    settle();
    auto* sheet = qobject_cast<app::CleanupConfirmSheet*>(view().folderCleanSheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowTitle(), "Keep \u201cTrip\u201d and Clean the Other Copies?");
    const auto texts = labelTexts(*sheet);
    // Looks for the sentence in any label, so the sheet may be laid out differently without
    // breaking this. The 1 is the size of plan.folders.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QString& text) {
        return text.contains(QString::fromStdString("Keeps \u201c" + kept + "\u201d and cleans its 1 other cop(ies)."));
    })) << texts.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(sheet->isExpanded()) << "the files it cleans show at once";
    // Without unmatched files there is no choice to make, so the second button does not exist.
    EXPECT_EQ(sheet->secondaryButton(), nullptr);
    EXPECT_EQ(sheet->actionButton()->text(), "OK");

    // Return often presses a dialog's default button; here that would start removing files by a
    // stray key, so it must do nothing.
    QTest::keyClick(sheet, Qt::Key_Return);
    settle();
    EXPECT_TRUE(sheet->isVisible()) << "Return presses nothing";
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return view().folderCleanSheet() == nullptr; }));
    // Clearing the plan matters as much as closing the sheet: the sheet follows the plan, and the
    // next one could not open in its place.
    EXPECT_FALSE(state().folderCleanPlan.value().has_value()) << "Escape cancels and clears the plan";
    EXPECT_TRUE(fs::exists(other));

    // Unscanned files without a copy offer keeping them.
    state().folderCleanPlan.set(planFor({other + "/a", other + "/b"}));
    settle();
    // Fetched again, since the pointer from before belonged to the sheet that was closed.
    sheet = qobject_cast<app::CleanupConfirmSheet*>(view().folderCleanSheet());
    ASSERT_NE(sheet, nullptr);
    // The two paths in unmatched bring the second button, and the main one changes from OK to a
    // text that says what it costs.
    ASSERT_NE(sheet->secondaryButton(), nullptr);
    EXPECT_EQ(sheet->secondaryButton()->text(), "Keep Unscanned Files");
    EXPECT_EQ(sheet->actionButton()->text(), "Remove Folders Anyway");
    sheet->cancelButton()->click();
    ASSERT_TRUE(waitFor([&] { return view().folderCleanSheet() == nullptr; }));
    EXPECT_FALSE(state().folderCleanPlan.value().has_value());
}

// Keep This Copy… in trash mode, end to end: the model checks the folders,
// the sheet opens, and OK moves the other copy's files and then its emptied
// folder to the Trash of the temporary home.
TEST_F(FoldersWindow, KeepThisCopyMovesTheOtherCopyToTheTrash)
{
    // Both settings are fixed: trash mode sends the files to the Trash, and with immediate
    // recovery off they must still be found there at the end.
    SettingsManager::shared().updatePreferences([](auto& p) {
        p.cleanupMode = AppSettings::CleanupMode::trash;
        p.recoverSpaceImmediately = false;
    });
    const auto items = view().folderGroupMenuItems(shownGroup(), kept);
    ASSERT_TRUE(items[0].enabled);
    items[0].action();
    // Also ends on an alert, so a refused check fails at once with its text in the message instead
    // of using up the whole wait.
    ASSERT_TRUE(waitFor([&] { return view().folderCleanSheet() != nullptr || !alerts->shown.empty(); }, geminor::testing::kPatience));
    ASSERT_TRUE(alerts->shown.empty()) << alerts->shown.front().title.toStdString() << ": "
                                       << alerts->shown.front().message.toStdString();
    auto* sheet = qobject_cast<app::CleanupConfirmSheet*>(view().folderCleanSheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->actionButton()->text(), "OK");
    sheet->actionButton()->click();
    // The folder disappears before the run has reported its end, so both are waited for.
    ASSERT_TRUE(waitFor([&] { return !fs::exists(other) && !model().isCleaningUp.value(); }, geminor::testing::kPatience))
        << "the other copy is still there";
    EXPECT_TRUE(fs::exists(fs::path(kept) / "beach.jpg"));
    EXPECT_TRUE(fs::exists(fs::path(kept) / "notes.txt"));

    // Follows the freedesktop.org rule for the home Trash: it is under XDG_DATA_HOME, or under
    // .local/share in the home folder when that variable is unset or empty.
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const auto trash = (dataHome != nullptr && *dataHome != '\0' ? fs::path(dataHome)
                                                                 : fs::path(std::getenv("HOME")) / ".local/share") /
                       "Trash/files";
    std::vector<std::string> trashed;
    // Searches at every depth, so it makes no difference whether a file lies directly in the Trash
    // or inside a trashed folder.
    for (const auto& entry : fs::recursive_directory_iterator(trash))
        trashed.push_back(entry.path().filename().string());
    for (const char* name : {"beach.jpg", "notes.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::find(trashed.begin(), trashed.end(), name), trashed.end());
    }
    // rfind() from position 0 tests for a prefix. An ending added to keep names in the Trash
    // unique would still match.
    EXPECT_NE(std::find_if(trashed.begin(), trashed.end(),
                           [](const std::string& name) { return name.rfind("Trip copy", 0) == 0; }),
              trashed.end())
        << "the emptied folder went to the Trash too";
}

TEST_F(FoldersWindow, Screenshots)
{
    window().resize(1100, 640);
    // Opens the group, so that its copies are in the picture and not just the group's row.
    outline().expand(outline().outlineModel().index(0, 0));
    settle(100);
    save(window().grab().toImage(), "folders-mode");

    // These two files are only names in the plan and are not on disk; they bring up the sheet with
    // its second button.
    state().folderCleanPlan.set(planFor({other + "/IMG_0001.HEIC", other + "/IMG_0002.HEIC"}));
    settle(100);
    auto* sheet = view().folderCleanSheet();
    ASSERT_NE(sheet, nullptr);
    save(composed(window(), {sheet}), "folder-keep-sheet");
    sheet->close();
    settle();
}

}  // namespace geminor::test

namespace geminor::test {

// A cleanup in Folders mode shows the list's own card over the outline: its
// bar and line follow every step, Cancel stops the run, and an agreed quit
// says what it waits for.
TEST_F(FoldersWindow, ACleanupShowsTheListCardThatFollowsTheRun)
{
    window().move(0, 0);
    save(window().grab().toImage(), "folders-outline");
    // No engine runs here; the test plays its part by setting the model's values. The numbers and
    // the text come before isCleaningUp, so the card has them from the moment it appears.
    model().cleanupTotal.set(4);
    model().cleanupProcessed.set(1);
    model().cleanupProgress.set("Cleaning 1 / 4");
    model().isCleaningUp.set(true);
    app::ListStatusOverlay* overlay = nullptr;
    // The overlay may be created only when first needed, so the pointer is fetched anew at each
    // try and checked before use.
    ASSERT_TRUE(waitFor([&] {
        overlay = view().folderListStatusOverlay();
        return overlay != nullptr && view().foldersModeView()->overlayWidget() == overlay && overlay->isVisible() &&
               overlay->current() == overlay->cleanupCard();
    }, geminor::testing::kPatience));
    // 1 of 4 files done is a quarter of barSteps.
    EXPECT_EQ(overlay->cleanupBar()->value(), app::ListStatusOverlay::barSteps / 4);
    EXPECT_EQ(overlay->cleanupLine()->text().toStdString(), "Cleaning 1 / 4");
    EXPECT_TRUE(overlay->cancelButton()->isVisible());
    auto* folders = view().foldersView();
    // Allows two pixels in all, as halving odd sizes rounds the centres.
    EXPECT_LE((overlay->geometry().center() - folders->rect().center()).manhattanLength(), 2) << "centred over the outline";
    settle(100);
    save(window().grab().toImage(), "folders-cleanup-card");

    model().cleanupProcessed.set(3);
    model().cleanupProgress.set("Cleaning 3 / 4");
    ASSERT_TRUE(waitFor([&] { return overlay->cleanupLine()->text() == "Cleaning 3 / 4"; }, geminor::testing::kPatience)) << "the line follows";
    // Waiting for the text is enough for the bar as well, because its value was published before
    // the text. 3 of 4 files give three quarters.
    EXPECT_EQ(overlay->cleanupBar()->value(), app::ListStatusOverlay::barSteps * 3 / 4);

    model().isQuitting.set(true);
    // Quitting replaces the count in the line, although the cleanup itself goes on.
    ASSERT_TRUE(waitFor([&] { return overlay->cleanupLine()->text().startsWith("Finishing"); }, geminor::testing::kPatience));
    // Lowered first, so that the check after the click can only pass through the click.
    model().cleanupCancelled = false;
    QTest::mouseClick(overlay->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(model().cleanupCancelled.load());

    model().isCleaningUp.set(false);
    model().isQuitting.set(false);
    ASSERT_TRUE(waitFor([&] { return view().foldersModeView()->overlayWidget() == nullptr; }, geminor::testing::kPatience)) << "gone with the run";

    // Promoting has no count of files to show, so the same overlay switches to its busy card with
    // a line of text.
    model().isPromoting.set(true);
    ASSERT_TRUE(waitFor([&] {
        overlay = view().folderListStatusOverlay();
        return overlay != nullptr && overlay->current() == overlay->busyCard() && overlay->isVisible();
    }, geminor::testing::kPatience));
    EXPECT_EQ(overlay->busyText()->text().toStdString(), "Promoting primaries\u2026");
    model().isPromoting.set(false);
    settle();
}

}  // namespace geminor::test

namespace geminor::test {

namespace {

// Holds the cleanup engine before each file until the test lets it go, so the
// window can be looked at between two steps of a real run. Letting go of
// everything on destruction keeps a failed test from leaving the engine
// waiting.
class EngineGate {
public:
    // Waiting threads get free even when an assertion ends the test early.
    ~EngineGate() { openForGood(); }
    // Runs on the engine's thread.
    void arrive()
    {
        std::unique_lock lock(mutex_);
        // Each arrival takes the next number and waits until as many releases have been given. The
        // second file gets ticket 2 and passes when released_ reaches 2, so one release lets
        // exactly one file through. The notice tells others that the count has changed, and wait()
        // gives up the lock so that release() can get in.
        const int ticket = ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || released_ >= ticket; });
    }
    // Takes the lock because the engine's thread changes the count while the test's thread reads
    // it.
    int arrived() const
    {
        std::lock_guard lock(mutex_);
        return arrived_;
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        // Counted, not signalled: a release given before the engine arrives is kept and lets that
        // later file pass without a stop.
        ++released_;
        changed_.notify_all();
    }
    // Ends the stops for the files that wait now and for those still to come, whatever their
    // tickets.
    void openForGood()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    // Guards the three values below; mutable so that the const arrived() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    int released_ = 0;
    bool open_ = false;
};

}  // namespace

// Keep This Copy… run for real in Folders mode: held before each file, the
// window shows the list's cleanup card over the outline with the run's bar and
// line as they stand after every step, and its Cancel stops the run once the
// file in hand is done.
TEST_F(FoldersWindow, KeepThisCopyShowsItsRunOnTheListCardAndItsCancelStopsIt)
{
    // A third file in each folder, so the run has a file left to spare.
    for (const char* folder : {"Trip", "Trip copy"})
        writeFile(tree.path() / folder / "map.pdf", std::string(120 * 1024, 'm'));
    // The new file needs a scan of its own. The third group tells its results from those of the
    // scan in SetUp(), which had two.
    view().toolbar()->scanAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 3; }, geminor::testing::kPatience));
    ASSERT_TRUE(waitFor([&] { return outline().outlineModel().rowCount() == 1 && !model().isFindingDuplicateFolders.value(); }, geminor::testing::kPatience));
    SettingsManager::shared().updatePreferences([](auto& p) {
        p.cleanupMode = AppSettings::CleanupMode::trash;
        p.recoverSpaceImmediately = false;
    });
    EngineGate gate;
    // The hook is called on the engine's thread before a file is cleaned, and arrive() blocks it
    // there. It holds a reference to the local gate, which is why the test takes the hook out at
    // its end.
    model().prepareCleanupJob = [&gate](CleanupJob& job) { job.checksPassed = [&gate](const CleanupItem&) { gate.arrive(); }; };

    const auto items = view().folderGroupMenuItems(shownGroup(), kept);
    ASSERT_TRUE(items[0].enabled);
    items[0].action();
    ASSERT_TRUE(waitFor([&] { return view().folderCleanSheet() != nullptr || !alerts->shown.empty(); }, geminor::testing::kPatience));
    ASSERT_TRUE(alerts->shown.empty()) << alerts->shown.front().title.toStdString();
    auto* sheet = qobject_cast<app::CleanupConfirmSheet*>(view().folderCleanSheet());
    ASSERT_NE(sheet, nullptr);
    sheet->actionButton()->click();

    app::ListStatusOverlay* overlay = nullptr;
    std::vector<std::string> lines;
    // At step n the engine stands before file n with n - 1 files done. Two steps are enough, as
    // the cancel at the second must keep the third from starting.
    for (int step = 1; step <= 2; ++step) {
        SCOPED_TRACE("held before file " + std::to_string(step));
        // Once the engine has arrived it can't go on without a release, so the values checked
        // below stay still.
        ASSERT_TRUE(waitFor([&] { return gate.arrived() == step; }, geminor::testing::kPatience));
        // What the engine posted before it stopped here reaches the card.
        ASSERT_TRUE(waitFor([&] {
            overlay = view().folderListStatusOverlay();
            return overlay != nullptr && view().foldersModeView()->overlayWidget() == overlay && overlay->isVisible() &&
                   overlay->current() == overlay->cleanupCard() && model().cleanupProcessed.value() == step - 1 &&
                   overlay->cleanupLine()->text().toStdString() == model().cleanupProgress.value();
        }, geminor::testing::kPatience)) << (overlay ? overlay->cleanupLine()->text().toStdString() : std::string("no card"));
        EXPECT_EQ(model().cleanupTotal.value(), 3);
        // Step 1 gives 0 and step 2 a third of barSteps.
        EXPECT_EQ(overlay->cleanupBar()->value(), app::ListStatusOverlay::barSteps * (step - 1) / 3);
        EXPECT_TRUE(overlay->cancelButton()->isVisible());
        lines.push_back(overlay->cleanupLine()->text().toStdString());
        // Cancel is pressed while the engine is held, before the release below. The second file is
        // then already in hand and gets finished, and the run stops before the third.
        if (step == 2) {
            settle(50);
            save(window().grab().toImage(), "folders-keep-copy-running");
            QTest::mouseClick(overlay->cancelButton(), Qt::LeftButton);
        }
        gate.release();
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Cleaning 0 / 3", "Cleaning 1 / 3"})) << "the line follows the run";

    // Waits for the end of the run first; until then the engine could still arrive for another
    // file.
    ASSERT_TRUE(waitFor([&] { return !model().isCleaningUp.value(); }, geminor::testing::kPatience));
    EXPECT_EQ(gate.arrived(), 2) << "no file after the one in hand";
    // Counts what is left instead of naming it, because the order in which the files are cleaned
    // is not fixed here. Three files less the two released leave one.
    std::size_t left = 0;
    for (const char* name : {"beach.jpg", "notes.txt", "map.pdf"})
        left += fs::exists(fs::path(other) / name) ? 1 : 0;
    EXPECT_EQ(left, 1u) << "the third copy stays";
    for (const char* name : {"beach.jpg", "notes.txt", "map.pdf"})
        EXPECT_TRUE(fs::exists(fs::path(kept) / name)) << name;
    // Compares with the card and not with null, since the view may by now have put something else
    // over the outline.
    ASSERT_TRUE(waitFor([&] { return view().foldersModeView()->overlayWidget() != overlay; }, geminor::testing::kPatience)) << "gone with the run";
    // Removes the hook before the gate it refers to goes out of scope.
    model().prepareCleanupJob = nullptr;
}

}  // namespace geminor::test
