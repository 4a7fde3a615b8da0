#include "foundation/FileOperations.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"

namespace geminor {

void GeminorModel::checkCloneCapability()
{
    assertMainThread();
    const auto generation = ++cloneCheckGeneration_;
    auto folders = sourceFolders_.value();
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // canClone may wait on the privileged helper, and statfs on a hung mount:
    // neither may stall the window.
    TaskRunner::shared().run(
        TaskRunner::Priority::utility, [weakModel, generation, folders = std::move(folders)](const platform::CancellationFlag&) {
            std::map<std::string, std::string> reasons;
            std::set<std::string> checked;
            std::map<std::string, std::string> names;
            for (const auto& folder : folders) {
                checked.insert(folder.path);
                names[folder.path] = folder.displayName();
                const auto privileged = AppSettings::load().usePrivilegedHelper;
                auto [possible, reason] = FileOperations::canClone(folder.path, privileged);
                if (!possible)
                    reasons[folder.path] = reason.value_or("Unknown reason");
            }
            platform::MainExecutor::shared().post([weakModel, generation, reasons = std::move(reasons),
                                                   checked = std::move(checked), names = std::move(names)]() mutable {
                auto model = weakModel.lock();
                if (!model || generation != model->cloneCheckGeneration_)
                    return;
                model->cloneCapabilityChecked = std::move(checked);
                model->cloneCapabilityNames = std::move(names);
                model->cloneCapability.set(std::move(reasons));
            });
        });
}

std::vector<SourceFolder> GeminorModel::cloneIncompatibleFolders() const
{
    std::vector<SourceFolder> incompatible;
    for (const auto& folder : sourceFolders_.value()) {
        if (!cloneCapabilityChecked.count(folder.path) || cloneCapability.value().count(folder.path))
            incompatible.push_back(folder);
    }
    return incompatible;
}

std::optional<std::string> GeminorModel::cloneModeWarning() const
{
    const auto mode = hasFixedPreferences ? fixedPreferences->cleanupMode
                                          : SettingsManager::shared().settings.value().preferences.cleanupMode;
    if (mode != AppSettings::CleanupMode::clone)
        return std::nullopt;
    const auto incompatible = cloneIncompatibleFolders();
    if (incompatible.empty())
        return std::nullopt;
    std::string warning = "Clone mode requires clone-capable (Btrfs or XFS) volumes. Incompatible folders:\n";
    bool first = true;
    for (const auto& folder : incompatible) {
        const auto reason = cloneCapability.value().find(folder.path);
        if (reason == cloneCapability.value().end())
            continue;
        const auto name = cloneCapabilityNames.find(folder.path);
        if (!first)
            warning += "\n";
        first = false;
        warning += (name != cloneCapabilityNames.end() ? name->second : folder.displayName()) + ": " + reason->second;
    }
    return warning;
}

}  // namespace geminor
