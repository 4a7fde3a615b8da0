#pragma once

#include <QIcon>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/Presenters.h"
#include "app/Views/ActionMenu.h"
#include "app/WindowState.h"
#include "cleanup/CleanupReport.h"
#include "platform/Date.h"
#include "platform/DesktopNotifications.h"
#include "foundation/AppSettings.h"
#include "model/DuplicateFolders.h"

class QDialog;
class QKeyEvent;
class QSplitter;
class QStackedLayout;
class QStackedWidget;
class QTableView;

namespace geminor {
class GeminorModel;
class ProcessedFilesDatabase;
}  // namespace geminor

namespace geminor::app {

class DetailPane;
class EmptyStateWidget;
class FolderSidebar;
class GroupsTable;
class GroupsTableCoordinator;
class PreviewPanel;
class FilteringIndicator;
class FocusBorder;
class ListStatusOverlay;
class QuitBar;
class FoldersView;
class ListModeBar;
class MainToolbar;
class SourceFoldersPopover;
class StatusBar;
class Toast;
class ModelAdapter;
class ContentViewAlerts;

// The root widget of the main window. It owns the window's model and state,
// keeps the menu bridge in step with them and runs the menu's actions on the
// current selection. Main thread only.
class ContentView : public QWidget {
    Q_OBJECT
public:
    // Makes the dialog of a sheet over the given window; the host makes it
    // window-modal, opens it and resets the sheet's flag when it closes.
    struct SheetFactories {
        using Factory = std::function<QDialog*(QWidget* parent)>;
        Factory settings;
        Factory activityLog;
        Factory nasHelper;
        Factory assetRecord;  // the set is the window state's assetRecordGroup
        Factory about;
        Factory rename;  // the copy is renamePath, the name renameNewName
    };

    // Clean Up of every set; each step is the model's own unless set.
    struct BatchCleanup {
        // Plans the cleanup of every set; the answer arrives on the main thread.
        std::function<void(std::function<void(CleanupSummary)>)> summarize;
        // Why nothing would be cleaned ("Nothing to clean up: …"); none when something would.
        std::function<std::optional<std::string>(const CleanupSummary&)> refusalText;
        std::function<bool(const CleanupSummary&)> hasFilesToProcess;
        // Runs the planned cleanup with the mode read at the call, not quick.
        std::function<void(AppSettings::CleanupMode, const CleanupSummary&)> perform;
    };

    struct Services {
        Presenters presenters;
        // Each defaults to an empty titled dialog.
        SheetFactories sheets;
        BatchCleanup batchCleanup;
        // The clock of the stop question and the status bar; the system's by default.
        std::function<platform::Date()> now;
        // The database of the model; the shared one when none.
        ProcessedFilesDatabase* database = nullptr;
        // Makes the window's model; by default one over the database with the
        // stored preferences, which loads the recorded sets at once.
        std::function<std::shared_ptr<GeminorModel>(ProcessedFilesDatabase&)> makeModel;
        // The desktop's notices and launcher badge; none leaves them out.
        std::shared_ptr<platform::DesktopNotifications> notifications;
        // Cleaning one set or one copy; unset, the model's own cleanGroup and
        // cleanPath (tests record the requests instead).
        // Without a mode, the one a cleanup uses now.
        std::function<void(const DuplicateGroup&, std::optional<AppSettings::CleanupMode>)> cleanGroup;
        std::function<void(const std::string& path, const std::string& primaryPath,
                           std::optional<AppSettings::CleanupMode>)>
            cleanPath;
        // The quit bar's "Quit Now": the application's quit, asked once more.
        std::function<void()> quitNow;
        // "Cleanup Complete"'s Export Report: exports the last finished run's
        // report; none leaves the button without effect.
        std::function<void()> exportCleanupReport;
        // Opens folders in the file manager; the desktop's FileManager1 by default.
        std::function<void(std::vector<std::string>)> showFolders;
        // The cleanup sheet's Save List… writer; the model's by default.
        std::function<void(const CleanupSummary&, AppSettings::CleanupMode, const std::string& path)>
            writeCleanupList;
        // Why a folder cleanup's plan cleans nothing, in the model's words;
        // unset, the plain "Nothing to clean up.".
        std::function<std::optional<std::string>(const geminor::CleanupSummary&)> cleanupRefusalText;
    };

    // The user default that keeps the preview panel shown or hidden across starts.
    static constexpr const char* showPreviewPanelKey = "app.norvale.geminor.showPreviewPanel";

