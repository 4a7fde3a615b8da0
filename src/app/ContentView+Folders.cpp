/*
 * Serves the folders mode of the content view: refreshing it, its texts, its context menus and the
 * choice of the copy to keep. Keeping a copy starts in the menu, goes through keepFolderCopy to
 * the model's check, and ends in state_ as either a plan or a refusal. Nothing is cleaned here;
 * the functions only set what is to be shown next.
 */
#include "app/ContentView.h"

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QStringList>

#include "app/Views/FilterBar.h"
#include "app/Views/FolderModeTexts.h"
#include "app/Views/FoldersView.h"
#include "app/Views/MainToolbar.h"
#include "model/GeminorModel.h"

namespace geminor::app {

// --- Folders mode ---

QWidget* ContentView::foldersView() const { return foldersView_; }
QDialog* ContentView::folderCleanSheet() const { return folderCleanSheet_; }

void ContentView::refreshFolders()
{
    // Outside folders mode the views are left as they are.
    if (!model_->showsDuplicateFolders().value())
        return;
    foldersView_->refresh();
    listModeBar_->refresh();
}

QString ContentView::folderSummaryText() const
{
    // The app:: prefix is needed: inside this member the bare name would find the member itself,
    // not the free function.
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
    // Without a folder the menu belongs to the whole group and offers just the copying of its
    // paths, one per line.
    if (!folder) {
        // The lambdas own copies of the paths, since the group reference may no longer be valid
        // when an item is chosen.
        const auto paths = group.folders;
        return {{tr("Copy Paths"), "doc.on.doc", {}, true, false, [paths] {
                     QStringList lines;
                     for (const auto& path : paths)
                         lines << QString::fromStdString(path);
                     QGuiApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
                 }}};
    }
    const auto& m = *model_;
    // Any one of these running jobs disables keeping a copy. The items that merely show or copy a
    // path stay enabled.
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
                         // Folders mode is left first, so that the folder is revealed in files
                         // mode.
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
    // The chosen folder is the one to keep; the group's other folders are passed as the copies to
    // clean. The answer comes through a callback, which does nothing once the view is gone.
    model_->checkFolderClean(folder, otherFolderCopies(group.folders, folder), [self](FolderCleanCheck check) {
        if (!self)
            return;
        auto& view = *self;
        // Three outcomes: no plan gives the check's refusal, a plan without files gives "Nothing
        // to Clean", and a plan with files is stored. The first two return early, so a refusal and
        // a plan are not set by the same answer.
        if (!check.plan) {
            view.state_.folderCleanRefusal.set(std::pair<std::string, std::string>("Can't Clean These Folders", check.refusal));
            return;
        }
        if (check.plan->summary.filesToProcess.empty()) {
            // The service that words the reason is optional; without it nothingToCleanMessage gets
            // nullopt.
            const auto& refusalText = view.services_.cleanupRefusalText;
            view.state_.folderCleanRefusal.set(std::pair<std::string, std::string>(
                "Nothing to Clean",
                nothingToCleanMessage(refusalText ? refusalText(check.plan->summary) : std::nullopt)));
            return;
        }
        view.state_.folderCleanPlan.set(std::move(*check.plan));
    });
}

}  // namespace geminor::app
