#include "app/ContentView.h"
#include "app/Views/SettingsView.h"
#include "app/Views/Sheets.h"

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
#include "platform/Workspace.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/SourceManager.h"

namespace geminor::app {

namespace {

std::string lastComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string fileURL(const std::string& path)
{
    return QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(path))).toString().toStdString();
}

// The window's floor; the shown columns may ask for more.
constexpr int windowMinimumWidth = 1024;
// A scan running this long is stopped only after asking.
constexpr double stopConfirmationSeconds = 60.0;

}  // namespace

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

namespace {

AppSettings::CleanupMode storedCleanupMode()
{
    return SettingsManager::shared().cleanupMode();
}

}  // namespace

ContentView::ContentView(Services services, QWidget* parent) : QWidget(parent), services_(std::move(services))
{
    auto* database = services_.database ? services_.database : &ProcessedFilesDatabase::shared();
    model_ = services_.makeModel ? services_.makeModel(*database)
                                 : GeminorModel::create(*database, std::make_shared<ScanCache>(), std::nullopt);
    std::weak_ptr<GeminorModel> weakModel = model_;
    if (!services_.cleanGroup) {
        services_.cleanGroup = [weakModel](const DuplicateGroup& group) {
            if (auto model = weakModel.lock())
                model->cleanGroup(group);
        };
    }
    if (!services_.cleanPath) {
        services_.cleanPath = [weakModel](const std::string& path, const std::string& primaryPath) {
            if (auto model = weakModel.lock())
                model->cleanPath(path, primaryPath);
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
    if (!services_.showFolders)
        services_.showFolders = [](std::vector<std::string> folders) { platform::Workspace::showFolders(std::move(folders)); };
    // The list is replaced whole, after its version: the table resets in the
    // same turn, before anything can paint the new list with the old rows.
    filteredToken_ = model_->filteredGroups.subscribe([this](const auto& groups) {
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
    refreshChrome();
    updateColumns();
    updateFocus();
    syncMenuBridge();
}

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
    sidebar_->setMinimumWidth(180);
    auto* sidebarLayout = new QVBoxLayout(sidebar_);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    FolderSidebar::Context sidebarContext;
    sidebarContext.model = model_;
    sidebarContext.alerts = services_.presenters.alerts;
    sidebarContext.refusalText = services_.batchCleanup.refusalText;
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
    groupsCoordinator_ = new GroupsTableCoordinator(table, {&state_.selectedGroupID, &state_.sortOrder}, this);
    groupsCoordinator_->model().icon = &ContentView::iconForExtension;
    table->copyTextProvider = [this]() -> std::optional<std::string> {
        if (const auto* path = selectedPath())
            return path->path;
        return std::nullopt;
    };
    table->menuItemsForRow = [this](int row) {
        const auto* group = groupsCoordinator_->model().group(row);
        return group ? groupMenuItems(*group) : std::vector<ActionMenuItem>();
    };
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
    filesView_->setSizes({600, 250});
    groupsBorder_ = new FocusBorder(groupsPane_);
    detailBorder_ = new FocusBorder(detailPaneHost_);
    listStatus_ = new ListStatusOverlay(groupsPane_);

    FoldersView::Context folders;
    folders.model = model_;
    folders.searchText = [this] { return state_.searchText.value(); };
    folders.menuItems = [this](const DuplicateFolderGroup& group, const std::optional<std::string>& folder) {
        return folderGroupMenuItems(group, folder);
    };
    foldersView_ = new FoldersView(std::move(folders), stackHost);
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

void ContentView::connectHandlers()
{
    connect(adapter_, &ModelAdapter::duplicateGroupsChanged, this, [this] {
        refreshChrome();
        syncMenuBridge();
    });
    // The publication comes before the new list is in place for every reader;
    // the adapter's next turn sees it stored.
    connect(adapter_, &ModelAdapter::filteredGroupsChanged, this, [this] {
        keepSelectedCopy();
        detailView_->setGroup(selectedGroup());
        refreshChrome();
        syncMenuBridge();
    });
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
        const bool folders = model_->showsDuplicateFolders().value();
        if (folders) {
            state_.selectedGroupID.set(std::nullopt);
            state_.selectedPathID.set(std::nullopt);
        }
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
        QWidget* anchor = toolbar_->foldersButton();
        if (anchor == nullptr || !anchor->isVisible())
            anchor = this;
        popover_->popUp(anchor);
    });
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
            path = QFile::encodeName(QUrl(QString::fromStdString(*url)).toLocalFile()).toStdString();
        previewPanel_->setPath(path);
    });
    state_.showPreviewPanel.onChange([this](bool) {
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
    chromeThrottle_.stop();
    statusBar_->refresh();
    toolbar_->apply(ToolbarState::of(*model_, state_, cleanupModeShortLabel()));
    listModeBar_->refresh();
    if (popover_->isVisible())
        popover_->refresh();
    updateListStatus();
}

void ContentView::updateListStatus()
{
    quitBar_->setCleaningUp(model_->isCleaningUp.value());
    const auto view = ListStatusView::of(*model_, state_);
    if (!(view == listStatus_->view()))
        listStatus_->apply(view);
}

void ContentView::cancelCleanup()
{
    // Read by the engine between files: it stops after the one it is on.
    model_->cleanupCancelled = true;
    LogManager::info("Cleanup cancellation requested");
}

QWidget* ContentView::quitBanner() const { return quitBar_; }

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
    minimum += (shown - 1) * columns_->handleWidth();
    auto* top = window();
    if (top == this)
        return;
    // The content spans the window's whole width.
    const int windowMinimum = std::max(windowMinimumWidth, minimum);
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

void ContentView::presentSheet(Sheet sheet, std::function<void()> closed)
{
    auto& slot = sheets_[static_cast<int>(sheet)];
    if (slot)
        return;
    const SheetFactories::Factory* factories[] = {
        &services_.sheets.settings, &services_.sheets.activityLog, &services_.sheets.nasHelper,
        &services_.sheets.assetRecord, &services_.sheets.about, &services_.sheets.rename,
    };
    QDialog* dialog = (*factories[static_cast<int>(sheet)])(window());
    if (dialog == nullptr) {
        closed();
        return;
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    slot = dialog;
    connect(dialog, &QDialog::finished, this, [closed = std::move(closed)](int) { closed(); });
    dialog->open();
}

// `quietly`: the flag stays as it is (the sheet is being replaced).
void ContentView::dismissSheet(Sheet sheet, bool quietly)
{
    QPointer<QDialog> dialog = sheets_[static_cast<int>(sheet)];
    sheets_[static_cast<int>(sheet)] = nullptr;
    if (!dialog)
        return;
    if (quietly)
        disconnect(dialog, &QDialog::finished, this, nullptr);
    if (dialog->isVisible())
        dialog->close();
}

QDialog* ContentView::openSheet(const QString& title) const
{
    for (const auto& dialog : sheets_) {
        if (dialog && dialog->isVisible() && dialog->windowTitle() == title)
            return dialog;
    }
    return nullptr;
}

void ContentView::askToStopScan()
{
    if (!services_.presenters.alerts) {
        state_.showStopScanConfirm.set(false);
        return;
    }
    Alert alert;
    alert.title = tr("Stop the Scan?");
    alert.message = QString::fromStdString(stopScanMessage(model_->scanStartedAt, now()));
    alert.buttons = {{tr("Keep Scanning"), Alert::Role::reject}, {tr("Stop Scan"), Alert::Role::destructive}};
    alert.defaultButton = 0;
    QPointer<ContentView> self(this);
    services_.presenters.alerts->present(alert, [self](int button) {
        if (!self)
            return;
        self->state_.showStopScanConfirm.set(false);
        if (button == 1)
            self->model_->requestStop();
    });
}

void ContentView::askToReplaceImport()
{
    std::vector<std::string> folders;
    for (const auto& folder : model_->sourceFolders().value())
        folders.push_back(folder.path);
    Alert alert;
    alert.title = tr("Replace Imported Report?");
    alert.message = QString::fromStdString(replaceImportMessage(folders));
    alert.buttons = {{tr("Cancel"), Alert::Role::reject}, {tr("Scan Filesystem"), Alert::Role::accept}};
    alert.defaultButton = 1;
    QPointer<ContentView> self(this);
    auto answer = [self](int button) {
        if (!self)
            return;
        self->state_.showConvertToLiveConfirm.set(false);
        auto action = self->state_.convertToLiveAction.value();
        self->state_.convertToLiveAction.set(std::nullopt);
        if (button == 1 && action && *action)
            (*action)();
    };
    if (!services_.presenters.alerts) {
        answer(0);
        return;
    }
    services_.presenters.alerts->present(alert, answer);
}

bool ContentView::errorAlertShown() const { return model_->lastErrorMessage.value().has_value(); }

void ContentView::setErrorAlertShown(bool shown)
{
    if (!shown)
        model_->lastErrorMessage.set(std::nullopt);
}

void ContentView::toggleSidebar() { model_->setShowFolderSidebar(!model_->showFolderSidebar().value()); }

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
    if (!model_->isStaticImport().value()) {
        operation(*model_);
        return;
    }
    QPointer<ContentView> self(this);
    state_.convertToLiveAction.set(std::function<void()>([self, operation] {
        if (self)
            self->convertToLive(operation);
    }));
    state_.showConvertToLiveConfirm.set(true);
}

void ContentView::convertToLive(const std::function<void(GeminorModel&)>& operation)
{
    model_->setIsStaticImport(false);
    operation(*model_);
}

void ContentView::cleanUpAll()
{
    const auto& cleanup = services_.batchCleanup;
    if (!cleanup.summarize)
        return;
    QPointer<ContentView> self(this);
    cleanup.summarize([self](CleanupSummary planned) {
        if (!self)
            return;
        auto& view = *self;
        const auto& batch = view.services_.batchCleanup;
        auto summary = std::make_shared<const CleanupSummary>(std::move(planned));
        view.state_.cleanupSummary.set(summary);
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
        view.state_.cleanupSummary.set(nullptr);
        TaskRunner::shared().release(std::move(summary));
    });
}

void ContentView::togglePreviewPanel()
{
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
    services_.presenters.files->chooseFolder(tr("Select a folder to scan for duplicates"), tr("Add Folder"),
                                             [self](std::optional<QString> chosen) {
                                                 if (self && chosen && !chosen->isEmpty())
                                                     self->model_->addSourceFolder(
                                                         QFile::encodeName(*chosen).toStdString());
                                             });
}

namespace {

// The application's key presses while the content is shown, before any widget sees them.
class KeyFilter final : public QObject {
public:
    explicit KeyFilter(ContentView* view) : QObject(view), view_(view) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        return view_->handleKeyDown(watched, static_cast<const QKeyEvent&>(*event));
    }

private:
    ContentView* view_;
};

}  // namespace

void ContentView::installKeyMonitor()
{
    if (keyFilter_ != nullptr)
        return;
    keyFilter_ = new KeyFilter(this);
    qApp->installEventFilter(keyFilter_);
    state_.keyMonitor.set(reinterpret_cast<std::uintptr_t>(keyFilter_));
}

void ContentView::removeKeyMonitor()
{
    if (keyFilter_ == nullptr)
        return;
    qApp->removeEventFilter(keyFilter_);
    delete keyFilter_;
    keyFilter_ = nullptr;
    state_.keyMonitor.set(std::nullopt);
}

void ContentView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    installKeyMonitor();
    syncMenuBridge();
}

