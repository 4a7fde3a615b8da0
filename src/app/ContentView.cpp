/*
 * Ties the main window together: it creates the model, lays out the bars, folder column, lists,
 * detail pane and preview, and connects them. A user's action sets a value in state_ or calls the
 * model; handlers on state_, direct subscriptions and the adapter's signals then update widgets,
 * dialogs and menu. The constructor fills gaps in services_, then runs buildLayout,
 * connectHandlers and a first refresh, in that order because the later steps use what the earlier
 * ones made. Questions to the user, such as whether to stop a long scan, are flags in state_. The
 * destructor ends the subscriptions.
 */
#include "app/ContentView.h"
#include "app/Views/SettingsView.h"
#include "app/Views/Sheets.h"

#include <nlohmann/json.hpp>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStyle>
#include <QTextEdit>
#include <QDialog>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QSplitter>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QStringList>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "app/FilteringIndicator.h"
#include "app/MenuActionBridge.h"
#include "app/ContentViewAlerts.h"
#include "app/ChosenPaths.h"
#include "app/ContentViewPaths.h"
#include "app/ModelAdapter.h"
#include "app/QtUiPrompts.h"
#include "app/ThumbnailCache.h"
#include "app/Views/DetailPane.h"
#include "app/Views/EmptyStateWidget.h"
#include "app/Views/CleanupConfirmSheet.h"
#include "app/Views/FolderSidebar.h"
#include "app/Views/PreviewPanel.h"
#include "app/Views/FilterBar.h"
#include "app/Views/FolderModeTexts.h"
#include "app/Views/FoldersView.h"
#include "app/Views/GroupsTable.h"
#include "app/Views/ListStatusOverlay.h"
#include "app/Views/QuitBar.h"
#include "app/Views/RenameSheet.h"
#include "app/Views/MainToolbar.h"
#include "app/Views/Overlays.h"
#include "app/Views/SourceFoldersPopover.h"
#include "app/Views/StatusBar.h"
#include "app/Views/ViewStyle.h"
#include "foundation/LogManager.h"
#include "platform/MainExecutor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/SourceManager.h"

namespace geminor::app {

using content_view::fileURL;

namespace {

// The window's floor; the shown columns may ask for more.
constexpr int windowMinimumWidth = 1024;
// A scan running this long is stopped only after asking.
constexpr double stopConfirmationSeconds = 60.0;

}  // namespace

// Tells whether a widget takes typed text. The test goes by type, so a read-only field counts as
// well, while a combo box counts when it is editable. Null, as when nothing has the focus, gives
// false.
bool ContentView::editsText(const QWidget* widget)
{
    if (widget == nullptr)
        return false;
    if (qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTextEdit*>(widget) ||
        qobject_cast<const QPlainTextEdit*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget))
        return true;
    auto* combo = qobject_cast<const QComboBox*>(widget);
    return combo != nullptr && combo->isEditable();
}