    explicit ContentView(Services services, QWidget* parent = nullptr);
    ~ContentView() override;

    GeminorModel& model() const { return *model_; }
    const std::shared_ptr<GeminorModel>& sharedModel() const { return model_; }
    WindowState& state() { return state_; }
    ModelAdapter& adapter() const { return *adapter_; }
    ContentViewAlerts& alerts() const { return *alerts_; }

    // The selected set among the listed ones, and its selected copy; none when
    // the filter hides the set, whatever ids are kept.
    const DuplicateGroup* selectedGroup() const;
    const DuplicatePath* selectedPath() const;

    void syncMenuBridge();

    // The groups table's context menu for one set, in menu order; its
    // actions act on the set as it was when the menu was built.
    std::vector<ActionMenuItem> groupMenuItems(const DuplicateGroup& group);
    // Cleans the set's duplicates, asking first when the preferences say so.
    void requestCleanAll(const DuplicateGroup& group);
    void showAssetRecord(const DuplicateGroup& group);
    static void copyAllPaths(const DuplicateGroup& group);
    // The set with this id among the current results (filtered or not);
    // none once it is gone.
    std::optional<DuplicateGroup> currentGroup(const std::string& id) const;
    GroupsTableCoordinator& groupsCoordinator() const { return *groupsCoordinator_; }

    // Folders mode: the context menu of one outline row (a copy row names its
    // folder); its actions act on the group as it was when the menu was built.
    std::vector<ActionMenuItem> folderGroupMenuItems(const DuplicateFolderGroup& group,
                                                     const std::optional<std::string>& folder);
    // Keeps `folder` and, once the model has checked the group's other
    // copies, asks to clean them or says why it can't.
    void keepFolderCopy(const DuplicateFolderGroup& group, const std::string& folder);
    // The list mode bar's texts in Folders mode.
    QString folderSummaryText() const;
    QString smallGroupsToggleLabel() const;

    void cleanSelectedDuplicate();
    void promoteSelectedPath();
    void copySelectedFilename();
    void copySelectedFullPath();
    void renameSelectedPath();
    void revealSelectedPath();
    void moveGroupSelection(int step);
    void movePathSelection(int step);

    // The toolbar's actions.
    void toggleSidebar();
    void scanOrStop();
    void toggleWatching();
    void convertToLive(const std::function<void(GeminorModel&)>& operation);
    void cleanUpAll();
    void togglePreviewPanel();
    // Shows the file in the preview panel, opening the panel when closed;
    // never closes it.
    void showPreview(const std::string& path);
    // Asks for one folder and adds it as a source folder; nothing while the
    // window is hidden.
    void chooseSourceFolder();
    // The cleanup card's "Cancel": the engine stops after the file it is on.
    void cancelCleanup();

    // Keyboard: Tab, Space and the arrows of the duplicate-files view while
    // the content is shown.
    void installKeyMonitor();
    void removeKeyMonitor();
    // True when the key is consumed.
    bool handleKeyDown(QObject* receiver, const QKeyEvent& event);
    void switchFocusPane();
    bool previewFocusedItem();

    // The error alert's binding: shown while the model has an error; hiding
    // it clears the error.
    bool errorAlertShown() const;
    void setErrorAlertShown(bool shown);

    MainToolbar* toolbar() const { return toolbar_; }
    StatusBar* statusBar() const { return statusBar_; }
    ListModeBar* listModeBar() const { return listModeBar_; }
    SourceFoldersPopover* sourceFoldersPopover() const { return popover_; }
    Toast* toast() const { return toast_; }
    QTableView* groupsTable() const;
    QWidget* groupsPane() const { return groupsPane_; }
    QWidget* detailPane() const;
    QWidget* detailHost() const { return detailHost_; }
    DetailPane* detailView() const { return detailView_; }
    PreviewPanel* previewPanel() const { return previewPanel_; }
    QWidget* sidebarColumn() const { return sidebar_; }
    FolderSidebar* folderSidebar() const { return folderSidebar_; }
    QWidget* previewColumn() const { return preview_; }
    QWidget* filesView() const;
    QWidget* foldersView() const;
    FoldersView* foldersModeView() const { return foldersView_; }
    // The folder cleanup's confirmation while it is open.
    QDialog* folderCleanSheet() const;
    QWidget* quitBanner() const;
    QuitBar* quitBar() const { return quitBar_; }
    ListStatusOverlay* listStatusOverlay() const { return listStatus_; }
    // Folders mode's overlay while a cleanup or a promotion runs; none otherwise.
    ListStatusOverlay* folderListStatusOverlay() const;
    FocusBorder* focusBorder(FocusPane pane) const;
    // The dialog of an open sheet, by its window title; none when closed.
    QDialog* openSheet(const QString& title) const;

