#include "cleanup/Removal.h"

#include "foundation/FileOperations.h"
#include "foundation/LogManager.h"
#include "foundation/SourceRoots.h"

#include <ctime>
#include <filesystem>
#include <sys/stat.h>

namespace geminor {

namespace {

// Linux has no busy flag to clear, hence never a second attempt for it.
class NoBusyFlag final : public BusyFlagClearer {
public:
    bool clearBusyFlag(const std::string&) override { return false; }
};

RemovalResult removed(RemovalDisposition disposition, std::optional<std::string> recoveryPath = std::nullopt)
{
    return RemovalResult{true, std::nullopt, std::move(recoveryPath), disposition};
}

RemovalResult failed(std::string error)
{
    return RemovalResult{false, std::move(error), std::nullopt, std::nullopt};
}

RemovalResult deleted(const std::string& path, bool privileged)
{
    auto outcome = FileOperations::deleteItem(path, privileged);
    return outcome.success ? removed(RemovalDisposition::deleted) : failed(outcome.message);
}

RemovalResult removeWithOneRetry(const std::string& path, bool privileged, const std::vector<std::string>& roots,
                                 const CleanupServices& services)
{
    auto first = trashOrRecover(path, privileged, roots, services);
    if (first.success || !clearStaleBusyFlag(path, *services.busyFlagClearer))
        return first;
    LogManager::info("Cleared stale busy flag on " + path + ", retrying removal");
    return trashOrRecover(path, privileged, roots, services);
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
    const auto preferences = services.preferences.current();
    if (preferences.recoverSpaceImmediately)
        return deleted(path, privileged);

    auto trashed = services.trash->moveToTrash(path);
    if (trashed)
        return removed(RemovalDisposition::trashed);
    if (!privileged)
        return failed(trashed.description);

    LogManager::info("System Trash unavailable for " + std::filesystem::path(path).filename().string()
                     + " — using recovery folder");
    auto root = containingSourceRoot(path, roots);
    if (!root) {
        // The user asked for a removal that can be undone; deleting the file
        // for good because no recovery folder is at hand would break that.
        LogManager::warning("Cannot determine source root for " + path + " — leaving it in place");
        return failed(trashed.description + "; no source folder holds it, so it was left in place");
    }
    auto moved = FileOperations::moveToRecoveryFolder(path, *root, true);
    if (!moved.success)
        return failed(moved.error);
    LogManager::info("Moved to recovery folder: " + path + " → " + moved.destination.value_or("?"));
    return removed(RemovalDisposition::recovered, moved.destination);
}

RemovalResult removeWithRetry(const std::string& path, bool privileged, const std::vector<std::string>& roots,
                              const CleanupServices& services)
{
    return removeWithOneRetry(path, privileged, roots, services);
}

RemovalResult removeOriginalWithRetry(const std::string& path, bool privileged,
                                      const std::vector<std::string>& roots, const CleanupServices& services)
{
    return removeWithOneRetry(path, privileged, roots, services);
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
