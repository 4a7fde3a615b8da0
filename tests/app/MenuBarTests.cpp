/*
 * Drives the application's menus and compares what they offer and do with the state of the model,
 * the view and the fixture's recorders. The first two tests need no fixture: one reads a menu bar
 * built on a bare window, the other checks the help address. The rest run on a WindowFixture with
 * scanned sets: they choose a set and a copy, find a command by its visible title, trigger it, and
 * read the result from state(), the clipboard or a recorder. Enabled states and titles follow the
 * model on a later turn, so they are read after settle() or waitFor().
 */
#include "AppTestSupport.h"
#include "cleanup/CleanupReport.h"
#include "foundation/SettingsManager.h"
#include "support/WaitUntil.h"

#include <QClipboard>
#include <QLineEdit>
#include <QUrl>
#include <QVBoxLayout>

#include <iterator>

namespace geminor::test {

namespace {

// One expected command. Empty keys mean that the action has no shortcut, and an ampersand in menu
// is part of the title as Qt stores it.
struct Row {
    const char* menu;
    const char* title;
    const char* keys;
    bool enabledBeforeSync;
};

// Every command of the menu bar, in order, with its keys and its state
// before the main window has synchronised the bridge.
const std::vector<Row> menuRows = {
    {"&File", "Import Herdline Duplicate Set\u2026", "Ctrl+Shift+I", true},
    {"&File", "Export Duplicates Report\u2026", "", false},
    {"&File", "Show Cleanup Reports in Files", "", true},
    {"&File", "Connect to NAS Helper\u2026", "", true},
    {"&File", "Settings...", "Ctrl+,", true},
    {"&File", "Quit", "Ctrl+Q", true},
    {"&Edit", "Copy", "Ctrl+C", false},
    {"&Edit", "Copy Filename", "", false},
    {"&Edit", "Copy Path", "Ctrl+Shift+C", false},
    {"&Edit", "Show in Files", "Ctrl+R", false},
    {"&Edit", "Rename...", "Ctrl+E", false},
    {"&Edit", "Promote to Primary", "Ctrl+P", false},
    {"&Edit", "Clean Selected Duplicate", "Ctrl+Backspace", false},
    {"&View", "Hide Sidebar", "Ctrl+Shift+S", true},
    {"&View", "Previous Group", "Ctrl+Up", true},
    {"&View", "Next Group", "Ctrl+Down", true},
    {"&View", "Previous File", "Ctrl+Shift+Up", true},
    {"&View", "Next File", "Ctrl+Shift+Down", true},
    {"&Window", "Show Main Window", "Ctrl+0", true},
    {"&Help", "Geminor Help", "F1", true},
    {"&Help", "Check for Updates...", "", false},
    {"&Help", "About Geminor", "", true},
};

}  // namespace

// Before any window synchronised the bridge: the titles, keys and states of
// the table, and every bridge command does nothing.
TEST(MenuBar, CommandsBeforeTheFirstSynchronisation)
{
    // The bridge is shared by the whole process, so what an earlier test synchronised into it has
    // to go before the initial states can be read.
    app::MenuActionBridge::shared().resetForTesting();
    QMainWindow window;
    app::MenuCommands commands;
    // The table expects Check for Updates... to be disabled, which depends on this answer.
    commands.canCheckForUpdates = [] { return false; };
    new app::AppMenus(window, app::MenuActionBridge::shared(), commands);

    std::vector<Row> found;
    std::vector<QAction*> actions;
    for (auto* menuAction : window.menuBar()->actions()) {
        for (auto* action : menuAction->menu()->actions()) {
            // Separators are left out of the comparison, so the table fixes the order of the
            // commands but not where the dividing lines stand.
            if (action->isSeparator())
                continue;
            actions.push_back(action);
        }
    }
    // Fatal on a mismatch, because the loop below uses one index for both lists and would read
    // past the end of the shorter one.
    ASSERT_EQ(actions.size(), menuRows.size());
    for (std::size_t index = 0; index < menuRows.size(); ++index) {
        const auto& row = menuRows[index];
        auto* action = actions[index];
        SCOPED_TRACE(row.title);
        EXPECT_EQ(action->text().toStdString(), row.title);
        // The default text form of a key sequence is the portable one, so "Ctrl+Shift+I" compares
        // equal under any locale, and an action without keys gives the empty string of the table.
        EXPECT_EQ(action->shortcut().toString().toStdString(), row.keys);
        EXPECT_EQ(action->isEnabled(), row.enabledBeforeSync);
        // The menu is reached through the action's parent, so each action has to be a child of the
        // menu that shows it. The assertion protects the title lookup below.
        auto* menu = qobject_cast<QMenu*>(action->parent());
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->title().toStdString(), row.menu);
    }
    for (auto* action : actions) {
        // One command that is enabled before synchronisation and one that is disabled.
        if (action->text() == "Next Group" || action->text() == "Clean Selected Duplicate")
            action->trigger();  // a no-op closure, and nothing that crashes
    }
}

