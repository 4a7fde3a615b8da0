/*
 * Passes the model's state on to the quit bar and the list overlays, and cancels a cleanup by
 * raising a flag.
 */
#include "app/ContentView.h"

#include "app/Views/ListStatusOverlay.h"
#include "app/Views/QuitBar.h"
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"

namespace geminor::app {

void ContentView::updateListStatus()
{
    quitBar_->setCleaningUp(model_->isCleaningUp.value());
    const auto view = ListStatusView::of(*model_, state_);
    // The view is applied only when it differs, which spares the overlay needless updates.
    if (!(view == listStatus_->view()))
        listStatus_->apply(view);
    // The folder overlay may not exist; when it does, it shows the same view.
    if (folderListStatus_ && !(view == folderListStatus_->view()))
        folderListStatus_->apply(view);
}

void ContentView::cancelCleanup()
{
    // Read by the engine between files: it stops after the one it is on.
    model_->cleanupCancelled = true;
    LogManager::info("Cleanup cancellation requested");
}

QWidget* ContentView::quitBanner() const { return quitBar_; }

ListStatusOverlay* ContentView::folderListStatusOverlay() const { return folderListStatus_; }

}  // namespace geminor::app
