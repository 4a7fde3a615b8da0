// The detail pane and the preview follow the list as it changes under the
// selection: a set that leaves it, a file that is gone, a trip through
// Folders mode.

#include <QStackedWidget>
#include <QToolButton>

#include <filesystem>

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"
#include "app/Views/DetailPane.h"
#include "app/Views/FilterBar.h"
#include "app/Views/MainToolbar.h"
#include "app/Views/PreviewPanel.h"
#include "app/Views/StatusBar.h"
#include "foundation/SettingsManager.h"
#include "model/TaskRunner.h"
#include "support/WaitUntil.h"

#include <QLineEdit>
#include <QListView>
#include <QMenu>

namespace geminor::test {

namespace fs = std::filesystem;

class SelectionFollowsList : public WindowFixture {
protected:
    QWidget* shownDetail() { return qobject_cast<QStackedWidget*>(view().detailPane())->currentWidget(); }

    // The file the open panel shows, once it has read it; empty for "No Preview".
    std::string previewed()
    {
        auto* panel = view().previewPanel();
        EXPECT_TRUE(waitFor([&] { return panel->isShowingEmptyState() || (!panel->preview()->isLoading() && panel->sizeSettled()); }));
        return panel->isShowingEmptyState() ? std::string() : panel->preview()->path();
    }

    // The file the selection stands for: its selected copy, else its set's first.
    std::string selectedFile()
    {
        if (const auto* copy = view().selectedPath())
            return copy->path;
        const auto* group = view().selectedGroup();
        return group != nullptr && !group->paths.empty() ? group->paths.front().path : std::string();
    }

    // Clicks the file-type menu's row that starts with `prefix`.
    void chooseType(const QString& prefix)
    {
        auto* menu = view().statusBar()->typeMenu()->typeMenu();
        emit menu->aboutToShow();
        for (auto* action : menu->actions()) {
            if (action->text().startsWith(prefix)) {
                action->trigger();
                return;
            }
        }
        ADD_FAILURE() << "no row " << prefix.toStdString();
    }

    void waitForListed(std::size_t count)
    {
        ASSERT_TRUE(waitFor([&] { return model().filteredGroups.value().size() == count && !model().isFiltering.value(); }))
            << model().filteredGroups.value().size() << " listed";
        settle(50);
    }
};

TEST_F(SelectionFollowsList, ASetThatLeavesTheListLeavesThePlaceholder)
{
    select("beach.jpg");
    ASSERT_EQ(shownDetail(), view().detailHost());
    // The file-type filter hides the selected set.
    model().setSelectedFileExtensions({"txt"});
    ASSERT_TRUE(waitFor([this] { return model().filteredGroups.value().size() == 1; }));
    // The table takes the new list a moment after the model publishes it.
    EXPECT_TRUE(waitFor([this] { return shownDetail() != view().detailHost(); }, geminor::testing::kPatience))
        << "no empty header of a set that is not listed";
    EXPECT_EQ(view().selectedGroup(), nullptr);
    EXPECT_TRUE(shownDetail()->isVisible());
    settle(50);
    save(window().grab().toImage(), "selection-filtered-away");

    // Back in the list, the set shows again.
    model().setSelectedFileExtensions({});
    ASSERT_TRUE(waitFor([this] { return model().filteredGroups.value().size() == 3; }));
    settle();
    ASSERT_NE(view().selectedGroup(), nullptr);
    EXPECT_EQ(shownDetail(), view().detailHost());
}

TEST_F(SelectionFollowsList, ThePreviewLetsGoOfAFileThatIsGone)
{
    select("report.txt", "Old");
    const std::string shown = view().selectedPath()->path;
    view().showPreview(shown);
    auto* panel = view().previewPanel();
    ASSERT_TRUE(waitFor([&] { return !panel->isShowingEmptyState() && panel->sizeSettled(); }));

    // The file goes behind the window's back; the next scan, from the Scan
    // button, finds the set gone.
    fs::remove(shown);
    model().addSourceFolder(tree.path().string());
    ASSERT_TRUE(waitFor([&] { return view().toolbar()->scanAction()->isEnabled(); }));
    view().toolbar()->scanAction()->trigger();
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 2; }, geminor::testing::kPatience));
    ASSERT_TRUE(waitFor([&] { return panel->isShowingEmptyState(); }, geminor::testing::kPatience)) << "no preview of a file that is gone";
    EXPECT_FALSE(state().previewPanelURL.value().has_value());
    EXPECT_TRUE(waitFor([&] { return shownDetail() != view().detailHost(); }, geminor::testing::kPatience))
        << "the rescanned-away set leaves the placeholder";

    // A file still there stays shown through a change of the list.
    const std::string kept = groupNamed("beach.jpg").paths.front().path;
    view().showPreview(kept);
    ASSERT_TRUE(waitFor([&] { return !panel->isShowingEmptyState() && panel->sizeSettled(); }));
    model().setSelectedFileExtensions({"jpg"});
    ASSERT_TRUE(waitFor([this] { return model().filteredGroups.value().size() == 1; }));
    settle(200);
    EXPECT_FALSE(panel->isShowingEmptyState());
    model().setSelectedFileExtensions({});
}