void ContentView::hideEvent(QHideEvent* event)
{
    removeKeyMonitor();
    QWidget::hideEvent(event);
}

bool ContentView::handleKeyDown(QObject* receiver, const QKeyEvent& event)
{
    if (model_->showsDuplicateFolders().value())
        return false;
    auto* widget = qobject_cast<QWidget*>(receiver);
    if (widget == nullptr)
        return false;
    auto* main = window();
    if (main == this || widget->window() != main)
        return false;
    if (editsText(QApplication::focusWidget()) || editsText(widget))
        return false;
    const auto modifiers =
        event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    // Shift+Tab arrives as Backtab and passes to the focus chain below.
    if (event.key() == Qt::Key_Tab) {
        if (modifiers & Qt::ShiftModifier)
            return false;
        switchFocusPane();
        return true;
    }
    // The Menu key, or Shift+F10, opens the menu of what the focused pane has selected.
    if ((event.key() == Qt::Key_Menu && modifiers == Qt::NoModifier) ||
        (event.key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier))
        return openFocusedMenu();
    if (modifiers != Qt::NoModifier)
        return false;
    const bool inPathList = state_.activePane.value() == FocusPane::pathList;
    switch (event.key()) {
    case Qt::Key_Space:
        return previewFocusedItem();
    case Qt::Key_Down:
        inPathList ? movePathSelection(1) : moveGroupSelection(1);
        return true;
    case Qt::Key_Up:
        inPathList ? movePathSelection(-1) : moveGroupSelection(-1);
        return true;
    default:
        return false;
    }
}

