/*
 * Runs the main toolbar against a real window and model, with alerts, clock and clean-up replaced
 * by ones the fixture controls. Tests set model flags directly or trigger toolbar actions, then
 * read back action texts, alerts and window state. The bars follow model changes with a short
 * delay, so a test that fakes a model state settles before it reads or triggers an action.
 * Preferences are shared by the whole process, so tests that change them put them back.
 */
#include "AppTestSupport.h"

#include <QToolButton>

#include "ScreenshotSupport.h"
#include "app/Views/MainToolbar.h"
#include "app/Views/SegmentedPicker.h"
#include "foundation/SettingsManager.h"
#include "support/WaitUntil.h"

namespace geminor::test {

// Adds toolbar helpers to the window fixture. The tests fake running states by setting flags with
// no real work behind them, so they have to clear those flags again themselves, which idle does.
class Toolbar : public WindowFixture {
protected:
    app::MainToolbar& bar() { return *view().toolbar(); }

    void setFolders(int count)
    {
        std::vector<SourceFolder> folders;
        // The first folder is the tree's root and the later ones point at its Docs subfolder, so
        // two folders give the root and root/Docs.
        for (int index = 0; index < count; ++index)
            folders.push_back({"folder-" + std::to_string(index), tree.path().string() + (index ? "/Docs" : ""), {}, true});
        model().setSourceFolders(std::move(folders));
    }