// The filter field and the file-type menu hide the previewed file's set:
// the panel shows the selected file, or "No Preview" when the selection is
// hidden too.
TEST_F(SelectionFollowsList, ThePreviewFollowsTheFilters)
{
    window().move(0, 0);
    select("report.txt");
    view().toolbar()->previewAction()->trigger();
    ASSERT_TRUE(state().showPreviewPanel.value());
    const std::string report = selectedFile();
    EXPECT_EQ(previewed(), report);
    EXPECT_EQ(view().previewPanel()->preview()->kind(), app::PreviewContent::Kind::text);
    settle(50);
    save(window().grab().toImage(), "preview-before-filter");

    // The filter field lists the photos only; the text file's set is hidden.
    auto* field = view().statusBar()->filterField();
    field->setFocus();
    QTest::keyClicks(field, "jpg");
    waitForListed(1);
    EXPECT_EQ(view().selectedGroup(), nullptr);
    EXPECT_EQ(previewed(), "") << "no text file beside a list of images";
    EXPECT_TRUE(view().previewPanel()->isShowingEmptyState());
    save(window().grab().toImage(), "preview-filtered-away");

    // A listed set chosen now is previewed; clearing the field keeps it.
    select("beach.jpg");
    const std::string beach = selectedFile();
    EXPECT_EQ(previewed(), beach);
    for (int key = 0; key < 3; ++key)
        QTest::keyClick(field, Qt::Key_Backspace);
    waitForListed(3);
    EXPECT_EQ(previewed(), beach);

    // The file-type menu hides the selected set as well.
    chooseType(".txt");
    waitForListed(1);
    EXPECT_EQ(previewed(), "");
    chooseType("Clear Filter");
    waitForListed(3);
    EXPECT_EQ(previewed(), beach) << "the selection is listed again";

    // The group menu previews another set than the selected one; once the
    // menu hides that set, the selected file takes its place.
    select("image.bin");
    for (const auto& item : view().groupMenuItems(groupNamed("report.txt"))) {
        if (item.title == "Preview")
            item.action();
    }
    EXPECT_EQ(previewed(), report);
    chooseType(".bin");
    waitForListed(1);
    EXPECT_EQ(previewed(), selectedFile());
    EXPECT_NE(previewed(), "");
    save(window().grab().toImage(), "preview-follows-type-menu");
    chooseType("Clear Filter");
    waitForListed(3);
}

