#include "model/GeminorModel.h"
#include "platform/MainExecutor.h"

namespace geminor {

// Placeholders: every plan is empty until the planning lands.

FolderActionInput GeminorModel::makeFolderActionInput(const std::optional<std::string>& folder) const
{
    FolderActionInput input;
    input.folder = folder;
    return input;
}

void GeminorModel::cleanupSummary(const std::optional<std::string>&, std::function<void(CleanupSummary)> done)
{
    platform::MainExecutor::shared().post([done = std::move(done)] { done(CleanupSummary{}); });
}

std::string GeminorModel::cleanupConfirmationText(const CleanupSummary&) const { return {}; }

void GeminorModel::primaryPlan(const std::string& folder, std::function<void(PrimaryPlan)> done)
{
    platform::MainExecutor::shared().post([folder, done = std::move(done)] { done(PrimaryPlan{folder, {}, 0, 0}); });
}

void GeminorModel::prepareFolderAction(PrimaryPlan, std::function<void()> completion)
{
    if (completion)
        completion();
}

void GeminorModel::originalsCleanupPlan(const std::string& folder, std::function<void(OriginalsCleanupPlan)> done)
{
    platform::MainExecutor::shared().post([folder, done = std::move(done)] {
        done(OriginalsCleanupPlan{PrimaryPlan{folder, {}, 0, 0}, CleanupSummary{}});
    });
}

void GeminorModel::cleanOriginals(OriginalsCleanupPlan, AppSettings::CleanupMode) {}

}  // namespace geminor
