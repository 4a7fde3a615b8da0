// The folder sidebar over the window's real model: its rows and badge, the
// disclosure chevrons, the arrow keys, the selection in both directions, the
// folder menu and its confirmations, and the groups table it narrows.

#include <QAbstractItemView>
#include <QLabel>
#include <QTableView>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>

#include "AppTestSupport.h"
#include "ScreenshotSupport.h"
#include "app/Views/CleanupConfirmSheet.h"
#include "app/Views/FolderSidebar.h"

namespace geminor::test {

namespace {

using app::FolderSidebar;
using app::FolderSidebarModel;

// Roots /Volumes/A (5) and /Users/user1 (7); below the second, Pictures
// with one child and Music without.
FolderTree sampleTree()
{
    // The counts are totals that include subfolders: Music 3 and Pictures 4 make the 7 of
    // /Users/user1, and the 4 of Pictures all come from 2023. Tests rely on these sums.
    FolderTree tree;
    tree.roots = {"/Volumes/A", "/Users/user1"};
    tree.counts = {{"/Volumes/A", 5},
                   {"/Users/user1", 7},
                   {"/Users/user1/Pictures", 4},
                   {"/Users/user1/Pictures/2023", 4},
                   {"/Users/user1/Music", 3}};
    // Only folders with children have an entry; /Volumes/A, Music and 2023 have none, which the
    // arrow key cases use as the example of a folder that can't expand.
    tree.children = {{"/Users/user1", {"/Users/user1/Music", "/Users/user1/Pictures"}},
                     {"/Users/user1/Pictures", {"/Users/user1/Pictures/2023"}}};
    tree.sourceRoots = tree.roots;
    return tree;
}

// Works beside the window's own sidebar: makeSidebar() gives a second one on the same model, and
// useTree() replaces what the model publishes. Tests that need the full path from a click to the
// table use view().folderSidebar() instead.
class FolderSidebarTest : public WindowFixture {
protected:
    // A sidebar of its own over the window's model, whose choices are
    // recorded instead of filtering the list.
    std::unique_ptr<FolderSidebar> makeSidebar()
    {
        FolderSidebar::Context context;
        context.model = view().sharedModel();
        context.alerts = alerts;
        // Because the choice ends in this vector, a click here leaves model().selectedFolder as it
        // was. Tests that need the model to have a selection set it themselves.
        context.selectFolder = [this](const std::optional<std::string>& folder) { chosen.push_back(folder); };
        auto sidebar = std::make_unique<FolderSidebar>(std::move(context));
        sidebar->resize(240, 400);
        sidebar->show();
        settle();
        return sidebar;
    }

    // Publishes straight into the model without a scan, then settles, because the sidebar rebuilds
    // its rows later in the event loop and not inside set().
    void useTree(FolderTree folders, std::unordered_set<std::string> expanded = {})
    {
        model().folderTree.set(std::move(folders));
        model().expandedFolders.set(std::move(expanded));
        settle();
    }

    static std::vector<std::string> shownPaths(const FolderSidebar& sidebar)
    {
        // Starts at row 1, as row 0 is All Sources and stands for no folder path.
        std::vector<std::string> paths;
        for (int row = 1; row < sidebar.rows().rowCount(); ++row)
            paths.push_back(sidebar.rows().folderRow(row)->path);
        return paths;
    }

    // The offset counts from the row's top left corner, and a null one means the centre. QPoint(0,
    // 0) is null, so the corner itself can't be asked for. The click goes to the viewport, which
    // is the widget that receives mouse events in a Qt item view.
    static void clickRow(FolderSidebar& sidebar, int row, QPoint offset = {})
    {
        const QRect rect = sidebar.list()->visualRect(sidebar.rows().index(row));
        const QPoint at = offset.isNull() ? rect.center() : rect.topLeft() + offset;
        QTest::mouseClick(sidebar.list()->viewport(), Qt::LeftButton, {}, at);
        settle();
    }

