/*
 * Opens and closes the modal dialogs that hang from the main view, at most one of each kind.
 * presentSheet builds a dialog through its factory and keeps it in sheets_ under the kind's
 * number; dismissSheet empties that slot and closes the dialog. The folder cleanup sheet lives
 * apart in folderCleanSheet_ and follows state_.folderCleanPlan. The closing callbacks put the
 * view's state back, so a dialog and the state that opened it end together.
 */
#include "app/ContentView.h"

#include <QDialog>
#include <QPointer>

#include "app/ContentViewPaths.h"
#include "app/Views/CleanupConfirmSheet.h"
#include "app/Views/FolderModeTexts.h"
#include "app/Views/RenameSheet.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"

namespace geminor::app {

using content_view::lastComponent;

void ContentView::presentSheet(Sheet sheet, std::function<void()> closed)
{
    auto& slot = sheets_[static_cast<int>(sheet)];
    if (slot)
        return;
    // The order must match the numbers of the Sheet values, since the kind is the index into this
    // array as it is into sheets_.
    const SheetFactories::Factory* factories[] = {
        &services_.sheets.settings, &services_.sheets.activityLog, &services_.sheets.nasHelper,
        &services_.sheets.assetRecord, &services_.sheets.about, &services_.sheets.rename,
    };
    QDialog* dialog = (*factories[static_cast<int>(sheet)])(window());
    // A factory may decline; closed() still runs, so the state that asked for the sheet is reset
    // instead of staying set.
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
    // A dialog the user closed is already hidden when finished arrives, so the dismissal that
    // follows does not close it a second time.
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

QDialog* ContentView::makeRenameSheet(QWidget* parent)
{
    const std::string path = state_.renamePath.value();
    QPointer<ContentView> self(this);
    // The buttons' callbacks are made before the dialog exists, so they share this holder, which
    // is filled once the sheet is built.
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

void ContentView::presentFolderCleanSheet()
{
    const auto& pending = state_.folderCleanPlan.value();
    if (!pending || folderCleanSheet_)
        return;
    // The mode as it is now is the one the sheet describes and its buttons pass on.
    const auto mode = SettingsManager::shared().cleanupMode();
    // A copy, because finishing the sheet clears the plan in the state while the callbacks may
    // still need it.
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
    // The second button passes removeUnmatched as false and the main one as true; without both the
    // choice and its label there is just the main one.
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
