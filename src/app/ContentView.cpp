#include "app/ContentView.h"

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
#include <QVBoxLayout>

#include <filesystem>
#include <mutex>

#include "app/MenuActionBridge.h"
#include "app/ModelAdapter.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/SourceManager.h"

namespace geminor::app {

namespace {

std::string lastComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }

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
    return SettingsManager::shared().settings.value().preferences.cleanupMode;
}

}  // namespace

ContentView::ContentView(Services services, QWidget* parent) : QWidget(parent), services_(std::move(services))
{
    auto* database = services_.database ? services_.database : &ProcessedFilesDatabase::shared();
    model_ = services_.makeModel ? services_.makeModel(*database)
                                 : GeminorModel::create(*database, std::make_shared<ScanCache>(), std::nullopt);
    filteredToken_ = model_->filteredGroups.subscribe([this](const auto&) { groupIndexStale_ = true; });
    adapter_ = new ModelAdapter(model_, this);
    model_->desktopNotifier.playSound = [] { QApplication::beep(); };
    model_->desktopNotifier.isApplicationActive = [] {
        return QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
    if (services_.notifications)
        platform::provideDesktopNotifications(model_->desktopNotifier, services_.notifications);

    auto* layout = new QVBoxLayout(this);
    body_ = new QLabel(this);
    body_->setAlignment(Qt::AlignCenter);
    layout->addWidget(body_);
    showLoadedCount();

    connect(adapter_, &ModelAdapter::duplicateGroupsChanged, this, [this] {
        showLoadedCount();
        syncMenuBridge();
    });
    // The publication comes before the new list is in place for every reader;
    // the adapter's next turn sees it stored.
    connect(adapter_, &ModelAdapter::filteredGroupsChanged, this, &ContentView::syncMenuBridge);
    connect(adapter_, &ModelAdapter::sidebarChanged, this, &ContentView::syncMenuBridge);
    connect(adapter_, &ModelAdapter::runningActionsChanged, this, &ContentView::syncMenuBridge);

    state_.selectedGroupID.onChange([this](const auto&) { selectionChanged(); });
    state_.selectedPathID.onChange([this](const auto&) { syncMenuBridge(); });
    syncMenuBridge();
}

ContentView::~ContentView()
{
    model_->filteredGroups.unsubscribe(filteredToken_);
    delete adapter_;
    adapter_ = nullptr;
}

void ContentView::showLoadedCount()
{
    const auto count = model_->duplicateGroups().value().size();
    body_->setText(tr("%1 duplicate sets").arg(static_cast<qulonglong>(count)));
}

// A new set selects its first copy before the bridge hears of it.
void ContentView::selectionChanged()
{
    const auto* group = selectedGroup();
    if (group != nullptr && !group->paths.empty())
        state_.selectedPathID.set(group->paths.front().id);
    else
        state_.selectedPathID.set(std::nullopt);
    syncMenuBridge();
}

const DuplicateGroup* ContentView::selectedGroup() const
{
    const auto& id = state_.selectedGroupID.value();
    if (!id)
        return nullptr;
    const auto& groups = model_->filteredGroups.value();
    if (groupIndexStale_) {
        groupIndex_.clear();
        groupIndex_.reserve(groups.size());
        for (std::size_t index = 0; index < groups.size(); ++index)
            groupIndex_.emplace(groups[index].id, index);  // the first of equal ids wins
        groupIndexStale_ = false;
    }
    auto found = groupIndex_.find(*id);
    if (found == groupIndex_.end() || found->second >= groups.size())
        return nullptr;
    return &groups[found->second];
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
    bridge.importHerdline = [self] { if (self) self->model_->chooseHerdlineExport(); };
    bridge.showNASHelper = MenuActionBridge::noAction();
    bridge.toggleSidebar = [self] {
        if (self)
            self->model_->setShowFolderSidebar(!self->model_->showFolderSidebar().value());
    };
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
    if (model_->preferences().confirmCleanSelected) {
        state_.pathToClean.set(*path);
        state_.showPathCleanConfirm.set(true);
        return;
    }
    // Cleaning one copy at once arrives with the model's cleanup.
}

void ContentView::promoteSelectedPath()
{
    const auto* path = selectedPath();
    if (path == nullptr || selectedGroup() == nullptr || path->isPrimary)
        return;
    // Making a copy primary arrives with the model's group changes.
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

}  // namespace geminor::app
