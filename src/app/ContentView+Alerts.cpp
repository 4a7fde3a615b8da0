/*
 * Puts the model's and the view's pending questions and messages before the user as alerts. Each
 * present function builds an Alert and hands it to the presenter with a callback, which puts down
 * the flag or value that asked for the alert. Without a presenter that state is cleared at once,
 * so no request stays pending. The callbacks hold a QPointer or weak_ptr, because the view or
 * model may be gone when the answer comes.
 */
#include "app/ContentView.h"

#include <QPointer>

#include "model/GeminorModel.h"

namespace geminor::app {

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
    // An index into buttons, as is the number the callback gets: 0 keeps scanning, 1 stops.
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
    // Named rather than passed inline because it also serves the case without a presenter.
    auto answer = [self](int button) {
        if (!self)
            return;
        self->state_.showConvertToLiveConfirm.set(false);
        // The action is taken out and its slot cleared before it runs, so an action that sets a
        // new one does not have it wiped afterwards.
        auto action = self->state_.convertToLiveAction.value();
        self->state_.convertToLiveAction.set(std::nullopt);
        if (button == 1 && action && *action)
            (*action)();
    };
    if (!services_.presenters.alerts) {
        // No presenter counts as Cancel: the flag and the action are cleared and nothing runs.
        answer(0);
        return;
    }
    services_.presenters.alerts->present(alert, answer);
}

bool ContentView::errorAlertShown() const { return model_->lastErrorMessage.value().has_value(); }

// Only hiding has an effect, by clearing the message; showing follows from a message being set in
// the model.
void ContentView::setErrorAlertShown(bool shown)
{
    if (!shown)
        model_->lastErrorMessage.set(std::nullopt);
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
    // A weak reference, so a waiting alert does not keep the model alive.
    std::weak_ptr<GeminorModel> model = model_;
    services_.presenters.alerts->present(alert, [model](int) {
        if (auto shared = model.lock())
            shared->showVerificationAlert.set(false);
    });
}

void ContentView::presentFolderCleanRefusal()
{
    // The pair holds the title first and the message second.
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

}  // namespace geminor::app