// Callers may leave parts of services_ empty, and the gaps filled here get defaults that work on
// the model. The defaults must be in place before buildLayout, which copies several of these
// callbacks into the sidebar and the detail pane; a callback filled in later would not reach them.
// connectHandlers then needs the widgets, and the alerts take their copies last.
ContentView::ContentView(Services services, QWidget* parent) : QWidget(parent), services_(std::move(services))
{
    auto* database = services_.database ? services_.database : &ProcessedFilesDatabase::shared();
    model_ = services_.makeModel ? services_.makeModel(*database)
                                 : GeminorModel::create(*database, std::make_shared<ScanCache>(), std::nullopt);
    // The defaults hold the model weakly, since copies of them go to other objects and should not
    // keep it alive. Once the model is gone they do nothing, so summarize then never calls done.
    std::weak_ptr<GeminorModel> weakModel = model_;
    if (!services_.cleanGroup) {
        services_.cleanGroup = [weakModel](const DuplicateGroup& group, std::optional<AppSettings::CleanupMode> mode) {
            if (auto model = weakModel.lock())
                model->cleanGroup(group, mode);
        };
    }
    if (!services_.cleanPath) {
        services_.cleanPath = [weakModel](const std::string& path, const std::string& primaryPath,
                                          std::optional<AppSettings::CleanupMode> mode) {
            if (auto model = weakModel.lock())
                model->cleanPath(path, primaryPath, mode);
        };
    }
    auto& batch = services_.batchCleanup;
    if (!batch.summarize) {
        batch.summarize = [weakModel](std::function<void(CleanupSummary)> done) {
            if (auto model = weakModel.lock())
                model->cleanupSummary(std::nullopt, std::move(done));
        };
    }
    if (!batch.refusalText)
        batch.refusalText = [](const CleanupSummary& summary) { return cleanupRefusalText(summary); };
    if (!services_.exportCleanupReport) {
        services_.exportCleanupReport = [weakModel] {
            if (auto model = weakModel.lock())
                model->exportCleanupReport();
        };
    }
    if (!batch.hasFilesToProcess)
        batch.hasFilesToProcess = [](const CleanupSummary& summary) { return !summary.filesToProcess.empty(); };
    if (!batch.perform) {
        batch.perform = [weakModel](AppSettings::CleanupMode mode, const CleanupSummary& summary) {
            if (auto model = weakModel.lock())
                model->performCleanup(mode, std::nullopt, summary, false);
        };
    }
    if (!services_.showFolders) {
        services_.showFolders = [alerts = services_.presenters.alerts](std::vector<std::string> folders) {
            Presenters::showFoldersOnTheDesktop(std::move(folders), alerts);
        };
    }
    // The list is replaced whole, after its version: the table resets in the
    // same turn, before anything can paint the new list with the old rows.
    filteredToken_ = model_->filteredGroups.subscribe([this](const auto& groups) {
        // The subscription starts before buildLayout has made the coordinator, hence the test for
        // null; buildLayout does the first update itself. What is passed on is the address of the
        // list, not a copy.
        if (groupsCoordinator_ != nullptr)
            groupsCoordinator_->update(&groups, model_->filteredGroupsVersion.value(),
                                       model_->filterChangeVersion.value());
    });
    adapter_ = new ModelAdapter(model_, this);
    model_->desktopNotifier.playSound = [] { QApplication::beep(); };
    model_->desktopNotifier.isApplicationActive = [] {
        return QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
    if (services_.notifications)
        platform::provideDesktopNotifications(model_->desktopNotifier, services_.notifications);
    model_->uiPrompts = std::make_shared<QtUiPrompts>(services_.presenters);
    model_->flushThumbnailCache = [] { ThumbnailCache::shared().clear(); };

    // A bare dialog with a title serves where no sheet was supplied. presentSheet calls the
    // factories without testing them, so none may stay empty.
    auto emptySheet = [](const QString& title) {
        return [title](QWidget* owner) {
            auto* dialog = new QDialog(owner);
            dialog->setWindowTitle(title);
            dialog->resize(480, 320);
            return dialog;
        };
    };
    auto& sheets = services_.sheets;
    if (!sheets.settings) {
        // A view model of its own for each presentation, on the stored settings.
        sheets.settings = [this](QWidget* owner) -> QDialog* {
            SettingsView::Services settings;
            settings.model = model_;
            settings.preferences = SettingsView::makePreferences();
            settings.alerts = services_.presenters.alerts;
            settings.files = services_.presenters.files;
            return new SettingsView(std::move(settings), owner);
        };
    }
    provideSheets(sheets, {services_.presenters, model_, [this]() -> std::optional<std::string> {
                               const auto& group = state_.assetRecordGroup.value();
                               return group ? std::optional<std::string>(group->id) : std::nullopt;
                           }});
    // Runs after provideSheets, so an empty dialog is used just where a factory is still missing.
    // The rename sheet is not listed because its default, below, needs makeRenameSheet.
    const std::pair<SheetFactories::Factory*, QString> defaults[] = {
        {&sheets.settings, tr("Settings")},         {&sheets.activityLog, tr("Activity Log")},
        {&sheets.nasHelper, tr("NAS Helper")},      {&sheets.assetRecord, tr("Asset Record")},
        {&sheets.about, tr("About Geminor")},
    };
    for (const auto& [factory, title] : defaults) {
        if (!*factory)
            *factory = emptySheet(title);
    }
    if (!sheets.rename)
        sheets.rename = [this](QWidget* owner) { return makeRenameSheet(owner); };

    // The panel is shown as the user last left it.
    state_.showPreviewPanel.set(platform::UserDefaults::standard().boolean(showPreviewPanelKey).value_or(false));
    // The preview flag above is set before connectHandlers adds the handler that stores it, so
    // starting up does not write the setting back.
    buildLayout();
    connectHandlers();
    ContentViewAlerts::Services alerts;
    alerts.presenters = services_.presenters;
    alerts.cleanGroup = services_.cleanGroup;
    alerts.cleanPath = services_.cleanPath;
    alerts.performCleanup = services_.batchCleanup.perform;
    alerts.exportReport = services_.exportCleanupReport;
    alerts.showFolders = services_.showFolders;
    alerts.sheet.presenters = services_.presenters;
    alerts.sheet.now = [this] { return now(); };
    alerts.sheet.writeList = services_.writeCleanupList;
    alerts_ = new ContentViewAlerts(*this, std::move(alerts));
    // The handlers react to later changes, so the starting state is put on screen once by hand.
    refreshChrome();
    updateColumns();
    updateFocus();
    syncMenuBridge();
}

// Nests the widgets from the outside in: the status bar, the quit bar and then a splitter with
// three columns. The middle column stacks two views, the list of sets with its detail pane and the
// folder outline, of which one shows at a time. Several widgets get callbacks instead of values,
// so they read the view's state at the moment they need it.
void ContentView::buildLayout()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    statusBar_ = new StatusBar(model_, this);
    statusBar_->now = [this] { return now(); };
    root->addWidget(statusBar_);
    root->addWidget(divider(this));

    quitBar_ = new QuitBar(this);
    root->addWidget(quitBar_);
    quitDivider_ = divider(this);
    root->addWidget(quitDivider_);

    columns_ = new QSplitter(Qt::Horizontal, this);
    columns_->setObjectName(QStringLiteral("columns"));
    columns_->setChildrenCollapsible(false);
    root->addWidget(columns_, 1);

    sidebar_ = new QWidget(columns_);
    sidebar_->setObjectName(QStringLiteral("folderSidebar"));
    // This minimum and those of the other two columns are added up in updateColumns, so a change
    // here also moves the window's smallest width.
    sidebar_->setMinimumWidth(180);
    auto* sidebarLayout = new QVBoxLayout(sidebar_);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    FolderSidebar::Context sidebarContext;
    sidebarContext.model = model_;
    sidebarContext.alerts = services_.presenters.alerts;
    sidebarContext.refusalText = services_.batchCleanup.refusalText;
    // The sidebar asks for a confirmation through this callback, so the sheet's clock and list
    // writer stay with the view. The request is taken by value and its larger parts are moved out.
    // The sheet is already open when it is returned.
    sidebarContext.sheets = [this](FolderSidebar::SheetRequest request, QWidget* owner) -> QDialog* {
        CleanupConfirmSheet::Inputs inputs;
        inputs.title = std::move(request.title);
        inputs.message = std::move(request.message);
        inputs.summary = std::make_shared<const CleanupSummary>(std::move(request.summary));
        inputs.actionLabel = std::move(request.actionLabel);
        inputs.startExpanded = request.startExpanded;
        inputs.onConfirm = std::move(request.onConfirm);
        CleanupConfirmSheet::Services sheetServices;
        sheetServices.presenters = services_.presenters;
        sheetServices.now = [this] { return now(); };
        sheetServices.writeList = services_.writeCleanupList;
        auto* sheet = new CleanupConfirmSheet(std::move(inputs), std::move(sheetServices), owner);
        sheet->open();
        return sheet;
    };
    folderSidebar_ = new FolderSidebar(std::move(sidebarContext), sidebar_);
    sidebarLayout->addWidget(folderSidebar_);

    middle_ = new QWidget(columns_);
    middle_->setObjectName(QStringLiteral("middleColumn"));
    middle_->setMinimumWidth(640);
    auto* middle = new QVBoxLayout(middle_);
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(0);
    listModeBar_ = new ListModeBar(model_, middle_);
    listModeBar_->folderSummaryText = [this] { return folderSummaryText(); };
    listModeBar_->smallGroupsLabel = [this] { return smallGroupsToggleLabel(); };
    middle->addWidget(listModeBar_);
    middle->addWidget(divider(middle_));
    auto* stackHost = new QWidget(middle_);
    listStack_ = new QStackedLayout(stackHost);
    middle->addWidget(stackHost, 1);

    filesView_ = new QSplitter(Qt::Vertical, stackHost);
    filesView_->setObjectName(QStringLiteral("duplicateFilesView"));
    filesView_->setChildrenCollapsible(false);
    groupsPane_ = new QWidget(filesView_);
    groupsPane_->setObjectName(QStringLiteral("groupsPane"));
    groupsPane_->setMinimumHeight(200);
    auto* groups = new QVBoxLayout(groupsPane_);
    groups->setContentsMargins(2, 2, 2, 2);
    auto* table = new GroupsTable(groupsPane_);
    groupsTable_ = table;
    groupsTable_->setObjectName(QStringLiteral("groupsTable"));
    groupsTable_->setFrameShape(QFrame::NoFrame);
    groups->addWidget(groupsTable_);
    // The coordinator gets the addresses of the selection and the sort order in state_, so the
    // table works on the same values as the rest of the view. Changes made in state_ reach it
    // through pushSelection and pushSortOrder in connectHandlers.
    groupsCoordinator_ = new GroupsTableCoordinator(table, {&state_.selectedGroupID, &state_.sortOrder}, this);
    groupsCoordinator_->model().icon = &ContentView::iconForExtension;
    // Copying from the table gives the path of the selected copy, not the row's text; with no copy
    // selected there is no text.
    table->copyTextProvider = [this]() -> std::optional<std::string> {
        if (const auto* path = selectedPath())
            return path->path;
        return std::nullopt;
    };
    table->menuItemsForRow = [this](int row) {
        const auto* group = groupsCoordinator_->model().group(row);
        return group ? groupMenuItems(*group) : std::vector<ActionMenuItem>();
    };
    // Shows the list the model already holds, which the subscription could not deliver before the
    // coordinator existed. The pointer is to the model's own list, so a replaced list must be
    // followed by another update.
    groupsCoordinator_->update(&model_->filteredGroups.value(), model_->filteredGroupsVersion.value(),
                               model_->filterChangeVersion.value());
    detailPaneHost_ = new QStackedWidget(filesView_);
    detailPaneHost_->setObjectName(QStringLiteral("detailPane"));
    detailPaneHost_->setMinimumHeight(250);
    detailEmpty_ = new EmptyStateWidget(
        "doc.on.doc", tr("Select a Duplicate Group"),
        tr("Select a duplicate group from the table to see details and take action."), detailPaneHost_);
    detailHost_ = new QWidget(detailPaneHost_);
    detailHost_->setObjectName(QStringLiteral("detailHost"));
    auto* detail = new QVBoxLayout(detailHost_);
    detail->setContentsMargins(0, 0, 0, 0);
    DetailPane::Context pane;
    pane.model = model_;
    pane.state = &state_;
    pane.presenters = services_.presenters;
    pane.onPreview = [this](const std::string& path) { showPreview(path); };
    // Setting the group is enough to open the record: the handler on assetRecordGroup in
    // connectHandlers presents the sheet.
    pane.onShowRecord = [this] {
        if (const auto* group = selectedGroup())
            state_.assetRecordGroup.set(*group);
    };
    pane.cleanGroup = services_.cleanGroup;
    pane.cleanPath = services_.cleanPath;
    detailView_ = new DetailPane(std::move(pane), detailHost_);
    detail->addWidget(detailView_);
    detailPaneHost_->addWidget(detailEmpty_);
    detailPaneHost_->addWidget(detailHost_);
    filesView_->addWidget(groupsPane_);
    filesView_->addWidget(detailPaneHost_);
    filesView_->setStretchFactor(0, 1);
    // The first window shows the selected set's header and three of its
    // copies; the list takes what the window grows by.
    filesView_->setSizes({235, 345});
    groupsBorder_ = new FocusBorder(groupsPane_);
    detailBorder_ = new FocusBorder(detailPaneHost_);
    listStatus_ = new ListStatusOverlay(groupsPane_);

    FoldersView::Context folders;
    folders.model = model_;
    folders.searchText = [this] { return state_.searchText.value(); };
    folders.menuItems = [this](const DuplicateFolderGroup& group, const std::optional<std::string>& folder) {
        return folderGroupMenuItems(group, folder);
    };
    // A cleanup or a promotion in Folders mode shows the same card as in
    // Files mode, with its bar, its Cancel and its quitting line.
    folders.listStatusOverlay = [this](QWidget* outline) -> QWidget* {
        auto* overlay = new ListStatusOverlay(outline);
        overlay->setObjectName(QStringLiteral("folderListStatusOverlay"));
        connect(overlay, &ListStatusOverlay::cancelCleanupRequested, this, &ContentView::cancelCleanup);
        folderListStatus_ = overlay;
        overlay->apply(ListStatusView::of(*model_, state_));
        return overlay;
    };
    foldersView_ = new FoldersView(std::move(folders), stackHost);
    // The files view goes in first and so is the page shown at the start; foldersModeChanged swaps
    // the pages later.
    listStack_->addWidget(filesView_);
    listStack_->addWidget(foldersView_);

    preview_ = new QWidget(columns_);
    preview_->setObjectName(QStringLiteral("previewPanel"));
    preview_->setMinimumWidth(383);
    preview_->setBackgroundRole(QPalette::Base);
    preview_->setAutoFillBackground(true);
    auto* previewColumn = new QVBoxLayout(preview_);
    previewColumn->setContentsMargins(0, 0, 0, 0);
    previewPanel_ = new PreviewPanel(services_.presenters, preview_);
    previewColumn->addWidget(previewPanel_);

    // The order added fixes the indexes used below: 0 is the sidebar, 1 the middle and 2 the
    // preview. With factors 0, 1 and 0 the middle column takes the extra width when the window
    // grows.
    columns_->addWidget(sidebar_);
    columns_->addWidget(middle_);
    columns_->addWidget(preview_);
    columns_->setStretchFactor(0, 0);
    columns_->setStretchFactor(1, 1);
    columns_->setStretchFactor(2, 0);
    columns_->setSizes({220, 800, 383});

    toast_ = new Toast(this);
    toolbar_ = new MainToolbar(this);
    popover_ = new SourceFoldersPopover(model_, this);
}

