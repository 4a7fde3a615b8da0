/*
 * Sends key events to the main window and checks what they do to the selected set, the selected
 * copy, the active pane and the preview. The fixture gives the groups table the focus, and press()
 * then sends each key to whichever widget has the focus at that moment, so a Tab in one step
 * decides where the next key lands. Results are read mostly from the window's shared state rather
 * than from the widgets. The last test covers the opposite case: keys that the window must leave
 * to folder mode, a text field or a dialog.
 */
#include "AppTestSupport.h"

#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTableView>

#include "app/Views/DetailPane.h"
#include "app/Views/GroupsTable.h"
#include "app/Views/Overlays.h"
#include "app/Views/StatusBar.h"

namespace geminor::test {

class Keyboard : public WindowFixture {
protected:
    void SetUp() override
    {
        WindowFixture::SetUp();
        window().activateWindow();
        // Focus depends on the window being active, so the wait comes before setFocus(). A failed
        // assertion here makes gtest skip the test body.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
        view().groupsTable()->setFocus();
        settle();
    }

    // A key as the user types it, into whatever has the focus.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Looked up again for each key, because the key before may have moved the focus. With no
        // focused widget the window itself receives the key.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window();
        QTest::keyClick(target, key, modifiers);
        settle();
    }

    std::optional<std::string> groupID() { return state().selectedGroupID.value(); }
    // Needs a selected set with at least one copy, since it dereferences the selection without a
    // check.
    const DuplicatePath& firstCopy() { return view().selectedGroup()->paths.front(); }
};

TEST_F(Keyboard, TabSwitchesThePanes)
{
    struct Case {
        const char* name;
        Qt::KeyboardModifiers modifiers;
        bool withSet;
        app::FocusPane after;
    };
    // Without a set there is no copy to go to, so Tab leaves the table active. With a set, Tab
    // moves to the copies whether it comes plain, with Ctrl or with Alt.
    for (const auto& c : std::vector<Case>{{"Tab, no set", Qt::NoModifier, false, app::FocusPane::groupsTable},
                                           {"Tab", Qt::NoModifier, true, app::FocusPane::pathList},
                                           {"Ctrl+Tab", Qt::ControlModifier, true, app::FocusPane::pathList},
                                           {"Alt+Tab", Qt::AltModifier, true, app::FocusPane::pathList}}) {
        SCOPED_TRACE(c.name);
        // Each case starts from no set and the table pane, so nothing is left over from the case
        // before.
        state().selectedGroupID.set(std::nullopt);
        state().activePane.set(app::FocusPane::groupsTable);
        if (c.withSet) {
            select("report.txt");
            // Cleared so that the first copy checked below must have been chosen by Tab, not by
            // select().
            state().selectedPathID.set(std::nullopt);
        }
        view().groupsTable()->setFocus();
        settle();
        press(Qt::Key_Tab, c.modifiers);
        EXPECT_EQ(state().activePane.value(), c.after);
        EXPECT_EQ(view().focusBorder(c.after)->isActive(), true);
        if (c.withSet) {
            ASSERT_TRUE(state().selectedPathID.value().has_value()) << "the first copy";
            EXPECT_EQ(*state().selectedPathID.value(), firstCopy().id);
            EXPECT_FALSE(view().groupsTable()->hasFocus()) << "the table gives up the focus";
            // The way back is a plain Tab in each case, whatever modifier led there.
            press(Qt::Key_Tab);
            EXPECT_EQ(state().activePane.value(), app::FocusPane::groupsTable);
            EXPECT_EQ(*state().selectedPathID.value(), firstCopy().id) << "the copy stays selected";
            EXPECT_TRUE(view().groupsTable()->hasFocus());
        }
    }
    state().activePane.set(app::FocusPane::groupsTable);
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(state().activePane.value(), app::FocusPane::groupsTable) << "Shift+Tab passes";
}

TEST_F(Keyboard, SpaceOpensSwitchesAndClosesThePreview)
{
    press(Qt::Key_Space);
    EXPECT_FALSE(state().showPreviewPanel.value()) << "nothing selected passes";

    select("report.txt");
    view().groupsTable()->setFocus();
    press(Qt::Key_Space);
    EXPECT_TRUE(state().showPreviewPanel.value());
    const auto first = state().previewPanelURL.value();
    ASSERT_TRUE(first.has_value());
    // Compares only the last path component with its slash: "/a/b/report.txt" gives "/report.txt".
    // The preview holds a URL, so the whole path need not appear in it in the same form.
    EXPECT_NE(first->find(firstCopy().path.substr(firstCopy().path.rfind('/'))), std::string::npos);

    // Tab enters the copies with the first one selected and Down goes on to the second, so this
    // Space meets a preview that shows a different copy.
    press(Qt::Key_Tab);
    press(Qt::Key_Down);
    press(Qt::Key_Space);
    EXPECT_TRUE(state().showPreviewPanel.value()) << "another copy switches";
    EXPECT_NE(state().previewPanelURL.value(), first);
    press(Qt::Key_Space);
    EXPECT_FALSE(state().showPreviewPanel.value()) << "the same copy closes";
}

