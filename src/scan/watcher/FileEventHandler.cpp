/*
 * Locks the weak model reference for each call, so the model stays alive during the handoff;
 * without one, the directory is logged and dropped.
 */
#include "scan/watcher/FileEventHandler.h"

#include "foundation/LogManager.h"

namespace geminor {

void FileEventHandler::directoryDidChange(const std::filesystem::path& directory)
{
    auto model = model_.lock();
    if (!model) {
        LogManager::warning("FSEvent received but model is nil: " + directory.string());
        return;
    }
    model->handleFSEventDirectories(directory);
}

}  // namespace geminor