// Must follow buildLayout, since the lambdas use the widgets without testing most of them for
// null. The adapter's signals serve the redrawing that can wait for a turn of the event loop,
// while direct subscriptions serve what must happen as the value is set. Inside a handler the
// order counts: a value is stored in the model before the function that reads it runs.
void ContentView::connectHandlers()
{
    connect(adapter_, &ModelAdapter::duplicateGroupsChanged, this, [this] {
        refreshChrome();
        syncMenuBridge();
        previewPanel_->recheck();
    });
    // The publication comes before the new list is in place for every reader;
    // the adapter's next turn sees it stored.
    connect(adapter_, &ModelAdapter::filteredGroupsChanged, this, [this] {
        keepSelectedCopy();
        keepPreviewListed();
        showSelectedGroup();
        refreshChrome();
        syncMenuBridge();
    });
    // A cleaned or moved file leaves the preview's "No Preview" in its place.
    connect(previewPanel_, &PreviewPanel::fileVanished, this, [this] { state_.previewPanelURL.set(std::nullopt); });
    connect(adapter_, &ModelAdapter::sidebarChanged, this, [this] {
        updateColumns();
        syncMenuBridge();
    });
    connect(adapter_, &ModelAdapter::runningActionsChanged, this, [this] {
        refreshChrome();
        syncMenuBridge();
    });
    connect(adapter_, &ModelAdapter::scanningChanged, this, &ContentView::refreshChrome);
    connect(toolbar_, &MainToolbar::cleanupModeChanged, this, &ContentView::refreshChrome);
    // A scan publishes its progress many times a second: the bars follow at
    // most ten times a second.
    chromeThrottle_.setSingleShot(true);
    chromeThrottle_.setInterval(100);
    connect(&chromeThrottle_, &QTimer::timeout, this, &ContentView::refreshChrome);
    // The timer is started when idle and not restarted, so steady progress cannot keep pushing the
    // refresh back. Changes at 0, 30 and 60 ms lead to one refresh at about 100 ms, which shows
    // the newest values. refreshChrome stops the timer, so a refresh made for another reason takes
    // care of the waiting one too.
    connect(adapter_, &ModelAdapter::statusChanged, this, [this] {
        if (!chromeThrottle_.isActive())
            chromeThrottle_.start();
    });
    connect(adapter_, &ModelAdapter::quittingChanged, this, [this] {
        const bool quitting = model_->isQuitting.value();
        quitBar_->setVisible(quitting);
        quitDivider_->setVisible(quitting);
        updateListStatus();
    });
    quitBar_->setVisible(model_->isQuitting.value());
    quitDivider_->setVisible(model_->isQuitting.value());
    connect(quitBar_, &QuitBar::quitNowRequested, this, [this] {
        if (services_.quitNow)
            services_.quitNow();
    });
    connect(adapter_, &ModelAdapter::cleanupProgressChanged, this, &ContentView::updateListStatus);
    connect(listStatus_, &ListStatusOverlay::cancelCleanupRequested, this, &ContentView::cancelCleanup);
    connect(listStatus_, &ListStatusOverlay::chooseSourceFolderRequested, this, &ContentView::chooseSourceFolder);
    // Each publication of the flag restarts the indicator's delay, so it is
    // heard as it is set rather than once per turn of the event loop.
    filteringIndicator_ = new FilteringIndicator(state_.showFilteringIndicator, model_->isFiltering.value(), this);
    filteringToken_ = model_->isFiltering.subscribe([this](bool filtering) {
        if (filteringIndicator_ != nullptr)
            filteringIndicator_->filteringChanged(filtering);
    });
    state_.showFilteringIndicator.onChange([this](bool) { updateListStatus(); });
    connect(adapter_, &ModelAdapter::foldersModeChanged, this, [this] {
        // The selection is put aside before the folder outline comes up and restored before the
        // files view returns. The bars are refreshed last, when the new page is in place.
        const bool folders = model_->showsDuplicateFolders().value();
        if (folders)
            setAsideSelection();
        else
            restoreSelection();
        // The cast gives the two branches a common type, which the conditional needs.
        listStack_->setCurrentWidget(folders ? static_cast<QWidget*>(foldersView_) : filesView_);
        refreshFolders();
        refreshChrome();
    });
    // The outline and its overlay follow the model at once: a reload happens
    // only on a new version, the rest is a few comparisons.
    connect(adapter_, &ModelAdapter::statusChanged, this, &ContentView::refreshFolders);
    connect(adapter_, &ModelAdapter::runningActionsChanged, this, &ContentView::refreshFolders);
    connect(adapter_, &ModelAdapter::scanningChanged, this, &ContentView::refreshFolders);
    state_.folderCleanRefusal.onChange([this](const auto& refusal) {
        if (refusal)
            presentFolderCleanRefusal();
    });
    // The plan in state_ decides whether the sheet is open. Setting it opens the sheet, clearing
    // it closes the sheet, and finishing the sheet clears the plan, so both ways of ending meet in
    // the same state.
    state_.folderCleanPlan.onChange([this](const auto& plan) {
        if (plan)
            presentFolderCleanSheet();
        else if (folderCleanSheet_)
            folderCleanSheet_->close();
    });
    // A finished cleanup's report opens the result sheet, unless the
    // application is quitting.
    connect(adapter_, &ModelAdapter::cleanupReportChanged, this, [this] {
        if (model_->cleanupReport.value() && !model_->isQuitting.value())
            state_.showCleanupResult.set(true);
    });
    connect(adapter_, &ModelAdapter::toastChanged, this, [this] {
        const auto& message = model_->toastMessage.value();
        toast_->setMessage(message ? std::optional<QString>(QString::fromStdString(*message)) : std::nullopt);
    });

    // Typing does no more than set searchText; the handler below passes the text to the field, the
    // model and the list views. A text set from elsewhere takes the same way, so the field and the
    // filter agree.
    connect(statusBar_, &StatusBar::searchTextEdited, this,
            [this](const QString& text) { state_.searchText.set(text.toStdString()); });
    connect(statusBar_, &StatusBar::nasItemClicked, this, [this] { state_.showNASHelperSheet.set(true); });
    state_.searchText.onChange([this](const std::string& text) {
        statusBar_->setSearchText(QString::fromStdString(text));
        model_->currentSearchText.set(text);
        updateListStatus();
        refreshFolders();
    });

    connect(toolbar_->sidebarAction(), &QAction::triggered, this, &ContentView::toggleSidebar);
    connect(toolbar_->foldersAction(), &QAction::triggered, this,
            [this] { state_.showFolders.set(!state_.showFolders.value()); });
    connect(toolbar_->scanAction(), &QAction::triggered, this, &ContentView::scanOrStop);
    connect(toolbar_->watchAction(), &QAction::triggered, this, &ContentView::toggleWatching);
    connect(toolbar_->cleanUpAction(), &QAction::triggered, this, &ContentView::cleanUpAll);
    connect(toolbar_->activityAction(), &QAction::triggered, this, [this] { state_.showActivityLog.set(true); });
    connect(toolbar_->settingsAction(), &QAction::triggered, this, [this] { state_.showSettings.set(true); });
    connect(toolbar_->previewAction(), &QAction::triggered, this, &ContentView::togglePreviewPanel);

    state_.showFolders.onChange([this](bool shown) {
        if (!shown) {
            popover_->hide();
            return;
        }
        // The popover hangs from its toolbar button; when that is missing or not visible, the
        // whole view is the anchor.
        QWidget* anchor = toolbar_->foldersButton();
        if (anchor == nullptr || !anchor->isVisible())
            anchor = this;
        popover_->popUp(anchor);
    });
    // The toolbar action flips the flag, so the flag must be cleared when the popover closes on
    // its own. Otherwise the next press would turn it off and open nothing.
    connect(popover_, &SourceFoldersPopover::closed, this, [this] { state_.showFolders.set(false); });
    connect(popover_, &SourceFoldersPopover::chooseFolder, this, [this] {
        state_.showFolders.set(false);
        chooseSourceFolder();
    });

    state_.selectedGroupID.onChange([this](const auto&) {
        groupsCoordinator_->pushSelection();
        selectionChanged();
    });
    // Sorting is the model's: a new order from the headers filters again.
    state_.sortOrder.onChange([this](const std::vector<SortKey>& order) {
        groupsCoordinator_->pushSortOrder();
        // Storing the order does not sort by itself; applyFilter must follow it, or the list keeps
        // the old order until the next filtering.
        model_->currentSortOrder = order;
        model_->applyFilter();
    });
    verificationToken_ = model_->showVerificationAlert.subscribe([this](bool shown) {
        if (shown)
            showVerificationResult();
    });
    state_.selectedPathID.onChange([this](const auto&) { syncMenuBridge(); });
    state_.activePane.onChange([this](FocusPane) { updateFocus(); });
    state_.previewPanelURL.onChange([this](const std::optional<std::string>& url) {
        std::optional<std::string> path;
        if (url)
            path = content_view::pathOfFileURL(*url);
        previewPanel_->setPath(path);
    });
    state_.showPreviewPanel.onChange([this](bool shown) {
        platform::UserDefaults::standard().set(showPreviewPanelKey, shown);
        updateColumns();
        refreshChrome();
    });
    state_.unreadErrorCount.onChange([this](std::int64_t) { refreshChrome(); });

    // Sheets: each flag opens its dialog; closing the dialog resets the flag.
    auto host = [this](Observable<bool>& flag, Sheet sheet) {
        flag.onChange([this, &flag, sheet](bool shown) {
            if (shown)
                presentSheet(sheet, [&flag] { flag.set(false); });
            else
                dismissSheet(sheet);
        });
    };
    host(state_.showSettings, Sheet::settings);
    host(state_.showActivityLog, Sheet::activityLog);
    host(state_.showNASHelperSheet, Sheet::nasHelper);
    host(state_.showingAbout, Sheet::about);
    host(state_.showRenameSheet, Sheet::rename);
    // Another set replaces the open record.
    state_.assetRecordGroup.onChange([this](const std::optional<DuplicateGroup>& group) {
        // Quietly, because the closing of the old record would otherwise set assetRecordGroup to
        // nullopt and wipe out the set just chosen. With no new set this line just closes the
        // sheet.
        dismissSheet(Sheet::assetRecord, true);
        if (group)
            presentSheet(Sheet::assetRecord, [this] { state_.assetRecordGroup.set(std::nullopt); });
    });
    state_.showStopScanConfirm.onChange([this](bool shown) {
        if (shown)
            askToStopScan();
    });
    state_.showConvertToLiveConfirm.onChange([this](bool shown) {
        if (shown)
            askToReplaceImport();
    });

    // Notices are posted on any thread: each hops to the main one and checks
    // that the window is still there.
    std::weak_ptr<bool> alive = alive_;
    // The test is made inside the posted work, not when the notice arrives, because the window may
    // be destroyed between the two. The pointer is weak, so waiting work does not make a closed
    // window look alive.
    auto onMain = [alive](std::function<void()> work) {
        return [alive, work = std::move(work)](const platform::Notification&) {
            platform::MainExecutor::shared().post([alive, work] {
                if (alive.lock())
                    work();
            });
        };
    };
    auto& center = platform::NotificationCenter::defaultCenter();
    notificationTokens_.push_back(center.addObserver("UILogUpdated", onMain([this] {
        state_.unreadErrorCount.set(LogManager::shared().unreadErrorCount());
    })));
    notificationTokens_.push_back(
        center.addObserver("OpenSettingsSheet", onMain([this] { state_.showSettings.set(true); })));
    notificationTokens_.push_back(
        center.addObserver("ShowAboutWindow", onMain([this] { state_.showingAbout.set(true); })));
}

