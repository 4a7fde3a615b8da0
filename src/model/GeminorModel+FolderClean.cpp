#include "model/GeminorModel.h"
#include "platform/MainExecutor.h"

namespace geminor {

// Placeholders: no folder can be cleaned until the check lands.

void GeminorModel::checkFolderClean(const std::string&, const std::vector<std::string>&,
                                    std::function<void(FolderCleanCheck)> done)
{
    platform::MainExecutor::shared().post([done = std::move(done)] { done(FolderCleanCheck{std::nullopt, "Nothing to clean up."}); });
}

void GeminorModel::cleanFolders(FolderCleanPlan, AppSettings::CleanupMode, bool) {}

}  // namespace geminor
