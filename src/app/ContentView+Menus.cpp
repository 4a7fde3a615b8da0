/*
 * Connects the selection to the application's menu and builds the context menu of a set.
 * syncMenuBridge copies the selection, the enabled states and the actions into the shared bridge,
 * so it has to run again whenever one of them changes. The actions look up the selection when they
 * run, not when the menu was built. Cleaning either asks first, by storing the item in state_ and
 * raising a flag, or goes straight to services_.
 */
#include "app/ContentView.h"

#include <QApplication>
#include <QClipboard>
#include <QPointer>
#include <QStringList>

#include <algorithm>

#include "app/ContentViewPaths.h"
#include "app/LocalFileURL.h"
#include "app/MenuActionBridge.h"
#include "app/Views/DetailPane.h"
#include "foundation/LogManager.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"

namespace geminor::app {

using content_view::fileURL;
using content_view::lastComponent;

void ContentView::syncMenuBridge()
{
    auto& bridge = MenuActionBridge::shared();
    const auto* path = selectedPath();
    const auto* group = selectedGroup();
    auto& model = *model_;

    // The bridge gets copies, because selectedPath and selectedGroup return pointers into the
    // list, which a rebuild can leave dangling.
    bridge.selectedPath = path ? std::optional<DuplicatePath>(*path) : std::nullopt;
    bridge.selectedGroup = group ? std::optional<DuplicateGroup>(*group) : std::nullopt;
    // A copy can be cleaned when it is neither the primary nor a clone, nothing protects it, its
    // set has a primary and no action is running. Promoting and renaming ask for less: they are
    // blocked by a cleanup, not by every action.
    bridge.canClean = path != nullptr && !path->isPrimary && !path->isClone &&
                      path->protection.kind == DuplicatePath::ProtectionReason::Kind::none && group != nullptr &&
                      group->primaryPath.has_value() && !model.isActionRunning();
    bridge.canPromote = path != nullptr && !path->isPrimary && !model.isCleaningUp.value();
    bridge.canRename = path != nullptr && !model.isCleaningUp.value();

    QPointer<ContentView> self(this);
    // Wraps a member function so that the bridge, which is shared and can outlive this view, calls
    // nothing once the view is gone.
    auto call = [self](void (ContentView::*action)()) {
        return [self, action] {
            if (self)
                (self->*action)();
        };
    };
    // The same guard for functions that take a step: 1 goes to the next item, -1 to the previous
    // one.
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
    bridge.exportDuplicatesReport = [self] {
        if (self)
            self->model_->exportDuplicatesReport();
    };
    bridge.showCleanupReports = [self] {
        if (self)
            self->model_->openCleanupReportsFolder();
    };
    // Counts all sets of the model, not the filtered ones, so a filter that hides everything does
    // not turn this off.
    bridge.hasDuplicates = !model.duplicateGroups().value().empty();
    // Sent last, so that listeners read a bridge that is completely filled in.
    emit bridge.changed();
}

void ContentView::cleanSelectedDuplicate()
{
    // The menu's shortcut can arrive while a name or search text is edited; it must not clean a
    // file then.
    if (editsText(QApplication::focusWidget()))
        return;
    const auto* path = selectedPath();
    const auto* group = selectedGroup();
    // Checked again here although canClean was computed earlier, because the selection may have
    // changed since the bridge was filled.
    if (path == nullptr || !path->isCleanable() || group == nullptr || !group->primaryPath)
        return;
    // Clones the volume cannot hold are asked about even when the question is off.
    if (SettingsManager::shared().settings.value().preferences.confirmCleanSelected ||
        model_->clonesUnavailableText(std::vector<std::string>{path->path})) {
        // The path is stored before the flag goes up, so whoever reacts to the flag finds the path
        // to ask about.
        state_.pathToClean.set(*path);
        state_.showPathCleanConfirm.set(true);
        return;
    }
    services_.cleanPath(path->path, *group->primaryPath, std::nullopt);
}

void ContentView::promoteSelectedPath()
{
    const auto* path = selectedPath();
    const auto* group = selectedGroup();
    // The primary is already what promoting would make it, so there is nothing to do.
    if (path == nullptr || group == nullptr || path->isPrimary)
        return;
    model_->makePrimary(group->id, path->path);
}

void ContentView::copySelectedFilename()
{
    QString text;
    // A selected copy gives its file name; without one the set's asset name is copied. With
    // neither, the clipboard keeps its content.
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
    // The field starts with the present name; the full path is kept apart in renamePath. Both are
    // set before the sheet is shown.
    state_.renameNewName.set(lastComponent(path->path));
    state_.showRenameSheet.set(true);
}

void ContentView::revealSelectedPath()
{
    const auto* path = selectedPath();
    if (path != nullptr && services_.presenters.revealer)
        services_.presenters.revealer->reveal(path->path);
}

std::vector<ActionMenuItem> ContentView::groupMenuItems(const DuplicateGroup& group)
{
    QPointer<ContentView> self(this);
    std::vector<ActionMenuItem> items;
    // Fills the fields by name and leaves the others of ActionMenuItem at their defaults.
    auto add = [&items](const QString& title, const char* symbol, bool enabled, std::function<void()> action) {
        ActionMenuItem item;
        item.title = title;
        item.symbol = symbol;
        item.enabled = enabled;
        item.action = std::move(action);
        items.push_back(std::move(item));
    };
    if (!group.paths.empty()) {
        // Preview, open and show act on the set's first copy. Its path is copied, because the
        // group reference may not last until the item is chosen. A set without paths gets none of
        // these three.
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
                self->services_.presenters.urls->open(localFileURL(first));
        });
        add(tr("Show in Files"), "magnifyingglass", true, [self, first] {
            if (self && self->services_.presenters.revealer)
                self->services_.presenters.revealer->reveal(first);
        });
    }
    items.push_back(ActionMenuItem::divider());
    // Offered when the set has a primary to keep and at least one copy that can be cleaned. While
    // an action runs the item stays in the menu but is disabled.
    if (group.primaryPath && std::any_of(group.paths.begin(), group.paths.end(),
                                         [](const DuplicatePath& copy) { return copy.isCleanable(); })) {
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
    // With multisample as the chosen method the menu has no verify item.
    if (method != AppSettings::HashVerification::multisample) {
        // Past the test above, every method other than md5 is labelled SHA-256.
        const QString label = method == AppSettings::HashVerification::md5 ? QStringLiteral("MD5")
                                                                           : QStringLiteral("SHA-256");
        // Takes the id rather than the group, since the set is looked up anew; the method stays
        // the one the label named.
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

// Returns a copy, so the caller can go on using the set when the model's list changes. It searches
// all sets, so one hidden by the filter is still found.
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
    // A set that was rescanned away, or that lost its primary, is not cleaned: there would be no
    // copy to keep.
    if (!current || !current->primaryPath) {
        LogManager::debug("Clean All skipped: set " + group.id + " is gone or has no primary");
        return;
    }
    // As for a single copy, the question is asked when the setting wants it or when
    // clonesUnavailableText has something to say about the paths.
    if (SettingsManager::shared().settings.value().preferences.confirmCleanAll ||
        model_->clonesUnavailableText(cleanablePathNames(*current))) {
        // current is moved from here, so this branch must return before the call below uses it.
        state_.batchActionGroup.set(std::move(*current));
        state_.showCleanAllConfirm.set(true);
        return;
    }
    // The service is optional; without it nothing happens.
    if (services_.cleanGroup)
        services_.cleanGroup(*current, std::nullopt);
}

void ContentView::showAssetRecord(const DuplicateGroup& group) { state_.assetRecordGroup.set(group); }

// Copies the paths in the set's order, one per line and without a line break at the end.
void ContentView::copyAllPaths(const DuplicateGroup& group)
{
    QStringList paths;
    paths.reserve(static_cast<qsizetype>(group.paths.size()));
    for (const auto& copy : group.paths)
        paths.push_back(QString::fromStdString(copy.path));
    QGuiApplication::clipboard()->setText(paths.join(QLatin1Char('\n')));
}

}  // namespace geminor::app
