// The cleanup questions and results of the main window, answered as
// scripted over a real model that really cleans the fixture tree.

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"

#include <QPushButton>

#include "app/ContentViewAlerts.h"
#include "app/Views/CleanupConfirmSheet.h"
#include "app/Views/MainToolbar.h"
#include "foundation/SettingsManager.h"

namespace geminor::test {

namespace {

void storePreferences(const std::function<void(AppSettings::Preferences&)>& change)
{
    SettingsManager::shared().updatePreferences(change);
    SettingsManager::shared().save();
}

// The preferences as a new reader of the stored settings finds them.
AppSettings::Preferences storedPreferences()
{
    SettingsManager reader(SettingsManager::shared().userDefaults);
    return reader.settings.value().preferences;
}

std::vector<std::string> titles(const std::vector<app::Alert::Button>& buttons)
{
    std::vector<std::string> result;
    for (const auto& button : buttons)
        result.push_back(button.title.toStdString());
    return result;
}

}  // namespace

class CleanupAlerts : public WindowFixture {
protected:
    void SetUp() override
    {
        realCleanups = true;
        modelPreferences.cleanupMode = AppSettings::CleanupMode::trash;
        storePreferences([](AppSettings::Preferences& preferences) {
            preferences.cleanupMode = AppSettings::CleanupMode::trash;
            preferences.confirmCleanAll = preferences.confirmCleanSelected = preferences.confirmBatchCleanup = true;
        });
        WindowFixture::SetUp();
    }
    void TearDown() override
    {
        GeminorModel::waitUntilCleanupRunsEnded();
        settle(50);
        WindowFixture::TearDown();
        storePreferences([](AppSettings::Preferences& preferences) {
            preferences.cleanupMode = AppSettings::Preferences().cleanupMode;
            preferences.confirmCleanAll = preferences.confirmCleanSelected = preferences.confirmBatchCleanup = true;
        });
    }

    // The copies of the set that are neither primary nor protected.
    std::vector<std::string> cleanableCopies(const std::string& name)
    {
        std::vector<std::string> paths;
        for (const auto& copy : groupNamed(name).paths) {
            if (!copy.isPrimary && copy.path.find(".photoslibrary/") == std::string::npos)
                paths.push_back(copy.path);
        }
        return paths;
    }

    static bool gone(const std::vector<std::string>& paths)
    {
        for (const auto& path : paths) {
            if (std::filesystem::exists(path))
                return false;
        }
        return true;
    }

    // Waits for the quick cleanup to end and the set list to follow.
    void waitForCleanups()
    {
        ASSERT_TRUE(waitFor([this] { return !model().isCleaningUp.value(); }));
        GeminorModel::waitUntilCleanupRunsEnded();
        settle(100);
    }
};

TEST_F(CleanupAlerts, CleanAllDuplicatesAsksThenCleansEachButtonItsWay)
{
    struct Case {
        const char* set;
        int button;
        bool cleaned;
        bool stillAsks;
    };
    const Case cases[] = {
        {"beach.jpg", 0, false, true},   // Cancel
        {"image.bin", 2, true, true},    // Clean Duplicates
        {"report.txt", 1, true, false},  // Don't Ask Again
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(std::string(entry.set) + " button " + std::to_string(entry.button));
        const auto group = groupNamed(entry.set);
        const auto copies = cleanableCopies(entry.set);
        ASSERT_FALSE(copies.empty());
        alerts->shown.clear();
        alerts->answers = {entry.button};
        view().requestCleanAll(group);
        ASSERT_EQ(alerts->shown.size(), 1u);
        const auto& alert = alerts->shown.front();
        EXPECT_EQ(alert.title.toStdString(), "Clean All Duplicates?");
        EXPECT_EQ(alert.message.toStdString(), "Clean " + std::to_string(copies.size()) + " duplicate(s) of \"" +
                                                   group.assetName + "\"? The primary copy will be kept.");
        EXPECT_EQ(titles(alert.buttons),
                  (std::vector<std::string>{"Cancel", "Don't Ask Again", "Clean Duplicates"}));
        EXPECT_FALSE(state().showCleanAllConfirm.value());
        EXPECT_FALSE(state().batchActionGroup.value().has_value());
        waitForCleanups();
        EXPECT_EQ(gone(copies), entry.cleaned);
        EXPECT_TRUE(std::filesystem::exists(*group.primaryPath)) << "the primary is kept";
        EXPECT_EQ(SettingsManager::shared().settings.value().preferences.confirmCleanAll, entry.stillAsks);
        EXPECT_EQ(storedPreferences().confirmCleanAll, entry.stillAsks) << "saved";
    }

    // The question is off: the next set is cleaned without asking.
    alerts->shown.clear();
    const auto copies = cleanableCopies("beach.jpg");
    view().requestCleanAll(groupNamed("beach.jpg"));
    EXPECT_TRUE(alerts->shown.empty());
    waitForCleanups();
    EXPECT_TRUE(gone(copies));
}

TEST_F(CleanupAlerts, CleanSelectedDuplicateCleansTheCapturedCopyAgainstItsOwnPrimary)
{
    struct Case {
        int button;
        bool cleaned;
        bool stillAsks;
    };
    const Case cases[] = {{0, false, true}, {2, true, true}, {1, true, false}};
    const char* sets[] = {"image.bin", "report.txt", "beach.jpg"};
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& entry = cases[index];
        SCOPED_TRACE("button " + std::to_string(entry.button));
        const auto path = selectPlainCopy(sets[index]);
        ASSERT_FALSE(path.empty());
        const auto primary = *groupNamed(sets[index]).primaryPath;
        alerts->shown.clear();
        view().cleanSelectedDuplicate();
        ASSERT_EQ(alerts->shown.size(), 1u);
        EXPECT_EQ(alerts->shown[0].title.toStdString(), "Clean Selected Duplicate?");
        EXPECT_EQ(alerts->shown[0].message.toStdString(),
                  "Clean \"" + std::filesystem::path(path).filename().string() + "\"? The primary copy will be kept.");
        EXPECT_EQ(titles(alerts->shown[0].buttons), (std::vector<std::string>{"Cancel", "Don't Ask Again", "Clean"}));
        // Another set is selected while the question is up.
        select(sets[(index + 1) % std::size(sets)]);
        ASSERT_TRUE(alerts->pending);
        std::exchange(alerts->pending, nullptr)(entry.button);
        EXPECT_FALSE(state().showPathCleanConfirm.value());
        EXPECT_FALSE(state().pathToClean.value().has_value());
        waitForCleanups();
        EXPECT_EQ(!std::filesystem::exists(path), entry.cleaned);
        EXPECT_TRUE(std::filesystem::exists(primary));
        EXPECT_EQ(storedPreferences().confirmCleanSelected, entry.stillAsks);
        if (entry.cleaned) {
            EXPECT_FALSE(model().lastErrorMessage.value().has_value()) << *model().lastErrorMessage.value();
        }
    }
}

