/*
 * Finds out which source folders can hold clones, and derives the default cleanup mode and the
 * clone warnings from that. checkCloneCapability probes the folders on a worker, then publishes
 * the checked paths, their shown names and the reasons against clones in one turn of the main
 * thread. The other methods read that state: a checked folder without a reason can hold clones,
 * while an unchecked one counts as incompatible.
 */
#include <algorithm>

#include "foundation/FileOperations.h"
#include "foundation/SourceRoots.h"
#include "foundation/SettingsManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"

namespace geminor {

void GeminorModel::checkCloneCapability()
{
    assertMainThread();
    // Each call takes a new number, and a result is dropped unless its number is still the latest.
    // If checks 4 and 5 overlap, the answer of 4 is ignored even when it arrives last.
    const auto generation = ++cloneCheckGeneration_;
    auto folders = sourceFolders_.value();
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // canClone may wait on the privileged helper, and statfs on a hung mount:
    // neither may stall the window. Not on the one housekeeping thread either:
    // behind a refresh of a large library the settings window and the
    // cleanup mode would count every folder as unable to hold clones.
    TaskRunner::shared().run(
        TaskRunner::Priority::userInitiated, [weakModel, generation, folders = std::move(folders)](const platform::CancellationFlag&) {
            std::map<std::string, std::string> reasons;
            std::set<std::string> checked;
            std::map<std::string, std::string> names;
            // Made from the whole list and read back by position, so the names have to come in the
            // order of the folders.
            const auto shownNames = SourceFolder::displayNames(folders);
            for (std::size_t index = 0; index < folders.size(); ++index) {
                const auto& folder = folders[index];
                checked.insert(folder.path);
                names[folder.path] = shownNames[index];
                const auto privileged = AppSettings::load().usePrivilegedHelper;
                auto [possible, reason] = FileOperations::canClone(folder.path, privileged);
                // Only failures are stored, so an empty map means that every checked folder can
                // hold clones. The substitute text makes sure a failure without a reason still
                // gets its entry.
                if (!possible)
                    reasons[folder.path] = reason.value_or("Unknown reason");
            }
            platform::MainExecutor::shared().post([weakModel, generation, reasons = std::move(reasons),
                                                   checked = std::move(checked), names = std::move(names)]() mutable {
                auto model = weakModel.lock();
                if (!model || generation != model->cloneCheckGeneration_)
                    return;
                // No folders: nothing says clones would work.
                const auto mode = !checked.empty() && reasons.empty() ? AppSettings::CleanupMode::clone
                                                                      : AppSettings::CleanupMode::trash;
                // The plain fields are filled before cloneCapability is set, so code that runs on
                // that change finds paths and names from the same check.
                model->cloneCapabilityChecked = std::move(checked);
                model->cloneCapabilityNames = std::move(names);
                model->cloneCapability.set(std::move(reasons));
                model->defaultCleanupMode.set(mode);
                // With fixed preferences the result stays in this model and the shared settings
                // are left alone.
                if (!model->fixedPreferences)
                    SettingsManager::shared().defaultCleanupMode.set(mode);
            });
        });
}

std::vector<SourceFolder> GeminorModel::cloneIncompatibleFolders() const
{
    std::vector<SourceFolder> incompatible;
    for (const auto& folder : sourceFolders_.value()) {
        // A folder added since the last check has no reason yet, but counts as incompatible until
        // a check has covered it.
        if (!cloneCapabilityChecked.count(folder.path) || cloneCapability.value().count(folder.path))
            incompatible.push_back(folder);
    }
    return incompatible;
}

AppSettings::CleanupMode GeminorModel::cleanupMode() const
{
    // An explicit choice wins. Without one, the mode comes from the last check, read from where
    // checkCloneCapability puts it: this model under fixed preferences, the shared settings
    // otherwise.
    const auto& chosen =
        fixedPreferences ? fixedPreferences->cleanupMode : SettingsManager::shared().settings.value().preferences.cleanupMode;
    if (chosen)
        return *chosen;
    return fixedPreferences ? defaultCleanupMode.value() : SettingsManager::shared().defaultCleanupMode.value();
}

// Gives no text when the mode isn't clone, when no folder has a reason, or when none of the files
// lies in such a folder.
std::optional<std::string> GeminorModel::clonesUnavailableText(const CleanupSummary& summary,
                                                               AppSettings::CleanupMode mode) const
{
    if (mode != AppSettings::CleanupMode::clone)
        return std::nullopt;
    const auto& reasons = cloneCapability.value();
    if (reasons.empty())
        return std::nullopt;
    std::size_t unavailable = 0;
    std::vector<std::string> why;
    for (const auto& item : summary.filesToProcess) {
        // The innermost source folder holding the file names its volume.
        const SourceFolder* holder = nullptr;
        for (const auto& folder : sourceFolders_.value()) {
            // Folders that hold the same file lie inside one another, so the longest path is the
            // innermost: "/data/photos" wins over "/data" for "/data/photos/a.jpg".
            if (pathLiesIn(item.path, folder.path) && (!holder || folder.path.size() > holder->path.size()))
                holder = &folder;
        }
        // A file outside every source folder finds no reason and isn't counted.
        const auto reason = holder ? reasons.find(holder->path) : reasons.end();
        if (reason == reasons.end())
            continue;
        ++unavailable;
        // Each reason is listed once, in the order first met.
        if (std::find(why.begin(), why.end(), reason->second) == why.end())
            why.push_back(reason->second);
    }
    if (unavailable == 0)
        return std::nullopt;
    // With 5 files, 3 held back by reason X and 1 by Y, the text begins "4 of the 5 file(s) cannot
    // be replaced with clones: X; Y".
    std::string text = std::to_string(unavailable) + " of the " + std::to_string(summary.filesToProcess.size()) +
                       " file(s) cannot be replaced with clones: ";
    for (std::size_t index = 0; index < why.size(); ++index)
        text += (index == 0 ? "" : "; ") + why[index];
    return text + ". Move the files to the Trash instead, or cancel and choose another cleanup mode in Settings.";
}

std::optional<std::string> GeminorModel::clonesUnavailableText(const std::vector<std::string>& paths) const
{
    CleanupSummary summary;
    for (const auto& path : paths) {
        // The path is enough, since the other overload reads nothing else of an item.
        CleanupItem item;
        item.path = path;
        summary.filesToProcess.push_back(std::move(item));
    }
    return clonesUnavailableText(summary, cleanupMode());
}

std::optional<std::string> GeminorModel::cloneModeWarning() const
{
    const auto mode = cleanupMode();
    if (mode != AppSettings::CleanupMode::clone)
        return std::nullopt;
    const auto incompatible = cloneIncompatibleFolders();
    if (incompatible.empty())
        return std::nullopt;
    // With some source folders able to hold clones, the heading says that
    // the lines below are the only ones that cannot.
    std::string warning = incompatible.size() < sourceFolders_.value().size()
                              ? "Clone mode requires clone-capable (Btrfs or XFS) volumes. Only these source folders "
                                "cannot hold clones (the others can):\n"
                              : "Clone mode requires clone-capable (Btrfs or XFS) volumes. Incompatible folders:\n";
    // Tracks the first line written, not the first folder: a folder without a reason is skipped
    // and mustn't leave an empty line behind.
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
