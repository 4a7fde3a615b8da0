/*
 * Reports which running job a quit would interrupt, and asks such jobs to stop once quitting is
 * decided; it also shows short-lived messages. A scan is reported ahead of a cleanup, but
 * preparing to quit stops both.
 */
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "platform/MainExecutor.h"

namespace geminor {

std::optional<GeminorModel::QuitInterruption> GeminorModel::quitInterruption() const
{
    if (isScanning.value())
        return QuitInterruption::scan;
    if (isCleaningUp.value())
        return QuitInterruption::cleanup;
    return std::nullopt;
}

void GeminorModel::prepareForQuit()
{
    assertMainThread();
    isQuitting.set(true);
    pendingFSEventDirs.clear();
    if (isScanning.value())
        requestStop();
    if (isCleaningUp.value()) {
        cleanupCancelled = true;
        LogManager::info("Cleanup cancellation requested");
    }
}

void GeminorModel::showToast(const std::string& message)
{
    assertMainThread();
    toastMessage.set(message);
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // The text is compared so that an older message's timer does not clear a different, newer one.
    platform::MainExecutor::shared().postAfter(2.5, [weakModel, message] {
        auto model = weakModel.lock();
        if (model && model->toastMessage.value() == message)
            model->toastMessage.set(std::nullopt);
    });
}

}  // namespace geminor