// Undoes connectHandlers. alive_ goes first, so that work already posted to the main thread finds
// the window gone. The model is shared and may outlive the view, and its subscriptions hold a
// plain this, so they must be ended here. The adapter is a child that would otherwise be deleted
// by the base class, after this class's members are gone.
ContentView::~ContentView()
{
    alive_.reset();
    for (auto token : notificationTokens_)
        platform::NotificationCenter::defaultCenter().removeObserver(token);
    removeKeyMonitor();
    model_->filteredGroups.unsubscribe(filteredToken_);
    model_->showVerificationAlert.unsubscribe(verificationToken_);
    model_->isFiltering.unsubscribe(filteringToken_);
    delete adapter_;
    adapter_ = nullptr;
}

platform::Date ContentView::now() const { return services_.now ? services_.now() : platform::Date::now(); }

void ContentView::refreshChrome()
{
    // This refresh covers a change waiting on the timer, so the timer need not fire.
    chromeThrottle_.stop();
    statusBar_->refresh();
    toolbar_->apply(ToolbarState::of(*model_, state_, cleanupModeShortLabel()));
    listModeBar_->refresh();
    if (popover_->isVisible())
        popover_->refresh();
    updateListStatus();
}

// The window is never narrower than its shown columns; showing one widens it.
void ContentView::updateColumns()
{
    const bool sidebar = model_->showFolderSidebar().value();
    const bool preview = state_.showPreviewPanel.value();
    sidebar_->setVisible(sidebar);
    preview_->setVisible(preview);
    int minimum = middle_->minimumWidth();
    int shown = 1;
    if (sidebar) {
        minimum += sidebar_->minimumWidth();
        ++shown;
    }
    if (preview) {
        minimum += preview_->minimumWidth();
        ++shown;
    }
    // There is one handle fewer than there are shown columns. With the three columns shown the sum
    // is 640 + 180 + 383 = 1203 plus two handles.
    minimum += (shown - 1) * columns_->handleWidth();
    auto* top = window();
    if (top == this)
        return;
    // The content spans the window's whole width.
    const int windowMinimum = std::max(windowMinimumWidth, minimum);
    // With the middle column alone 640 is below 1024, so the fixed floor counts; with the three
    // columns the sum wins. A window narrower than the result is widened at once and keeps its
    // height.
    top->setMinimumWidth(windowMinimum);
    if (top->width() < windowMinimum)
        top->resize(windowMinimum, top->height());
}