QTableView* ContentView::groupsTable() const { return groupsTable_; }

bool ContentView::openFocusedMenu()
{
    const auto* group = selectedGroup();
    if (group == nullptr)
        return false;
    if (state_.activePane.value() == FocusPane::pathList) {
        if (const auto* copy = selectedPath(); copy != nullptr && detailView_->isVisible()) {
            detailView_->openRowMenu(copy->id);
            return true;
        }
        return false;
    }
    const auto row = groupsCoordinator_->model().rowOf(group->id);
    if (!row)
        return false;
    groupsTable_->openMenuForRow(*row);
    return true;
}

void ContentView::switchFocusPane()
{
    if (state_.activePane.value() == FocusPane::pathList) {
        state_.activePane.set(FocusPane::groupsTable);
        return;
    }
    const auto* group = selectedGroup();
    if (group == nullptr)
        return;
    state_.activePane.set(FocusPane::pathList);
    if (!state_.selectedPathID.value() && !group->paths.empty())
        state_.selectedPathID.set(group->paths.front().id);
}

bool ContentView::previewFocusedItem()
{
    const DuplicatePath* copy = nullptr;
    if (state_.activePane.value() == FocusPane::pathList) {
        copy = selectedPath();
    } else if (const auto* group = selectedGroup(); group != nullptr && !group->paths.empty()) {
        copy = &group->paths.front();
    }
    if (copy == nullptr)
        return false;
    const auto url = fileURL(copy->path);
    if (!state_.showPreviewPanel.value()) {
        state_.previewPanelURL.set(url);
        state_.showPreviewPanel.set(true);
    } else if (state_.previewPanelURL.value() == url) {
        state_.showPreviewPanel.set(false);
    } else {
        state_.previewPanelURL.set(url);
    }
    return true;
}

