// The outline of identical folders on its own: what it loads and when, its
// order per header click, the expanded groups across reloads, its cells, the
// context menu of the clicked row and type-select by folder name.

#include <QHeaderView>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include "app/Views/DuplicateFoldersOutline.h"
#include "model/TextOrder.h"

namespace geminor::test {

namespace {

using app::DuplicateFoldersOutlineModel;
using app::DuplicateFoldersOutlineView;
using app::OutlineColumn;

// One number sets all the figures: the file count is ten times reclaimable and the size is twice
// it. Reclaimable 1'500'000 thus gives 15,000,000 files and 3,000,000 bytes, the figures
// CellsPerRowKind expects. The copy count comes from how many folders are passed. Children are
// taken by value and moved in, so calls can be nested to build a tree.
DuplicateFolderGroup folderGroup(std::string id, std::vector<std::string> folders, std::uint64_t reclaimable,
                                 std::vector<DuplicateFolderGroup> children = {})
{
    DuplicateFolderGroup group;
    group.id = std::move(id);
    group.folders = std::move(folders);
    group.fileCount = static_cast<std::int64_t>(reclaimable) * 10;
    group.size = reclaimable * 2;
    group.reclaimable = reclaimable;
    group.children = std::move(children);
    return group;
}

class OutlineOnItsOwn : public ::testing::Test {
protected:
    // Number texts such as "15,000,000" and the order of names depend on the locale, so both ICU's
    // default and the collation locale are pinned before the view is made. The view is sized and
    // shown because the tests click at real positions in it.
    void SetUp() override
    {
        // ICU's default locale belongs to the whole process, so the former one is kept here for
        // TearDown to put back.
        previous_ = icu::Locale::getDefault();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        setCollationLocaleForTesting("en_US");
        view = std::make_unique<DuplicateFoldersOutlineView>();
        view->resize(800, 400);
        view->show();
    }
    void TearDown() override
    {
        // The view goes before the locales are restored, so its whole life lies under en_US.
        view.reset();
        setCollationLocaleForTesting(std::nullopt);
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(previous_, status);
    }

    // Makes a builder that logs each call as "tag:group id:folder", with "-" when no folder is
    // passed, as in "menu:g:/b/g" for a copy row and "menu:g:-" for its group. The tag tells which
    // update supplied the builder. The builder keeps a pointer to the fixture, so it must not be
    // called after the fixture is gone.
    DuplicateFoldersOutlineView::MenuBuilder recordingMenu(std::string tag = "menu")
    {
        return [this, tag](const DuplicateFolderGroup& group, const std::optional<std::string>& folder) {
            menuRequests.push_back(tag + ":" + group.id + ":" + folder.value_or("-"));
            return std::vector<app::ActionMenuItem>{{QStringLiteral("Item"), "", {}, true, false, [] {}}};
        };
    }

    // The top-level rows' group ids, in display order.
    std::vector<std::string> topIDs() const
    {
        std::vector<std::string> ids;
        auto& rows = view->outlineModel();
        for (int row = 0; row < rows.rowCount(); ++row)
            ids.push_back(rows.node(rows.index(row, 0))->group->id);
        return ids;
    }

    // Searches the direct children of the parent, not the levels below, and returns an invalid
    // index when nothing matches; tests use that to show a group is gone. A reload resets the
    // model and makes old indexes stale, so rows are looked up again by id afterwards.
    QModelIndex rowWithID(const std::string& id, const QModelIndex& parent = {}) const
    {
        auto& rows = view->outlineModel();
        for (int row = 0; row < rows.rowCount(parent); ++row) {
            const auto index = rows.index(row, 0, parent);
            const auto* node = rows.node(index);
            // The folder is tested first, so a match is a group row and never one of its copy
            // rows.
            if (!node->folder && node->group->id == id)
                return index;
        }
        return {};
    }

