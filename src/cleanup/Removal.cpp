#include "cleanup/Removal.h"

#include "foundation/FileOperations.h"
#include "foundation/HelperDaemon.h"
#include "foundation/LogManager.h"
#include "foundation/SourceRoots.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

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

// How the advice of a refused Trash begins, after what failed.
constexpr std::string_view kVolumeAdviceStart = ". Only an administrator may write the top folder of the volume ";

// What the user can do about a Trash the volume gives them no room for: an
// administrator makes the volume's shared Trash, or, where the helper can
// help, its recovery folder takes the file instead. The advice names the
// volume, never the file: the same for every file there.
std::string trashRefusal(const platform::TrashMove& trashed, const CleanupServices& services)
{
    if (trashed.sharedTrash.empty())
        return trashed.result.description;
    const std::string top = std::filesystem::path(trashed.sharedTrash).parent_path().string();
    std::string text = trashed.result.description + std::string(kVolumeAdviceStart) + top
                       + ": ask one to make the volume's Trash folder " + trashed.sharedTrash
                       + " with mode 1777 (writable by everyone, sticky)";
    if (services.helperOffered && services.helperOffered())
        text += ", or " + trashHelperSuggestion();
    return text;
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
        return failed(trashRefusal(trashed, services));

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

std::string trashHelperSuggestion()
{
    return "turn on Settings ▸ Advanced ▸ \"Use privileged helper for scanning and cleanup\", which keeps such files "
           "in a " + std::string(FileOperations::recoveryFolderName) + " folder inside their source folder";
}

std::function<bool()> helperOfferedOnce()
{
    struct Answer {
        std::once_flag asked;
        bool offered = false;
    };
    return [answer = std::make_shared<Answer>()] {
        std::call_once(answer->asked, [&] {
            answer->offered =
                ::geteuid() == 0 || sharedHelperDaemon()->status() != platform::DaemonStatus::notFound;
        });
        return answer->offered;
    };
}

TrashRefusalParts trashRefusalParts(const std::string& error)
{
    // The advice comes last; the file's path, which comes before it, may
    // hold anything, the volume's top does not hold the advice's start.
    const auto start = error.rfind(kVolumeAdviceStart);
    if (start == std::string::npos)
        return {error, std::nullopt, false};
    std::string advice = error.substr(start + 2);
    const std::string suggestion = ", or " + trashHelperSuggestion();
    const bool helper = advice.ends_with(suggestion);
    if (helper)
        advice.resize(advice.size() - suggestion.size());
    return {error.substr(0, start), std::move(advice), helper};
}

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