// A new set selects its first copy before the bridge hears of it; an open
// preview follows it.
void ContentView::selectionChanged()
{
    state_.activePane.set(FocusPane::groupsTable);
    const auto* group = selectedGroup();
    if (group != nullptr && !group->paths.empty())
        state_.selectedPathID.set(group->paths.front().id);
    else
        state_.selectedPathID.set(std::nullopt);
    if (state_.showPreviewPanel.value()) {
        if (const auto* shown = selectedGroup(); shown != nullptr && !shown->paths.empty())
            state_.previewPanelURL.set(fileURL(shown->paths.front().path));
    }
    detailView_->setGroup(group);
    detailPaneHost_->setCurrentWidget(group != nullptr ? detailHost_ : static_cast<QWidget*>(detailEmpty_));
    syncMenuBridge();
}

const DuplicateGroup* ContentView::selectedGroup() const
{
    const auto& id = state_.selectedGroupID.value();
    if (!id)
        return nullptr;
    // The table shows the listed sets as published and finds them by id.
    if (groupsCoordinator_ == nullptr)
        return nullptr;
    const auto& rows = groupsCoordinator_->model();
    const auto row = rows.rowOf(*id);
    return row ? rows.group(*row) : nullptr;
}

// A rebuilt list gives every copy a new identifier: the copy the user had
// selected stays selected when the set still holds its path.
void ContentView::keepSelectedCopy()
{
    const auto& id = state_.selectedPathID.value();
    const auto* group = selectedGroup();
    const auto& shown = detailView_->group();
    if (!id || group == nullptr || shown.id != group->id || selectedPath() != nullptr)
        return;
    const auto was = std::find_if(shown.paths.begin(), shown.paths.end(), [&](const auto& copy) { return copy.id == *id; });
    if (was == shown.paths.end())
        return;
    const auto now = std::find_if(group->paths.begin(), group->paths.end(),
                                  [&](const auto& copy) { return copy.path == was->path; });
    if (now != group->paths.end())
        state_.selectedPathID.set(now->id);
}

const DuplicatePath* ContentView::selectedPath() const
{
    const auto* group = selectedGroup();
    const auto& id = state_.selectedPathID.value();
    if (group == nullptr || !id)
        return nullptr;
    for (const auto& copy : group->paths) {
        if (copy.id == *id)
            return &copy;
    }
    return nullptr;
}

void ContentView::syncMenuBridge()
{
    auto& bridge = MenuActionBridge::shared();
    const auto* path = selectedPath();
    const auto* group = selectedGroup();
    auto& model = *model_;

    bridge.selectedPath = path ? std::optional<DuplicatePath>(*path) : std::nullopt;
    bridge.selectedGroup = group ? std::optional<DuplicateGroup>(*group) : std::nullopt;
    bridge.canClean = path != nullptr && !path->isPrimary && !path->isClone &&
                      path->protection.kind == DuplicatePath::ProtectionReason::Kind::none && group != nullptr &&
                      group->primaryPath.has_value() && !model.isActionRunning();
    bridge.canPromote = path != nullptr && !path->isPrimary && !model.isCleaningUp.value();
    bridge.canRename = path != nullptr && !model.isCleaningUp.value();

    QPointer<ContentView> self(this);
    auto call = [self](void (ContentView::*action)()) {
        return [self, action] {
            if (self)
                (self->*action)();
        };
    };
    auto move = [self](void (ContentView::*action)(int), int step) {
        return [self, action, step] {
            if (self)
                (self->*action)(step);
        };
    };
    bridge.clean = call(&ContentView::cleanSelectedDuplicate);
    bridge.promote = call(&ContentView::promoteSelectedPath);
    bridge.copyFilename = call(&ContentView::copySelectedFilename);
    bridge.copyPath = call(&ContentView::copySelectedFullPath);
    bridge.rename = call(&ContentView::renameSelectedPath);
    bridge.revealInFinder = call(&ContentView::revealSelectedPath);
    bridge.nextGroup = move(&ContentView::moveGroupSelection, 1);
    bridge.previousGroup = move(&ContentView::moveGroupSelection, -1);
    bridge.nextPath = move(&ContentView::movePathSelection, 1);
    bridge.previousPath = move(&ContentView::movePathSelection, -1);
    // The NAS helper sheet comes with its view.
    bridge.importHerdline = [self] {
        if (self)
            self->model_->chooseHerdlineExport();
    };
    bridge.showNASHelper = [self] {
        if (self)
            self->state_.showNASHelperSheet.set(true);
    };
    bridge.toggleSidebar = call(&ContentView::toggleSidebar);
    bridge.sidebarVisible = model.showFolderSidebar().value();
    // The duplicates report and the reports folder come with the model's reports.
    bridge.exportDuplicatesReport = MenuActionBridge::noAction();
    bridge.showCleanupReports = MenuActionBridge::noAction();
    bridge.hasDuplicates = !model.duplicateGroups().value().empty();
    emit bridge.changed();
}

