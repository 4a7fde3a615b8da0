/*
 * Checks the pane that shows one set of copies: its header menu, row buttons, badges, figures,
 * folder marks and selection. Most tests make a set in memory, hand it to the fixture's own pane,
 * then read back the menu and button lists as data and run their actions. That pane works on the
 * window's model, so a flag or folder tree set on the model is what the next menu is built from.
 * Cleans, previews and record requests end in fixture members, and questions in the alert
 * recorder, where a test answers them by button index. The last two tests look at the pane inside
 * the window instead.
 */
#include <QClipboard>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <deque>

#include "AppTestSupport.h"
#include "app/Views/DetailPane.h"
#include "app/Views/ThumbnailView.h"
#include "model/CloneDetection.h"
#include "model/FolderTree.h"
#include "platform/FileManager.h"
#include "platform/VolumeInfo.h"
#include "support/LoopMount.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

namespace geminor::test {
namespace {

using app::ActionMenuItem;
using app::PathRowButton;
using Protection = DuplicatePath::ProtectionReason;

// Makes a copy from memory alone: nothing is read from or written to the path, and the size is a
// fixed 1,500,000 bytes whatever file may be there. Each call asks for an id of its own, which the
// selection tests compare by.
DuplicatePath copyAt(const std::string& path, bool primary = false, bool clone = false, Protection protection = {})
{
    DuplicatePath copy;
    copy.id = CopyID::make();
    copy.path = path;
    copy.fileSize = 1'500'000;
    copy.isPrimary = primary;
    copy.isClone = clone;
    copy.protection = std::move(protection);
    return copy;
}

// The primary is taken from the copies' own flags, and a set without a flagged copy gets none. The
// asset name is "photo.jpg" for each set made here, whatever its paths say, which is why the clean
// question names that file.
DuplicateGroup setOf(std::string id, std::vector<DuplicatePath> copies)
{
    std::optional<std::string> primary;
    for (const auto& copy : copies) {
        // If more than one copy is flagged, the last one wins.
        if (copy.isPrimary)
            primary = copy.path;
    }
    return makeDuplicateGroup(std::move(id), "photo.jpg", primary, std::move(copies));
}

// "Title" or "Title (off)" per row, "—" for a divider: one line shows a menu.
std::vector<std::string> describe(const std::vector<ActionMenuItem>& items)
{
    std::vector<std::string> rows;
    // A divider shows as a bare dash whatever its enabled flag says, so a menu's expected rows
    // need no "(off)" on dividers.
    for (const auto& item : items)
        rows.push_back(item.isDivider ? "—" : item.title.toStdString() + (item.enabled ? "" : " (off)"));
    return rows;
}

// The result points into the list that was passed in. Callers either keep the list in a variable
// or use the result within the same statement, while a temporary list is still alive. Null means
// no row has that title.
const ActionMenuItem* itemTitled(const std::vector<ActionMenuItem>& items, const QString& title)
{
    for (const auto& item : items) {
        if (item.title == title)
            return &item;
    }
    return nullptr;
}

// A pane of its own over the window's real model, with its own selection state
// and recorded cleans.
class DetailPaneTests : public WindowFixture {
protected:
    // The pane is built on first use, so a test that looks only at the window's own pane never
    // makes this one.
    app::DetailPane& pane()
    {
        if (!pane_) {
            app::DetailPane::Context context;
            context.model = view().sharedModel();
            // The pane gets a pointer to the fixture's state, not the window's, so selecting here
            // leaves the window's selection alone.
            context.state = &paneState;
            context.presenters.alerts = alerts;
            context.presenters.revealer = revealer;
            context.presenters.urls = urls;
            context.onPreview = [this](const std::string& path) { previewed.push_back(path); };
            context.onShowRecord = [this] { ++recordsShown; };
            // The clean callbacks only note what they were asked to do. No file is touched, so a
            // test can confirm a clean of paths that don't exist.
            context.cleanGroup = [this](const DuplicateGroup& group, std::optional<AppSettings::CleanupMode> mode) {
                cleanedGroups.push_back(group.id);
                quickCleanModes.push_back(mode);
            };
            context.cleanPath = [this](const std::string& path, const std::string& primary,
                                       std::optional<AppSettings::CleanupMode> mode) {
                cleanedPaths.emplace_back(path, primary);
                quickCleanModes.push_back(mode);
            };
            pane_ = std::make_unique<app::DetailPane>(std::move(context));
            // The height keeps the list's viewport far shorter than the 200 rows of the scrolling
            // test, which would otherwise have nothing to scroll.
            pane_->resize(900, 500);
        }
        return *pane_;
    }

