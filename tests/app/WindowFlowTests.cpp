/*
 * Drives a whole main window the way a user does, with clicks, keys and toolbar actions, and then
 * checks what the model, the shared window state and the views hold afterwards. Both tests start
 * from the same fixture and need their steps in order: a source folder enables the scan action,
 * the scan fills the model with three sets, and the later selection, filter and menu steps work on
 * those sets. Results arrive through the event loop, so steps wait for a condition or let the
 * window settle before they read or draw anything. Along the way the window and its popups are
 * saved as pictures.
 */
#include "AppTestSupport.h"
#include "ScreenshotSupport.h"

#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QTableView>
#include <QToolButton>

#include "app/Views/DetailPane.h"
#include "app/Views/FilterBar.h"
#include "app/Views/GroupsTable.h"
#include "app/Views/MainToolbar.h"
#include "app/Views/PreviewPanel.h"
#include "app/Views/SourceFoldersPopover.h"
#include "app/Views/StatusBar.h"
#include "platform/ByteCountFormatter.h"
#include "support/WaitUntil.h"

namespace geminor::test {

// A first run: an empty database and no source folder.
class FirstRun : public WindowFixture {
protected:
    // Set in the constructor because GoogleTest builds the fixture before it calls SetUp, so the
    // base class's SetUp already sees the value.
    FirstRun() { prescan = false; }

    void SetUp() override
    {
        WindowFixture::SetUp();
        window().move(0, 0);
        window().activateWindow();
        // Qt gives a widget keyboard focus only in an active window. A fatal failure here also
        // keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
        settle(100);
    }

    // A message box of the desktop's presenters for the alert the window asked for.
    void saveAlert(const app::Alert& alert, const char* name)
    {
        // This box is only for the picture: its answer is dropped by the empty callback. The
        // question the window really asked stays open in the fixture's alerts until the test
        // answers it there.
        auto presenters = app::Presenters::desktop([this] { return static_cast<QWidget*>(&window()); });
        presenters.alerts->present(alert, [](int) {});
        saveMessageBox(window(), name);
    }
};

// From the Scan button to one set's copies and a preview: the table lists
// exactly the scanned sets, largest waste first; a click on the first row
// shows that set in the detail pane; Space previews its selected copy; the
// set's menu offers its rows.
TEST_F(FirstRun, ScanThenTableDetailPaneAndPreview)
{
    model().addSourceFolder(tree.path().string());
    ASSERT_TRUE(waitFor([&] { return view().toolbar()->scanAction()->isEnabled(); }));
    view().toolbar()->scanAction()->trigger();
    // Both halves are needed: the flag is also false while no scan has begun, and the count shows
    // that the filtered list has been filled.
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 3; }, geminor::testing::kPatience));
    settle(100);

    auto& table = *view().groupsTable();
    const auto& rows = view().groupsCoordinator().model();
    ASSERT_EQ(rows.rowCount(), 3);
    // Neighbours with equal waste pass, since their order among themselves is not fixed here.
    for (int row = 1; row < rows.rowCount(); ++row)
        EXPECT_GE(rows.group(row - 1)->wastedSize, rows.group(row)->wastedSize) << "row " << row;
    // A copy, so the comparisons below do not depend on the table's rows staying as they are.
    const auto first = *rows.group(0);

    // An item view takes its mouse events on the viewport, and visualRect gives viewport
    // coordinates, so both must be used together.
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, table.visualRect(rows.index(0, 0)).center());
    ASSERT_TRUE(waitFor([&] { return state().selectedGroupID.value() == first.id; }));
    settle(100);
    ASSERT_NE(view().detailView(), nullptr);
    ASSERT_TRUE(view().detailPane()->isVisible());
    EXPECT_EQ(view().detailView()->group().id, first.id);
    EXPECT_EQ(view().detailView()->group().paths.size(), first.paths.size());
    const auto* selected = view().selectedPath();
    ASSERT_NE(selected, nullptr);
    // The path is copied out because the pointer belongs to the view and the selection may be
    // rebuilt later.
    const auto previewed = selected->path;

    QTest::keyClick(&table, Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return state().showPreviewPanel.value(); }));
    ASSERT_TRUE(waitFor([&] { return !view().previewPanel()->isShowingEmptyState(); }));
    EXPECT_EQ(view().previewPanel()->preview()->path(), previewed);
    EXPECT_EQ(view().previewPanel()->nameText().toStdString(), std::filesystem::path(previewed).filename().string());
    // The fixture's photo is not a real image: the type's icon stands in.
    ASSERT_TRUE(waitFor([&] {
        return !view().previewPanel()->preview()->isLoading() && view().previewPanel()->sizeSettled();
    }));
    EXPECT_EQ(view().previewPanel()->preview()->kind(), app::PreviewContent::Kind::icon);
    EXPECT_FALSE(view().previewPanel()->sizeText().isEmpty());

    QStringList titles;
    // Dividers become "--", so one string comparison checks the titles, their order and their
    // grouping.
    for (const auto& item : view().groupMenuItems(first))
        titles << (item.isDivider ? QStringLiteral("--") : item.title);
    EXPECT_EQ(titles.join(QLatin1Char('|')).toStdString(),
              "Preview|Open with Default App|Show in Files|--|Clean All Duplicates|--|Show Asset Record|"
              "Verify with SHA-256|Copy All Paths");
    save(composed(window(), {}), "window-scanned-preview");
}