void ContentView::updateFocus()
{
    const auto pane = state_.activePane.value();
    groupsBorder_->setActive(pane == FocusPane::groupsTable);
    detailBorder_->setActive(pane == FocusPane::pathList);
    if (pane == FocusPane::groupsTable) {
        if (auto* table = findChild<QTableView*>(QStringLiteral("groupsTable")))
            table->setFocus(Qt::OtherFocusReason);
    } else if (groupsTable_->hasFocus()) {
        // Another control holding the focus (the filter field) keeps it.
        groupsTable_->clearFocus();
    }
}

QWidget* ContentView::detailPane() const { return detailPaneHost_; }
QWidget* ContentView::filesView() const { return filesView_; }

FocusBorder* ContentView::focusBorder(FocusPane pane) const
{
    return pane == FocusPane::groupsTable ? groupsBorder_ : detailBorder_;
}

void ContentView::toggleSidebar() { model_->setShowFolderSidebar(!model_->showFolderSidebar().value()); }

// One action starts and stops a scan. While a stop is under way it does nothing. A running scan
// less than 60 seconds old, or without a known start, is stopped at once; from 60 seconds on the
// question is put first, so at 59 it stops and at 60 it asks.
void ContentView::scanOrStop()
{
    auto& model = *model_;
    if (model.isStopping)
        return;
    if (model.isScanning.value()) {
        if (model.scanStartedAt && now().timeIntervalSince(*model.scanStartedAt) >= stopConfirmationSeconds)
            state_.showStopScanConfirm.set(true);
        else
            model.requestStop();
        return;
    }
    goLive([](GeminorModel& m) { m.requestScan(); });
}