    // One entry for each call to selectFolder, in order; an entry of nullopt is a choice of All
    // Sources, while an empty vector means that nothing was chosen.
    std::vector<std::optional<std::string>> chosen;
};

}  // namespace

TEST_F(FolderSidebarTest, AllSourcesBadgeAddsTheRootsOnly)
{
    auto sidebar = makeSidebar();
    useTree(sampleTree());
    // 5 + 7 = 12 from the two roots. Adding all five counts would give 23, since the subfolders'
    // files are already part of the 7.
    EXPECT_EQ(sidebar->rows().allSourcesCount(), 12);
    EXPECT_EQ(sidebar->rows().index(0).data(FolderSidebarModel::countRole).toLongLong(), 12);
    EXPECT_EQ(sidebar->rows().index(0).data(Qt::DisplayRole).toString(), QStringLiteral("All Sources"));
    EXPECT_FALSE(sidebar->emptyText()->isVisible());
    EXPECT_EQ(shownPaths(*sidebar), (std::vector<std::string>{"/Volumes/A", "/Users/user1"}));
    // The qt tags make Qt treat the tooltip as rich text, so a long path can wrap.
    EXPECT_EQ(sidebar->rows().index(2).data(Qt::ToolTipRole).toString(), QStringLiteral("<qt>/Users/user1</qt>"));

    // An empty tree still leaves row 0, hence a row count of 1 and not 0, and the text for the
    // empty list appears beside it.
    useTree(FolderTree::empty());
    EXPECT_EQ(sidebar->rows().allSourcesCount(), 0);
    EXPECT_EQ(sidebar->rows().rowCount(), 1) << "All Sources stays";
    EXPECT_TRUE(sidebar->emptyText()->isVisible());
    EXPECT_EQ(sidebar->emptyText()->text(), QStringLiteral("No folders with duplicates"));
}

// Follows one expansion set through clicks, direct publications and toggleExpansion(), then counts
// rebuilds to show which publications cost one.
TEST_F(FolderSidebarTest, ChevronTogglesExpansionAndRowsRebuildOnlyForTreeOrExpansion)
{
    auto sidebar = makeSidebar();
    useTree(sampleTree(), {"/Users/user1"});
    ASSERT_EQ(shownPaths(*sidebar), (std::vector<std::string>{"/Volumes/A", "/Users/user1", "/Users/user1/Music",
                                                             "/Users/user1/Pictures"}));
    const auto depth = [&](int row) { return sidebar->rows().index(row).data(FolderSidebarModel::depthRole).toInt(); };
    // Row 3 is Music: row 0 is All Sources, rows 1 and 2 are the roots at depth 0, and the
    // children of the second root follow one level deeper.
    EXPECT_EQ(depth(3), 1);

    // The chevron of Pictures (row 4, depth 1) expands it; its name stays unselected.
    const QPoint chevron = app::FolderSidebarDelegate::chevronRect(
                               sidebar->list()->visualRect(sidebar->rows().index(4)), 1)
                               .center() -
                           sidebar->list()->visualRect(sidebar->rows().index(4)).topLeft();
    // The offset was made relative to the row's corner because clickRow() adds that corner back.
    // The child 2023 then appears right below Pictures, which makes it the last path shown.
    clickRow(*sidebar, 4, chevron);
    EXPECT_TRUE(model().expandedFolders.value().count("/Users/user1/Pictures"));
    EXPECT_EQ(shownPaths(*sidebar).back(), "/Users/user1/Pictures/2023");
    EXPECT_TRUE(chosen.empty()) << "a chevron click selects nothing";
    // The same row and offset still hit the chevron, as the new child was inserted below Pictures
    // and row 4 did not move.
    clickRow(*sidebar, 4, chevron);
    EXPECT_FALSE(model().expandedFolders.value().count("/Users/user1/Pictures"));
    EXPECT_EQ(shownPaths(*sidebar).size(), 4u);

    // Collapsing the root hides every descendant; expanding it shows the
    // child expanded earlier with its own children again.
    model().expandedFolders.set({"/Users/user1/Pictures"});
    settle();
    // Pictures is in the expanded set but its parent is not, so only the two roots show. The set
    // may hold folders that are hidden at the moment.
    EXPECT_EQ(shownPaths(*sidebar).size(), 2u);
    sidebar->toggleExpansion("/Users/user1");
    settle();
    // Two roots, Music, Pictures and 2023 make 5: opening the parent did not drop Pictures from
    // the set.
    EXPECT_EQ(shownPaths(*sidebar).size(), 5u);

    // Other publications redraw nothing of the list.
    const auto rebuilds = sidebar->rows().rebuilds();
    model().selectedFolder.set(std::string("/Users/user1/Music"));
    model().isScanning.set(true);
    model().isScanning.set(false);
    model().toastMessage.set(std::string("hello"));
    settle();
    // The selection, the scan flag and the toast are all published on the same model, so a sidebar
    // that rebuilt on any change would raise this count.
    EXPECT_EQ(sidebar->rows().rebuilds(), rebuilds);
    // A burst of tree and expansion changes in one turn costs one rebuild.
    model().expandedFolders.set({"/Users/user1"});
    model().expandedFolders.set({"/Users/user1", "/Users/user1/Pictures"});
    model().folderTree.set(sampleTree());
    // The three set() calls above return before the event loop runs again, so the sidebar sees
    // them together here, and the count rises by 1 and not by 3.
    settle();
    EXPECT_EQ(sidebar->rows().rebuilds(), rebuilds + 1);
}

// Runs a table of cases, each in two ways: a direct call shows whether handleArrowKey() takes the
// key, and a key event shows that the list passes it on. Changes to the model or the choice are
// expected only after the event loop has run.
TEST_F(FolderSidebarTest, ArrowKeysWalkTheTreeAfterTheKeyReturns)
{
    struct Case {
        const char* name;
        // The model's selection before the key, where nullopt is All Sources.
        std::optional<std::string> selected;
        std::unordered_set<std::string> expanded;
        Qt::Key key;
        bool handled;
        std::unordered_set<std::string> expandedAfter;
        std::optional<std::string> chosenAfter;  // a call to selectFolder with this folder
    };
    const std::string user = "/Users/user1";
    const std::string pictures = "/Users/user1/Pictures";
    // Left on an open folder closes it, and left on a closed one goes to its parent, so Pictures
    // under an open user1 gives user1. A collapsed root has nowhere to go and leaves the key
    // unhandled. A selected folder that the tree lacks still has a parent by its path: /Photos
    // gives "/".
    const std::vector<Case> cases{
        {"All Sources, right", std::nullopt, {}, Qt::Key_Right, false, {}, std::nullopt},
        {"All Sources, left", std::nullopt, {}, Qt::Key_Left, false, {}, std::nullopt},
        {"right expands", user, {}, Qt::Key_Right, true, {user}, std::nullopt},
        {"right on an expanded folder", user, {user}, Qt::Key_Right, true, {user}, std::nullopt},
        {"right without children", "/Volumes/A", {}, Qt::Key_Right, false, {}, std::nullopt},
        {"left collapses", user, {user, pictures}, Qt::Key_Left, true, {pictures}, std::nullopt},
        {"left on a collapsed root", user, {}, Qt::Key_Left, false, {}, std::nullopt},
        {"left on a collapsed folder selects its parent", pictures, {user}, Qt::Key_Left, true, {user}, user},
        {"left on a folder not in the tree", "/Photos", {}, Qt::Key_Left, true, {}, std::string("/")},
        {"right on a folder not in the tree", "/Photos", {}, Qt::Key_Right, false, {}, std::nullopt},
    };
    auto sidebar = makeSidebar();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Once called directly, once pressed in the list.
        for (const bool pressed : {false, true}) {
            SCOPED_TRACE(pressed ? "pressed" : "called");
            // Starts both ways of every case from the same tree and expansion, as the run before
            // may have changed them.
            useTree(sampleTree(), c.expanded);
            model().selectedFolder.set(c.selected);
            settle();
            // Cleared only after the selection has settled, so that what is recorded from here on
            // comes from the key.
            chosen.clear();
            if (pressed) {
                sidebar->list()->setFocus();
                // sendEvent() delivers the event before it returns and leaves ownership with the
                // caller, so the event can live on the stack and the next check still runs before
                // anything deferred.
                QKeyEvent press(QEvent::KeyPress, c.key, Qt::NoModifier);
                QCoreApplication::sendEvent(sidebar->list(), &press);
            } else {
                EXPECT_EQ(sidebar->handleArrowKey(c.key), c.handled);
            }
            // The set must still be the one from before the key. A change made here would rebuild
            // the rows while the list is still handling its own key event.
            EXPECT_EQ(model().expandedFolders.value(), c.expanded) << "nothing changes inside the key event";
            if (c.handled) {
                EXPECT_TRUE(chosen.empty());
            }
            settle();
            EXPECT_EQ(model().expandedFolders.value(), c.expandedAfter);
            // A missing chosenAfter stands for no call at all, not for a choice of All Sources.
            // When an unhandled key was pressed, nothing is checked, because the list may then act
            // on the key itself.
            if (c.chosenAfter) {
                EXPECT_EQ(chosen, (std::vector<std::optional<std::string>>{c.chosenAfter}));
            } else if (!pressed) {
                EXPECT_TRUE(chosen.empty());
            }
        }
    }
}