    // Leaves the model idle again after a case that faked a running state.
    void idle()
    {
        auto& m = model();
        m.isStopping = false;
        m.isScanning.set(false);
        m.isLoadingResults.set(false);
        m.isWatching.set(false);
        m.setIsStaticImport(false);
        m.isCleaningUp.set(false);
        m.isPromoting.set(false);
        m.scanStartedAt.reset();
        // Longer than the 100 ms in which the bars may lag behind, so the next case starts from a
        // toolbar that already shows the idle state.
        settle(150);
    }
};

TEST_F(Toolbar, StateTable)
{
    struct Item {
        std::string title;
        std::string toolTip;
        bool enabled;
    };
    struct Case {
        const char* name;
        std::function<void(GeminorModel&)> setUp;
        Item folders, scan, watch, cleanUp;
    };
    // The label names the picked mode (a default follows the volumes).
    SettingsManager::shared().updatePreferences([](auto& p) { p.cleanupMode = AppSettings::CleanupMode::clone; });
    // A scope guard: the pointer holds null, but a shared_ptr given a deleter runs it all the
    // same. The mode is therefore reset even when a failed ASSERT leaves the test early.
    std::shared_ptr<void> unpick(nullptr, [](void*) {
        SettingsManager::shared().updatePreferences([](auto& p) { p.cleanupMode = std::nullopt; });
    });
    const std::string clean = "Clean Up (Clone)";
    const std::string cleanHelp = "Remove all non-primary duplicates using clone mode";
    // Each case names its folder count because idle leaves the folders alone. Clean Up stays
    // enabled with no folders; it is scanning, cleaning, promoting or a lack of groups that turns
    // it off.
    const std::vector<Case> cases{
        {"no folder", [this](GeminorModel&) { setFolders(0); }, {"Folders (0)", "Manage 0 source folders", true},
         {"Scan", "Scan source folders for duplicates", false}, {"Start Watching", "Watch for changes", false},
         {clean, cleanHelp, true}},
        {"one folder", [this](GeminorModel&) { setFolders(1); }, {"Folders (1)", "Manage 1 source folder", true},
         {"Scan", "Scan source folders for duplicates", true}, {"Start Watching", "Watch for changes", true},
         {clean, cleanHelp, true}},
        {"loading",
         [this](GeminorModel& m) {
             setFolders(2);
             m.isLoadingResults.set(true);
         },
         {"Folders (2)", "Manage 2 source folders", true},
         {"Scan", "Loading results \u2014 Scan is available when they're shown", false},
         {"Start Watching", "Watch for changes", true}, {clean, cleanHelp, true}},
        {"scanning",
         [this](GeminorModel& m) {
             setFolders(1);
             m.isScanning.set(true);
         },
         {"Folders (1)", "Manage 1 source folder", true}, {"Stop", "Stop scanning", true},
         {"Start Watching", "Watch for changes", true}, {clean, cleanHelp, false}},
        {"stopping",
         [this](GeminorModel& m) {
             setFolders(1);
             m.isScanning.set(true);
             m.isStopping = true;
             m.scanProgress.set("Stopping...");
         },
         {"Folders (1)", "Manage 1 source folder", true}, {"Stopping", "Waiting for scan to stop\u2026", false},
         {"Start Watching", "Watch for changes", true}, {clean, cleanHelp, false}},
        {"imported report",
         [this](GeminorModel& m) {
             setFolders(1);
             m.setIsStaticImport(true);
         },
         {"Imported report",
          "Imported Herdline report (static) \u2014 click to view its source folder; Scan or Watch to go live", true},
         {"Scan", "Scan source folders for duplicates", true}, {"Start Watching", "Watch for changes", true},
         {clean, cleanHelp, true}},
        {"watching",
         [this](GeminorModel& m) {
             setFolders(1);
             m.isWatching.set(true);
         },
         {"Folders (1)", "Manage 1 source folder", true}, {"Scan", "Scan source folders for duplicates", true},
         {"Stop Watching", "Stop watching for changes", true}, {clean, cleanHelp, true}},
        {"cleaning",
         [this](GeminorModel& m) {
             setFolders(1);
             m.isCleaningUp.set(true);
         },
         {"Folders (1)", "Manage 1 source folder", true}, {"Scan", "Scan source folders for duplicates", true},
         {"Start Watching", "Watch for changes", true}, {clean, cleanHelp, false}},
        {"promoting",
         [this](GeminorModel& m) {
             setFolders(1);
             m.isPromoting.set(true);
         },
         {"Folders (1)", "Manage 1 source folder", true}, {"Scan", "Scan source folders for duplicates", true},
         {"Start Watching", "Watch for changes", true}, {clean, cleanHelp, false}},
        {"no groups",
         [this](GeminorModel& m) {
             setFolders(1);
             m.setDuplicateGroups({});
         },
         {"Folders (1)", "Manage 1 source folder", true}, {"Scan", "Scan source folders for duplicates", true},
         {"Start Watching", "Watch for changes", true}, {clean, cleanHelp, false}},
    };
    auto expectItem = [](QAction* action, const Item& item) {
        EXPECT_EQ(action->text().toStdString(), item.title);
        EXPECT_EQ(action->toolTip().toStdString(), item.toolTip);
        EXPECT_EQ(action->isEnabled(), item.enabled) << item.title;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp(model());
        settle(150);  // the bars follow the model at most every 100 ms
        expectItem(bar().foldersAction(), c.folders);
        expectItem(bar().scanAction(), c.scan);
        expectItem(bar().watchAction(), c.watch);
        expectItem(bar().cleanUpAction(), c.cleanUp);
        // The action's tooltip does not by itself reach the button's accessible description, so
        // the widget made for the action is checked as well.
        auto* button = bar().widgetForAction(bar().scanAction());
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->accessibleDescription().toStdString(), c.scan.toolTip);
        idle();
    }

