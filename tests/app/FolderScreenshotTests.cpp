// Renders the folder sidebar with its menu, a folder action's alert and the
// source-folder rows into build/<preset>/screenshots for a person to look at.

#include <QListView>
#include <QMenu>

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"
#include "app/Views/FolderSidebar.h"
#include "app/Views/SourceFoldersPopover.h"

namespace geminor::test {

using FolderScreenshots = WindowFixture;

// The order inside the test matters: Docs is selected before the first block, so the sidebar
// picture shows a folder chosen and the groups list narrowed. Each block opens one thing over the
// window, waits for it and saves it, and the first and last close what they opened so it stays out
// of later pictures.
TEST_F(FolderScreenshots, SidebarFolderActionAlertAndSourceRows)
{
    window().move(0, 0);
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    auto* sidebar = view().folderSidebar();
    const std::string docs = (tree.path() / "Docs").string();
    // Row 0 belongs to All Sources, so only a result above 0 means that Docs has its own row.
    ASSERT_TRUE(waitFor([&] { return sidebar->rows().rowOf(docs) > 0; }));
    model().selectFolder(docs);
    ASSERT_TRUE(waitFor([&] { return model().filteredGroups.value().size() == 1; }));
    settle(150);
    {
        SCOPED_TRACE("sidebar");
        const int row = sidebar->rows().rowOf(docs);
        const QRect rect = sidebar->list()->visualRect(sidebar->rows().index(row));
        // popup() returns at once, where exec() would block until the menu closed and leave no
        // moment to take the picture.
        auto* menu = app::makeActionMenu(sidebar->folderMenuItems(docs), sidebar);
        menu->popup(sidebar->list()->viewport()->mapToGlobal(rect.center()));
        settle(150);
        save(composed(window(), {menu}), "sidebar");
        menu->close();
        settle();
    }
    {
        SCOPED_TRACE("folder-action-alert");
        app::FolderSidebar::Context context;
        context.model = view().sharedModel();
        // Takes the desktop alerts instead of the fixture's recording ones, because this picture
        // needs a real message box over the window.
        context.alerts = app::Presenters::desktop([this] { return static_cast<QWidget*>(&window()); }).alerts;
        app::FolderSidebar actions(std::move(context));
        actions.requestFolderAction(docs, app::FolderSidebar::FolderAction::primary);
        saveMessageBox(window(), "folder-action-alert");
    }
    {
        SCOPED_TRACE("source-rows");
        model().setSourceFolders({SourceFolder{"a", tree.path().string(), std::nullopt, true},
                                  SourceFolder{"b", "/media/user1/Backup Drive/Pictures", std::nullopt, false}});
        state().showFolders.set(true);
        auto* popover = view().sourceFoldersPopover();
        // Two sources were set, so two rows must exist before rows()[0] is read; && checks the
        // size first.
        ASSERT_TRUE(waitFor([&] {
            return popover->isVisible() && popover->rows().size() == 2 && popover->rows()[0]->probeSettled();
        }));
        settle(150);
        save(composed(window(), {popover}), "source-rows");
        state().showFolders.set(false);
        settle();
    }
}

}  // namespace geminor::test
