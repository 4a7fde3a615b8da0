#include "cleanup/Replacement.h"

#include "cleanup/InterruptedReplacements.h"
#include "cleanup/Replacement+Internal.h"
#include "foundation/FileOperations.h"
#include "foundation/LogManager.h"

#include <cerrno>
#include <sys/stat.h>

namespace geminor {

namespace {

RemovalResult failure(std::string text)
{
    return RemovalResult{false, std::move(text), std::nullopt, std::nullopt, std::nullopt};
}

// The existence test of the new link: true when it leads to an item.
bool resolves(const std::string& link)
{
    struct stat info;
    return ::stat(link.c_str(), &info) == 0;
}

// The report's recovery path says where the original went: the Trash or the
// recovery folder, under its own name.
RemovalResult succeeded(const RemovalResult& removal)
{
    return RemovalResult{true, std::nullopt, removal.location, removal.disposition, removal.location};
}

struct SetAsideRemoval {
    std::optional<RemovalResult> done;  // the replacement's result, once removed
    std::string reason;                 // why it was not
};

// Removes the duplicate's own file from the pending name the way every
// removal goes; a failure is logged before the duplicate is put back.
SetAsideRemoval removeSetAside(const std::string& duplicate, const std::string& pending, bool privileged,
                               const std::vector<std::string>& roots, const CleanupServices& services)
{
    auto removal = removeOriginalWithRetry(pending, duplicate, privileged, roots, services);
    if (removal.success) {
        services.reachedStep(ReplacementStep::originalRemoved);
        return {succeeded(removal), {}};
    }
    std::string reason = removal.error.value_or("unknown");
    LogManager::error("Symlink replace: couldn't remove the original of " + duplicate + " (" + reason
                      + "), restoring it");
    return {std::nullopt, std::move(reason)};
}

// Renames the set-aside duplicate back to its path and ends the failure's
// text with where the original is: back, or still under the pending name,
// noted for the next recovery.
std::string restoreSetAside(const std::string& duplicate, const std::string& pending, bool privileged,
                            ReplacementNoteHandle& note)
{
    auto back = FileOperations::rename(pending, duplicate, privileged);
    if (back.success)
        return " — original restored";
    LogManager::error("Symlink replace: couldn't restore " + duplicate + " from " + pending + ": " + back.message);
    note.keep();
    return "; the original is still on disk as " + pending;
}

// The duplicate is set aside under the pending name, the link made at its
// path; the path is empty between the two. For file systems without an
// exchange and folders only the helper may change.
RemovalResult replaceBySettingAside(const std::string& duplicate, const std::string& primary, bool privileged,
                                    const std::vector<std::string>& roots, const CleanupServices& services,
                                    const std::string& pending, ReplacementNoteHandle& note)
{
    auto setAside = FileOperations::rename(duplicate, pending, privileged);
    if (!setAside.success) {
        const auto reason = namedAsKnown(setAside.message, pending, "a hidden name beside it");
        LogManager::error("Symlink replace: rename to pending failed for " + duplicate + ": " + reason);
        return failure("Failed to prepare for symlink: " + reason);
    }
    services.reachedStep(ReplacementStep::setAside);

    auto linked = FileOperations::createSymbolicLink(duplicate, primary, privileged);
    if (!linked.success) {
        LogManager::error("Symlink creation failed, restoring original: " + duplicate + ": " + linked.message);
        return failure("Failed to create symlink: " + linked.message
                       + restoreSetAside(duplicate, pending, privileged, note));
    }
    services.reachedStep(ReplacementStep::linkCreated);

    if (!resolves(duplicate)) {
        LogManager::error("Symlink created but doesn't resolve, restoring original: " + duplicate);
        FileOperations::deleteItem(duplicate, privileged);
        return failure("Symlink target unreachable" + restoreSetAside(duplicate, pending, privileged, note));
    }
    services.reachedStep(ReplacementStep::linkChecked);

    auto removal = removeSetAside(duplicate, pending, privileged, roots, services);
    if (removal.done)
        return *removal.done;
    const std::string& reason = removal.reason;
    std::string restoreError;
    auto unlinked = FileOperations::deleteItem(duplicate, privileged);
    if (!unlinked.success) {
        restoreError = "couldn't remove the new symlink";
    } else {
        auto back = FileOperations::rename(pending, duplicate, privileged);
        if (back.success)
            return failure("Couldn't remove the original (" + reason + ") — original restored");
        restoreError = back.message;
    }
    LogManager::error("Symlink replace: couldn't restore " + duplicate + " from " + pending + ": " + restoreError);
    note.keep();
    return failure("Couldn't remove the original (" + reason + "); it is still on disk as " + pending);
}

}  // namespace

RemovalResult replaceWithSymlink(const std::string& duplicate, const std::string& primary, bool privileged,
                                 const std::vector<std::string>& roots, const CleanupServices& services)
{
    auto note = writeReplacementNote(
        ReplacementNote{ReplacementNote::Kind::symlink, duplicate, pendingPathFor(duplicate), primary, roots, 0, 0},
        services);
    // Without its note an interruption would leave the original hidden
    // under the pending name for good: not begun.
    if (!note.written())
        return failure("Failed to prepare for symlink: " + note.failure());
    const std::string pending = note.temporary();
    if (!replacement::folderWritableDirectly(duplicate) && privileged)
        return replaceBySettingAside(duplicate, primary, privileged, roots, services, pending, note);

    // The link is made and checked beside the duplicate, then exchanged with
    // it: the duplicate's path holds the file or its link at every moment.
    auto linked = FileOperations::createSymbolicLink(pending, primary, privileged);
    if (!linked.success) {
        // The link is the duplicate's, whatever name it was being made under.
        const auto reason = namedAsKnown(linked.message, pending, duplicate);
        LogManager::error("Symlink creation failed, restoring original: " + duplicate + ": " + reason);
        return failure("Failed to create symlink: " + reason + " — original restored");
    }
    services.reachedStep(ReplacementStep::linkCreated);

    if (!resolves(pending)) {
        LogManager::error("Symlink created but doesn't resolve, restoring original: " + duplicate);
        FileOperations::deleteItem(pending, privileged);
        return failure("Symlink target unreachable — original restored");
    }
    services.reachedStep(ReplacementStep::linkChecked);

    auto exchanged = services.exchangeItems(pending, duplicate);
    if (!exchanged) {
        FileOperations::deleteItem(pending, privileged);
        if (exchanged.code == EINVAL)
            return replaceBySettingAside(duplicate, primary, privileged, roots, services, pending, note);
        const auto reason = namedAsKnown(exchanged.description, pending, "the new symbolic link");
        LogManager::error("Symlink replace: rename to pending failed for " + duplicate + ": " + reason);
        return failure("Failed to prepare for symlink: " + reason);
    }
    services.reachedStep(ReplacementStep::exchanged);

    // The pending name now holds the duplicate's own file.
    auto removal = removeSetAside(duplicate, pending, privileged, roots, services);
    if (removal.done)
        return *removal.done;
    const std::string& reason = removal.reason;
    auto back = services.exchangeItems(pending, duplicate);
    if (!back) {
        LogManager::error("Symlink replace: couldn't restore " + duplicate + " from " + pending + ": "
                          + back.description);
        note.keep();
        return failure("Couldn't remove the original (" + reason + "); it is still on disk as " + pending);
    }
    // The pending name holds the link again; it points at the primary, so a
    // link left behind here is harmless.
    FileOperations::deleteItem(pending, privileged);
    return failure("Couldn't remove the original (" + reason + ") — original restored");
}

}  // namespace geminor
