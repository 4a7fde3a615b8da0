#include <QImage>
#include <QTableView>
#include <QToolButton>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/Views/EmptyStateWidget.h"
#include "app/Views/PreviewPanel.h"
#include "support/TestFiles.h"

namespace geminor::test {
namespace {

using Kind = app::PreviewContent::Kind;
using PreviewPanelTests = WindowFixture;

bool settled(app::PreviewPanel& panel) { return !panel.preview()->isLoading() && panel.sizeSettled(); }

TEST_F(PreviewPanelTests, ShowsEachKindOfItemInPlace)
{
    geminor::testing::TempFolder folder("geminor-preview");
    QImage image(320, 200, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(QString::fromStdString(folder / "picture.png")));
    // Text longer than the preview's cap, with a byte that is not UTF-8.
    std::string text = "first line\n\xff\xfe broken\n";
    text += std::string(100 * 1024, 'x');
    geminor::testing::writeFile(folder / "notes.txt", text);
    std::string binary(4096, '\0');
    for (std::size_t index = 0; index < binary.size(); ++index)
        binary[index] = char(index * 131 % 251);
    geminor::testing::writeFile(folder / "blob.bin", binary);
    std::filesystem::create_directories(folder / "Album");
    const std::string gone = folder / "deleted.txt";

    auto& panel = *view().previewPanel();
    EXPECT_TRUE(panel.isShowingEmptyState());
    EXPECT_EQ(panel.emptyState()->title(), "No Preview");
    EXPECT_EQ(panel.emptyState()->description(), "Click a thumbnail or use Preview to inspect a file.");

    struct Case {
        std::string path;
        Kind kind;
        QString size;
    };
    const Case cases[] = {
        {folder / "picture.png", Kind::image, "exists"},
        {folder / "notes.txt", Kind::text, "102 KB"},
        {folder / "blob.bin", Kind::icon, "4 KB"},
        {folder / "Album", Kind::icon, "exists"},
    };
    auto* shownWidget = panel.preview();
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.path);
        view().showPreview(entry.path);
        EXPECT_TRUE(state().showPreviewPanel.value());
        ASSERT_TRUE(waitFor([&] { return settled(panel); }));
        EXPECT_FALSE(panel.isShowingEmptyState());
        EXPECT_EQ(panel.preview(), shownWidget) << "the preview is updated in place";
        EXPECT_EQ(panel.preview()->kind(), entry.kind);
        EXPECT_EQ(panel.nameText().toStdString(), std::filesystem::path(entry.path).filename().string());
        EXPECT_EQ(panel.folderText().toStdString(), folder.path().string());
        if (entry.size == "exists")
            EXPECT_FALSE(panel.sizeText().isEmpty());
        else
            EXPECT_EQ(panel.sizeText(), entry.size);
    }

    // A path that names nothing is let go of: "No Preview" in its place.
    view().showPreview(gone);
    ASSERT_TRUE(waitFor([&] { return panel.isShowingEmptyState(); }));
    EXPECT_FALSE(state().previewPanelURL.value().has_value());

    view().showPreview(folder / "notes.txt");
    ASSERT_TRUE(waitFor([&] { return settled(panel); }));
    const QString shown = panel.preview()->text();
    EXPECT_TRUE(shown.startsWith("first line\n"));
    EXPECT_TRUE(shown.contains(QChar(0xFFFD))) << "invalid UTF-8 is replaced";
    EXPECT_LE(shown.size(), app::PreviewWidget::textLimit);

    view().showPreview(folder / "picture.png");
    ASSERT_TRUE(waitFor([&] { return settled(panel); }));
    EXPECT_EQ(panel.preview()->image().size(), QSize(320, 200));

    // The header's buttons go through the window's presenters.
    panel.revealButton()->click();
    panel.openButton()->click();
    ASSERT_FALSE(revealer->revealed.empty());
    EXPECT_EQ(revealer->revealed.back(), folder / "picture.png");
    ASSERT_FALSE(urls->opened.empty());
    EXPECT_EQ(urls->opened.back(), QUrl::fromLocalFile(QString::fromStdString(folder / "picture.png")));
}