void ContentView::toggleWatching()
{
    auto& model = *model_;
    if (model.isWatching.value()) {
        model.stopWatchingAll();
        return;
    }
    goLive([](GeminorModel& m) { m.startWatchingAll(); });
}

// Over an imported report the operation waits for "Replace Imported Report?".
void ContentView::goLive(std::function<void(GeminorModel&)> operation)
{
    // A report that is already live needs no question, and the operation is called before goLive
    // returns.
    if (!model_->isStaticImport().value()) {
        operation(*model_);
        return;
    }
    QPointer<ContentView> self(this);
    // The action must be stored before the flag is set, since the flag's handler opens the
    // question. The operation is copied into it, and the QPointer makes it do nothing if the view
    // has gone by then.
    state_.convertToLiveAction.set(std::function<void()>([self, operation] {
        if (self)
            self->convertToLive(operation);
    }));
    state_.showConvertToLiveConfirm.set(true);
}

void ContentView::convertToLive(const std::function<void(GeminorModel&)>& operation)
{
    // Cleared first, so the operation already runs on a model that counts as live.
    model_->setIsStaticImport(false);
    operation(*model_);
}

// Works in two steps: the summary is computed first and may come back later, then the callback
// refuses, asks or starts the run. When no question is needed, perform gets the very summary that
// was checked, so it is not counted again in between.
void ContentView::cleanUpAll()
{
    const auto& cleanup = services_.batchCleanup;
    if (!cleanup.summarize)
        return;
    QPointer<ContentView> self(this);
    cleanup.summarize([self](CleanupSummary planned) {
        if (!self)
            return;
        // The callbacks are reached through the view again rather than through the cleanup
        // reference above, which would dangle if the view were gone.
        auto& view = *self;
        const auto& batch = view.services_.batchCleanup;
        auto summary = std::make_shared<const CleanupSummary>(std::move(planned));
        view.state_.cleanupSummary.set(summary);
        // A refusal ends here: the reason is shown as a toast and the summary is dropped, so no
        // refused plan stays in the state. Without a refusalText callback nothing is refused.
        if (auto refusal = batch.refusalText ? batch.refusalText(*summary) : std::nullopt) {
            view.model_->showToast(*refusal);
            view.state_.cleanupSummary.set(nullptr);
            return;
        }
        if (batch.hasFilesToProcess && !batch.hasFilesToProcess(*summary))
            return;
        // The stored preferences as they are now: the user may have changed
        // them while the summary was computed.
        const auto preferences = SettingsManager::shared().settings.value().preferences;
        const auto mode = SettingsManager::shared().cleanupMode();
        // Clones the volumes cannot hold are asked about even when the user
        // turned the question off: that run would fail file by file.
        if (preferences.confirmBatchCleanup || view.model_->clonesUnavailableText(*summary, mode)) {
            view.state_.showCleanupConfirm.set(true);
            return;
        }
        if (batch.perform)
            batch.perform(mode, *summary);
        // The state lets go before this function hands its own share to the task runner, so the
        // state is not what keeps a large summary alive.
        view.state_.cleanupSummary.set(nullptr);
        TaskRunner::shared().release(std::move(summary));
    });
}

