#include "cleanup/Replacement.h"

#include "cleanup/CleanupChecks.h"
#include "cleanup/InterruptedReplacements.h"
#include "cleanup/Replacement+Internal.h"
#include "foundation/FileOperations.h"
#include "foundation/FileServices.h"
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

// Whether the item at `path` itself is the file the check found.
bool isChecked(const std::string& path, const std::optional<CheckedFile>& checked)
{
    struct stat info;
    if (!checked || ::lstat(path.c_str(), &info) != 0)
        return false;
    const auto seen = FileServices::statResult(info);
    return seen.deviceID == checked->deviceID && seen.inode == checked->inode;
}

// Logs that the duplicate's path holds another file than the one checked;
// the replacement's failure text.
std::string reportChanged(const std::string& duplicate)
{
    LogManager::error("Symlink replace: " + duplicate + " is no longer the file that was checked; it is left as "
                      "it is");
    return changedSinceScanText;
}

// Removes the link left under the pending name once the duplicate's own
// file is back at its path. A link that cannot be removed stays noted, so
// that the next recovery removes it: nothing hidden is left without a note.
// The text to add to the failure's.
std::string removeLeftLink(const std::string& duplicate, const std::string& pending, bool privileged,
                           ReplacementNoteHandle& note)
{
    auto removed = FileOperations::deleteItem(pending, privileged);
    if (removed.success)
        return {};
    LogManager::error("Symlink replace: couldn't remove the new symlink " + pending + " beside " + duplicate + ": "
                      + removed.message);
    note.keep();
    return "; a link to the primary is left as " + pending + " until the next cleanup removes it";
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
                                    const std::string& pending, ReplacementNoteHandle& note,
                                    const std::optional<CheckedFile>& checked)
{
    auto setAside = FileOperations::rename(duplicate, pending, privileged);
    if (!setAside.success) {
        const auto reason = namedAsKnown(setAside.message, pending, "a hidden name beside it");
        LogManager::error("Symlink replace: rename to pending failed for " + duplicate + ": " + reason);
        return failure("Failed to prepare for symlink: " + reason);
    }
    services.reachedStep(ReplacementStep::setAside);
    if (!isChecked(pending, checked)) {
        const auto text = reportChanged(duplicate);
        auto back = FileOperations::rename(pending, duplicate, privileged);
        if (back.success)
            return failure(text);
        LogManager::error("Symlink replace: couldn't put back " + duplicate + " from " + pending + ": "
                          + back.message);
        note.keep();
        return failure(text + "; the file found at its path is on disk as " + pending);
    }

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
                                 const std::vector<std::string>& roots, const CleanupServices& services,
                                 std::optional<CheckedFile> checked)
{
    if (!checked) {
        struct stat found;
        if (::lstat(duplicate.c_str(), &found) == 0) {
            const auto seen = FileServices::statResult(found);
            checked = CheckedFile{seen.deviceID, seen.inode};
        }
    }
    auto note = writeReplacementNote(
        ReplacementNote{ReplacementNote::Kind::symlink, duplicate, pendingPathFor(duplicate), primary, roots, 0, 0},
        services);
    // Without its note an interruption would leave the original hidden
    // under the pending name for good: not begun.
    if (!note.written())
        return failure("Failed to prepare for symlink: " + note.failure());
    const std::string pending = note.temporary();
    if (!replacement::folderWritableDirectly(duplicate) && privileged)
        return replaceBySettingAside(duplicate, primary, privileged, roots, services, pending, note, checked);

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
        const auto left = removeLeftLink(duplicate, pending, privileged, note);
        return failure("Symlink target unreachable — original restored" + left);
    }
    services.reachedStep(ReplacementStep::linkChecked);

    auto exchanged = services.exchangeItems(pending, duplicate);
    if (!exchanged) {
        const auto left = removeLeftLink(duplicate, pending, privileged, note);
        if (exchanged.code == EINVAL && left.empty())
            return replaceBySettingAside(duplicate, primary, privileged, roots, services, pending, note, checked);
        const auto reason = namedAsKnown(exchanged.description, pending, "the new symbolic link");
        LogManager::error("Symlink replace: rename to pending failed for " + duplicate + ": " + reason);
        return failure("Failed to prepare for symlink: " + reason + left);
    }
    services.reachedStep(ReplacementStep::exchanged);

    // The pending name now holds what was at the duplicate's path: the file
    // the check found, unless another program replaced it since, whose file
    // goes back.
    if (!isChecked(pending, checked)) {
        const auto text = reportChanged(duplicate);
        auto back = services.exchangeItems(pending, duplicate);
        if (!back) {
            LogManager::error("Symlink replace: couldn't put back " + duplicate + " from " + pending + ": "
                              + back.description);
            note.keep();
            return failure(text + "; the file found at its path is on disk as " + pending);
        }
        return failure(text + removeLeftLink(duplicate, pending, privileged, note));
    }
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
    // The pending name holds the link again.
    const auto left = removeLeftLink(duplicate, pending, privileged, note);
    return failure("Couldn't remove the original (" + reason + ") — original restored" + left);
}

}  // namespace geminor