// Help opens the help page only on a bare host name, as https.
TEST(MenuBar, HelpPageAddress)
{
    // A null url means that the host must be refused and no address comes back.
    struct Case {
        const char* host;
        const char* url;
    };
    // Dots, digits and inner hyphens are accepted. An empty name, a path or query, a user part, a
    // port, a leading hyphen and a whole URL are each refused, so nothing but a host name can
    // shape the address.
    for (const Case& c : std::vector<Case>{{"www.norvale.app", "https://www.norvale.app/geminor/help.html"},
                                           {"help-1.example.org", "https://help-1.example.org/geminor/help.html"},
                                           {"", nullptr},
                                           {"evil.example/x?", nullptr},
                                           {"user@host", nullptr},
                                           {"host:8080", nullptr},
                                           {"-host", nullptr},
                                           {"file:///etc", nullptr}}) {
        SCOPED_TRACE(c.host);
        auto url = app::helpPageUrl(QString::fromUtf8(c.host));
        if (c.url == nullptr) {
            EXPECT_FALSE(url.has_value());
        } else {
            ASSERT_TRUE(url.has_value());
            EXPECT_EQ(url->toString().toStdString(), c.url);
        }
    }
}

using MenuSync = WindowFixture;

// The enabled states after synchronisations over the scanned sets.
TEST_F(MenuSync, EnabledStatesFollowTheSelectionAndTheRunningWork)
{
    // Which copy of the set the case selects; noCopy leaves the set selected without one.
    enum class Pick { noCopy, primary, plainCopy, libraryCopy };
    // The six flags are the expected states of Copy Filename, Copy Path, Show in Files, Rename...,
    // Promote to Primary and Clean Selected Duplicate, in that order. A null work leaves the model
    // idle.
    struct Case {
        const char* what;
        const char* set;
        Pick pick;
        std::function<void(GeminorModel&)> work;
        bool copyFilename, copyPath, reveal, rename, promote, clean;
    };
    // The rows differ in few flags on purpose. A copy in a photo library may be promoted but not
    // cleaned; a running cleanup blocks rename, promote and clean, while a running promotion
    // blocks clean alone. Without a copy, Copy Filename still works because it can give the set's
    // asset name.
    const std::vector<Case> cases = {
        {"set without copy", "report.txt", Pick::noCopy, nullptr, true, false, false, false, false, false},
        {"primary", "report.txt", Pick::primary, nullptr, true, true, true, true, false, false},
        {"plain copy", "beach.jpg", Pick::plainCopy, nullptr, true, true, true, true, true, true},
        {"copy in a photo library", "beach.jpg", Pick::libraryCopy, nullptr, true, true, true, true, true, false},
        {"cleanup running", "image.bin", Pick::plainCopy, [](GeminorModel& m) { m.isCleaningUp.set(true); }, true,
         true, true, false, false, false},
        {"only a promotion running", "image.bin", Pick::plainCopy, [](GeminorModel& m) { m.isPromoting.set(true); },
         true, true, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Neighbouring rows use the same set, so the selection is emptied first and each row
        // starts from no set.
        state().selectedGroupID.set(std::nullopt);
        select(c.set);
        const auto& group = groupNamed(c.set);
        std::optional<CopyID> pick;
        for (const auto& copy : group.paths) {
            // The trailing slash makes this match files inside a library folder, not a file whose
            // own name ends that way.
            const bool inLibrary = copy.path.find(".photoslibrary/") != std::string::npos;
            // The search runs through all copies, so the last match wins. With noCopy no condition
            // holds and pick stays empty.
            if ((c.pick == Pick::primary && copy.isPrimary) ||
                (c.pick == Pick::plainCopy && !copy.isPrimary && !inLibrary) ||
                (c.pick == Pick::libraryCopy && !copy.isPrimary && inLibrary))
                pick = copy.id;
        }
        // Without this check, a set lacking the wanted kind of copy would silently be tested as if
        // no copy were selected.
        ASSERT_EQ(pick.has_value(), c.pick != Pick::noCopy);
        // Replaces the primary that choosing a set selects by itself; for noCopy it clears that
        // selection.
        state().selectedPathID.set(pick);
        if (c.work)
            c.work(model());
        // The menus follow on a later turn; a loaded machine may need more than a few.
        waitFor(
            [&] {
                // All six states have to agree at the same moment, since single commands may
                // already match the row while the menus still show the previous one.
                return command("Copy Filename")->isEnabled() == c.copyFilename &&
                       command("Copy Path")->isEnabled() == c.copyPath &&
                       command("Show in Files")->isEnabled() == c.reveal &&
                       command("Rename...")->isEnabled() == c.rename &&
                       command("Promote to Primary")->isEnabled() == c.promote &&
                       command("Clean Selected Duplicate")->isEnabled() == c.clean;
            },
            geminor::testing::kPatience);
        // The result of the wait is not used. After a timeout these separate checks tell which
        // command has the wrong state.
        EXPECT_EQ(command("Copy Filename")->isEnabled(), c.copyFilename);
        EXPECT_EQ(command("Copy Path")->isEnabled(), c.copyPath);
        EXPECT_EQ(command("Show in Files")->isEnabled(), c.reveal);
        EXPECT_EQ(command("Rename...")->isEnabled(), c.rename);
        EXPECT_EQ(command("Promote to Primary")->isEnabled(), c.promote);
        EXPECT_EQ(command("Clean Selected Duplicate")->isEnabled(), c.clean);
        // Export depends on sets having been found, so neither the selected copy nor running work
        // may switch it off.
        EXPECT_TRUE(command("Export Duplicates Report\u2026")->isEnabled());
        // Both flags are cleared whichever one the row set, and the menus get time to follow, so
        // the next row starts idle.
        model().isCleaningUp.set(false);
        model().isPromoting.set(false);
        settle();
    }
}

// Selecting a set alone is enough for a copy to be selected too. As that copy is the primary, it
// can be renamed, but neither promoted nor cleaned.
TEST_F(MenuSync, SelectingASetSelectsItsPrimaryFirst)
{
    select("report.txt");
    const auto* path = view().selectedPath();
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(path->isPrimary);
    EXPECT_FALSE(command("Clean Selected Duplicate")->isEnabled());
    EXPECT_FALSE(command("Promote to Primary")->isEnabled());
    EXPECT_TRUE(command("Rename...")->isEnabled());
}

// One command carries two titles, and the title names what the next trigger will do. It is
// therefore looked up again after each change instead of being kept under its old title.
TEST_F(MenuSync, SidebarCommandOffersTheOtherState)
{
    EXPECT_EQ(command("Hide Sidebar") != nullptr, true);
    command("Hide Sidebar")->trigger();
    settle();
    EXPECT_FALSE(model().showFolderSidebar().value());
    // A missing title gives null here, so this has to hold before the command is triggered.
    ASSERT_NE(command("Show Sidebar"), nullptr);
    command("Show Sidebar")->trigger();
    settle();
    EXPECT_TRUE(model().showFolderSidebar().value());
    EXPECT_NE(command("Hide Sidebar"), nullptr);
}

using MenuActions = WindowFixture;

// Walks three sets: from no selection to the first, the second and the third, where a further Next
// Group stays, then back to the second, groups[1]. The selection is read straight after each
// trigger, so navigation has to take effect within the call.
TEST_F(MenuActions, NavigationStopsAtTheEnds)
{
    const auto& groups = model().filteredGroups.value();
    // With nothing selected, Next Group takes the first set.
    command("Next Group")->trigger();
    EXPECT_EQ(state().selectedGroupID.value(), groups.front()->id);
    command("Next Group")->trigger();
    command("Next Group")->trigger();
    EXPECT_EQ(state().selectedGroupID.value(), groups.back()->id);
    command("Next Group")->trigger();
    EXPECT_EQ(state().selectedGroupID.value(), groups.back()->id) << "no wrap at the end";
    command("Previous Group")->trigger();
    EXPECT_EQ(state().selectedGroupID.value(), groups[1]->id);

    // The set's first copy is selected with it; Previous File stays there.
    const auto& paths = view().selectedGroup()->paths;
    // Moving to another set also moves the selected copy, so the file commands start from the
    // front of the new set and not from a copy of the old one.
    EXPECT_EQ(state().selectedPathID.value(), paths.front().id);
    command("Previous File")->trigger();
    EXPECT_EQ(state().selectedPathID.value(), paths.front().id);
    command("Next File")->trigger();
    EXPECT_EQ(state().selectedPathID.value(), paths[1].id);
    command("Next File")->trigger();
    EXPECT_EQ(state().selectedPathID.value(), paths.back().id) << "no wrap at the end";
}

// While duplicate folders are shown, the four navigation commands must leave the file selection as
// it was, so it is still there on return.
TEST_F(MenuActions, NavigationDoesNothingInFolderMode)
{
    select("report.txt");
    // Both values are copied before the mode changes, so a selection lost by the switch itself
    // would fail the test as well.
    const auto group = state().selectedGroupID.value();
    const auto copy = state().selectedPathID.value();
    model().setShowsDuplicateFolders(true);
    for (const char* title : {"Next Group", "Previous Group", "Next File", "Previous File"}) {
        SCOPED_TRACE(title);
        command(title)->trigger();
        EXPECT_EQ(state().selectedGroupID.value(), group);
        EXPECT_EQ(state().selectedPathID.value(), copy);
    }
    model().setShowsDuplicateFolders(false);
}

// The filter hides the selected set, which leaves the view without a selected group. Next Group
// then behaves as it does with no selection and takes the first visible set, here the only one.
TEST_F(MenuActions, NextGroupAfterTheSelectionWasFilteredAwayTakesTheFirstSet)
{
    select("beach.jpg");
    model().setSelectedFileExtensions({"txt"});
    // The filtered list is published later, so the view is read only once the single txt set is
    // left.
    ASSERT_TRUE(waitFor([this] { return model().filteredGroups.value().size() == 1; }));
    settle();
    EXPECT_EQ(view().selectedGroup(), nullptr) << "a hidden set is never the selected one";
    EXPECT_FALSE(command("Copy Filename")->isEnabled());
    EXPECT_TRUE(command("Export Duplicates Report\u2026")->isEnabled()) << "sets were found";
    command("Next Group")->trigger();
    EXPECT_EQ(state().selectedGroupID.value(), groupNamed("report.txt").id);
}

TEST_F(MenuActions, CopyCommandsPutTextOnTheClipboard)
{
    auto* clipboard = QGuiApplication::clipboard();
    const auto path = selectPlainCopy("beach.jpg");
    // selectPlainCopy() gives an empty path when it finds no such copy; going on would compare the
    // clipboard with nothing useful.
    ASSERT_FALSE(path.empty());
    command("Copy Filename")->trigger();
    EXPECT_EQ(clipboard->text().toStdString(), std::filesystem::path(path).filename().string());
    command("Copy Path")->trigger();
    EXPECT_EQ(clipboard->text().toStdString(), path);

    // A set without a selected copy gives its asset name.
    state().selectedPathID.set(std::nullopt);
    settle();
    // A marker text tells an untouched clipboard from one that was cleared or written again: Copy
    // Path has no path to give and must leave it alone.
    clipboard->setText("before");
    command("Copy Path")->trigger();
    EXPECT_EQ(clipboard->text().toStdString(), "before");
    command("Copy Filename")->trigger();
    EXPECT_EQ(clipboard->text().toStdString(), groupNamed("beach.jpg").assetName);
}

// Show in Files hands the path over at once, whereas Rename... only fills and opens its sheet. The
// sheet starts with the current file name, and the file itself is not touched here.
TEST_F(MenuActions, RevealAndRenameActOnTheSelectedCopy)
{
    const auto path = selectPlainCopy("report.txt");
    ASSERT_FALSE(path.empty());
    command("Show in Files")->trigger();
    // Fatal, because the next line reads the first entry.
    ASSERT_EQ(revealer->revealed.size(), 1u);
    EXPECT_EQ(revealer->revealed[0], path);
    command("Rename...")->trigger();
    EXPECT_TRUE(state().showRenameSheet.value());
    EXPECT_EQ(state().renamePath.value(), path);
    EXPECT_EQ(state().renameNewName.value(), "report.txt");
}

// Ctrl+Backspace goes to a focused text field, never to the clean command.
TEST_F(MenuActions, CleanKeyInAFocusedTextFieldCleansNothing)
{
    const auto path = selectPlainCopy("report.txt");
    // If the command were disabled, the key could not clean anything and the first half of the
    // test would pass without proving its point.
    ASSERT_TRUE(command("Clean Selected Duplicate")->isEnabled());
    window().show();
    window().activateWindow();
    // Keyboard focus and window shortcuts work only in the active window, so no key is sent before
    // the window system has made it active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));

    auto* field = new QLineEdit(&view());
    view().layout()->addWidget(field);
    field->setText("report draft");
    field->setFocus();
    settle();
    // The line edit takes this key for itself as "delete the previous word". The cursor stands at
    // the end after setText(), so "report draft" becomes "report " with its space kept.
    QTest::keyClick(field, Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_FALSE(state().showPathCleanConfirm.value());
    EXPECT_EQ(field->text().toStdString(), "report ");

    // Without the field's focus the same key asks to clean the copy.
    field->clearFocus();
    // Focus goes to the window itself, so no text field is left to claim the key and the shortcut
    // fires.
    window().setFocus();
    settle();
    QTest::keyClick(&window(), Qt::Key_Backspace, Qt::ControlModifier);
    EXPECT_TRUE(state().showPathCleanConfirm.value());
    ASSERT_TRUE(state().pathToClean.value().has_value());
    EXPECT_EQ(state().pathToClean.value()->path, path);
    // The view owns the field as its parent; deleting it here also takes it out of the layout.
    delete field;
}

// The per-file commands reach the model: Promote to Primary makes the copy
// the set's primary on disk and in the published set.
TEST_F(MenuActions, PromoteToPrimaryMakesTheSelectedCopyThePrimary)
{
    const auto path = selectPlainCopy("report.txt");
    ASSERT_FALSE(path.empty());
    command("Promote to Primary")->trigger();
    // The promotion finishes after the trigger returns. The set is looked up anew on each try,
    // because the published sets may have been replaced in the meantime.
    ASSERT_TRUE(waitFor([&] {
        const auto& group = groupNamed("report.txt");
        return group.primaryPath && *group.primaryPath == path;
    }, geminor::testing::kPatience)) << "the promoted copy never became the primary";
}

// A finished cleanup's report opens the result sheet, but not while the
// application quits.
TEST_F(MenuActions, AFinishedCleanupShowsItsResultUnlessQuitting)
{
    CleanupReport report;
    report.mode = "trash";
    model().cleanupReport.set(report);
    EXPECT_TRUE(waitFor([this] { return state().showCleanupResult.value(); }));

    state().showCleanupResult.set(false);
    // The report is emptied first, so that setting it again is once more a step from no report to
    // a finished one; only isQuitting differs from the first half.
    model().cleanupReport.set(std::nullopt);
    model().isQuitting.set(true);
    model().cleanupReport.set(report);
    // A sheet that must stay closed gives no event to wait for, so the event loop simply gets some
    // time before the check.
    settle(100);
    EXPECT_FALSE(state().showCleanupResult.value());
    model().isQuitting.set(false);
}

// A window fixture whose stored preferences skip the question before a selected copy is cleaned.
class MenuCleanWithoutQuestion : public WindowFixture {
protected:
    // The preference is written before the base class sets up, so it is already in place when the
    // window starts.
    void SetUp() override
    {
        // The question is the stored preference's, as the settings window writes it.
        SettingsManager::shared().updatePreferences(
            [](AppSettings::Preferences& preferences) { preferences.confirmCleanSelected = false; });
        WindowFixture::SetUp();
    }
    // The reverse order of SetUp(): the window goes first, then the question is turned on again.
    // The settings are shared by the process, and other tests here expect to be asked.
    void TearDown() override
    {
        WindowFixture::TearDown();
        SettingsManager::shared().updatePreferences(
            [](AppSettings::Preferences& preferences) { preferences.confirmCleanSelected = true; });
    }
};

// With the question turned off, Clean Selected Duplicate cleans the copy
// against its set's primary at once; a primary is never handed over.
TEST_F(MenuCleanWithoutQuestion, CleansTheSelectedCopyAgainstItsPrimary)
{
    const auto path = selectPlainCopy("beach.jpg");
    ASSERT_FALSE(path.empty());
    // Taken before the trigger, so the expected pair names the primary as it was when the command
    // ran.
    const auto primary = groupNamed("beach.jpg").primaryPath;
    ASSERT_TRUE(primary.has_value());
    command("Clean Selected Duplicate")->trigger();
    ASSERT_EQ(cleanedPaths.size(), 1u);
    // The pair is the copy to clean followed by the primary it is checked against; swapped, it
    // would name the file to keep as the one to clean.
    EXPECT_EQ(cleanedPaths[0], std::make_pair(path, *primary));
    EXPECT_FALSE(state().showPathCleanConfirm.value());

    // Choosing a set selects its primary, so this trigger must add nothing and the count stays at
    // one.
    select("report.txt");
    ASSERT_NE(view().selectedPath(), nullptr);
    ASSERT_TRUE(view().selectedPath()->isPrimary);
    command("Clean Selected Duplicate")->trigger();
    EXPECT_EQ(cleanedPaths.size(), 1u);
}

}  // namespace geminor::test

namespace geminor::test {

// File ▸ Export Duplicates Report… asks where to save and writes every set
// there; File ▸ Show Cleanup Reports in Files makes the reports' folder and
// hands it to the desktop.
TEST_F(MenuActions, ReportCommandsWriteTheReportAndOpenTheReportsFolder)
{
    geminor::testing::TempFolder out{"geminor-menu-report"};
    const auto destination = out.path() / "sets.csv";
    // The answer has to be in place before the trigger, since the command asks for the destination
    // straight away.
    files->answer = QString::fromStdString(destination.string());
    auto* exportReport = command("Export Duplicates Report\u2026");
    ASSERT_NE(exportReport, nullptr);
    ASSERT_TRUE(waitFor([&] { return exportReport->isEnabled(); }));
    exportReport->trigger();
    ASSERT_EQ(files->saveQuestions.size(), 1u);
    // The recorded question joins the dialog title and the proposed file name with a bar. Only the
    // start is compared, which leaves the rest of the name open.
    EXPECT_TRUE(files->saveQuestions[0].startsWith("Export Duplicates Report|Geminor-Duplicates-"))
        << files->saveQuestions[0].toStdString();
    // The export runs on after the trigger. Its message is the sign that the file is complete, so
    // the file is not opened earlier.
    ASSERT_TRUE(waitFor([&] { return model().toastMessage.value() == std::optional<std::string>("Exported 3 duplicate sets"); }, geminor::testing::kPatience));
    std::ifstream written(destination);
    const std::string report((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    // These paths cover all three sets, and both copies of report.txt, so a report that listed
    // only one copy of each set would fail.
    for (const char* copy : {"Docs/report.txt", "Old/report.txt", "Backup/image.bin", "Photos/beach.jpg"})
        EXPECT_NE(report.find(copy), std::string::npos) << copy;

    const auto reports = CleanupReport::reportsFolder();
    // With the folder removed, its presence at the end proves that the command made it.
    std::filesystem::remove_all(reports);
    urls->opened.clear();
    command("Show Cleanup Reports in Files")->trigger();
    ASSERT_EQ(urls->opened.size(), 1u);
    EXPECT_EQ(urls->opened[0], QUrl::fromLocalFile(QString::fromStdString(reports.string())));
    EXPECT_TRUE(std::filesystem::is_directory(reports)) << "made before it is shown";
}

}  // namespace geminor::test
