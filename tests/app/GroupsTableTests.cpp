// The groups table: what it loads and when, the selection and sort bindings
// it writes (only for the user), its menu, Copy and typing to a set; first
// over lists made here, then in the window over a scanned tree.

#include "AppTestSupport.h"

#include <list>

#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>

#include "app/Views/GroupsTable.h"
#include "foundation/SettingsManager.h"

namespace geminor::test {

namespace {

// Makes sets of two 1000 byte copies, the first of them primary. The prefix goes into both names
// and ids, so lists with different prefixes share no set: index 0 gives "id-set0" by default and
// "id-other0" for "other".
std::vector<DuplicateGroup> madeGroups(int count, const std::string& prefix = "set")
{
    std::vector<DuplicateGroup> groups;
    for (int index = 0; index < count; ++index) {
        const auto name = prefix + std::to_string(index) + ".jpg";
        std::vector<DuplicatePath> copies(2);
        copies[0].id = CopyID::make();
        copies[0].path = "/a/" + name;
        copies[0].fileSize = 1000;
        copies[0].isPrimary = true;
        copies[1].id = CopyID::make();
        copies[1].path = "/b/" + name;
        copies[1].fileSize = 1000;
        groups.push_back(makeDuplicateGroup("id-" + prefix + std::to_string(index), name, copies[0].path, copies));
    }
    return groups;
}

// A table of its own with local bindings; every binding change is counted.
class TableOnItsOwn : public ::testing::Test {
protected:
    void SetUp() override
    {
        table = new app::GroupsTable;
        // The coordinator gets pointers to the fixture's own observables, so what a click writes
        // can be read straight from them.
        coordinator = std::make_unique<app::GroupsTableCoordinator>(
            table, app::GroupsTableCoordinator::Bindings{&selection, &sortOrder});
        // Plays the part of the window: each change is counted and then pushed back to the table.
        // The handler uses the coordinator, so a binding may be set only while that exists. If
        // pushing wrote to the binding again, the counts in the tests would come out too high.
        selection.onChange([this](const auto&) {
            ++selectionWrites;
            coordinator->pushSelection();
        });
        sortOrder.onChange([this](const auto&) {
            ++sortWrites;
            coordinator->pushSortOrder();
        });
        table->resize(500, 300);
        table->show();
        // Clicks and row rectangles need real geometry, so the tests start only once the table is
        // on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(table));
    }

    void TearDown() override
    {
        // The coordinator was handed the table's pointer, so it is released first. The table has
        // no parent widget to delete it.
        coordinator.reset();
        delete table;
    }

    // Hands the table the sets as the model publishes them: shared, and kept
    // in place until the fixture goes.
    void load(const std::vector<DuplicateGroup>& groups, std::int64_t version, std::int64_t filterVersion)
    {
        // The coordinator is given the address of this entry. Adding to a list leaves the earlier
        // entries where they are, while a growing vector could move them and leave that address
        // dangling.
        published.push_back(shareEach(groups));
        coordinator->update(&published.back(), version, filterVersion);
    }

    // A row that is partly in view counts as visible. A row beyond the list has no valid rectangle
    // and gives false.
    bool rowVisible(int row) const
    {
        const auto rect = table->visualRect(coordinator->model().index(row, 0));
        return rect.isValid() && table->viewport()->rect().intersects(rect);
    }

    // Gives the first selected row, or nothing when no row is selected, so both states can be
    // compared in one expression.
    std::optional<int> selectedRow() const
    {
        const auto rows = table->selectionModel()->selectedRows();
        return rows.isEmpty() ? std::nullopt : std::optional<int>(rows.front().row());
    }

    // Clicks the middle of the section, clear of the edges where a press would resize the column.
    void clickHeader(int section)
    {
        auto* header = table->horizontalHeader();
        const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    }

