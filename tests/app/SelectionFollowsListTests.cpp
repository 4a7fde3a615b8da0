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

namespace geminor::test {

namespace fs = std::filesystem;

class SelectionFollowsList : public WindowFixture {
protected:
    QWidget* shownDetail() { return qobject_cast<QStackedWidget*>(view().detailPane())->currentWidget(); }
};

TEST_F(SelectionFollowsList, ASetThatLeavesTheListLeavesThePlaceholder)
{
    select("beach.jpg");
    ASSERT_EQ(shownDetail(), view().detailHost());
    // The file-type filter hides the selected set.
    model().setSelectedFileExtensions({"txt"});
    ASSERT_TRUE(waitFor([this] { return model().filteredGroups.value().size() == 1; }));
    // The table takes the new list a moment after the model publishes it.
    EXPECT_TRUE(waitFor([this] { return shownDetail() != view().detailHost(); }, 10))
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
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 2; }, 60));
    ASSERT_TRUE(waitFor([&] { return panel->isShowingEmptyState(); }, 10)) << "no preview of a file that is gone";
    EXPECT_FALSE(state().previewPanelURL.value().has_value());
    EXPECT_TRUE(waitFor([&] { return shownDetail() != view().detailHost(); }, 10))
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