// Uses a list longer than the 400 pixel sidebar, so that scrolling can be seen, and counts the
// entries in chosen to tell the user's clicks from selections the model made.
TEST_F(FolderSidebarTest, SelectionFollowsBothWaysWithoutEcho)
{
    FolderTree many;
    for (int i = 0; i < 200; ++i) {
        // Numbers from 1000 to 1199 all have four digits, so sorting by name gives the same order
        // as by number. Folder 1000 + i is on row i + 1, after All Sources.
        const std::string path = "/data/folder" + std::to_string(1000 + i);
        many.roots.push_back(path);
        many.counts[path] = 2;
    }
    model().folderTree.set(many);
    // Set before the sidebar exists, so it must read the current selection when it starts and
    // can't rely on hearing of a change.
    model().selectedFolder.set(std::string("/data/folder1100"));
    auto sidebar = makeSidebar();
    EXPECT_TRUE(chosen.empty()) << "the first show tells the model nothing";
    // folder1100 has i = 100 and so row 101.
    EXPECT_EQ(sidebar->list()->currentIndex().row(), 101) << "it shows the model's folder";
    EXPECT_EQ(sidebar->list()->verticalScrollBar()->value(), 0) << "and does not scroll at first show";

    clickRow(*sidebar, 2);
    ASSERT_EQ(chosen.size(), 1u);
    // Row 2 is the second folder, i = 1.
    EXPECT_EQ(chosen[0], std::optional<std::string>("/data/folder1001"));

    // The model's choice moves the selection, scrolls it into view and is
    // not passed back.
    model().selectedFolder.set(std::string("/data/folder1199"));
    settle();
    EXPECT_EQ(sidebar->list()->currentIndex().row(), 200);
    // Intersecting is enough: a row partly cut off by the edge of the viewport still counts as
    // scrolled into view.
    EXPECT_TRUE(sidebar->list()->viewport()->rect().intersects(
        sidebar->list()->visualRect(sidebar->rows().index(200))));
    model().selectedFolder.set(std::nullopt);
    settle();
    EXPECT_EQ(sidebar->list()->currentIndex().row(), 0) << "All Sources";
    // Still the one entry from the click: neither of the two selections made through the model
    // came back as a choice.
    EXPECT_EQ(chosen.size(), 1u);

    sidebar->list()->scrollToTop();
    // Moves the selection away from row 0 first, so that the click on All Sources is a real change
    // of row.
    model().selectedFolder.set(std::string("/data/folder1150"));
    settle();
    clickRow(*sidebar, 0);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[1], std::nullopt) << "All Sources chooses no folder";
}