void ContentView::cleanSelectedDuplicate()
{
    if (editsText(QApplication::focusWidget()))
        return;
    const auto* path = selectedPath();
    const auto* group = selectedGroup();
    if (path == nullptr || path->isPrimary || path->isClone ||
        path->protection.kind != DuplicatePath::ProtectionReason::Kind::none || group == nullptr ||
        !group->primaryPath)
        return;
    if (SettingsManager::shared().settings.value().preferences.confirmCleanSelected) {
        state_.pathToClean.set(*path);
        state_.showPathCleanConfirm.set(true);
        return;
    }
    services_.cleanPath(path->path, *group->primaryPath);
}

void ContentView::promoteSelectedPath()
{
    const auto* path = selectedPath();
    const auto* group = selectedGroup();
    if (path == nullptr || group == nullptr || path->isPrimary)
        return;
    model_->makePrimary(group->id, path->path);
}

void ContentView::copySelectedFilename()
{
    QString text;
    if (const auto* path = selectedPath())
        text = QString::fromStdString(lastComponent(path->path));
    else if (const auto* group = selectedGroup())
        text = QString::fromStdString(group->assetName);
    else
        return;
    QGuiApplication::clipboard()->setText(text);
}

void ContentView::copySelectedFullPath()
{
    if (const auto* path = selectedPath())
        QGuiApplication::clipboard()->setText(QString::fromStdString(path->path));
}

void ContentView::renameSelectedPath()
{
    const auto* path = selectedPath();
    if (path == nullptr)
        return;
    state_.renamePath.set(path->path);
    state_.renameNewName.set(lastComponent(path->path));
    state_.showRenameSheet.set(true);
}

void ContentView::revealSelectedPath()
{
    const auto* path = selectedPath();
    if (path != nullptr && services_.presenters.revealer)
        services_.presenters.revealer->reveal(path->path);
}

void ContentView::moveGroupSelection(int step)
{
    if (model_->showsDuplicateFolders().value())
        return;
    const auto& groups = model_->filteredGroups.value();
    if (groups.empty())
        return;
    const auto* current = selectedGroup();
    if (current == nullptr) {
        state_.selectedGroupID.set(groups.front().id);
        return;
    }
    const auto index = static_cast<long>(current - groups.data()) + step;
    if (index < 0 || index >= static_cast<long>(groups.size()))
        return;
    state_.selectedGroupID.set(groups[static_cast<std::size_t>(index)].id);
}

void ContentView::movePathSelection(int step)
{
    if (model_->showsDuplicateFolders().value())
        return;
    const auto* group = selectedGroup();
    if (group == nullptr || group->paths.empty())
        return;
    const auto* current = selectedPath();
    if (current == nullptr) {
        state_.selectedPathID.set(group->paths.front().id);
        return;
    }
    const auto index = static_cast<long>(current - group->paths.data()) + step;
    if (index < 0 || index >= static_cast<long>(group->paths.size()))
        return;
    state_.selectedPathID.set(group->paths[static_cast<std::size_t>(index)].id);
}

namespace {

bool isCleanableCopy(const DuplicatePath& copy)
{
    return !copy.isPrimary && !copy.isClone && copy.protection.kind == DuplicatePath::ProtectionReason::Kind::none;
}

}  // namespace