    // Makes the set the model's current one too, so actions that re-read it find it.
    void show(const DuplicateGroup& group)
    {
        // The model comes first: a confirmed clean looks the set up there again when the answer
        // arrives, and finds nothing to clean if the set is missing.
        model().setDuplicateGroups({group});
        pane().setGroup(&group);
    }

    void TearDown() override
    {
        // The pane must go before the window's parts it refers to. Its callbacks also write to the
        // members declared after it, which would be destroyed ahead of it if it were left to the
        // fixture's destructor.
        pane_.reset();
        WindowFixture::TearDown();
    }

    app::WindowState paneState;
    std::unique_ptr<app::DetailPane> pane_;
    std::vector<std::string> previewed;
    int recordsShown = 0;
    std::vector<std::string> cleanedGroups;
    std::vector<std::pair<std::string, std::string>> cleanedPaths;
    std::vector<std::optional<AppSettings::CleanupMode>> quickCleanModes;
};

// The Clean All question's button counts the copies it cleans as a person
// says it: one duplicate, several duplicates.
TEST_F(DetailPaneTests, CleanAllButtonCountsItsDuplicatesInTheirNumber)
{
    struct Case {
        int duplicates;
        const char* button;
    };
    geminor::testing::TempFolder folder("geminor-clean-count");
    // A deque keeps references to its elements valid when it grows at the end, so adding the
    // second set doesn't move the first one. A vector could.
    std::deque<DuplicateGroup> groups;  // the pane keeps the one it shows
    for (const Case& c : {Case{1, "Clean 1 Duplicate"}, Case{3, "Clean 3 Duplicates"}}) {
        SCOPED_TRACE(c.button);
        // Each case has a folder named after its count, "1" or "3", since both write a
        // primary.jpg.
        const auto set = folder / std::to_string(c.duplicates);
        std::vector<DuplicatePath> copies{copyAt((set / "primary.jpg").string(), true)};
        // The count leaves out the primary: the case of 3 makes four files, the primary and copies
        // 0 to 2, and expects "Clean 3 Duplicates".
        for (int i = 0; i < c.duplicates; ++i)
            copies.push_back(copyAt((set / ("copy " + std::to_string(i) + ".jpg")).string()));
        for (const auto& copy : copies)
            geminor::testing::writeFile(copy.path, "the same photo");
        show(groups.emplace_back(setOf("ABCDEF012345678" + std::to_string(c.duplicates), copies)));
        // Drops the question of the case before, so that the size check below counts this one
        // alone.
        alerts->shown.clear();
        const auto items = pane().headerMenuItems();
        const auto* cleanAll = itemTitled(items, "Clean All Duplicates");
        ASSERT_NE(cleanAll, nullptr);
        cleanAll->action();
        ASSERT_EQ(alerts->shown.size(), 1u);
        // The confirming button is the last one in the question.
        EXPECT_EQ(alerts->shown.back().buttons.back().title.toStdString(), c.button);
        // Index 0 is the cancelling button, so no clean may be recorded for either case.
        alerts->pending(0);
    }
    EXPECT_TRUE(cleanedGroups.empty()) << "both questions were cancelled";
}

// Changing this flag on Linux needs a privilege ordinary users lack. A failed assertion leaves
// only this helper, not the test that called it; the test below checks the locked flag itself
// before relying on it.
void setImmutable(const std::string& path, bool on)
{
    ASSERT_EQ(geminor::testing::runProgram({"chattr", on ? "+i" : "-i", path}), 0) << path;
}

// Takes the clone and locked flags from a real file system rather than setting them by hand, then
// follows them into the header menu, the question and the locked row.
TEST_F(DetailPaneTests, ASetOnAnXfsImageOffersCleanAllForItsPlainCopiesOnly)
{
    // The image is 320 shifted left by 20 bits, which is 320 MiB. Without a mount the test is
    // skipped, not failed.
    geminor::testing::LoopMount xfs(geminor::testing::LoopMount::xfsWithReflink(), 320LL << 20);
    if (!xfs.mounted())
        GTEST_SKIP() << xfs.reason();
    // All five files hold the same 262,144 bytes, so contents can't tell the clone from a plain
    // copy; only shared blocks can.
    const std::string contents(256 * 1024, 'q');
    const std::string primaryPath = xfs / "primary.jpg";
    const std::string clonePath = xfs / "clone.jpg";
    const std::string lockedPath = xfs / "locked.jpg";
    geminor::testing::writeFile(primaryPath, contents);
    // This copy shares the primary's blocks, while the files written below get their own.
    ASSERT_TRUE(platform::FileManager::cloneFile(primaryPath, clonePath).ok());
    for (const char* name : {"locked.jpg", "a.jpg", "b.jpg"})
        geminor::testing::writeFile(xfs / name, contents);
    // The flag goes on after the contents are written, because an immutable file can't be opened
    // for writing.
    setImmutable(lockedPath, true);

    // The flags as the disk tells them: shared blocks and the immutable flag.
    std::vector<DuplicatePath> copies;
    for (const char* name : {"primary.jpg", "clone.jpg", "locked.jpg", "a.jpg", "b.jpg"}) {
        const std::string path = xfs / name;
        const auto key = firstBlockKey(path);
        // The primary would match its own block, so it is ruled out first. The check that a key
        // exists keeps two files without one from passing as clones of each other.
        const bool clone = path != primaryPath && key && key == firstBlockKey(primaryPath);
        copies.push_back(copyAt(path, path == primaryPath, clone,
                                platform::isImmutable(path) ? Protection::locked() : Protection::none()));
    }
    // Stops here if the disk didn't report the flags, since the counts below depend on them.
    ASSERT_TRUE(copies[1].isClone);
    ASSERT_EQ(copies[2].protection.kind, Protection::Kind::locked);
    const auto group = setOf("0123456789ABCDEF", copies);
    show(group);

    EXPECT_EQ(pane().figureTexts().front(), "5 copies");
    // Only the last eight characters of the sixteen in the id are shown.
    EXPECT_EQ(pane().assetLabel()->text(), QString::fromUtf8("Asset: …89ABCDEF"));
    const auto items = pane().headerMenuItems();
    const auto* cleanAll = itemTitled(items, "Clean All Duplicates");
    ASSERT_NE(cleanAll, nullptr);
    EXPECT_TRUE(cleanAll->enabled);

    cleanAll->action();
    ASSERT_EQ(alerts->shown.size(), 1u);
    const auto& alert = alerts->shown.back();
    EXPECT_EQ(alert.title, "Clean All Duplicates?");
    // Five copies less the primary, the clone and the locked one leave a.jpg and b.jpg, hence 2.
    EXPECT_EQ(alert.message, "Clean 2 duplicate(s) of \"photo.jpg\"? The primary copy will be kept.");
    ASSERT_EQ(alert.buttons.size(), 2u) << "no Don't Ask Again here";
    EXPECT_EQ(alert.buttons[1].title, "Clean 2 Duplicates");
    alerts->pending(1);
    EXPECT_EQ(cleanedGroups, std::vector<std::string>{group.id});

    // The locked copy's row: badge, blocked clean button.
    const auto buttons = app::pathRowButtons(copies[2], group, pane().flags());
    // A plain or protected copy has the clean button third, after star and pencil. A clone has no
    // clean button, so this index would not fit its row.
    ASSERT_EQ(buttons.size(), 5u);
    EXPECT_EQ(buttons[2].kind, PathRowButton::Kind::clean);
    EXPECT_FALSE(buttons[2].enabled);
    EXPECT_EQ(buttons[2].toolTip, "Cleanup blocked — file is protected");
    // An immutable file can't be deleted, so the flag comes off once the checks are done.
    setImmutable(lockedPath, false);
}

// Runs four shapes of set, each idle and while promoting, eight menus in all. The shape decides
// whether the clean row is there; the running action only decides whether it is enabled.
TEST_F(DetailPaneTests, HeaderMenuFollowsTheSetsShapeAndTheRunningAction)
{
    const auto primary = copyAt("/m/a.jpg", true);
    struct Shape {
        const char* name;
        DuplicateGroup group;
        std::vector<std::string> idle;
    };
    const std::vector<std::string> withClean = {"Preview", "Open with Default App", "Show Primary in Files", "—",
                                                "Clean All Duplicates", "—", "Show Asset Record", "Copy Asset Name",
                                                "Copy All Paths"};
    // Without a copy to clean, the row goes together with one divider, so two dividers never stand
    // side by side.
    const std::vector<std::string> withoutClean = {"Preview", "Open with Default App", "Show Primary in Files", "—",
                                                   "Show Asset Record", "Copy Asset Name", "Copy All Paths"};
    const Shape shapes[] = {
        {"no paths", setOf("EMPTY1", {}), {"—", "Show Asset Record", "Copy Asset Name", "Copy All Paths"}},
        {"no primary", setOf("NOPRIM", {copyAt("/m/a.jpg"), copyAt("/m/b.jpg")}), withoutClean},
        {"only clones and protected",
         setOf("CLONES", {primary, copyAt("/m/c.jpg", false, true),
                          copyAt("/m/x.photoslibrary/d.jpg", false, false, Protection::protectedContainer("photoslibrary")),
                          copyAt("/m/e.jpg", false, false, Protection::locked())}),
         withoutClean},
        {"cleanable", setOf("CLEANS", {primary, copyAt("/m/b.jpg")}), withClean},
    };
    for (const auto& shape : shapes) {
        for (bool running : {false, true}) {
            SCOPED_TRACE(std::string(shape.name) + (running ? ", promoting" : ""));
            model().isPromoting.set(running);
            show(shape.group);
            // Works on a copy, as the idle rows are used again for the second pass.
            auto expected = shape.idle;
            for (auto& row : expected) {
                if (row == "Clean All Duplicates" && running)
                    row += " (off)";
            }
            EXPECT_EQ(describe(pane().headerMenuItems()), expected);
        }
    }
    // The flag lives in the shared model and would stay on for the checks that follow.
    model().isPromoting.set(false);

    // No copies: no thumbnail and "0 copies"; a short id shows whole.
    show(shapes[0].group);
    // This pane is never shown here, so a plain visibility check would be false for any child.
    // Asking relative to the pane tells whether the thumbnail itself was hidden.
    EXPECT_FALSE(pane().headerThumbnail()->isVisibleTo(&pane()));
    EXPECT_EQ(pane().figureTexts().front(), "0 copies");
    EXPECT_EQ(pane().assetLabel()->text(), QString::fromUtf8("Asset: …EMPTY1"));

    // Copy All Paths: one line per copy, no final line feed.
    show(setOf("THREE1", {primary, copyAt("/m/b.jpg"), copyAt("/m/c d.jpg")}));
    itemTitled(pane().headerMenuItems(), "Copy All Paths")->action();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "/m/a.jpg\n/m/b.jpg\n/m/c d.jpg");
    itemTitled(pane().headerMenuItems(), "Show Asset Record")->action();
    EXPECT_EQ(recordsShown, 1);
}

// Tries seven roles under three states. The expected rows are worked out from the role's flags and
// the running action, so the conditions below state the rules for buttons and menu rows.
TEST_F(DetailPaneTests, PathRowsOfferButtonsAndMenuRowsByRoleAndRunningAction)
{
    struct Role {
        const char* name;
        DuplicatePath copy;
        const char* symbol;  // the badges, in order
        std::vector<std::string> badges;
    };
    // The checks after the loop pick roles by position: 3 is locked, 4 the photos library, 5 the
    // music library and 6 the plain copy. Add new roles at the end.
    const Role roles[] = {
        {"primary", copyAt("/m/a.jpg", true), "star.fill", {"PRIMARY"}},
        {"clone", copyAt("/m/c.jpg", false, true), "", {"CLONE"}},
        {"primary clone", copyAt("/m/pc.jpg", true, true), "", {"PRIMARY", "CLONE"}},
        {"locked", copyAt("/m/l.jpg", false, false, Protection::locked()), "", {"LOCKED"}},
        {"photos library", copyAt("/m/x.photoslibrary/p.jpg", false, false, Protection::protectedContainer("photoslibrary")),
         "", {"PROTECTED"}},
        {"music library", copyAt("/m/y.musiclibrary/p.jpg", false, false, Protection::protectedContainer("musiclibrary")),
         "", {"PROTECTED"}},
        {"plain", copyAt("/m/b.jpg"), "", {}},
    };
    struct Flags {
        const char* name;
        bool cleaningUp;
        bool promoting;
    };
    const Flags flagCases[] = {{"idle", false, false}, {"cleaning up", true, false}, {"promoting", false, true}};
    for (const auto& role : roles) {
        // The companion copy is primary exactly when the role's copy isn't, so each set has one
        // primary.
        auto copies = std::vector<DuplicatePath>{copyAt("/m/first.jpg", !role.copy.isPrimary), role.copy};
        auto group = setOf("ROLES1", copies);
        group.primaryPath = role.copy.isPrimary ? role.copy.path : copies.front().path;
        show(group);
        const auto& copy = group.paths[1];
        for (const auto& flags : flagCases) {
            SCOPED_TRACE(std::string(role.name) + ", " + flags.name);
            model().isCleaningUp.set(flags.cleaningUp);
            model().isPromoting.set(flags.promoting);

            std::vector<std::string> badges;
            for (const auto& badge : app::pathRowBadges(copy))
                badges.push_back(badge.text.toStdString());
            EXPECT_EQ(badges, role.badges);

            const bool blocked = copy.protection.kind != Protection::Kind::none;
            std::vector<std::string> buttons;
            // Flattens a button to its symbol, "(off)" if disabled, and the tooltip for the clean
            // button only. An idle locked copy gives "sparkles (off) Cleanup blocked — file is
            // protected".
            for (const auto& button : app::pathRowButtons(copy, group, pane().flags()))
                buttons.push_back(button.symbol + (button.enabled ? "" : " (off)") +
                                  (button.kind == PathRowButton::Kind::clean ? " " + button.toolTip.toStdString() : ""));
            std::vector<std::string> expectedButtons;
            if (!copy.isPrimary) {
                // A running cleanup turns off promoting and renaming, but a running promotion
                // doesn't; only the clean button is off during both.
                const std::string editable = flags.cleaningUp ? " (off)" : "";
                expectedButtons = {"star" + editable, "pencil" + editable};
                if (!copy.isClone)
                    expectedButtons.push_back(
                        std::string("sparkles") + (blocked || flags.cleaningUp || flags.promoting ? " (off)" : "") + " " +
                        (blocked ? "Cleanup blocked — file is protected"
                                 : app::ContentView::cleanupModeDescription().toStdString()));
                // These two stay enabled during either action, as they change nothing on disk.
                expectedButtons.push_back("magnifyingglass");
                expectedButtons.push_back("sidebar.squares.right");
            }
            EXPECT_EQ(buttons, expectedButtons);

            // "Go to Folder" is off in each case because nothing here puts /m into the model's
            // folder tree.
            std::vector<std::string> menu = {"Preview", "Open with Default App", "Show in Files", "Go to Folder (off)",
                                             "—"};
            const std::string editable = flags.cleaningUp ? " (off)" : "";
            if (!copy.isPrimary)
                menu.push_back("Promote to Primary" + editable);
            menu.push_back("Rename..." + editable);
            // A protected copy keeps its clean row, disabled, while a primary or a clone has none.
            if (!copy.isPrimary && !copy.isClone)
                menu.push_back(std::string("Clean Selected Duplicate") +
                               (blocked || flags.cleaningUp || flags.promoting ? " (off)" : ""));
            menu.push_back("—");
            menu.push_back("Copy Path");
            menu.push_back("Copy Filename");
            EXPECT_EQ(describe(pane().rowMenuItems(copy)), menu);
        }
    }
    model().isCleaningUp.set(false);
    model().isPromoting.set(false);

    // Badge symbols and tooltips of the protections.
    EXPECT_EQ(app::pathRowBadges(roles[3].copy).front().toolTip, "File is locked (immutable) — cleanup is blocked");
    EXPECT_EQ(app::pathRowBadges(roles[4].copy).front().symbol, "photo.on.rectangle");
    EXPECT_EQ(app::pathRowBadges(roles[5].copy).front().symbol, "music.note");
    EXPECT_EQ(app::pathRowBadges(roles[4].copy).front().toolTip,
              "File is inside a protected library — cleanup is blocked");

    // The shortcuts are shown beside their rows.
    const auto items = pane().rowMenuItems(roles[6].copy);
    // The plain copy serves here because a primary has no "Promote to Primary" row to look up.
    EXPECT_EQ(itemTitled(items, "Show in Files")->shortcut, QKeySequence("Ctrl+R"));
    EXPECT_EQ(itemTitled(items, "Promote to Primary")->shortcut, QKeySequence("Ctrl+P"));
    EXPECT_EQ(itemTitled(items, "Rename...")->shortcut, QKeySequence("Ctrl+E"));
    EXPECT_EQ(itemTitled(items, "Copy Path")->shortcut, QKeySequence("Ctrl+Shift+C"));
}

TEST_F(DetailPaneTests, GoToFolderAndCleanActOnTheCurrentSet)
{
    EXPECT_EQ(app::containingFolder("/x"), "/");
    EXPECT_EQ(app::containingFolder("/a/b/c.jpg"), "/a/b");
    // A bare name without a slash gives the root, not an empty string.
    EXPECT_EQ(app::containingFolder("name"), "/");

    auto group = setOf("CURRENT", {copyAt("/m/a.jpg", true), copyAt("/m/sub/b.jpg")});
    show(group);
    FolderTree folders;
    // Only /m/sub is counted in the tree, so the row is enabled for b.jpg and off for a.jpg, whose
    // folder /m is not listed.
    folders.counts["/m/sub"] = 1;
    model().folderTree.set(folders);
    EXPECT_TRUE(itemTitled(pane().rowMenuItems(group.paths[1]), "Go to Folder")->enabled);
    EXPECT_FALSE(itemTitled(pane().rowMenuItems(group.paths[0]), "Go to Folder")->enabled);

    // Confirmed clean of one copy: "Clean Duplicate?", then the model's set
    // as it is at the answer.
    auto clean = itemTitled(pane().rowMenuItems(group.paths[1]), "Clean Selected Duplicate")->action;
    // The action was copied out of its menu row, so it outlives the temporary list and can be run
    // a second time below.
    clean();
    ASSERT_FALSE(alerts->shown.empty());
    EXPECT_EQ(alerts->shown.back().title, "Clean Duplicate?");
    EXPECT_EQ(alerts->shown.back().message, "Clean \"b.jpg\"? The primary copy will be kept.");
    alerts->pending(1);
    ASSERT_EQ(cleanedPaths.size(), 1u);
    EXPECT_EQ(cleanedPaths[0], std::make_pair(std::string("/m/sub/b.jpg"), std::string("/m/a.jpg")));

    // The set is gone by the time the user answers: nothing is cleaned.
    clean();
    // The set vanishes between question and answer. The answer is again the confirming button, yet
    // the count of cleaned paths must stay at 1.
    model().setDuplicateGroups({});
    alerts->pending(1);
    EXPECT_EQ(cleanedPaths.size(), 1u);
}

// A file counts as in the selected folder if it lies below it and no other source root nested in
// that folder holds it.
TEST_F(DetailPaneTests, MarksOnlyCopiesInTheSelectedFolderOutsideNestedRoots)
{
    auto group = setOf("FOLDERS", {copyAt("/data/a.jpg", true), copyAt("/data/photos/b.jpg"), copyAt("/other/c.jpg"),
                                   copyAt("/data/more/d.jpg")});
    show(group);
    FolderTree folders;
    folders.sourceRoots = {"/data", "/data/photos", "/other"};
    model().folderTree.set(folders);
    struct Case {
        std::optional<std::string> folder;
        std::vector<bool> marked;
    };
    // With "/data" selected, a.jpg and d.jpg are marked, b.jpg belongs to the nested root
    // /data/photos, and c.jpg lies elsewhere. With "/" selected, each file falls under one of the
    // three roots, so none is marked.
    const Case cases[] = {
        {std::nullopt, {false, false, false, false}},
        {"/data", {true, false, false, true}},
        {"/", {false, false, false, false}},
        {"/data/photos", {false, true, false, false}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.folder.value_or("none"));
        model().selectedFolder.set(entry.folder);
        std::vector<bool> marked;
        for (const auto& copy : group.paths)
            marked.push_back(pane().isInSelectedFolder(copy));
        EXPECT_EQ(marked, entry.marked);
    }
    // With "/" selected, a file outside every nested root is marked.
    folders.sourceRoots = {"/data/photos"};
    model().folderTree.set(folders);
    model().selectedFolder.set(std::string("/"));
    // With /data/photos the only root left, a.jpg lies outside it and is marked, while b.jpg is
    // still held by it.
    EXPECT_TRUE(pane().isInSelectedFolder(group.paths[0]));
    EXPECT_FALSE(pane().isInSelectedFolder(group.paths[1]));
    model().selectedFolder.set(std::nullopt);
}

TEST_F(DetailPaneTests, ARowClickSelectsItAndTheSelectionScrollsIntoView)
{
    // Copy 0 is the primary and the loop adds 1 to 199, so a copy's index is also the number in
    // its file name.
    std::vector<DuplicatePath> copies{copyAt("/m/0.jpg", true)};
    for (int index = 1; index < 200; ++index)
        copies.push_back(copyAt("/m/" + std::to_string(index) + ".jpg"));
    const auto group = setOf("MANY", copies);
    show(group);
    pane().show();
    // Row rectangles mean something only once the shown list has been laid out.
    settle(50);
    auto* list = pane().copiesList();
    EXPECT_EQ(list->focusPolicy(), Qt::NoFocus);

    const QRect second = list->visualRect(list->model()->index(1, 0));
    // The middle of the row is clear of the thumbnail, so this click selects. It must also make
    // the path list the active pane.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(second.center().x(), second.center().y()));
    EXPECT_EQ(paneState.selectedPathID.value(), group.paths[1].id);
    EXPECT_EQ(paneState.activePane.value(), app::FocusPane::pathList);

    // A click on the row's thumbnail previews that copy instead.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(second.left() + 30, second.top() + 30));
    EXPECT_EQ(previewed, std::vector<std::string>{group.paths[1].path});

    // Sets the selection through the state, not by a click, so the list has to follow a change
    // made elsewhere.
    paneState.selectedPathID.set(group.paths[150].id);
    ASSERT_TRUE(waitFor([&] {
        const QRect row = list->visualRect(list->model()->index(150, 0));
        // The row must end up near the middle, not merely in view. In a viewport 400 high with
        // rows of 60, its centre has to lie between 140 and 260.
        return std::abs(row.center().y() - list->viewport()->height() / 2) <= row.height();
    }, geminor::testing::kPatience));

    // A rename from a row opens the window's rename sheet for that copy.
    pane().requestRename(group.paths[3].path);
    EXPECT_EQ(paneState.renamePath.value(), "/m/3.jpg");
    // The new name starts as the file name alone, without its folder.
    EXPECT_EQ(paneState.renameNewName.value(), "3.jpg");
    EXPECT_TRUE(paneState.showRenameSheet.value());
}

TEST_F(DetailPaneTests, TheWindowShowsTheSelectedSetInItsPane)
{
    const auto& group = groupNamed("beach.jpg");
    select("beach.jpg");
    auto* pane = view().detailView();
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->isVisible());
    EXPECT_EQ(pane->figureTexts().front(), QString("%1 copies").arg(group.paths.size()));
    EXPECT_EQ(pane->copiesList()->model()->rowCount(), int(group.paths.size()));
    EXPECT_EQ(pane->nameLabel()->text(), QString::fromStdString(group.assetName));