// The menu items carry their enabled state from the moment they are built, so the test asks for a
// fresh list after every change of a flag.
TEST_F(FolderSidebarTest, FolderMenuIsOffWhileTheModelIsBusy)
{
    auto sidebar = makeSidebar();
    const std::vector<platform::Published<bool>*> flags{&model().isScanning, &model().isPromoting,
                                                         &model().isUpdatingDatabase, &model().isCleaningUp,
                                                         &model().isPreparingFolderAction};
    // The path need not be in the tree: the three items and their state don't depend on the folder
    // having a row.
    const auto items = sidebar->folderMenuItems("/x");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].title, QStringLiteral("Clean Duplicates in This Folder…"));
    EXPECT_EQ(items[1].title, QStringLiteral("Clean Duplicates of Originals in This Folder…"));
    EXPECT_EQ(items[2].title, QStringLiteral("Mark Files Here as Primary…"));
    for (const auto& item : items)
        EXPECT_TRUE(item.enabled);
    // Raises one flag at a time, so a flag that the sidebar ignores shows up on its own; the
    // traced index is its place in the vector above.
    for (std::size_t i = 0; i < flags.size(); ++i) {
        SCOPED_TRACE(i);
        flags[i]->set(true);
        for (const auto& item : sidebar->folderMenuItems("/x"))
            EXPECT_FALSE(item.enabled) << item.title.toStdString();
        // Lowered again before the next turn, or this flag would hide a missing check of the
        // following one.
        flags[i]->set(false);
    }
}