    // The column's enum value doubles as the header section number. The click lands in the middle
    // of the section, because a press near its edge would start a resize instead of a sort.
    void clickHeader(OutlineColumn column)
    {
        auto* header = view->header();
        const int section = static_cast<int>(column);
        const QPoint at(header->sectionViewportPosition(section) + header->sectionSize(section) / 2,
                        header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    }

    // Made in SetUp and released in TearDown rather than with the fixture object, to keep it
    // inside the span of the pinned locale.
    std::unique_ptr<DuplicateFoldersOutlineView> view;
    // One entry per call of a recording builder, in call order. The helpers never clear it, so a
    // test compares the whole list or looks at the last entry.
    std::vector<std::string> menuRequests;

private:
    icu::Locale previous_;
};

TEST_F(OutlineOnItsOwn, FirstUpdateLoadsAtVersionZeroAndTheSameVersionNeverReloads)
{
    // The spy has to exist before the first update, or that update's reset would go uncounted.
    QSignalSpy resets(&view->outlineModel(), &QAbstractItemModel::modelReset);
    view->update({folderGroup("a", {"/x/a", "/y/a"}, 5)}, 0, recordingMenu("first"));
    EXPECT_EQ(resets.count(), 1) << "the first update loads even at version 0";
    EXPECT_EQ(topIDs(), (std::vector<std::string>{"a"}));

    // The version is unchanged, so the new groups are ignored while the new builder is taken. The
    // menu request below therefore reads "second:a:-": the new tag with the old group.
    view->update({folderGroup("b", {"/x/b", "/y/b"}, 9)}, 0, recordingMenu("second"));
    EXPECT_EQ(resets.count(), 1) << "new groups under the same version change nothing";
    EXPECT_EQ(topIDs(), (std::vector<std::string>{"a"}));
    view->openMenu(view->visualRect(view->outlineModel().index(0, 0)).center());
    EXPECT_EQ(menuRequests, (std::vector<std::string>{"second:a:-"})) << "the newest menu builder answers";

    view->update({folderGroup("b", {"/x/b", "/y/b"}, 9)}, 1, recordingMenu());
    EXPECT_EQ(resets.count(), 2);
    EXPECT_EQ(topIDs(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(view->loadedVersion(), 1);
}

TEST_F(OutlineOnItsOwn, SortsTheTopLevelByTheClickedHeaderStableBothWays)
{
    // Copies: c3 has three, the rest two; reclaimable ties between r1 and r2.
    const std::vector<DuplicateFolderGroup> groups{
        folderGroup("r1", {"/a/x 10", "/b/x 10"}, 100,
                    {folderGroup("nested-small", {"/a/x 10/n", "/b/x 10/n"}, 1),
                     folderGroup("nested-big", {"/a/x 10/m", "/b/x 10/m"}, 50)}),
        folderGroup("c3", {"/a/y", "/b/y", "/c/y"}, 300),
        folderGroup("r2", {"/a/x 2", "/b/x 2"}, 100),
        folderGroup("small", {"/a/Z", "/b/Z"}, 7),
    };
    // The caller's order is r1, c3, r2, small with reclaimable 100, 300, 100, 7. Descending gives
    // 300, 100, 100, 7, and r1 stays ahead of r2 because it came first.
    view->update(groups, 1, recordingMenu());
    EXPECT_EQ(view->header()->sortIndicatorSection(), static_cast<int>(OutlineColumn::reclaimable));
    EXPECT_EQ(view->header()->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(topIDs(), (std::vector<std::string>{"c3", "r1", "r2", "small"})) << "largest reclaimable first, ties kept";

    clickHeader(OutlineColumn::copies);
    EXPECT_EQ(view->header()->sortIndicatorOrder(), Qt::DescendingOrder) << "a first click sorts most first";
    EXPECT_EQ(topIDs(), (std::vector<std::string>{"c3", "r1", "r2", "small"}));
    // The copy counts are 2, 2, 2, 3 when ascending. Merely reversing the previous list would give
    // small, r2, r1, c3, so the expected order shows that ties keep the caller's order in both
    // directions.
    clickHeader(OutlineColumn::copies);
    EXPECT_EQ(view->header()->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_EQ(topIDs(), (std::vector<std::string>{"r1", "r2", "small", "c3"})) << "equal counts keep the caller's order";

    // The folder names are "x 10", "y", "x 2" and "Z". Digits compare as numbers and case does not
    // put Z first; a plain byte comparison would put Z at the top and "x 10" before "x 2".
    clickHeader(OutlineColumn::folder);
    EXPECT_EQ(view->header()->sortIndicatorOrder(), Qt::AscendingOrder) << "Folder's first click is ascending";
    EXPECT_EQ(topIDs(), (std::vector<std::string>{"r2", "r1", "c3", "small"})) << "\"x 2\" before \"x 10\", then y, Z";
    clickHeader(OutlineColumn::folder);
    EXPECT_EQ(topIDs(), (std::vector<std::string>{"small", "c3", "r1", "r2"}));

    clickHeader(OutlineColumn::reclaimable);
    EXPECT_EQ(topIDs(), (std::vector<std::string>{"c3", "r1", "r2", "small"}));
    clickHeader(OutlineColumn::reclaimable);
    EXPECT_EQ(topIDs(), (std::vector<std::string>{"small", "r1", "r2", "c3"})) << "ties stable ascending too";

    // Nested groups follow the copy rows in their stored order, never sorted.
    const auto r1 = rowWithID("r1");
    auto& rows = view->outlineModel();
    // Two folders and two nested groups make four child rows, copies at 0 and 1 and groups at 2
    // and 3. The check stops the test here if a row is missing, before the nodes below are
    // dereferenced.
    ASSERT_EQ(rows.rowCount(r1), 4);
    EXPECT_EQ(*rows.node(rows.index(0, 0, r1))->folder, "/a/x 10");
    EXPECT_EQ(*rows.node(rows.index(1, 0, r1))->folder, "/b/x 10");
    EXPECT_EQ(rows.node(rows.index(2, 0, r1))->group->id, "nested-small");
    EXPECT_EQ(rows.node(rows.index(3, 0, r1))->group->id, "nested-big");
}

TEST_F(OutlineOnItsOwn, ExpandedGroupsNestedTooSurviveANewVersionAndANewSort)
{
    // Each call returns a new tree with the same ids, and the ids are what the checks use to find
    // a row again.
    const auto make = [](std::uint64_t extra) {
        return std::vector<DuplicateFolderGroup>{
            folderGroup("outer", {"/a/o", "/b/o"}, 100 + extra,
                        {folderGroup("inner", {"/a/o/i", "/b/o/i"}, 40,
                                     {folderGroup("deep", {"/a/o/i/d", "/b/o/i/d"}, 10)})}),
            folderGroup("closed", {"/a/c", "/b/c"}, 90, {folderGroup("hidden", {"/a/c/h", "/b/c/h"}, 5)}),
            folderGroup("gone", {"/a/g", "/b/g"}, 80),
        };
    };
    view->update(make(0), 1, recordingMenu());
    const auto outer = rowWithID("outer");
    view->expand(outer);
    // Inner is opened while outer is already open, so it is visible and its state must be carried
    // over.
    view->expand(rowWithID("inner", outer));
    // Expanded inside a collapsed parent: not visible, so not carried over.
    const auto closed = rowWithID("closed");
    view->expand(closed);
    view->expand(rowWithID("hidden", closed));
    view->collapse(closed);

    // The second version has the same tree minus its last top-level group, to show that a
    // remembered group which no longer exists does no harm to the others.
    auto next = make(0);
    next.pop_back();  // "gone" is simply dropped
    view->update(next, 2, recordingMenu());
    // The indexes taken earlier do not survive a reload, so every row is found afresh here. A
    // failed ASSERT leaves this lambda and not the test, which goes on with its next step.
    const auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto newOuter = rowWithID("outer");
        ASSERT_TRUE(newOuter.isValid());
        EXPECT_TRUE(view->isExpanded(newOuter));
        const auto inner = rowWithID("inner", newOuter);
        ASSERT_TRUE(inner.isValid());
        EXPECT_TRUE(view->isExpanded(inner));
        // Deep was never opened, so a reload that simply expanded everything would fail here.
        EXPECT_FALSE(view->isExpanded(rowWithID("deep", inner)));
        EXPECT_FALSE(view->isExpanded(rowWithID("closed")));
    };
    check("after a new version");
    EXPECT_FALSE(rowWithID("gone").isValid());
    // By reclaimable, outer with 100 stands before closed with 90. By folder name, "c" comes
    // before "o", so this click really moves the rows and the expansion has to follow them.
    clickHeader(OutlineColumn::folder);
    check("after a new sort");
    EXPECT_EQ(topIDs(), (std::vector<std::string>{"closed", "outer"}));
}

TEST_F(OutlineOnItsOwn, CellsPerRowKind)
{
    // Three shapes of group: ordinary folders, one whose first folder is the root and so has no
    // last path component, and one with no folders at all.
    view->update({folderGroup("g", {"/Users/u/Projects/site", "/Volumes/Backup/site"}, 1'500'000),
                  folderGroup("root", {"/", "/mnt/copy"}, 3), folderGroup("none", {}, 2)},
                 1, recordingMenu());
    auto& rows = view->outlineModel();
    const auto group = rowWithID("g");
    // Takes a row's index and moves to the wanted column, so callers keep one index per row.
    const auto cell = [&](const QModelIndex& row, OutlineColumn column, int role = Qt::DisplayRole) {
        return rows.data(row.siblingAtColumn(static_cast<int>(column)), role);
    };
    EXPECT_EQ(cell(group, OutlineColumn::folder).toString(), "site");
    // The tooltip is rich text, so the folders are parted by a line break tag and not a line feed.
    EXPECT_TRUE(cell(group, OutlineColumn::folder, Qt::ToolTipRole)
                    .toString()
                    .contains("/Users/u/Projects/site<br>/Volumes/Backup/site"))
        << "every folder, one per line";
    EXPECT_EQ(cell(group, OutlineColumn::copies).toString(), "2");
    EXPECT_EQ(cell(group, OutlineColumn::files).toString(), "15,000,000");
    // Twice 1,500,000 is 3,000,000 bytes, and units are decimal, so the text is "3 MB" without a
    // fraction.
    EXPECT_EQ(cell(group, OutlineColumn::size).toString(), "3 MB");
    EXPECT_EQ(cell(group, OutlineColumn::reclaimable).toString(), "1.5 MB");
    EXPECT_TRUE(cell(group, OutlineColumn::reclaimable, Qt::ForegroundRole).value<QColor>().isValid());
    // A group's name is cut at its end, while a copy's path, checked further down, is cut at its
    // start so that the last folder stays readable.
    EXPECT_EQ(cell(group, OutlineColumn::folder, DuplicateFoldersOutlineModel::elideRole).toInt(), Qt::ElideRight);
    EXPECT_FALSE(cell(group, OutlineColumn::folder, Qt::DecorationRole).isNull());
    EXPECT_TRUE(rows.hasChildren(group));

    const auto copy = rows.index(1, 0, group);
    EXPECT_EQ(cell(copy, OutlineColumn::folder).toString(), "/Volumes/Backup/site") << "the full path";
    EXPECT_TRUE(cell(copy, OutlineColumn::folder, Qt::ToolTipRole).toString().contains("/Volumes/Backup/site"));
    EXPECT_EQ(cell(copy, OutlineColumn::folder, DuplicateFoldersOutlineModel::elideRole).toInt(), Qt::ElideLeft);
    // The figures belong to the set as a whole, so a copy row answers with empty text in these
    // four columns.
    for (auto column : {OutlineColumn::copies, OutlineColumn::files, OutlineColumn::size, OutlineColumn::reclaimable})
        EXPECT_EQ(cell(copy, column).toString(), "");
    EXPECT_FALSE(rows.hasChildren(copy)) << "a copy row cannot be expanded";
    EXPECT_EQ(rows.rowCount(copy), 0);

    EXPECT_EQ(cell(rowWithID("root"), OutlineColumn::folder).toString(), "/");
    EXPECT_EQ(cell(rowWithID("none"), OutlineColumn::folder).toString(), "") << "no folders: an empty name";
}

TEST_F(OutlineOnItsOwn, TheMenuIsTheClickedRowsAndNoneOutsideTheRows)
{
    // Reclaimable 5 and 3 put g above h under the default order.
    view->update({folderGroup("g", {"/a/g", "/b/g"}, 5), folderGroup("h", {"/a/h", "/b/h"}, 3)}, 1, recordingMenu());
    auto& rows = view->outlineModel();
    const auto g = rowWithID("g");
    // The copy rows need a place on screen, since the rectangle of a row in a collapsed group is
    // empty and its centre would hit nothing.
    view->expand(g);
    // The current row is h while the clicks go to g, so a menu built for the selection would log
    // "h" and be noticed.
    view->setCurrentIndex(rowWithID("h"));

    // Four rows are showing, g with its two copies and then h, which leaves the bottom of a 400
    // pixel view empty.
    view->openMenu(QPoint(10, view->viewport()->height() - 5));
    EXPECT_TRUE(menuRequests.empty()) << "below the rows";
    EXPECT_EQ(view->contextMenu(), nullptr);

    view->openMenu(view->visualRect(rows.index(1, 0, g)).center());
    EXPECT_EQ(menuRequests, (std::vector<std::string>{"menu:g:/b/g"})) << "the clicked copy, not the selection";
    ASSERT_NE(view->contextMenu(), nullptr);
    view->contextMenu()->close();
    view->openMenu(view->visualRect(g).center());
    EXPECT_EQ(menuRequests.back(), "menu:g:-") << "a group row passes no folder";

    // A real right-click on an unselected row leaves the selection alone.
    QTest::mouseClick(view->viewport(), Qt::RightButton, {}, view->visualRect(g).center());
    EXPECT_EQ(view->currentIndex(), rowWithID("h"));
    // The click may or may not have brought up a menu of its own, so one is closed only if it is
    // there.
    if (view->contextMenu())
        view->contextMenu()->close();
}

TEST_F(OutlineOnItsOwn, TypeSelectMatchesFolderNamesOnly)
{
    view->update({folderGroup("music", {"/home/u/Music", "/backup/Music"}, 9),
                  folderGroup("photos", {"/home/u/Photos", "/backup/Photos"}, 5)},
                 1, recordingMenu());
    // Keyboard search goes through visible rows, so this group is opened to put its copy paths in
    // reach of the typed text.
    view->expand(rowWithID("photos"));
    view->setFocus();
    struct Case {
        const char* typed;
        std::string selected;  // group id, or "id:path" for a copy row; empty: nothing moves
    };
    const Case cases[] = {
        {"pho", "photos"},
        {"mus", "music"},
        {"backup", ""},   // a middle component of every copy's path
        {"/home", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Each case starts with no current row, so after a text that matches nothing the node is
        // still null.
        view->setCurrentIndex(QModelIndex());
        // Keys typed within Qt's input interval are joined into one search text. Without the pause
        // "mus" would be searched as "phomus"; the extra 50 ms makes sure the interval has run
        // out.
        QTest::qWait(QApplication::keyboardInputInterval() + 50);
        QTest::keyClicks(view.get(), QString::fromLatin1(c.typed));
        const auto* node = view->outlineModel().node(view->currentIndex());
        if (c.selected.empty()) {
            EXPECT_EQ(node, nullptr);
            continue;
        }
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->group->id, c.selected);
        EXPECT_FALSE(node->folder.has_value());
    }
    // Typed again from the group row, the same name finds its copy rows next.
    QTest::qWait(QApplication::keyboardInputInterval() + 50);
    view->setCurrentIndex(rowWithID("photos"));
    QTest::qWait(QApplication::keyboardInputInterval() + 50);
    // The search moves on from the current group row to its first copy, whose path ends in
    // "Photos". The match ignores case and looks at the last component, not at the start of the
    // path.
    QTest::keyClicks(view.get(), QStringLiteral("photos"));
    const auto* copy = view->outlineModel().node(view->currentIndex());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->folder.value_or(""), "/home/u/Photos");
}

}  // namespace

}  // namespace geminor::test