    // Nothing settles between this change and the checks, so the tooltip and the badge have to
    // follow the error count at once, unlike the throttled labels above.
    state().unreadErrorCount.set(3);
    EXPECT_EQ(bar().activityAction()->toolTip().toStdString(), "3 error(s) \u2014 click to view");
    EXPECT_TRUE(bar().errorBadge()->isVisible());
    EXPECT_EQ(bar().errorBadge()->count(), 3);
    state().unreadErrorCount.set(0);
    EXPECT_EQ(bar().activityAction()->toolTip().toStdString(), "View activity log");
    EXPECT_FALSE(bar().errorBadge()->isVisible());
    EXPECT_EQ(bar().toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
}

// The Clean Up button names the mode the settings window's picker chose the
// moment it is chosen, with nothing else changing in the model.
TEST_F(Toolbar, CleanUpNamesTheModePickedInSettingsAtOnce)
{
    // Resets the mode however the test ends. Unlike the guard in StateTable it also saves the
    // settings after the reset.
    std::shared_ptr<void> unpick(nullptr, [](void*) {
        SettingsManager::shared().updatePreferences([](auto& p) { p.cleanupMode = std::nullopt; });
        SettingsManager::shared().save();
    });
    bar().settingsAction()->trigger();
    settle();
    auto* settings = view().openSheet("Settings");
    ASSERT_NE(settings, nullptr);
    auto* picker = settings->findChild<app::SegmentedPicker*>("cleanupModePicker");
    ASSERT_NE(picker, nullptr);
    // Each pick differs from the one before, so a label left over from the last round can't pass.
    // Clone comes last because the picture saved at the end is meant to show that mode.
    const std::pair<const char*, const char*> cases[] = {
        {"Replace with Symlinks", "Clean Up (Symlink)"},
        {"Move to Trash", "Clean Up (Trash)"},
        {"Replace with Clones", "Clean Up (Clone)"},
    };
    for (const auto& [segment, label] : cases) {
        SCOPED_TRACE(segment);
        // The segments are found by their visible text. Renaming one in the picker leaves this
        // null and stops the test at the ASSERT.
        QToolButton* chosen = nullptr;
        for (auto* button : picker->findChildren<QToolButton*>()) {
            if (button->text() == QString::fromUtf8(segment))
                chosen = button;
        }
        ASSERT_NE(chosen, nullptr);
        QTest::mouseClick(chosen, Qt::LeftButton);
        // No model change and no throttle: the label follows in the same turn.
        EXPECT_EQ(bar().cleanUpAction()->text().toStdString(), label);
    }
    // Closes the settings before the toolbar is resized and pictured.
    settings->reject();
    settle();
    window().resize(1100, 640);
    settle(150);
    save(bar().grab().toImage(), "toolbar-clean-up-clone");
}

// A young scan stops at once; from 60 s on the user is asked first.
TEST_F(Toolbar, StopAsksAfterAMinute)
{
    setFolders(1);
    // An arbitrary fixed start. The test moves the clock itself, so the scan's age is exactly 59 s
    // or 60 s and no real time has to pass.
    const platform::Date start(1'700'000'000);
    clock = start.addingTimeInterval(59);
    model().isScanning.set(true);
    model().scanStartedAt = start;
    // Lets the toolbar catch up with the faked scan before its action is triggered.
    settle(150);
    bar().scanAction()->trigger();
    EXPECT_TRUE(model().isStopping.load());
    EXPECT_TRUE(alerts->shown.empty());
    // Undoes the first stop while the scan still counts as running, so the second trigger meets
    // the same state with only the age changed.
    model().isStopping = false;

    clock = start.addingTimeInterval(60);
    bar().scanAction()->trigger();
    ASSERT_EQ(alerts->shown.size(), 1u);
    const auto& alert = alerts->shown.back();
    EXPECT_EQ(alert.title.toStdString(), "Stop the Scan?");
    // The first 38 characters end just after the formatted time, so this pins 60 s shown as 1m 0s
    // and leaves the rest of the wording free.
    EXPECT_EQ(alert.message.left(38).toStdString(), "It has been running for 1m 0s. Files h");
    ASSERT_EQ(alert.buttons.size(), 2u);
    EXPECT_EQ(alert.buttons[0].title.toStdString(), "Keep Scanning");
    EXPECT_EQ(alert.buttons[1].role, app::Alert::Role::destructive);
    EXPECT_FALSE(model().isStopping.load()) << "nothing stops before the answer";
    // Answers the open alert with the button at that index. Button 1 is the destructive one
    // checked above; button 0 would keep scanning.
    alerts->pending(1);
    EXPECT_TRUE(model().isStopping.load());
    EXPECT_FALSE(state().showStopScanConfirm.value());
    idle();
}

TEST_F(Toolbar, ImportedReportAsksBeforeGoingLive)
{
    setFolders(1);
    model().setIsStaticImport(true);
    // Triggering a disabled QAction does nothing, so the toolbar has to show the imported state
    // before Scan is triggered.
    settle(150);
    bar().scanAction()->trigger();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown.back().title.toStdString(), "Replace Imported Report?");
    alerts->pending(0);
    EXPECT_TRUE(model().isStaticImport().value()) << "Cancel changes nothing";
    EXPECT_FALSE(model().isScanning.value());
    // The action waiting for the answer has to be dropped on Cancel, or a later confirmation could
    // run it.
    EXPECT_FALSE(state().convertToLiveAction.value().has_value());

    bar().scanAction()->trigger();
    ASSERT_EQ(alerts->shown.size(), 2u);
    // The second button goes live: the imported mark is cleared first, then the scan that was
    // asked for starts without another trigger.
    alerts->pending(1);
    EXPECT_FALSE(model().isStaticImport().value());
    EXPECT_TRUE(model().isScanning.value()) << "then the scan";
    // This scan was started by the model and not faked, so it has to finish before the test sets
    // flags by hand again.
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value(); }, geminor::testing::kPatience));

    // Watch while watching stops directly, imported or not.
    model().isWatching.set(true);
    model().setIsStaticImport(true);
    settle(150);
    bar().watchAction()->trigger();
    EXPECT_FALSE(model().isWatching.value());
    // Still the two alerts from the Scan triggers, so stopping the watch asked nothing although
    // the report is marked as imported.
    EXPECT_EQ(alerts->shown.size(), 2u);
    idle();
}

