#include "app/UpdateManager.h"

#include <QCoreApplication>
#include <QPointer>

namespace geminor::app {

UpdateManager& UpdateManager::shared()
{
    static UpdateManager* manager = new UpdateManager();
    return *manager;
}

void UpdateManager::setBackend(Backend backend)
{
    const bool before = canCheckForUpdates();
    backend_ = std::move(backend);
    if (before != canCheckForUpdates())
        emit canCheckForUpdatesChanged(canCheckForUpdates());
}

void UpdateManager::setChecking(bool checking)
{
    const bool before = canCheckForUpdates();
    checking_ = checking;
    if (before != canCheckForUpdates())
        emit canCheckForUpdatesChanged(canCheckForUpdates());
}

void UpdateManager::checkForUpdates()
{
    if (!canCheckForUpdates())
        return;
    setChecking(true);
    QPointer<UpdateManager> self(this);
    backend_([self] {
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                if (self)
                    self->setChecking(false);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace geminor::app