std::vector<ActionMenuItem> ContentView::groupMenuItems(const DuplicateGroup& group)
{
    QPointer<ContentView> self(this);
    std::vector<ActionMenuItem> items;
    auto add = [&items](const QString& title, const char* symbol, bool enabled, std::function<void()> action) {
        ActionMenuItem item;
        item.title = title;
        item.symbol = symbol;
        item.enabled = enabled;
        item.action = std::move(action);
        items.push_back(std::move(item));
    };
    if (!group.paths.empty()) {
        const std::string first = group.paths.front().path;
        add(tr("Preview"), "sidebar.squares.right", true, [self, first] {
            if (!self)
                return;
            // Shows the file; an open panel stays open.
            self->state_.previewPanelURL.set(fileURL(first));
            self->state_.showPreviewPanel.set(true);
        });
        add(tr("Open with Default App"), "arrow.up.forward.app", true, [self, first] {
            if (self && self->services_.presenters.urls)
                self->services_.presenters.urls->open(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(first))));
        });
        add(tr("Show in Files"), "magnifyingglass", true, [self, first] {
            if (self && self->services_.presenters.revealer)
                self->services_.presenters.revealer->reveal(first);
        });
    }
    items.push_back(ActionMenuItem::divider());
    if (group.primaryPath && std::any_of(group.paths.begin(), group.paths.end(), isCleanableCopy)) {
        add(tr("Clean All Duplicates"), "sparkles", !model_->isActionRunning(), [self, group] {
            if (self)
                self->requestCleanAll(group);
        });
        items.push_back(ActionMenuItem::divider());
    }
    add(tr("Show Asset Record"), "info.circle", true, [self, group] {
        if (self)
            self->showAssetRecord(group);
    });
    // Read at every build: a change in the settings shows in the next menu.
    const auto method = SettingsManager::shared().settings.value().preferences.hashVerification;
    if (method != AppSettings::HashVerification::multisample) {
        const QString label = method == AppSettings::HashVerification::md5 ? QStringLiteral("MD5")
                                                                           : QStringLiteral("SHA-256");
        add(tr("Verify with %1").arg(label), "checkmark.shield", true, [self, id = group.id, method] {
            if (!self)
                return;
            // The set as it is now: a rescan may have changed its copies.
            if (auto current = self->currentGroup(id))
                self->model_->verifyGroup(*current, method);
            else
                LogManager::debug("Verify skipped: set " + id + " is no longer in the results");
        });
    }
    add(tr("Copy All Paths"), "list.clipboard", true, [group] { copyAllPaths(group); });
    return items;
}

std::optional<DuplicateGroup> ContentView::currentGroup(const std::string& id) const
{
    for (const auto& group : model_->duplicateGroups().value()) {
        if (group.id == id)
            return group;
    }
    return std::nullopt;
}

void ContentView::requestCleanAll(const DuplicateGroup& group)
{
    // The set and its primary as they are now, not as the menu saw them.
    auto current = currentGroup(group.id);
    if (!current || !current->primaryPath) {
        LogManager::debug("Clean All skipped: set " + group.id + " is gone or has no primary");
        return;
    }
    if (SettingsManager::shared().settings.value().preferences.confirmCleanAll) {
        state_.batchActionGroup.set(std::move(*current));
        state_.showCleanAllConfirm.set(true);
        return;
    }
    if (services_.cleanGroup)
        services_.cleanGroup(*current);
}

void ContentView::showAssetRecord(const DuplicateGroup& group) { state_.assetRecordGroup.set(group); }

void ContentView::copyAllPaths(const DuplicateGroup& group)
{
    QStringList paths;
    paths.reserve(static_cast<qsizetype>(group.paths.size()));
    for (const auto& copy : group.paths)
        paths.push_back(QString::fromStdString(copy.path));
    QGuiApplication::clipboard()->setText(paths.join(QLatin1Char('\n')));
}

// The model's words as they stand; OK puts the flag down.
void ContentView::showVerificationResult()
{
    if (!services_.presenters.alerts) {
        model_->showVerificationAlert.set(false);
        return;
    }
    Alert alert;
    alert.title = QString::fromStdString(model_->verificationAlertTitle.value());
    alert.message = QString::fromStdString(model_->verificationAlertMessage.value());
    alert.buttons = {{tr("OK"), Alert::Role::accept}};
    alert.icon = Alert::Icon::information;
    std::weak_ptr<GeminorModel> model = model_;
    services_.presenters.alerts->present(alert, [model](int) {
        if (auto shared = model.lock())
            shared->showVerificationAlert.set(false);
    });
}

QDialog* ContentView::makeRenameSheet(QWidget* parent)
{
    const std::string path = state_.renamePath.value();
    QPointer<ContentView> self(this);
    auto sheet = std::make_shared<QPointer<QDialog>>();
    // The model refuses what a name may not be, and a name already taken
    // beside it, and reports either as its error.
    auto rename = [self, path, sheet] {
        if (self)
            self->model_->renameFile(path, self->state_.renameNewName.value());
        if (*sheet)
            (*sheet)->accept();
    };
    auto cancel = [sheet] {
        if (*sheet)
            (*sheet)->reject();
    };
    auto* dialog = new RenameSheet(QString::fromStdString(lastComponent(path)), state_.renameNewName, rename, cancel,
                                   parent);
    *sheet = dialog;
    return dialog;
}

