#include "app/UpdateManager.h"

namespace geminor::app {

UpdateManager& UpdateManager::shared()
{
    static UpdateManager* manager = new UpdateManager();
    return *manager;
}

void UpdateManager::checkForUpdates()
{
    if (!canCheck_)
        return;
}

}  // namespace geminor::app
