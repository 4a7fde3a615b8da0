/*
 * Checks the main window's layout and the parts that open over it: columns, folder mode, toast,
 * sheets, type menu, source folders popover and the model's prompts. Most tests change a flag in
 * the model or the view state, or click the control that does so, let the event loop settle, and
 * then compare widgets and flags in both directions. File questions, alerts and opened URLs go to
 * recording presenters of the fixture, whose answers must be set before the action that asks.
 * Where the window follows the model on a later turn, the tests wait for the condition instead of
 * reading it at once.
 */
#include "AppTestSupport.h"

#include "app/Views/SettingsView.h"

#include <QCheckBox>
#include <QDialog>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QToolButton>

#include "app/QtUiPrompts.h"
#include "app/Views/EmptyStateWidget.h"
#include "app/Views/FilterBar.h"
#include "app/Views/MainToolbar.h"
#include "app/Views/Overlays.h"
#include "app/Views/SourceFoldersPopover.h"
#include "app/Views/StatusBar.h"
#include "platform/NotificationCenter.h"
#include "support/WaitUntil.h"

namespace geminor::test {

using MainWindowLayout = WindowFixture;

TEST_F(MainWindowLayout, ColumnsFollowTheirFlags)
{
    struct Case {
        bool sidebar;
        bool preview;
        int minimumWidth;  // of the window: the shown columns, floor 1,024
    };
    // The handle width depends on the style, so it is read from the splitter instead of being
    // written as a number.
    const int handle = view().findChild<QSplitter*>(QStringLiteral("columns"))->handleWidth();
    // With a handle of 5, the preview case gives 640 + 383 + 5 = 1028, just over the floor, and
    // both columns give 180 + 640 + 383 + 10 = 1213. The sidebar alone needs 180 + 640 + 5 = 825,
    // so the floor of 1024 holds.
    for (const auto& c : std::vector<Case>{{false, false, 1024},
                                           {true, false, 1024},
                                           {false, true, 1024 + std::max(0, 640 + 383 + handle - 1024)},
                                           {true, true, 180 + 640 + 383 + 2 * handle}}) {
        SCOPED_TRACE(std::to_string(c.sidebar) + "/" + std::to_string(c.preview));
        // Back to the narrow size in each round, so that the width check below shows the window
        // growing for its columns and not keeping an earlier width.
        window().resize(1024, 700);
        model().setShowFolderSidebar(c.sidebar);
        state().showPreviewPanel.set(c.preview);
        settle();
        EXPECT_EQ(view().sidebarColumn()->isVisible(), c.sidebar);
        EXPECT_EQ(view().previewColumn()->isVisible(), c.preview);
        EXPECT_EQ(window().minimumWidth(), c.minimumWidth);
        EXPECT_GE(window().width(), c.minimumWidth) << "showing a column widens the window";
    }
    state().showPreviewPanel.set(false);
    model().setShowFolderSidebar(true);
    settle();
    EXPECT_EQ(view().groupsTable()->objectName().toStdString(), "groupsTable");
    EXPECT_FALSE(view().quitBanner()->isVisible());
}

TEST_F(MainWindowLayout, FolderModeHidesTheFilesAndClearsTheSelection)
{
    // The pane is a stack of pages, so which page is current tells whether the placeholder or the
    // details are showing.
    auto* detail = qobject_cast<QStackedWidget*>(view().detailPane());
    ASSERT_NE(detail, nullptr);
    auto* empty = qobject_cast<app::EmptyStateWidget*>(detail->currentWidget());
    ASSERT_NE(empty, nullptr) << "no set selected";
    EXPECT_EQ(empty->title().toStdString(), "Select a Duplicate Group");
    EXPECT_EQ(empty->description().toStdString(),
              "Select a duplicate group from the table to see details and take action.");

    select("report.txt");
    // select() also leaves a copy selected, which gives the switch to folder mode two selections
    // to clear.
    EXPECT_EQ(detail->currentWidget(), view().detailHost());
    EXPECT_TRUE(state().selectedPathID.value().has_value());
    EXPECT_TRUE(view().focusBorder(app::FocusPane::groupsTable)->isActive());

    view().listModeBar()->foldersButton()->click();
    settle();
    EXPECT_TRUE(model().showsDuplicateFolders().value());
    // Both the set and the copy are cleared in the state, not just hidden with the files view.
    EXPECT_FALSE(state().selectedGroupID.value().has_value());
    EXPECT_FALSE(state().selectedPathID.value().has_value());
    EXPECT_FALSE(view().filesView()->isVisible());
    EXPECT_TRUE(view().foldersView()->isVisible());
    EXPECT_TRUE(view().listModeBar()->smallGroups()->isVisible());

    view().listModeBar()->smallGroups()->click();
    EXPECT_TRUE(model().showsSmallFolderGroups().value());
    view().listModeBar()->filesButton()->click();
    settle();
    EXPECT_TRUE(view().filesView()->isVisible());
    // The small groups button belongs to folder mode alone and goes away with it.
    EXPECT_FALSE(view().listModeBar()->smallGroups()->isVisible());
    EXPECT_EQ(state().selectedGroupID.value(), groupNamed("report.txt").id) << "back with the selection it had";
}

TEST_F(MainWindowLayout, ToastSlidesInAndIsGoneAfterItsTime)
{
    model().showToast("Added Photos. Click Scan when you're ready.");
    ASSERT_TRUE(waitFor([&] { return view().toast()->isVisible(); }));
    EXPECT_EQ(view().toast()->message().toStdString(), "Added Photos. Click Scan when you're ready.");
    // Read as soon as the toast is visible, while it is still on its way up; reading it later
    // would give the resting place and leave nothing to compare.
    const auto bottom = view().toast()->geometry().bottom();
    settle(400);
    // The toast rests about 12 px above the bottom edge, with 4 px of tolerance. In a view 700 px
    // high its bottom may be at most 692.
    EXPECT_LE(view().toast()->geometry().bottom(), view().height() - 12 + 4);
    // Y grows downwards in Qt, so a larger earlier value means that the toast has moved up.
    EXPECT_GT(bottom, view().toast()->geometry().bottom()) << "it slid up";
    ASSERT_TRUE(waitFor([&] { return !view().toast()->isVisible(); }, geminor::testing::kPatience));
    // Once the toast has gone the model's message is empty as well, so the same text could be
    // shown again as a new value.
    EXPECT_FALSE(model().toastMessage.value().has_value());
}

TEST_F(MainWindowLayout, SheetsOpenByTheirFlagsAndResetThemOnClose)
{
    // One row per sheet: its title, the way it is opened, and the state that must hold exactly
    // while it is open.
    struct Case {
        const char* title;
        std::function<void()> open;
        std::function<bool()> flag;
    };
    // The sheets are opened by different routes: a posted notification, a toolbar action, the menu
    // bridge, or the state set directly. The asset record has no bool; its flag is whether a group
    // is set.
    const std::vector<Case> cases{
        {"Settings", [] { platform::NotificationCenter::defaultCenter().post("OpenSettingsSheet"); },
         [this] { return state().showSettings.value(); }},
        {"About Geminor", [] { platform::NotificationCenter::defaultCenter().post("ShowAboutWindow"); },
         [this] { return state().showingAbout.value(); }},
        {"Activity Log", [this] { view().toolbar()->activityAction()->trigger(); },
         [this] { return state().showActivityLog.value(); }},
        {"NAS Helper", [] { app::MenuActionBridge::shared().showNASHelper(); },
         [this] { return state().showNASHelperSheet.value(); }},
        {"Rename", [this] { state().showRenameSheet.set(true); }, [this] { return state().showRenameSheet.value(); }},
        {"Asset Record", [this] { state().assetRecordGroup.set(groupNamed("report.txt")); },
         [this] { return state().assetRecordGroup.value().has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        c.open();
        settle();
        auto* dialog = view().openSheet(QString::fromUtf8(c.title));
        ASSERT_NE(dialog, nullptr);
        // Window-modal with the main window as parent, so a sheet blocks that window and no
        // unrelated one.
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_EQ(dialog->parentWidget(), &window());
        EXPECT_TRUE(c.flag());
        if (std::string_view(c.title) == "Settings") {
            EXPECT_NE(qobject_cast<app::SettingsView*>(dialog), nullptr) << "the settings window itself";
        }
        // Opening again must give the same dialog pointer, which rules out both a second sheet and
        // a rebuilt one.
        c.open();
        settle();
        EXPECT_EQ(view().openSheet(QString::fromUtf8(c.title)), dialog) << "open already: nothing changes";
        // Dismissal must reset the flag. If it stayed set, setting it to true again would be no
        // change and the sheet could not be told to reopen.
        dialog->reject();
        settle();
        EXPECT_FALSE(c.flag());
        EXPECT_EQ(view().openSheet(QString::fromUtf8(c.title)), nullptr);
    }

    // Another set replaces the open record.
    state().assetRecordGroup.set(groupNamed("report.txt"));
    settle();
    // A QPointer turns null when its dialog is deleted, so the check below works whether the
    // replaced sheet is destroyed or only hidden.
    QPointer<QDialog> first = view().openSheet("Asset Record");
    const auto photos = groupNamed("beach.jpg");
    state().assetRecordGroup.set(photos);
    settle();
    EXPECT_TRUE(first.isNull() || !first->isVisible());
    ASSERT_NE(view().openSheet("Asset Record"), nullptr);
    EXPECT_EQ(state().assetRecordGroup.value()->id, photos.id);
    view().openSheet("Asset Record")->reject();
    settle();

    // The error binding: dismissal clears the model's error.
    model().lastErrorMessage.set("Could not rename");
    EXPECT_TRUE(view().errorAlertShown());
    // Does what dismissing the alert does through the binding: writing false must reach the model
    // and clear its message, not just hide the alert.
    view().setErrorAlertShown(false);
    EXPECT_FALSE(model().lastErrorMessage.value().has_value());
}

TEST_F(MainWindowLayout, SelectionMovesThePreviewOnlyWhileOpen)
{
    select("report.txt");
    EXPECT_FALSE(state().previewPanelURL.value().has_value()) << "closed: left as it was";
    state().showPreviewPanel.set(true);
    // A second set is selected while the preview is open, so the URL must come from this selection
    // and not from report.txt.
    select("beach.jpg");
    ASSERT_TRUE(state().previewPanelURL.value().has_value());
    EXPECT_NE(state().previewPanelURL.value()->find("beach"), std::string::npos);
    state().showPreviewPanel.set(false);
}

TEST_F(MainWindowLayout, TypeMenu)
{
    auto* button = view().statusBar()->typeMenu();
    auto* menu = button->typeMenu();
    std::vector<GeminorModel::Extensions> assigned;
    // The accessor returns a const reference, and the cast is what lets the test subscribe to it.
    // Each assignment is recorded, so a click that assigns twice is caught even if the final value
    // is right.
    const auto token = const_cast<platform::Published<GeminorModel::Extensions>&>(model().selectedFileExtensions())
                           .subscribe([&](const GeminorModel::Extensions& value) { assigned.push_back(value); });
    // Drops anything delivered while subscribing, so the counts below start from zero.
    assigned.clear();
    auto rows = [&] {
        // Stands in for opening the menu: whatever fills the rows on this signal has run before
        // they are read, and no popup has to be shown.
        emit menu->aboutToShow();
        std::vector<std::string> texts;
        for (auto* action : menu->actions())
            texts.push_back(action->isSeparator() ? "--"
                                                  : (action->isChecked() ? "[x] " : "") + action->text().toStdString());
        return texts;
    };
    // Matches by prefix because a type's text ends in a tab and its count. The check mark is not
    // part of the text, so ".bin" also finds a checked row. Gives null when no row matches.
    auto row = [&](const QString& prefix) -> QAction* {
        emit menu->aboutToShow();
        for (auto* action : menu->actions()) {
            if (action->text().startsWith(prefix))
                return action;
        }
        return nullptr;
    };
    // The rows follow the model's order: ".ext" and the count after a tab.
    auto expected = [&](std::vector<std::string> head, const GeminorModel::Extensions& checked) {
        for (const auto& [ext, count] : model().fileExtensionCounts.value())
            head.push_back((checked.count(ext) ? "[x] ." : ".") + ext + "\t" + std::to_string(count));
        return head;
    };
    ASSERT_EQ(model().fileExtensionCounts.value().size(), 3u);
    EXPECT_EQ(rows(), expected({"Select All", "--"}, {}));
    EXPECT_EQ(button->text().toStdString(), "All Types");

    // The bar redraws at most ten times a second: its label may follow a
    // click on a later turn.
    auto labelBecomes = [&](const char* text) {
        waitFor([&] { return button->text() == QLatin1String(text); });
        return button->text().toStdString();
    };
    row(".jpg")->trigger();
    settle();
    ASSERT_EQ(assigned.size(), 1u) << "one assignment per click";
    EXPECT_EQ(labelBecomes(".jpg"), ".jpg");
    // The fixed rows depend on the selection. With nothing chosen there is nothing to clear, with
    // some types chosen both commands appear, and with all three chosen "Select All" is gone.
    EXPECT_EQ(rows(), expected({"Clear Filter", "Select All", "--"}, {"jpg"}));

    row("Select All")->trigger();
    settle();
    EXPECT_EQ(labelBecomes("3 Types"), "3 Types");
    EXPECT_EQ(rows(), expected({"Clear Filter", "--"}, {"bin", "jpg", "txt"}));
    row(".bin")->trigger();
    settle();
    EXPECT_EQ(model().selectedFileExtensions().value(), (GeminorModel::Extensions{"jpg", "txt"})) << "a checked row removes its type";
    row("Clear Filter")->trigger();
    settle();
    EXPECT_EQ(labelBecomes("All Types"), "All Types");
    // One assignment for each of the four clicks: .jpg, Select All, .bin and Clear Filter.
    EXPECT_EQ(assigned.size(), 4u);
    // The callback holds a reference to the local vector, so it must be removed before the test
    // returns and the model can publish again.
    const_cast<platform::Published<GeminorModel::Extensions>&>(model().selectedFileExtensions()).unsubscribe(token);
}

TEST_F(MainWindowLayout, SourceFoldersPopover)
{
    auto* popover = view().sourceFoldersPopover();
    view().toolbar()->foldersAction()->trigger();
    settle();
    ASSERT_TRUE(popover->isVisible());
    EXPECT_EQ(popover->width(), 560);
    ASSERT_TRUE(popover->emptyState()->isVisible()) << "no folder yet";

    // The answer has to be in place before the click, since the question is answered from it
    // without a real dialog.
    files->answer = tree.path().string().c_str();
    QTest::mouseClick(popover->emptyState(), Qt::LeftButton, {}, QPoint(10, 10));
    settle();
    ASSERT_EQ(files->asked.size(), 1u);
    EXPECT_EQ(files->asked.back().title.toStdString(), "Select a folder to scan for duplicates");
    EXPECT_EQ(files->asked.back().acceptLabel.toStdString(), "Add Folder");
    ASSERT_EQ(model().sourceFolders().value().size(), 1u);
    EXPECT_EQ(model().sourceFolders().value().front().path, tree.path().string());
    EXPECT_FALSE(state().showFolders.value()) << "the popover closed for the question";

    state().showFolders.set(true);
    settle();
    EXPECT_FALSE(popover->emptyState()->isVisible());
    EXPECT_TRUE(popover->removeAllButton()->isEnabled());
    // Each flag is set back to false before the next one, so the disabled button can be blamed on
    // a single flag.
    for (auto [flag, name] : std::vector<std::pair<platform::Published<bool>*, const char*>>{
             {&model().isScanning, "scanning"}, {&model().isCleaningUp, "cleaning"}}) {
        SCOPED_TRACE(name);
        flag->set(true);
        settle();
        EXPECT_FALSE(popover->removeAllButton()->isEnabled());
        flag->set(false);
        settle();
    }

    // Twenty rows are enough to pass the list's limit of 400 px, so the list has to scroll instead
    // of growing.
    std::vector<SourceFolder> many;
    for (int index = 0; index < 20; ++index)
        many.push_back({"f" + std::to_string(index), "/srv/folder" + std::to_string(index), {}, true});
    model().setSourceFolders(many);
    // The rows are laid out on later turns of the event loop, slower under the sanitizers.
    EXPECT_TRUE(waitFor([&] { return popover->list()->verticalScrollBar()->maximum() > 0; }, geminor::testing::kPatience))
        << "more rows than 400 px scroll";
    EXPECT_LE(popover->list()->height(), 400);

    popover->removeAllButton()->click();
    EXPECT_TRUE(waitFor([&] { return popover->emptyState()->isVisible(); }, geminor::testing::kPatience));
    EXPECT_TRUE(model().sourceFolders().value().empty()) << "no confirmation";
    state().showFolders.set(false);
    settle();
    EXPECT_FALSE(popover->isVisible());

    window().hide();
    view().chooseSourceFolder();
    // The count is still 1 from the question asked earlier, so the call on the hidden window added
    // none.
    EXPECT_EQ(files->asked.size(), 1u) << "a hidden window asks nothing";
}

// The model's prompts over the window's presenters.
TEST_F(MainWindowLayout, UiPromptsAskThroughThePresenters)
{
    ASSERT_NE(model().uiPrompts, nullptr);
    files->answer = QStringLiteral("/srv/exports/report.json");
    std::optional<std::string> chosen;
    // The result is checked right after the call, which works because the test's presenter runs
    // the callback before returning.
    model().uiPrompts->chooseFile("Import", "", "JSON (*.json)", [&](std::optional<std::string> path) { chosen = path; });
    EXPECT_EQ(chosen, "/srv/exports/report.json");
    // An empty answer stands for a cancelled dialog. The variable still holds the path from
    // before, so finding it empty proves that the callback ran with no value.
    files->answer.reset();
    model().uiPrompts->chooseFolder("Pick", "Use Folder", "", [&](std::optional<std::string> path) { chosen = path; });
    EXPECT_FALSE(chosen.has_value());
    EXPECT_EQ(files->asked.back().acceptLabel.toStdString(), "Use Folder");

    bool done = false;
    // Queues the index of the button to press; 0 is the only button this alert has.
    alerts->answers.push_back(0);
    model().uiPrompts->alert(UiPrompts::AlertStyle::critical, "Import failed", "<b>bad</b> file", [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(alerts->shown.back().title.toStdString(), "Import failed");
    EXPECT_EQ(alerts->shown.back().icon, app::Alert::Icon::critical);
    ASSERT_EQ(alerts->shown.back().buttons.size(), 1u);

    files->answer = QStringLiteral("/srv/exports/r.pdf");
    model().uiPrompts->chooseSaveFile({"Export Cleanup Report", "Geminor-Cleanup-2024-03-05_230709.pdf",
                                       {"PDF document", "pdf"}, true},
                                      [&](std::optional<std::string> path) { chosen = path; });
    EXPECT_EQ(chosen, "/srv/exports/r.pdf");
    ASSERT_FALSE(files->saveQuestions.empty());
    // The presenter records the question as title, file name, filter and suffix joined by bars.
    // The pair "PDF document" and "pdf" becomes the filter "PDF document (*.pdf)", with the bare
    // suffix at the end.
    EXPECT_EQ(files->saveQuestions.back().toStdString(),
              "Export Cleanup Report|Geminor-Cleanup-2024-03-05_230709.pdf|PDF document (*.pdf)|pdf");
    // The folder name contains a space, so this also checks that the path is turned into a proper
    // file URL.
    model().uiPrompts->openFolder("/home/u/.local/state/norvale/Cleanup Reports");
    ASSERT_FALSE(urls->opened.empty());
    EXPECT_EQ(urls->opened.back(), QUrl::fromLocalFile("/home/u/.local/state/norvale/Cleanup Reports"));
}

}  // namespace geminor::test