void ContentView::togglePreviewPanel()
{
    // Hiding keeps the previewed file, so showing the panel again brings it back. If none was set,
    // the first copy of the selected set is taken; without a selection no file is set.
    state_.showPreviewPanel.set(!state_.showPreviewPanel.value());
    if (!state_.showPreviewPanel.value() || state_.previewPanelURL.value())
        return;
    if (const auto* group = selectedGroup(); group != nullptr && !group->paths.empty())
        state_.previewPanelURL.set(fileURL(group->paths.front().path));
}

void ContentView::showPreview(const std::string& path)
{
    state_.previewPanelURL.set(fileURL(path));
    if (!state_.showPreviewPanel.value())
        state_.showPreviewPanel.set(true);
}

void ContentView::chooseSourceFolder()
{
    auto* top = window();
    if (top == nullptr || !top->isVisible() || !services_.presenters.files)
        return;
    QPointer<ContentView> self(this);
    services_.presenters.files->chooseFolder(tr("Select a folder to scan for duplicates"), tr("Add Folder"), {},
                                             [self](std::optional<QString> chosen) {
                                                 // The answer may come after the view is gone. A
                                                 // dialog left without a choice, seen as nullopt or
                                                 // an empty name, adds nothing.
                                                 if (self && chosen && !chosen->isEmpty())
                                                     self->model_->addSourceFolder(chosenPath(*chosen));
                                             });
}

QTableView* ContentView::groupsTable() const { return groupsTable_; }

// Looks for the most exact icon first: the type's own, its generic one, the theme's octet-stream
// icon and then the style's file icon. For "jpg" the name tested is "x.jpg", a file that need not
// exist. The result is cached by extension, fallbacks included, so the search runs once per
// extension.
QIcon ContentView::iconForExtension(const QString& extension)
{
    static std::mutex mutex;
    static QHash<QString, QIcon> cache;
    // The lock is held over the search too, so two callers with the same extension do not both do
    // it.
    std::lock_guard lock(mutex);
    if (auto found = cache.constFind(extension); found != cache.constEnd())
        return *found;
    // By name only: the database never touches a file here.
    const auto type = QMimeDatabase().mimeTypeForFile(QStringLiteral("x.") + extension, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull())
        icon = QIcon::fromTheme(type.genericIconName());
    if (icon.isNull())
        icon = QIcon::fromTheme(QStringLiteral("application-octet-stream"));
    if (icon.isNull() && QApplication::style() != nullptr)
        icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    cache.insert(extension, icon);
    return icon;
}

}  // namespace geminor::app