TEST_F(CleanupAlerts, CleanSelectedCleansNothingOnceItsSetNoLongerListsTheCopy)
{
    const auto path = selectPlainCopy("image.bin");
    view().cleanSelectedDuplicate();
    ASSERT_TRUE(alerts->pending);
    // The copy leaves the set before the answer (cleaned through the group menu).
    storePreferences([](AppSettings::Preferences& preferences) { preferences.confirmCleanAll = false; });
    view().requestCleanAll(groupNamed("image.bin"));
    waitForCleanups();
    ASSERT_FALSE(std::filesystem::exists(path));
    const auto errorsBefore = alerts->shown.size();
    std::exchange(alerts->pending, nullptr)(2);
    settle(100);
    EXPECT_FALSE(model().isCleaningUp.value());
    EXPECT_EQ(alerts->shown.size(), errorsBefore) << "nothing cleaned, so nothing failed";
}

TEST_F(CleanupAlerts, OperationFailedShowsTheErrorPlainAndOKClearsIt)
{
    model().lastErrorMessage.set("Couldn't clean <b>x</b>");
    ASSERT_TRUE(waitFor([this] { return !alerts->shown.empty(); }));
    EXPECT_EQ(alerts->shown[0].title.toStdString(), "Operation Failed");
    EXPECT_EQ(alerts->shown[0].message.toStdString(), "Couldn't clean <b>x</b>");
    EXPECT_EQ(titles(alerts->shown[0].buttons), std::vector<std::string>{"OK"});
    // A second text while the first is up follows it instead of being lost.
    model().lastErrorMessage.set("second");
    settle(50);
    EXPECT_EQ(alerts->shown.size(), 1u);
    std::exchange(alerts->pending, nullptr)(0);
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[1].message.toStdString(), "second");
    std::exchange(alerts->pending, nullptr)(0);
    EXPECT_FALSE(model().lastErrorMessage.value().has_value());
}

TEST_F(CleanupAlerts, CleanupCompleteOffersShowInFilesOnlyWithRecoveryFolders)
{
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> recoveryPaths;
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
        EXPECT_EQ(alerts->shown[0].message.toStdString(), app::ContentView::cleanupReportMessage(report));
        EXPECT_EQ(titles(alerts->shown[0].buttons), entry.titles);
        std::exchange(alerts->pending, nullptr)(entry.button);
        EXPECT_FALSE(model().cleanupReport.value().has_value());
        EXPECT_FALSE(state().showCleanupResult.value());
        if (entry.titles.size() == 3) {
            ASSERT_EQ(shownFolders.size(), report.recoveryFolders().size());
            for (std::size_t index = 0; index < shownFolders.size(); ++index)
                EXPECT_EQ(shownFolders[index], std::vector<std::string>{report.recoveryFolders()[index]});
        }
    }
}