// From the popover's empty state to a filtered list, and a long scan's stop
// question; renders the window's states on the way.
TEST_F(FirstRun, AddScanFilterAndStop)
{
    auto* bar = view().statusBar();
    EXPECT_EQ(bar->content().assets.toStdString(), "0");
    save(composed(window(), {}), "window-empty");

    view().toolbar()->foldersAction()->trigger();
    settle(100);
    auto* popover = view().sourceFoldersPopover();
    ASSERT_TRUE(popover->isVisible());
    save(composed(window(), {popover}), "popover-empty");
    // The chooser's answer has to be in place before the click that asks for a folder.
    files->answer = QString::fromStdString(tree.path().string());
    QTest::mouseClick(popover->emptyState(), Qt::LeftButton, {}, QPoint(20, 20));
    settle();
    ASSERT_EQ(model().sourceFolders().value().size(), 1u);

    ASSERT_TRUE(waitFor([&] { return view().toolbar()->scanAction()->isEnabled(); }));
    view().toolbar()->scanAction()->trigger();
    // Checked without a wait: triggering the action must raise the flag at once.
    EXPECT_TRUE(model().isScanning.value());
    ASSERT_TRUE(waitFor([&] { return !model().isScanning.value() && model().filteredGroups.value().size() == 3; }, geminor::testing::kPatience));
    settle(100);

    std::int64_t dupes = 0;
    for (const auto& group : model().filteredGroups.value())
        dupes += group->duplicateCount;
    EXPECT_EQ(bar->content().dupes.toStdString(), std::to_string(dupes));
    EXPECT_EQ(bar->content().assets.toStdString(), std::to_string(model().totalAssets.value()));
    EXPECT_GT(model().totalAssets.value(), 0);
    // 921600 + 204800 + 921600 = 2048000 bytes.
    EXPECT_EQ(model().totalWastedBytes.value(), 3u * 300 * 1024 + 200 * 1024 + 900 * 1024);
    EXPECT_EQ(bar->content().wasted.toStdString(),
              platform::ByteCountFormatter::string(model().totalWastedBytes.value()));
    ASSERT_TRUE(bar->typeMenu()->isVisible());
    select("beach.jpg");
    save(composed(window(), {}), "window-scanned");

    auto* menu = bar->typeMenu()->typeMenu();
    // popup returns at once, where exec would block the test until the menu closed. The point is
    // the button's lower left corner.
    menu->popup(bar->typeMenu()->mapToGlobal(QPoint(0, bar->typeMenu()->height())));
    settle(100);
    QStringList rows;
    // Qt shows what follows a tab in a menu text as a separate column, so only the part before it
    // is compared.
    for (auto* action : menu->actions())
        rows << action->text().section(QLatin1Char('\t'), 0, 0);
    EXPECT_TRUE(rows.contains(".jpg") && rows.contains(".txt") && rows.contains(".bin")) << rows.join(' ').toStdString();
    save(composed(window(), {menu}), "type-menu");
    menu->hide();

    view().toolbar()->foldersAction()->trigger();
    settle(100);
    save(composed(window(), {popover}), "popover-folders");
    state().showFolders.set(false);

    auto* field = bar->filterField();
    field->setFocus();
    QTest::keyClicks(field, "jpg");
    ASSERT_TRUE(waitFor([&] { return model().filteredGroups.value().size() == 1; }, geminor::testing::kPatience));
    settle(50);
    // Three sets less the one still listed leaves two.
    EXPECT_EQ(bar->content().hiddenNote.toStdString(), "(2 sets hidden by filters)");
    state().searchText.set("");
    ASSERT_TRUE(waitFor([&] { return model().filteredGroups.value().size() == 3; }, geminor::testing::kPatience));

    model().setShowFolderSidebar(true);
    state().showPreviewPanel.set(true);
    settle(100);
    save(composed(window(), {}), "window-all-columns");
    state().showPreviewPanel.set(false);

    // A scan that has run for 61 s asks before it stops.
    const platform::Date start(1'700'000'000);
    // No scan runs here. The flag, the start time and the fixture's clock are set by hand, 61
    // seconds apart, which the message must word as 1m 1s.
    model().isScanning.set(true);
    model().scanStartedAt = start;
    clock = start.addingTimeInterval(61);
    settle(150);
    view().toolbar()->scanAction()->trigger();
    ASSERT_FALSE(alerts->shown.empty());
    EXPECT_EQ(alerts->shown.back().title.toStdString(), "Stop the Scan?");
    // The expected sentence is exactly 30 characters long; the rest of the message is not
    // compared.
    EXPECT_EQ(alerts->shown.back().message.left(30).toStdString(), "It has been running for 1m 1s.");
    saveAlert(alerts->shown.back(), "stop-scan");
    // Answers with button 0, which must leave the scan going. The flag and start time are then
    // cleared by hand, as no real scan will end and do it.
    alerts->pending(0);
    EXPECT_FALSE(model().isStopping.load()) << "Keep Scanning";
    model().isScanning.set(false);
    model().scanStartedAt.reset();

    model().setIsStaticImport(true);
    settle(150);
    view().toolbar()->scanAction()->trigger();
    // Had no new question come, the last alert would still be the one about stopping, and the
    // title would not match.
    EXPECT_EQ(alerts->shown.back().title.toStdString(), "Replace Imported Report?");
    saveAlert(alerts->shown.back(), "replace-import");
    alerts->pending(0);
    model().setIsStaticImport(false);

    NASHelperShareStatus share;
    share.share.host = "nas.local";
    share.enabled = true;
    NASHelperShareStatus::Failed failure;
    failure.error.message = "The NAS helper on nas.local did not answer on ports 8788\u20138797.";
    // The state takes the failure as a value, so the message must be filled in before this
    // assignment.
    share.state = failure;
    model().nasHelperShares.set({share});
    bar->refresh();
    settle(50);
    save(composed(window(), {}), "status-nas-failed");
    model().nasHelperShares.set({});
}

}  // namespace geminor::test
