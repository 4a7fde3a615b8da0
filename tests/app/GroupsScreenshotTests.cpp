// Renders the groups table, a set's context menu and the rename sheet into
// build/<preset>/screenshots for a person to look at.

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>

#include "app/Views/GroupsTable.h"
#include "app/Views/RenameSheet.h"

namespace geminor::test {

using GroupsScreenshots = WindowFixture;

TEST_F(GroupsScreenshots, TableMenuAndRenameSheet)
{
    window().move(0, 0);
    window().activateWindow();
    // The table can show itself as focused only in an active window, so activation is waited for
    // before the focus is set.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    select("report.txt");
    auto& table = *static_cast<app::GroupsTable*>(view().groupsTable());
    table.setFocus();
    settle(100);
    save(composed(window(), {}), "groups-table");

    SCOPED_TRACE("group-menu");
    const auto& rows = view().groupsCoordinator().model();
    const QPoint at = table.visualRect(rows.index(0, 0)).center();
    // The event carries the point both in viewport and in screen coordinates: the first finds the
    // row, the second places the menu.
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, table.viewport()->mapToGlobal(at));
    QApplication::sendEvent(table.viewport(), &request);
    ASSERT_NE(table.contextMenu(), nullptr);
    settle(100);
    // A menu is a window of its own and would be missing from a picture of the main window, so it
    // is passed along to be composed in.
    save(composed(window(), {table.contextMenu()}), "group-menu");
    table.contextMenu()->close();
    settle();

    SCOPED_TRACE("rename-sheet");
    selectPlainCopy("report.txt", "Old/");
    view().renameSelectedPath();
    // The cast gives null for a sheet that did not open or is of another type, and the next line
    // stops the test there.
    auto* sheet = qobject_cast<app::RenameSheet*>(view().openSheet("Rename"));
    ASSERT_NE(sheet, nullptr);
    settle(100);
    save(composed(window(), {sheet}), "rename-sheet");
    sheet->cancelButton()->click();
    settle();
}

}  // namespace geminor::test