// The summary a batch cleanup of every set plans: each copy that is neither
// primary nor protected, against its set's primary.
CleanupSummary plannedSummary(const std::vector<DuplicateGroup>& groups)
{
    CleanupSummary summary;
    for (const auto& group : groups) {
        for (const auto& copy : group.paths) {
            if (!group.primaryPath || copy.isPrimary || copy.isClone ||
                copy.protection.kind != DuplicatePath::ProtectionReason::Kind::none)
                continue;
            summary.filesToProcess.push_back({copy.path, group.id, *group.primaryPath, copy.fileSize});
            summary.totalBytes += copy.fileSize;
        }
    }
    return summary;
}

class BatchCleanupFlow : public CleanupAlerts {
protected:
    void SetUp() override
    {
        adjustServices = [this](app::ContentView::Services& services) {
            // Planned once: a later Clean Up hands the same files on again.
            services.batchCleanup.summarize = [this](std::function<void(CleanupSummary)> done) {
                if (!plan)
                    plan = plannedSummary(model().duplicateGroups().value());
                done(*plan);
            };
            services.batchCleanup.perform = [this](AppSettings::CleanupMode mode, const CleanupSummary& summary) {
                ++performs;
                model().performCleanup(mode, std::nullopt, summary, false);
            };
        };
        CleanupAlerts::SetUp();
    }

    std::optional<CleanupSummary> plan;
    int performs = 0;

    app::CleanupConfirmSheet* waitForSheet()
    {
        app::CleanupConfirmSheet* sheet = nullptr;
        EXPECT_TRUE(waitFor([&] {
            sheet = view().alerts().cleanupSheet();
            return sheet != nullptr && sheet->isVisible();
        }));
        return sheet;
    }
};

TEST_F(BatchCleanupFlow, ToolbarCleanUpConfirmedInTheSheetEndsWithCleanupComplete)
{
    const auto planned = plannedSummary(model().duplicateGroups().value());
    // One copy of each set, and both loose beach copies when the scan made a
    // library copy the primary.
    ASSERT_GE(planned.filesToProcess.size(), 3u);
    view().toolbar()->cleanUpAction()->trigger();
    auto* sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowTitle().toStdString(), "Clean Up Duplicates?");
    EXPECT_EQ(sheet->actionButton()->text(), "Move to Trash");
    EXPECT_FALSE(sheet->isExpanded());
    ASSERT_NE(sheet->dontAskAgainButton(), nullptr);
    EXPECT_EQ(sheet->secondaryButton(), nullptr);
    sheet->actionButton()->click();
    EXPECT_EQ(state().cleanupSummary.value(), nullptr) << "the dismissal clears the summary";
    EXPECT_FALSE(state().showCleanupConfirm.value());

    ASSERT_TRUE(waitFor([this] { return !alerts->shown.empty(); }, 30.0));
    const auto& result = alerts->shown.back();
    EXPECT_EQ(result.title.toStdString(), "Cleanup Complete");
    ASSERT_TRUE(model().lastCleanupReport.value().has_value());
    EXPECT_EQ(result.message.toStdString(), app::ContentView::cleanupReportMessage(model().lastCleanupReport.value()));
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

TEST_F(BatchCleanupFlow, CancelCleansNothingAndDontAskAgainCleansAndStopsAsking)
{
    const auto planned = plannedSummary(model().duplicateGroups().value());
    view().toolbar()->cleanUpAction()->trigger();
    auto* sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(state().cleanupSummary.value(), nullptr);
    settle(100);
    EXPECT_FALSE(model().isCleaningUp.value());
    EXPECT_TRUE(std::filesystem::exists(planned.filesToProcess.front().path));

    view().toolbar()->cleanUpAction()->trigger();
    sheet = waitForSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->dontAskAgainButton()->click();
    EXPECT_FALSE(storedPreferences().confirmBatchCleanup);
    ASSERT_TRUE(waitFor([this] { return model().cleanupReport.value().has_value(); }, 30.0));
    EXPECT_FALSE(std::filesystem::exists(planned.filesToProcess.front().path));
    // "Cleanup Complete" follows the report in a later turn of the loop.
    ASSERT_TRUE(waitFor([this] { return static_cast<bool>(alerts->pending); }));
    std::exchange(alerts->pending, nullptr)(2);
    waitForCleanups();

    EXPECT_EQ(performs, 1);

    // No sheet the next time: the cleanup starts at once.
    view().toolbar()->cleanUpAction()->trigger();
    settle(50);
    EXPECT_EQ(view().alerts().cleanupSheet(), nullptr);
    EXPECT_EQ(performs, 2);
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
    ASSERT_TRUE(waitFor([&] { return sheet->rows() != nullptr; }));
    settle(400);
    save(composed(window(), {sheet}), "cleanup-sheet-expanded");

    sheet->actionButton()->click();
    ASSERT_TRUE(waitFor([this] { return !alerts->shown.empty(); }, 30.0));
    auto presenters = app::Presenters::desktop([this] { return static_cast<QWidget*>(&window()); });
    presenters.alerts->present(alerts->shown.back(), [](int) {});
    saveMessageBox(window(), "cleanup-complete");
    std::exchange(alerts->pending, nullptr)(2);
}

}  // namespace geminor::test