TEST_F(Keyboard, ArrowsMoveInTheFocusedPane)
{
    const auto& groups = model().filteredGroups.value();
    // With no set selected, the first Down lands on row 0 rather than row 1; the second Down then
    // reaches row 1.
    press(Qt::Key_Down);
    EXPECT_EQ(groupID(), groups.front()->id) << "the first set";
    press(Qt::Key_Down);
    EXPECT_EQ(groupID(), groups[1]->id);
    // Jumps to the last row through the state, so the next Down has nowhere to go. The focus is
    // set again so that the key goes to the table.
    state().selectedGroupID.set(groups.back()->id);
    settle();
    view().groupsTable()->setFocus();
    press(Qt::Key_Down);
    EXPECT_EQ(groupID(), groups.back()->id) << "the last row stays";
    EXPECT_TRUE(view().groupsTable()->hasFocus()) << "and the key was consumed";

    press(Qt::Key_Up, Qt::ControlModifier);
    // Counted from the end: with three sets, size() - 2 is index 1, the row above the last.
    EXPECT_EQ(groupID(), groups[groups.size() - 2]->id) << "Ctrl+Up reaches the menu's Previous Group";
}

// The Menu key and Shift+F10 open the menu of the focused pane's selection:
// the set's menu in the table, the selected copy's in the detail pane.
TEST_F(Keyboard, TheMenuKeyOpensTheSelectionsMenu)
{
    // Flattens a menu into one string, with "--" for a separator, so that entries A and B with a
    // separator between them read "A|--|B". Order and dividers are then checked in one comparison.
    const auto titles = [](const QMenu* menu) {
        QStringList rows;
        for (const auto* action : menu->actions())
            rows << (action->isSeparator() ? QStringLiteral("--") : action->text());
        return rows.join(QLatin1Char('|')).toStdString();
    };
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    for (const auto& c : std::vector<Case>{{"Menu", Qt::Key_Menu, Qt::NoModifier},
                                           {"Shift+F10", Qt::Key_F10, Qt::ShiftModifier}}) {
        SCOPED_TRACE(c.name);
        state().selectedGroupID.set(std::nullopt);
        settle();
        press(c.key, c.modifiers);
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "no set, no menu";

        select("report.txt");
        view().groupsTable()->setFocus();
        state().activePane.set(app::FocusPane::groupsTable);
        settle();
        press(c.key, c.modifiers);
        auto* table = static_cast<app::GroupsTable*>(view().groupsTable());
        ASSERT_NE(table->contextMenu(), nullptr);
        ASSERT_TRUE(waitFor([&] { return table->contextMenu()->isVisible(); }));
        QStringList expected;
        // The expected rows come from the view's own item list, so the test checks that the menu
        // shows this list and needs no change when an item is added.
        for (const auto& item : view().groupMenuItems(*view().selectedGroup()))
            expected << (item.isDivider ? QStringLiteral("--") : item.title);
        EXPECT_EQ(titles(table->contextMenu()), expected.join(QLatin1Char('|')).toStdString());
        // An open popup would catch the keys that follow, so it is closed before Tab.
        table->contextMenu()->close();
        settle();

        press(Qt::Key_Tab);
        ASSERT_EQ(state().activePane.value(), app::FocusPane::pathList);
        press(c.key, c.modifiers);
        // The copy's menu is found as the active popup; qobject_cast gives null if there is no
        // popup or if it isn't a QMenu.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        QStringList rows;
        for (const auto& item : view().detailView()->rowMenuItems(*view().selectedPath()))
            rows << (item.isDivider ? QStringLiteral("--") : item.title);
        EXPECT_EQ(titles(menu), rows.join(QLatin1Char('|')).toStdString());
        menu->close();
        settle();
    }
}

TEST_F(Keyboard, KeysPassInFolderModeTextAndDialogs)
{
    // The mode reaches the window through the adapter, on a later turn.
    model().setShowsDuplicateFolders(true);
    ASSERT_TRUE(waitFor([&] { return !view().groupsTable()->isVisible(); }));
    // The focus is asked for although the table is hidden. In files mode this Down would select
    // the first set, so an empty selection shows that the key was passed on.
    view().groupsTable()->setFocus();
    press(Qt::Key_Down);
    EXPECT_FALSE(groupID().has_value()) << "folder mode passes every key";
    model().setShowsDuplicateFolders(false);
    ASSERT_TRUE(waitFor([&] { return view().groupsTable()->isVisible(); }));

    select("report.txt");
    // Kept as an ID so that the same set can be selected again after the filter has emptied the
    // list.
    const auto reportID = groupNamed("report.txt").id;
    auto* field = view().statusBar()->filterField();
    field->setFocus();
    QTest::keyClicks(field, "a b");
    settle();
    EXPECT_EQ(field->text().toStdString(), "a b") << "Space types a space";
    // The typed text filters the sets away once its pass ends: empty the
    // field and select the set again before the keys that must pass.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    // Both conditions are needed: three sets show that the list is full again, and isFiltering
    // being false shows that no later pass will change it.
    ASSERT_TRUE(waitFor([&] { return model().filteredGroups.value().size() == 3u && !model().isFiltering.value(); }));
    state().selectedGroupID.set(reportID);
    settle();
    // Sent straight to the field instead of through press(), so it gets both keys even if one of
    // them moves the focus.
    QTest::keyClick(field, Qt::Key_Down);
    QTest::keyClick(field, Qt::Key_Tab);
    settle();
    EXPECT_EQ(state().activePane.value(), app::FocusPane::groupsTable);
    EXPECT_EQ(groupID(), reportID) << "keys in the field pass";

    // Opened with show(), not exec(), so the test goes on while the dialog is up. It lives on the
    // stack and is destroyed, with its button, when the test ends.
    QDialog dialog(&window());
    auto* button = new QPushButton(QStringLiteral("OK"), &dialog);
    dialog.show();
    button->setFocus();
    settle();
    QTest::keyClick(button, Qt::Key_Down);
    QTest::keyClick(button, Qt::Key_Tab);
    settle();
    EXPECT_EQ(groupID(), reportID) << "keys in a dialog pass";
    EXPECT_EQ(state().activePane.value(), app::FocusPane::groupsTable);
}

}  // namespace geminor::test