    app::Observable<std::optional<std::string>> selection;
    app::Observable<std::vector<SortKey>> sortOrder{defaultSortOrder()};
    int selectionWrites = 0;
    int sortWrites = 0;
    app::GroupsTable* table = nullptr;
    std::unique_ptr<app::GroupsTableCoordinator> coordinator;
    std::list<std::vector<std::shared_ptr<const DuplicateGroup>>> published;
};

}  // namespace

TEST_F(TableOnItsOwn, LoadsOnlyOnANewVersionStartingAtZero)
{
    auto groups = madeGroups(5);
    load(groups, 0, 0);
    EXPECT_EQ(coordinator->model().rowCount(), 5) << "the first update loads even at version 0";

    // Eight sets under the version already shown must be ignored, so five rows remain until
    // version 1 arrives.
    auto more = madeGroups(8);
    load(more, 0, 0);
    EXPECT_EQ(coordinator->model().rowCount(), 5) << "the same version keeps the rows it has";
    load(more, 1, 0);
    EXPECT_EQ(coordinator->model().rowCount(), 8);
}

TEST_F(TableOnItsOwn, CellsShowNameIconCountsAndBytes)
{
    // The name contains markup and the figures are large, so the cells show how text is escaped
    // and how numbers are grouped.
    auto groups = madeGroups(1);
    groups[0].assetName = "<b>bold</b> & sons.jpg";
    groups[0].copyCount = 12345;
    groups[0].totalSize = 3'500'000'000;
    groups[0].wastedSize = 5'000'000'000'000'000;
    int iconsAsked = 0;
    // Stands in for the icon lookup to show what it is asked for: the bare extension "jpg",
    // without the dot or the rest of the name.
    coordinator->model().icon = [&](const QString& extension) {
        ++iconsAsked;
        EXPECT_EQ(extension, "jpg");
        return QIcon();
    };
    load(groups, 0, 0);
    const auto& rows = coordinator->model();
    auto cell = [&](int column, int role = Qt::DisplayRole) { return rows.data(rows.index(0, column), role); };
    EXPECT_EQ(cell(0).toString(), "<b>bold</b> & sons.jpg");
    EXPECT_EQ(cell(0, Qt::ToolTipRole).toString(), "<qt>&lt;b&gt;bold&lt;/b&gt; &amp; sons.jpg</qt>")
        << "the tooltip reads literally";
    (void)cell(0, Qt::DecorationRole);
    // Counted right after the direct request, before event handling gives the table a chance to
    // paint and ask for icons itself.
    EXPECT_EQ(iconsAsked, 1);
    EXPECT_EQ(cell(1).toString(), "12345") << "no grouping separators";
    EXPECT_EQ(cell(2).toString(), "3.5 GB");
    // Dividing by 10^12 gives 5,000. There is no larger unit to move on to, so the number grows
    // instead, and unlike the copy count it is grouped.
    EXPECT_EQ(cell(3).toString(), "5,000 TB") << "beyond terabytes still in terabytes";
    EXPECT_TRUE(cell(3, Qt::ForegroundRole).value<QColor>().isValid()) << "Wasted is orange";
    // Only the right-alignment bit is tested, since the value may carry a vertical alignment as
    // well.
    EXPECT_TRUE(cell(3, Qt::TextAlignmentRole).toInt() & Qt::AlignRight);
    EXPECT_FALSE(rows.data(rows.index(1, 0), Qt::DisplayRole).isValid()) << "no row beyond the list";
}

TEST_F(TableOnItsOwn, HeaderShowsTheOrderAndFirstClicksAskTheirDirection)
{
    auto groups = madeGroups(3);
    load(groups, 0, 0);
    auto* header = table->horizontalHeader();
    EXPECT_EQ(header->sortIndicatorSection(), 3) << "the default order is Wasted";
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(sortWrites, 0) << "showing the order writes nothing";

    struct Case {
        int section;
        SortKey::Field field;
        SortKey::Direction first;
    };
    // Names start ascending and the three numeric columns start with the largest value, so a first
    // click brings up what is usually looked for.
    const Case cases[] = {
        {0, SortKey::Field::assetName, SortKey::Direction::forward},
        {1, SortKey::Field::copyCount, SortKey::Direction::reverse},
        {2, SortKey::Field::totalSize, SortKey::Direction::reverse},
        {3, SortKey::Field::wastedSize, SortKey::Direction::reverse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        // Another column first, so the click is a first one.
        const auto other = c.section == 0 ? SortKey::Field::copyCount : SortKey::Field::assetName;
        // Setting the order runs the change handler and counts as a write, so the baseline is read
        // only after it.
        sortOrder.set({SortKey{other, SortKey::Direction::forward}});
        const int writes = sortWrites;
        clickHeader(c.section);
        // The click replaces the whole order with a single key; the key of the other column is not
        // kept as a second one.
        EXPECT_EQ(sortOrder.value(), (std::vector<SortKey>{{c.field, c.first}}));
        // Exactly one write, although the handler pushes the new order back to the header: moving
        // the indicator from code must not be taken for a click.
        EXPECT_EQ(sortWrites, writes + 1);
        clickHeader(c.section);
        const auto reversed =
            c.first == SortKey::Direction::forward ? SortKey::Direction::reverse : SortKey::Direction::forward;
        EXPECT_EQ(sortOrder.value(), (std::vector<SortKey>{{c.field, reversed}})) << "a second click reverses";
    }
}

TEST_F(TableOnItsOwn, ANewFilterVersionWithRowsScrollsToTheTop)
{
    auto groups = madeGroups(300);
    load(groups, 0, 0);
    // The scroll bar gets its range when the table is laid out, so pending events are handled
    // before its maximum is read.
    settle();
    auto* bar = table->verticalScrollBar();
    bar->setValue(bar->maximum());
    ASSERT_GT(bar->value(), 0);

    // All the sets are different but the row count is the same and the filter version has not
    // moved, so the bar stays at its maximum.
    auto reloaded = madeGroups(300, "again");
    load(reloaded, 1, 0);
    settle();
    EXPECT_EQ(bar->value(), bar->maximum()) << "a new version alone keeps the place";

    // The filter version rises this time. With 250 rows the list is still far longer than the
    // table, so a value of 0 comes from scrolling and not from a list that fits.
    auto filtered = madeGroups(250, "filtered");
    load(filtered, 2, 1);
    settle();
    EXPECT_EQ(bar->value(), 0);

    std::vector<DuplicateGroup> none;
    // An empty list under a new filter version has no first row to scroll to and must simply load.
    load(none, 3, 2);
    EXPECT_EQ(coordinator->model().rowCount(), 0);
    EXPECT_EQ(selectionWrites, 0);
}

TEST_F(TableOnItsOwn, SelectionFollowsItsIDAndAMissingIDKeepsTheBinding)
{
    auto groups = madeGroups(500);
    load(groups, 0, 0);
    selection.set(groups[1].id);
    EXPECT_EQ(selectedRow(), 1);
    // Read after the selection was set from here, so later writes can come only from the reloads.
    const int writes = selectionWrites;

    // The same sets, the selected one now near the end.
    auto moved = groups;
    // Moves the first two sets to the end: of 500, set 0 lands at row 498 and set 1, the selected
    // one, at row 499.
    std::rotate(moved.begin(), moved.begin() + 2, moved.end());
    const int movedRow = static_cast<int>(moved.size()) - 1;
    ASSERT_EQ(moved[static_cast<std::size_t>(movedRow)].id, groups[1].id);
    // Both versions rise, so the scroll to the top for a new filter and the scroll to the selected
    // row meet in one update. The selected row has to win.
    load(moved, 1, 1);
    EXPECT_EQ(selectedRow(), movedRow) << "the id, not the row index";
    EXPECT_TRUE(rowVisible(movedRow)) << "scrolled into view after the filter's scroll to the top";

    // None of these ids is the selected one, so no row is marked. The binding still keeps its
    // value, which lets the selection return once the set is listed again.
    auto without = madeGroups(10, "other");
    load(without, 2, 1);
    EXPECT_EQ(selectedRow(), std::nullopt);
    EXPECT_EQ(selection.value(), groups[1].id) << "the binding keeps a set the list does not show";
    EXPECT_EQ(selectionWrites, writes) << "reloads write no selection";

    // The same rule when the id is set from outside: an unknown id clears the marked row but is
    // not overwritten with nothing.
    selection.set("no such id");
    EXPECT_EQ(selectedRow(), std::nullopt);
    EXPECT_EQ(selection.value(), "no such id");
}

TEST_F(TableOnItsOwn, UserClicksWriteTheSelectionAndBelowTheRowsClearsIt)
{
    auto groups = madeGroups(3);
    load(groups, 0, 0);
    const QPoint onRow1 = table->visualRect(coordinator->model().index(1, 0)).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, onRow1);
    EXPECT_EQ(selection.value(), groups[1].id);
    // Three rows fill only the upper part of the table, so a point near the bottom edge lies on no
    // row.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, QPoint(20, table->viewport()->height() - 5));
    EXPECT_EQ(selection.value(), std::nullopt);
    EXPECT_EQ(selectedRow(), std::nullopt);
}

TEST_F(TableOnItsOwn, TypingSelectsByTheStartOfTheAssetNameOnly)
{
    std::vector<DuplicateGroup> groups = madeGroups(3);
    groups[0].assetName = "alpha.jpg";
    groups[1].assetName = "Beta final.jpg";
    groups[2].assetName = "gamma.jpg";
    load(groups, 0, 0);
    table->setFocus();
    // Lower case "be" finds "Beta final.jpg", so case is ignored when matching.
    QTest::keyClicks(table, "be");
    EXPECT_EQ(selection.value(), groups[1].id);
    // Lets the typed text expire, so that the next key starts a new search and is not read as
    // "be2".
    QTest::qWait(QApplication::keyboardInputInterval() + 50);
    QTest::keyClicks(table, "2");  // the size and id columns take no part
    EXPECT_EQ(selection.value(), groups[1].id);
}

// Over the window: the model's list, the window's bindings and its menu.
using GroupsTableInWindow = WindowFixture;

namespace {

// The cast is unchecked and holds as long as the view's table really is a GroupsTable.
app::GroupsTable& tableOf(app::ContentView& view)
{
    return *static_cast<app::GroupsTable*>(view.groupsTable());
}

}  // namespace

TEST_F(GroupsTableInWindow, ListsTheModelsSetsLargestWasteFirst)
{
    auto& table = tableOf(view());
    const auto& rows = view().groupsCoordinator().model();
    // Stops the test on a different row count, since the loop below reads the model's list by
    // these row numbers.
    ASSERT_EQ(rows.rowCount(), 3);
    const auto& groups = model().filteredGroups.value();
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(rows.data(rows.index(row, 0), Qt::DisplayRole).toString().toStdString(),
                  groups[static_cast<std::size_t>(row)]->assetName);
    // The loop shows only that the table agrees with the model; this line pins the order itself.
    EXPECT_EQ(rows.group(2)->assetName, "report.txt") << "the least waste last";
    EXPECT_EQ(table.horizontalHeader()->sortIndicatorSection(), 3);
    EXPECT_EQ(table.horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(table.verticalHeader()->defaultSectionSize(), 24);
}

TEST_F(GroupsTableInWindow, ResortsAndReloadsWriteNoBindingAndKeepTheSelection)
{
    // Shared: the handler outlives the test until the window goes.
    auto changes = std::make_shared<int>(0);
    state().selectedGroupID.onChange([changes](const auto&) { ++*changes; });
    // A short name for the shared counter, so the checks read its current value each time.
    const int& selectionChanges = *changes;
    const auto id = groupNamed("report.txt").id;
    state().selectedGroupID.set(id);
    settle();
    ASSERT_EQ(selectionChanges, 1);
    auto& table = tableOf(view());
    // Row 2 of three, because the set with the least waste comes last in the default descending
    // order.
    EXPECT_EQ(table.selectionModel()->selectedRows().front().row(), 2);

    // A programmatic order: the model sorts again, the table follows.
    const auto version = model().filteredGroupsVersion.value();
    state().sortOrder.set({SortKey{SortKey::Field::wastedSize, SortKey::Direction::forward}});
    ASSERT_TRUE(waitFor([&] { return model().filteredGroupsVersion.value() > version; }));
    settle();
    EXPECT_EQ(view().groupsCoordinator().model().group(0)->id, id) << "the least waste first now";
    EXPECT_EQ(table.selectionModel()->selectedRows().front().row(), 0) << "the selection follows the set";
    EXPECT_EQ(table.horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_EQ(selectionChanges, 1) << "neither the reload nor the resort writes the selection";
    EXPECT_EQ(state().selectedGroupID.value(), id);
}

TEST_F(GroupsTableInWindow, ARightClickOpensThatRowsMenuAndKeepsTheSelection)
{
    select("report.txt");
    auto& table = tableOf(view());
    const auto& rows = view().groupsCoordinator().model();
    const int row = 0;
    // Makes sure that the clicked row is not the selected one, without which the check that the
    // selection stays would prove nothing.
    ASSERT_NE(rows.group(row)->assetName, "report.txt");
    const auto clickedID = rows.group(row)->id;
    const QPoint at = table.visualRect(rows.index(row, 0)).center();
    // Press and release go first, as with a real mouse, because the press is what could move the
    // selection. The context menu request follows as an event of its own.
    QTest::mousePress(table.viewport(), Qt::RightButton, {}, at);
    QTest::mouseRelease(table.viewport(), Qt::RightButton, {}, at);
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, table.viewport()->mapToGlobal(at));
    QApplication::sendEvent(table.viewport(), &request);
    QMenu* menu = table.contextMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(state().selectedGroupID.value(), groupNamed("report.txt").id) << "the selection stays";

    // Its Copy All Paths copies the clicked set's paths.
    QAction* copyAll = nullptr;
    for (auto* action : menu->actions())
        if (action->text() == "Copy All Paths")
            copyAll = action;
    ASSERT_NE(copyAll, nullptr);
    copyAll->trigger();
    const auto lines = QGuiApplication::clipboard()->text().split('\n');
    // The set is fetched by the id noted before the click, so the copied lines are compared with
    // that set and not with the selected one.
    const auto clicked = view().currentGroup(clickedID);
    ASSERT_TRUE(clicked.has_value());
    ASSERT_EQ(lines.size(), static_cast<qsizetype>(clicked->paths.size()));
    EXPECT_EQ(lines.front().toStdString(), clicked->paths.front().path);
    menu->close();
    // Delivers pending deletions, so that the closed menu is gone and cannot be mistaken for one
    // opened by the next request.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    settle();

    // Below the last row: no menu.
    const QPoint below(40, table.viewport()->height() - 4);
    // Confirms that the point lies on no row, so the missing menu below has the intended cause.
    ASSERT_EQ(table.rowAt(below.y()), -1);
    QContextMenuEvent belowRequest(QContextMenuEvent::Mouse, below, table.viewport()->mapToGlobal(below));
    QApplication::sendEvent(table.viewport(), &belowRequest);
    EXPECT_EQ(table.contextMenu(), nullptr);
}

TEST_F(GroupsTableInWindow, CopyTakesTheSelectedPathOrIsDisabled)
{
    // Copy is reached through a key shortcut, which needs the window to be active.
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    auto& table = tableOf(view());
    const auto& group = groupNamed("report.txt");
    select("report.txt", "Old/");
    table.setFocus();
    settle();
    // A known text on the clipboard tells a copy that took place from one that did not; the
    // disabled case below relies on it still being there.
    QGuiApplication::clipboard()->setText("before");
    QTest::keyClick(&table, Qt::Key_C, Qt::ControlModifier);
    const auto* path = view().selectedPath();
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), path->path) << "the copy's path, not the set's name";
    EXPECT_NE(path->path, group.assetName);
    EXPECT_TRUE(app::WindowManager::shared().canCopy());