    // A refresh rebuilds every copy with a new id; the selected copy stays selected.
    ASSERT_GE(group.paths.size(), 2u);
    // The path and old id are saved before the refresh, because the set they come from is rebuilt
    // by it.
    const auto chosen = group.paths[1].path;
    state().selectedPathID.set(group.paths[1].id);
    const auto oldID = group.paths[1].id;
    model().refreshDuplicates();
    ASSERT_TRUE(waitFor([&] {
        const auto* copy = view().selectedPath();
        // A changed id shows that the refresh has arrived. Comparing paths at once would pass on
        // the old copy too.
        return copy != nullptr && copy->id != oldID;
    }));
    EXPECT_EQ(view().selectedPath()->path, chosen);
}

}  // namespace
}  // namespace geminor::test

namespace geminor::test {

// The header's counts agree with their nouns.
TEST_F(DetailPaneTests, TheFiguresAgreeInNumber)
{
    // Copies include the primary and duplicates don't, so 2 copies make "1 duplicate" and 4 make
    // "3 duplicates".
    struct Case {
        const char* set;
        const char* copies;
        const char* duplicates;
    };
    for (const Case& c : std::vector<Case>{{"report.txt", "2 copies", "1 duplicate"},
                                           {"beach.jpg", "4 copies", "3 duplicates"}}) {
        SCOPED_TRACE(c.set);
        select(c.set);
        const auto figures = view().detailView()->figureTexts();
        // Stops before the two lookups below if the pane shows fewer figures.
        ASSERT_GE(figures.size(), 2);
        EXPECT_EQ(figures[0].toStdString(), c.copies);
        EXPECT_EQ(figures[1].toStdString(), c.duplicates);
    }
}

}  // namespace geminor::test