// Cleanups run by the window (Edit ▸ Clean Selected Duplicate, trash mode,
// no question) on the real files.
class PreviewAfterCleanup : public SelectionFollowsList {
protected:
    void SetUp() override
    {
        realCleanups = true;
        modelPreferences.cleanupMode = AppSettings::CleanupMode::trash;
        storePreferences(false);
        SelectionFollowsList::SetUp();
    }
    void TearDown() override
    {
        GeminorModel::waitUntilCleanupRunsEnded();
        settle(50);
        SelectionFollowsList::TearDown();
        storePreferences(true);
    }
    static void storePreferences(bool defaults)
    {
        SettingsManager::shared().updatePreferences([defaults](AppSettings::Preferences& preferences) {
            preferences.cleanupMode = defaults ? AppSettings::Preferences().cleanupMode : AppSettings::CleanupMode::trash;
            preferences.confirmCleanSelected = defaults;
        });
        SettingsManager::shared().save();
    }
    // Cleans the selected copy, which is `path`, and waits for the list
    // that follows.
    void cleanSelected(const std::string& path)
    {
        auto* clean = command("Clean Selected Duplicate");
        ASSERT_NE(clean, nullptr);
        // As after a click on the copy: the command leaves a focused text field its keys.
        view().detailView()->copiesList()->setFocus();
        ASSERT_TRUE(waitFor([&] { return clean->isEnabled(); }));
        clean->trigger();
        ASSERT_TRUE(waitFor([&] { return !fs::exists(path) && !model().isCleaningUp.value(); }, geminor::testing::kPatience))
            << path << " is still there";
        GeminorModel::waitUntilCleanupRunsEnded();
        ASSERT_TRUE(waitFor([this] {
            TaskRunner::shared().waitUntilIdle();
            return !model().isRefreshingDuplicates && !model().refreshDeferred && !model().isFiltering.value();
        }));
        settle(150);
    }
};

TEST_F(PreviewAfterCleanup, ThePreviewFollowsTheCleanedList)
{
    window().move(0, 0);
    // The set's only duplicate is cleaned: the set leaves the list, and its
    // primary, still on disk, leaves the panel.
    const std::string duplicate = selectPlainCopy("image.bin");
    ASSERT_FALSE(duplicate.empty());
    const std::string primary = *groupNamed("image.bin").primaryPath;
    view().showPreview(primary);
    EXPECT_EQ(previewed(), primary);
    cleanSelected(duplicate);
    ASSERT_TRUE(fs::exists(primary));
    waitForListed(2);
    EXPECT_EQ(view().selectedGroup(), nullptr);
    EXPECT_EQ(previewed(), "") << "no preview of a set that is gone";
    save(window().grab().toImage(), "preview-after-set-cleaned");

    // The previewed copy is cleaned from a set that stays listed: the panel
    // shows the set's selected file. Whichever of the two plain copies the
    // scan made the primary, the other one is cleaned.
    const std::string copy = selectPlainCopy("beach.jpg");
    ASSERT_FALSE(copy.empty());
    view().showPreview(copy);
    EXPECT_EQ(previewed(), copy);
    cleanSelected(copy);
    ASSERT_NE(view().selectedGroup(), nullptr) << "the set keeps its other copies";
    EXPECT_EQ(previewed(), selectedFile());
    EXPECT_NE(previewed(), "");
    save(window().grab().toImage(), "preview-after-copy-cleaned");
}

TEST_F(SelectionFollowsList, ATripThroughFoldersModeKeepsTheSelection)
{
    select("report.txt", "Old");
    const auto group = state().selectedGroupID.value();
    const std::string copy = view().selectedPath()->path;
    ASSERT_NE(copy.find("Old"), std::string::npos);
    auto* bar = view().listModeBar();
    bar->foldersButton()->click();
    ASSERT_TRUE(waitFor([&] { return view().foldersView()->isVisible(); }));
    EXPECT_EQ(view().selectedGroup(), nullptr) << "Folders mode selects no set";
    bar->filesButton()->click();
    ASSERT_TRUE(waitFor([&] { return view().filesView()->isVisible(); }));
    settle();
    EXPECT_EQ(state().selectedGroupID.value(), group);
    ASSERT_NE(view().selectedPath(), nullptr);
    EXPECT_EQ(view().selectedPath()->path, copy) << "and the copy that was selected in it";
    EXPECT_EQ(shownDetail(), view().detailHost());
}

}  // namespace geminor::test