TEST_F(PreviewPanelTests, SpaceAndPreviewSwitchTheOpenPanelInPlace)
{
    // Copies: a selection may republish the list the references point into.
    const auto beach = groupNamed("beach.jpg");
    const auto report = groupNamed("report.txt");
    select("report.txt");
    view().showPreview(report.paths.back().path);
    auto& panel = *view().previewPanel();
    ASSERT_TRUE(waitFor([&] { return settled(panel); }));
    EXPECT_EQ(panel.preview()->kind(), Kind::text);

    // Another set while the panel is open previews that set's first file.
    select("beach.jpg");
    EXPECT_TRUE(state().showPreviewPanel.value());
    ASSERT_TRUE(waitFor([&] { return settled(panel); }));
    EXPECT_EQ(panel.nameText().toStdString(), std::filesystem::path(beach.paths.front().path).filename().string());

    // Space in the copies list previews the selected copy, in place.
    state().activePane.set(app::FocusPane::pathList);
    state().selectedPathID.set(beach.paths.back().id);
    window().activateWindow();
    QTest::keyClick(view().groupsTable(), Qt::Key_Space);
    EXPECT_TRUE(state().showPreviewPanel.value());
    EXPECT_EQ(panel.folderText().toStdString(), std::filesystem::path(beach.paths.back().path).parent_path().string());

    // The Preview command (the group menu's, the header's) never closes it.
    view().showPreview(report.paths.front().path);
    view().showPreview(report.paths.front().path);
    EXPECT_TRUE(state().showPreviewPanel.value());
    ASSERT_TRUE(waitFor([&] { return settled(panel); }));
    EXPECT_EQ(panel.preview()->kind(), Kind::text);
}

// A copy in a folder whose name is not UTF-8 (an old archive's Latin-1
// name) among the fixture's copies of the report.
class PreviewOfALatin1Name : public WindowWithALatin1Copy {};

// Space previews the copy under the name the disk has, and the preview keeps
// it while the list changes around it.
TEST_F(PreviewOfALatin1Name, StaysPreviewedWhileTheListChanges)
{
    select("report.txt", "/Caf\xE9/");
    ASSERT_NE(view().selectedPath(), nullptr);
    ASSERT_EQ(view().selectedPath()->path, latin1);
    state().activePane.set(app::FocusPane::pathList);
    window().activateWindow();
    QTest::keyClick(view().groupsTable(), Qt::Key_Space);
    auto& panel = *view().previewPanel();
    ASSERT_TRUE(waitFor([&] { return state().showPreviewPanel.value() && settled(panel); }));
    EXPECT_FALSE(panel.isShowingEmptyState());
    EXPECT_EQ(panel.preview()->path(), latin1);
    EXPECT_EQ(panel.preview()->kind(), Kind::text);
    const auto previewed = state().previewPanelURL.value();
    ASSERT_TRUE(previewed.has_value());

    // Another copy selected, then the list filtered and shown whole again.
    select("report.txt", "/Old/");
    struct Case {
        std::string filter;
        std::size_t listed;
    };
    for (const Case& c : {Case{"report", 1}, Case{"", 3}}) {
        SCOPED_TRACE(c.filter);
        state().searchText.set(c.filter);
        ASSERT_TRUE(waitFor([&] {
            return model().currentSearchText.value() == c.filter && !model().isFiltering.value() &&
                   !model().isSearchFilterScheduled() && model().filteredGroups.value().size() == c.listed;
        }));
        settle(50);
        EXPECT_EQ(state().previewPanelURL.value(), previewed);
        EXPECT_EQ(panel.preview()->path(), latin1);
        EXPECT_FALSE(panel.isShowingEmptyState());
    }
}

}  // namespace
}  // namespace geminor::test