    // The set stays selected while its copy is not, so Copy must go by the selected path and must
    // not fall back on the set.
    state().selectedPathID.set(std::nullopt);
    settle();
    EXPECT_FALSE(app::WindowManager::shared().canCopy()) << "no copy selected: Copy is off";
    QGuiApplication::clipboard()->setText("before");
    QTest::keyClick(&table, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
}

TEST_F(GroupsTableInWindow, AHeaderClickResortsThroughTheModel)
{
    auto& table = tableOf(view());
    // Both versions are noted, since a new sort has to raise the first and leave the second alone.
    // A raised filter version would also scroll the table to its top.
    const auto version = model().filteredGroupsVersion.value();
    const auto filterVersion = model().filterChangeVersion.value();
    auto* header = table.horizontalHeader();
    const QPoint at(header->sectionViewportPosition(0) + 10, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    // The model has the new order as soon as the click is handled, while the sorted rows arrive
    // later, with the next version.
    EXPECT_EQ(model().currentSortOrder, (std::vector<SortKey>{{SortKey::Field::assetName, SortKey::Direction::forward}}));
    ASSERT_TRUE(waitFor([&] { return model().filteredGroupsVersion.value() > version; }));
    EXPECT_EQ(model().filterChangeVersion.value(), filterVersion) << "the filter is unchanged";
    const auto& rows = view().groupsCoordinator().model();
    // Comparing each row with the one before it is enough to prove the whole order, and case is
    // ignored.
    for (int row = 1; row < rows.rowCount(); ++row)
        EXPECT_LE(QString::fromStdString(rows.group(row - 1)->assetName).compare(QString::fromStdString(rows.group(row)->assetName), Qt::CaseInsensitive), 0);
}

}  // namespace geminor::test