// Walks a request through its whole life: it is made, its plan turns out empty, an alert says so,
// and the answer to the alert drops the request. Each action ends where it began, so the next case
// starts with none open.
TEST_F(FolderSidebarTest, PlansWithNothingToDoAreExplainedByAlerts)
{
    auto sidebar = makeSidebar();
    // A folder that holds no copy of any set: nothing to clean, nothing to promote.
    const std::string folder = (tree.path() / "Photos").string() + " 2";
    // The folder is really created, though it stays empty. Its name differs from the fixture's
    // Photos only by the ending, and the titles below show just this last part of the path.
    std::filesystem::create_directories(folder);
    struct Case {
        FolderSidebar::FolderAction action;
        QString title;
    };
    for (const auto& c : std::vector<Case>{{FolderSidebar::FolderAction::clean, "Nothing to Clean in “Photos 2”"},
                                           {FolderSidebar::FolderAction::originals, "Nothing to Clean for “Photos 2”"},
                                           {FolderSidebar::FolderAction::primary, "No Changes Needed"}}) {
        SCOPED_TRACE(c.title.toStdString());
        // Without this the wait below would end at once on the alert of the case before.
        alerts->shown.clear();
        sidebar->requestFolderAction(folder, c.action);
        // The plan is worked out after requestFolderAction() has returned, so the alert has to be
        // waited for.
        ASSERT_TRUE(waitFor([&] { return !alerts->shown.empty(); }));
        const auto& alert = alerts->shown.back();
        EXPECT_EQ(alert.title, c.title);
        ASSERT_EQ(alert.buttons.size(), 1u);
        EXPECT_EQ(alert.buttons[0].title, QStringLiteral("OK"));
        // The request stays set while the alert is open, whichever of the three kinds it is.
        EXPECT_TRUE(sidebar->cleanRequest() || sidebar->originalsRequest() || sidebar->primaryRequest());
        ASSERT_TRUE(alerts->pending);
        // Answers the alert as a press of the button with index 0, here the only one.
        alerts->pending(0);
        // Cleared so that the check of pending in the next case can't pass on this old callback.
        alerts->pending = nullptr;
        EXPECT_FALSE(sidebar->cleanRequest() || sidebar->originalsRequest() || sidebar->primaryRequest());
    }
}