TEST_F(Toolbar, CleanUpAll)
{
    auto setConfirm = [](bool confirm) {
        SettingsManager::shared().updatePreferences(
            [confirm](AppSettings::Preferences& preferences) { preferences.confirmBatchCleanup = confirm; });
    };
    // With a refusal set, Clean Up shows its text as a toast and stops there: no sheet, no stored
    // summary and no clean-up performed.
    cleanupRefusal = "Nothing to clean up: every copy is a clone of its primary.";
    bar().cleanUpAction()->trigger();
    EXPECT_EQ(model().toastMessage.value(), cleanupRefusal);
    EXPECT_FALSE(state().showCleanupConfirm.value()) << "no sheet";
    EXPECT_EQ(state().cleanupSummary.value(), nullptr);
    EXPECT_TRUE(performedCleanups.empty());

    cleanupRefusal.reset();
    setConfirm(true);
    bar().cleanUpAction()->trigger();
    EXPECT_TRUE(state().showCleanupConfirm.value());
    EXPECT_NE(state().cleanupSummary.value(), nullptr) << "kept for the sheet";
    // Puts the state back by hand, as if the sheet had been dismissed, so the unconfirmed run
    // below can't pass or fail on leftovers.
    state().showCleanupConfirm.set(false);
    state().cleanupSummary.set(nullptr);

    setConfirm(false);
    bar().cleanUpAction()->trigger();
    EXPECT_FALSE(state().showCleanupConfirm.value());
    ASSERT_EQ(performedCleanups.size(), 1u) << "starts at once";
    EXPECT_EQ(performedCleanups.front(), SettingsManager::shared().cleanupMode());
    EXPECT_EQ(state().cleanupSummary.value(), nullptr);
    // The preference is shared, so leave confirmation on for the tests that follow.
    setConfirm(true);
}

TEST_F(Toolbar, SidebarAndPreviewToggles)
{
    // The starting value is read and not assumed, so the test holds whether the sidebar begins
    // shown or hidden.
    const bool sidebar = model().showFolderSidebar().value();
    bar().sidebarAction()->trigger();
    EXPECT_EQ(model().showFolderSidebar().value(), !sidebar);
    app::MenuActionBridge::shared().toggleSidebar();
    EXPECT_EQ(model().showFolderSidebar().value(), sidebar) << "the menu runs the same toggle";

    bar().previewAction()->trigger();
    EXPECT_TRUE(state().showPreviewPanel.value());
    EXPECT_FALSE(state().previewPanelURL.value().has_value()) << "nothing selected";
    EXPECT_EQ(bar().previewAction()->toolTip().toStdString(), "Hide preview panel");
    // Closes the empty panel, so that the next trigger opens it anew with report.txt selected and
    // has a file to show.
    bar().previewAction()->trigger();
    select("report.txt");
    bar().previewAction()->trigger();
    ASSERT_TRUE(state().previewPanelURL.value().has_value());
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(state().previewPanelURL.value()->rfind("file://", 0), 0u);
    bar().previewAction()->trigger();
}

}  // namespace geminor::test