    // A widget that edits text: it keeps keys such as Ctrl+Backspace for itself.
    static bool editsText(const QWidget* widget);

    // The icon of a file type, looked up by name only and kept for the process.
    static QIcon iconForExtension(const QString& extension);

    // Texts of the cleanup mode in the stored preferences, read at each call.
    static QString cleanupModeDescription();
    static QString cleanupModeShortLabel();
    static QString cleanupActionLabel();

    static std::string stopScanMessage(std::optional<platform::Date> scanStartedAt, platform::Date now);
    static std::string replaceImportMessage(const std::vector<std::string>& sourceFolders);
    static std::string cleanupReportMessage(const std::optional<CleanupReport>& report);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void keepSelectedCopy();
    void keepPreviewListed();
    bool openFocusedMenu();
    enum class Sheet { settings, activityLog, nasHelper, assetRecord, about, rename, count };

    void buildLayout();
    void connectHandlers();
    void selectionChanged();
    void showSelectedGroup();
    void setAsideSelection();
    void restoreSelection();
    void refreshChrome();
    void updateColumns();
    void updateFocus();
    void updateListStatus();
    void presentSheet(Sheet sheet, std::function<void()> closed);
    void dismissSheet(Sheet sheet, bool quietly = false);
    void askToStopScan();
    void askToReplaceImport();
    void showVerificationResult();
    QDialog* makeRenameSheet(QWidget* parent);
    void goLive(std::function<void(GeminorModel&)> operation);
    void refreshFolders();
    void presentFolderCleanRefusal();
    void presentFolderCleanSheet();
    platform::Date now() const;

    Services services_;
    std::shared_ptr<GeminorModel> model_;
    WindowState state_;
    ModelAdapter* adapter_ = nullptr;
    ContentViewAlerts* alerts_ = nullptr;
    StatusBar* statusBar_ = nullptr;
    QuitBar* quitBar_ = nullptr;
    QWidget* quitDivider_ = nullptr;
    QSplitter* columns_ = nullptr;
    QWidget* sidebar_ = nullptr;
    FolderSidebar* folderSidebar_ = nullptr;
    QWidget* middle_ = nullptr;
    QWidget* preview_ = nullptr;
    ListModeBar* listModeBar_ = nullptr;
    QStackedLayout* listStack_ = nullptr;
    QSplitter* filesView_ = nullptr;
    FoldersView* foldersView_ = nullptr;
    QPointer<QDialog> folderCleanSheet_;
    QWidget* groupsPane_ = nullptr;
    GroupsTable* groupsTable_ = nullptr;
    QStackedWidget* detailPaneHost_ = nullptr;
    EmptyStateWidget* detailEmpty_ = nullptr;
    QWidget* detailHost_ = nullptr;
    DetailPane* detailView_ = nullptr;
    PreviewPanel* previewPanel_ = nullptr;
    FocusBorder* groupsBorder_ = nullptr;
    FocusBorder* detailBorder_ = nullptr;
    ListStatusOverlay* listStatus_ = nullptr;
    QPointer<ListStatusOverlay> folderListStatus_;
    FilteringIndicator* filteringIndicator_ = nullptr;
    Toast* toast_ = nullptr;
    MainToolbar* toolbar_ = nullptr;
    SourceFoldersPopover* popover_ = nullptr;
    QObject* keyFilter_ = nullptr;
    QPointer<QDialog> sheets_[static_cast<int>(Sheet::count)];
    std::vector<std::uint64_t> notificationTokens_;
    QTimer chromeThrottle_;
    // Notices may come from any thread: their hop to the main one checks this first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    GroupsTableCoordinator* groupsCoordinator_ = nullptr;
    // The selection Folders mode set aside: the set and its selected copy's path.
    struct AsideSelection {
        std::string groupID;
        std::optional<std::string> path;
    };
    std::optional<AsideSelection> asideSelection_;
    std::uint64_t filteredToken_ = 0;
    std::uint64_t verificationToken_ = 0;
    std::uint64_t filteringToken_ = 0;
};

}  // namespace geminor::app