// With copies to clean, the window's sidebar asks in a cleanup sheet: the
// folder clean collapsed, the originals clean with its files shown; Cancel
// clears the request and changes nothing.
TEST_F(FolderSidebarTest, PlansWithWorkOpenTheCleanupSheet)
{
    // This is the window's own sidebar over the scanned tree, because the plans need files that
    // really have copies.
    auto* sidebar = view().folderSidebar();
    const std::string root = tree.path().string();
    // The tree's folder has a name known only at run time, so the expected title is put together
    // from it.
    const auto name = tree.path().filename().string();
    struct Case {
        std::string folder;
        FolderSidebar::FolderAction action;
        std::string title;
        bool expanded;
    };
    // The whole tree holds every set's copies; Photos holds one beach photo, whose other copies are elsewhere.
    for (const auto& c : std::vector<Case>{
             {root, FolderSidebar::FolderAction::clean, "Clean Duplicates in “" + name + "”?", false},
             {root + "/Photos", FolderSidebar::FolderAction::originals, "Clean Duplicates of Originals in “Photos”?", true}}) {
        SCOPED_TRACE(c.title);
        sidebar->requestFolderAction(c.folder, c.action);
        // The sheet can exist before it is shown, so both are waited for; openSheet() is null
        // while no request has reached this stage.
        ASSERT_TRUE(waitFor([&] { return sidebar->openSheet() != nullptr && sidebar->openSheet()->isVisible(); }));
        // qobject_cast gives null for a sheet of another class, which the next line turns into a
        // failure instead of a crash.
        auto* sheet = qobject_cast<app::CleanupConfirmSheet*>(sidebar->openSheet());
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->windowTitle().toStdString(), c.title);
        EXPECT_EQ(sheet->actionButton()->text(), "OK");
        EXPECT_EQ(sheet->isExpanded(), c.expanded);
        EXPECT_EQ(sheet->dontAskAgainButton(), nullptr);
        // A plan with work goes to the sheet alone; an alert here would mean that the plan was
        // empty or refused.
        EXPECT_TRUE(alerts->shown.empty());
        sheet->cancelButton()->click();
        // The sheet goes away through the event loop, and the next case needs openSheet() to be
        // null, or it would find this one.
        ASSERT_TRUE(waitFor([&] { return sidebar->openSheet() == nullptr; }));
        EXPECT_FALSE(sidebar->cleanRequest() || sidebar->originalsRequest());
    }
    // After both cancels no cleanup is running, and the three sets of the scanned tree are still
    // listed.
    EXPECT_FALSE(model().isCleaningUp.value());
    EXPECT_EQ(model().filteredGroups.value().size(), 3u);
}

// Choosing a folder in the window's sidebar narrows the groups table to it.
TEST_F(FolderSidebarTest, ChoosingAFolderNarrowsTheGroupsTable)
{
    auto* sidebar = view().folderSidebar();
    ASSERT_NE(sidebar, nullptr);
    const std::string docs = (tree.path() / "Docs").string();
    // The window builds its tree after a scan, so the row may come late; above 0 rules out the All
    // Sources row.
    ASSERT_TRUE(waitFor([&] { return sidebar->rows().rowOf(docs) > 0; })) << "the root is expanded at first";
    clickRow(*sidebar, sidebar->rows().rowOf(docs));
    // Filtering follows the click with a delay. Docs holds files of just one of the three sets, so
    // the list goes from 3 groups to 1.
    ASSERT_TRUE(waitFor([&] { return model().filteredGroups.value().size() == 1; }));
    EXPECT_EQ(model().selectedFolder.value(), std::optional<std::string>(docs));
    EXPECT_EQ(view().groupsTable()->model()->rowCount(), 1);
    // Row 0 chooses no folder, which lifts the filter and brings the three groups back.
    clickRow(*sidebar, 0);
    EXPECT_TRUE(waitFor([&] { return model().filteredGroups.value().size() == 3; }));
}

}  // namespace geminor::test
