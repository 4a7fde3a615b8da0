#include "cleanup/Removal.h"

#include "foundation/FileOperations.h"
#include "foundation/LogManager.h"
#include "foundation/SourceRoots.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

namespace geminor {

namespace {

// Linux has no busy flag to clear, hence never a second attempt for it.
class NoBusyFlag final : public BusyFlagClearer {
public:
    bool clearBusyFlag(const std::string&) override { return false; }
};

RemovalResult removed(RemovalDisposition disposition, std::optional<std::string> location = std::nullopt)
{
    auto recoveryPath = disposition == RemovalDisposition::recovered ? location : std::nullopt;
    return RemovalResult{true, std::nullopt, std::move(recoveryPath), disposition, std::move(location)};
}

RemovalResult failed(std::string error)
{
    return RemovalResult{false, std::move(error), std::nullopt, std::nullopt, std::nullopt};
}

RemovalResult deleted(const std::string& path, bool privileged)
{
    auto outcome = FileOperations::deleteItem(path, privileged);
    return outcome.success ? removed(RemovalDisposition::deleted) : failed(outcome.message);
}

// What the user can do about a Trash the volume gives them no room for: an
// administrator makes the volume's shared Trash, or the helper's recovery
// folder takes the file instead.
std::string trashRefusal(const platform::TrashMove& trashed)
{
    if (trashed.sharedTrash.empty())
        return trashed.result.description;
    return trashed.result.description + ". Only an administrator may write the top folder of this volume: ask one to "
           + "make the volume's Trash folder " + trashed.sharedTrash + " with mode 1777 (writable by everyone, "
           + "sticky), or turn on Settings ▸ Advanced ▸ \"Use privileged helper for "
           + "scanning and cleanup\", which keeps such files in a " + std::string(FileOperations::recoveryFolderName)
           + " folder inside their source folder";
}

// The item at `path` removed as the item the user knows as `knownAs`.
RemovalResult trashOrRecoverAs(const std::string& path, const std::string& knownAs, bool privileged,
                               const std::vector<std::string>& roots, const CleanupServices& services)
{
    const auto preferences = services.preferences.current();
    if (preferences.recoverSpaceImmediately)
        return deleted(path, privileged);

    std::optional<platform::TrashMove> ahead;
    if (services.trashRecordsAhead)
        ahead = services.trashRecordsAhead->moveToTrash(path, knownAs);
    auto trashed = ahead ? std::move(*ahead) : services.trash->moveToTrash(path, knownAs);
    if (trashed)
        return removed(RemovalDisposition::trashed, trashed.location);
    if (!privileged)
        return failed(trashRefusal(trashed));

    const std::string name = std::filesystem::path(knownAs).filename().string();
    LogManager::info("System Trash unavailable for " + name + " — using recovery folder");
    auto root = containingSourceRoot(path, roots);
    if (!root) {
        // The user asked for a removal that can be undone; deleting the file
        // for good because no recovery folder is at hand would break that.
        LogManager::warning("Cannot determine source root for " + knownAs + " — leaving it in place");
        return failed(trashed.result.description + "; no source folder holds it, so it was left in place");
    }
    auto moved = FileOperations::moveToRecoveryFolder(path, *root, true, name);
    if (!moved.success)
        return failed(moved.error);
    LogManager::info("Moved to recovery folder: " + knownAs + " → " + moved.destination.value_or("?"));
    return removed(RemovalDisposition::recovered, moved.destination);
}

RemovalResult removeWithOneRetry(const std::string& path, const std::string& knownAs, bool privileged,
                                 const std::vector<std::string>& roots, const CleanupServices& services)
{
    auto result = trashOrRecoverAs(path, knownAs, privileged, roots, services);
    if (!result.success && clearStaleBusyFlag(path, *services.busyFlagClearer)) {
        LogManager::info("Cleared stale busy flag on " + knownAs + ", retrying removal");
        result = trashOrRecoverAs(path, knownAs, privileged, roots, services);
    }
    if (result.error)
        result.error = namedAsKnown(std::move(*result.error), path, knownAs);
    return result;
}

}  // namespace

BusyFlagClearer& BusyFlagClearer::system()
{
    static NoBusyFlag clearer;
    return clearer;
}

RemovalResult trashOrRecover(const std::string& path, bool privileged, const std::vector<std::string>& roots,
                             const CleanupServices& services)
{
    return trashOrRecoverAs(path, path, privileged, roots, services);
}

RemovalResult removeWithRetry(const std::string& path, bool privileged, const std::vector<std::string>& roots,
                              const CleanupServices& services)
{
    return removeWithOneRetry(path, path, privileged, roots, services);
}

RemovalResult removeOriginalWithRetry(const std::string& path, const std::string& originalPath, bool privileged,
                                      const std::vector<std::string>& roots, const CleanupServices& services)
{
    return removeWithOneRetry(path, originalPath, privileged, roots, services);
}

std::string namedAsKnown(std::string text, const std::string& path, const std::string& knownAs)
{
    if (path.empty() || path == knownAs)
        return text;
    for (auto at = text.find(path); at != std::string::npos; at = text.find(path, at + knownAs.size()))
        text.replace(at, path.size(), knownAs);
    return text;
}

bool clearStaleBusyFlag(const std::string& path, BusyFlagClearer& clearer)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    const long long now = static_cast<long long>(std::time(nullptr));
    if (now - static_cast<long long>(info.st_mtim.tv_sec) <= staleFileSeconds
        || now - static_cast<long long>(info.st_atim.tv_sec) <= staleFileSeconds)
        return false;
    return clearer.clearBusyFlag(path);
}

}  // namespace geminor