QIcon ContentView::iconForExtension(const QString& extension)
{
    static std::mutex mutex;
    static QHash<QString, QIcon> cache;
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

namespace {

struct ModeTexts {
    const char* description;
    const char* shortLabel;
    const char* actionLabel;
};

ModeTexts storedModeTexts()
{
    switch (storedCleanupMode()) {
    case AppSettings::CleanupMode::trash:
        return {"Move to Trash", "Trash", "Move to Trash"};
    case AppSettings::CleanupMode::symlink:
        return {"Replace with symbolic link to primary", "Symlink", "Replace with Symlinks"};
    case AppSettings::CleanupMode::clone:
        break;
    }
    return {"Replace with clone (saves disk space, keeps both paths)", "Clone", "Replace with Clones"};
}

}  // namespace

QString ContentView::cleanupModeDescription() { return tr(storedModeTexts().description); }
QString ContentView::cleanupModeShortLabel() { return tr(storedModeTexts().shortLabel); }
QString ContentView::cleanupActionLabel() { return tr(storedModeTexts().actionLabel); }

std::string ContentView::stopScanMessage(std::optional<platform::Date> scanStartedAt, platform::Date now)
{
    std::string message;
    if (scanStartedAt)
        message = "It has been running for " + SourceManager::formatDuration(now.timeIntervalSince(*scanStartedAt)) + ". ";
    return message +
           "Files hashed so far are saved and shown; the rest are hashed the next time you scan, so results are "
           "incomplete until then.";
}

std::string ContentView::replaceImportMessage(const std::vector<std::string>& sourceFolders)
{
    const std::string folder = sourceFolders.empty() ? std::string("the source folder") : sourceFolders.front();
    return "This is a static imported report. Scanning will read and verify the files at \u201C" + folder +
           "\u201D, replacing the imported sets with live results.";
}

std::string ContentView::cleanupReportMessage(const std::optional<CleanupReport>& report)
{
    if (!report)
        return {};
    std::string message = std::to_string(report->succeededCount()) + " file(s) processed successfully.";
    const std::pair<std::int64_t, const char*> counts[] = {
        {report->failedCount(), " failed."},
        {report->crossVolumeSkippedCount(), " skipped (cross-volume)."},
        {report->protectedSkippedCount(), " skipped (protected)."},
        {report->readOnlySkippedCount(), " skipped (read-only volume)."},
        {report->sameFileSkippedCount(), " skipped (same file as the primary, via a symlink or hard link)."},
        {report->hashSkippedCount(), " skipped (not confirmed as duplicates)."},
        {report->changedSkippedCount(), " skipped (primary missing or file changed since the scan)."},
    };
    for (const auto& [count, text] : counts) {
        if (count > 0)
            message += " " + std::to_string(count) + text;
    }
    const auto folders = report->recoveryFolders();
    if (!folders.empty()) {
        message += " Originals saved to: ";
        for (std::size_t index = 0; index < folders.size(); ++index)
            message += (index ? ", " : "") + folders[index];
    }
    if (auto problems = report->problemSummary(5))
        message += "\n\n" + *problems;
    return message;
}

// --- Folders mode ---

QWidget* ContentView::foldersView() const { return foldersView_; }
QDialog* ContentView::folderCleanSheet() const { return folderCleanSheet_; }

void ContentView::refreshFolders()
{
    if (!model_->showsDuplicateFolders().value())
        return;
    foldersView_->refresh();
    listModeBar_->refresh();
}

QString ContentView::folderSummaryText() const
{
    return QString::fromStdString(app::folderSummaryText(FolderModeInput::of(*model_, state_.searchText.value())));
}

QString ContentView::smallGroupsToggleLabel() const
{
    return QString::fromStdString(app::smallGroupsToggleLabel(model_->hiddenSmallFolderGroups.value()));
}

std::vector<ActionMenuItem> ContentView::folderGroupMenuItems(const DuplicateFolderGroup& group,
                                                              const std::optional<std::string>& folder)
{
    QPointer<ContentView> self(this);
    if (!folder) {
        const auto paths = group.folders;
        return {{tr("Copy Paths"), "doc.on.doc", {}, true, false, [paths] {
                     QStringList lines;
                     for (const auto& path : paths)
                         lines << QString::fromStdString(path);
                     QGuiApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
                 }}};
    }
    const auto& m = *model_;
    const bool blocked = m.isScanning.value() || m.isPromoting.value() || m.isUpdatingDatabase.value() ||
                         m.isCleaningUp.value() || m.isPreparingFolderAction.value();
    const auto path = *folder;
    std::vector<ActionMenuItem> items;
    items.push_back({tr("Keep This Copy\u2026"), "checkmark.circle", {}, !blocked, false, [self, group, path] {
                         if (self)
                             self->keepFolderCopy(group, path);
                     }});
    items.push_back(ActionMenuItem::divider());
    items.push_back({tr("Show in Files"), "folder", {}, true, false, [self, path] {
                         if (self && self->services_.presenters.revealer)
                             self->services_.presenters.revealer->reveal(path);
                     }});
    items.push_back({tr("Go to Folder"), "sidebar.left", {}, true, false, [self, path] {
                         if (!self)
                             return;
                         self->model_->setShowsDuplicateFolders(false);
                         self->model_->revealFolder(path);
                     }});
    items.push_back({tr("Copy Path"), "doc.on.doc", {}, true, false,
                     [path] { QGuiApplication::clipboard()->setText(QString::fromStdString(path)); }});
    return items;
}

void ContentView::keepFolderCopy(const DuplicateFolderGroup& group, const std::string& folder)
{
    QPointer<ContentView> self(this);
    model_->checkFolderClean(folder, otherFolderCopies(group.folders, folder), [self](FolderCleanCheck check) {
        if (!self)
            return;
        auto& view = *self;
        if (!check.plan) {
            view.state_.folderCleanRefusal.set(std::pair<std::string, std::string>("Can't Clean These Folders", check.refusal));
            return;
        }
        if (check.plan->summary.filesToProcess.empty()) {
            const auto& refusalText = view.services_.cleanupRefusalText;
            view.state_.folderCleanRefusal.set(std::pair<std::string, std::string>(
                "Nothing to Clean",
                nothingToCleanMessage(refusalText ? refusalText(check.plan->summary) : std::nullopt)));
            return;
        }
        view.state_.folderCleanPlan.set(std::move(*check.plan));
    });
}

void ContentView::presentFolderCleanRefusal()
{
    const auto refusal = state_.folderCleanRefusal.value();
    if (!refusal)
        return;
    if (!services_.presenters.alerts) {
        state_.folderCleanRefusal.set(std::nullopt);
        return;
    }
    Alert alert;
    alert.title = QString::fromStdString(refusal->first);
    alert.message = QString::fromStdString(refusal->second);
    alert.buttons = {{tr("OK"), Alert::Role::accept}};
    QPointer<ContentView> self(this);
    services_.presenters.alerts->present(alert, [self](int) {
        if (self)
            self->state_.folderCleanRefusal.set(std::nullopt);
    });
}

void ContentView::presentFolderCleanSheet()
{
    const auto& pending = state_.folderCleanPlan.value();
    if (!pending || folderCleanSheet_)
        return;
    // The mode as it is now is the one the sheet describes and its buttons pass on.
    const auto mode = SettingsManager::shared().cleanupMode();
    auto plan = std::make_shared<const FolderCleanPlan>(*pending);
    const auto confirmation = folderCleanConfirmation(*plan, mode, model_->cleanupConfirmationText(plan->summary));
    std::weak_ptr<GeminorModel> weakModel = model_;
    auto clean = [weakModel, plan, mode](bool removeUnmatched) {
        if (auto m = weakModel.lock())
            m->cleanFolders(*plan, mode, removeUnmatched);
    };
    CleanupConfirmSheet::Inputs inputs;
    inputs.title = QString::fromStdString(confirmation.title);
    inputs.message = QString::fromStdString(confirmation.message);
    // The sheet shares the plan's summary rather than copying it.
    inputs.summary = std::shared_ptr<const CleanupSummary>(plan, &plan->summary);
    inputs.actionLabel = QString::fromStdString(confirmation.actionLabel);
    inputs.startExpanded = true;
    if (confirmation.removeUnmatchedChoice && confirmation.secondaryLabel) {
        inputs.secondaryActionLabel = QString::fromStdString(*confirmation.secondaryLabel);
        inputs.onSecondary = [clean] { clean(false); };
    }
    inputs.onConfirm = [clean] { clean(true); };
    CleanupConfirmSheet::Services sheetServices;
    sheetServices.presenters = services_.presenters;
    sheetServices.now = [this] { return now(); };
    sheetServices.writeList = services_.writeCleanupList;
    auto* sheet = new CleanupConfirmSheet(std::move(inputs), std::move(sheetServices), window());
    folderCleanSheet_ = sheet;
    QPointer<ContentView> self(this);
    connect(sheet, &QDialog::finished, this, [self] {
        if (self)
            self->state_.folderCleanPlan.set(std::nullopt);
    });
    sheet->open();
}

}  // namespace geminor::app
