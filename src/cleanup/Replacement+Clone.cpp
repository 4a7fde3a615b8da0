/*
 * Replaces a duplicate with a clone of its primary that takes over the duplicate's own owner,
 * mode, date and restorable attributes. The duplicate's metadata is read into a snapshot, a note
 * of the replacement is written, and the clone is built, dressed and verified under a temporary
 * name before the duplicate is touched. The swap is then one exchange of the two names, or a
 * removal followed by a rename where an exchange is not possible. Errors stop the replacement
 * before the swap, while warnings travel along and end in the log. The order matters: the note
 * precedes the clone, and what the temporary name holds changes with the exchange.
 */
#include "cleanup/Replacement.h"

#include "cleanup/InterruptedReplacements.h"
#include "cleanup/Replacement+Internal.h"
#include "foundation/FileOperations.h"
#include "foundation/FileServices.h"
#include "foundation/LogManager.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

namespace geminor {

namespace {

using Attributes = std::map<std::string, std::vector<std::uint8_t>>;

// Attributes the system keeps for itself; never written onto the clone.
constexpr std::array<const char*, 5> kProtectedPrefixes = {
    "user.com.apple.rootless", "user.com.apple.provenance", "user.com.apple.genstore", "user.com.apple.system.",
    "user.com.apple.decmpfs"};

// Attributes that carry what the user made of the file (comment, tags,
// origin); one missing from the clone is a warning.
constexpr std::array<const char*, 5> kCriticalNames = {
    "user.com.apple.FinderInfo", "user.com.apple.metadata:_kMDItemUserTags",
    "user.com.apple.metadata:kMDItemWhereFroms", "user.com.apple.lastuseddate#PS",
    "user.com.apple.metadata:kMDItemComment"};
// Critical by prefix as well as by name. The three metadata names above also match the second
// prefix; FinderInfo and lastuseddate#PS count through their exact names alone.
constexpr std::array<const char*, 2> kCriticalPrefixes = {"user.xdg.", "user.com.apple.metadata:"};

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned. "user.xdg.comment" starts with "user.xdg.", "user.xdg" does not.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// What the duplicate looked like before anything was changed. The first fields come from its stat
// and attribute read; classify derives the last three from xattrs. Protected and restorable names
// together make up xattrs without overlap, and critical names are a subset of the restorable ones.
struct MetadataSnapshot {
    platform::Date modificationDate;
    std::optional<platform::Date> creationDate;
    std::uint16_t permissions = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    Attributes xattrs;
    std::vector<std::string> criticalXattrs;
    std::vector<std::string> protectedXattrs;
    Attributes restorableXattrs;
};

// Sorts each attribute into protected or restorable, and notes which restorable ones are critical.
// Call it once, after xattrs is filled: the name lists are appended to, so a second call would
// list names twice. For example "user.com.apple.provenance" becomes protected, "user.xdg.comment"
// restorable and critical, "user.note" restorable only.
void classify(MetadataSnapshot& snapshot)
{
    for (const auto& [name, value] : snapshot.xattrs) {
        if (std::any_of(kProtectedPrefixes.begin(), kProtectedPrefixes.end(),
                        [&](const char* prefix) { return startsWith(name, prefix); })) {
            snapshot.protectedXattrs.push_back(name);
            // A protected name must not reach the critical list, or step 9 would warn about an
            // attribute that was left out on purpose.
            continue;
        }
        snapshot.restorableXattrs.emplace(name, value);
        if (std::find(kCriticalNames.begin(), kCriticalNames.end(), name) != kCriticalNames.end()
            || std::any_of(kCriticalPrefixes.begin(), kCriticalPrefixes.end(),
                           [&](const char* prefix) { return startsWith(name, prefix); }))
            snapshot.criticalXattrs.push_back(name);
    }
}

// An empty list gives an empty text; {"a", "b"} with ", " gives "a, b".
std::string joined(const std::vector<std::string>& items, const char* separator)
{
    std::string text;
    for (const auto& item : items) {
        if (!text.empty())
            text += separator;
        text += item;
    }
    return text;
}

// No leading zero is written: 0644 gives "644". A 32-bit value needs at most 11 octal digits, so
// 16 bytes hold it with its terminator.
std::string octal(unsigned mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "%o", mode);
    return text;
}

// yyyy-MM-dd HH:mm:ss +0000
std::string utcText(platform::Date date)
{
    // Rounding down rather than towards zero keeps dates before 1970 in their own second: -0.5
    // becomes -1, shown as 1969-12-31 23:59:59, where a plain cast would give 0.
    const auto time = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    // A four-digit year makes 25 characters, which leaves room to spare.
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

// The codes used here: 1, no clone could be made; 2, the original could not be removed; 3, the
// clone could not be moved into place; 4, the clone was refused because of its metadata, set-ID
// bits or a changed primary. With code 3 the original may be kept or already gone, so the
// description has to say which.
platform::Unexpected<CloneReplacementError> fail(int code, std::string description,
                                                 std::optional<std::string> reason = std::nullopt,
                                                 std::optional<std::string> suggestion = std::nullopt,
                                                 std::map<std::string, CloneReplacementError::Entry> info = {})
{
    return platform::Unexpected{
        CloneReplacementError{code, std::move(description), std::move(reason), std::move(suggestion), std::move(info)}};
}

// Whether the primary is still the file the caller checked; its
// status-change time tells a rewrite whose modification time was put back.
bool primaryUnchanged(const std::string& primary, const FileStamp& expected, bool privileged)
{
    // When the file can be read directly, this answer is final, even if it is a mismatch; the
    // weaker comparison below is not tried after it.
    if (auto now = FileServices::stat(primary))
        return stampsMatch(stampOf(*now), expected);
    // Only the helper can see it: size and date are what is left to compare.
    auto seen = FileOperations::stat(primary, privileged);
    // A primary that cannot be read this way either counts as changed, so the caller throws the
    // clone away rather than trust it.
    return seen && seen->fileSize == expected.size && seen->modificationDate.timeIntervalSince1970() == expected.mtime;
}

// A clone that could not be deleted stays noted for the next recovery.
void discardTemporary(const std::string& temporary, bool privileged, ReplacementNoteHandle& noted)
{
    if (!FileOperations::deleteItem(temporary, privileged).success)
        noted.keep();
}

// Where the removed original went, for the texts of a failed swap.
std::string originalNote(const RemovalResult& removal)
{
    // Meant for a successful removal only: the Trash is what remains when there is neither a
    // recovery path nor a deletion, so a failed result would wrongly read as trashed.
    if (removal.recoveryPath)
        return "The original is in " + *removal.recoveryPath + ".";
    if (removal.disposition == RemovalDisposition::deleted)
        return "The original was deleted permanently.";
    return "The original is in the Trash.";
}

// Warnings do not turn the replacement into a failure; the log is where they are told.
void logCompletion(const std::string& duplicate, const std::vector<std::string>& warnings)
{
    if (warnings.empty()) {
        LogManager::info("✓ Clone complete with full metadata restoration: " + duplicate);
        return;
    }
    LogManager::warning("⚠️ Clone complete with metadata warnings: " + duplicate);
    for (const auto& warning : warnings)
        LogManager::warning("  - " + warning);
}

// Steps 11 and 12 as renames: the duplicate is removed, then the clone is
// renamed onto its path; a failed rename keeps the clone under a visible or
// the hidden name. For file systems without an exchange and folders only
// the helper may change.
CloneReplacement swapByRenaming(const std::string& duplicate, const std::string& temporary, bool privileged,
                                const std::vector<std::string>& roots, const CleanupServices& services,
                                const std::vector<std::string>& warnings, ReplacementNoteHandle& noted)
{
    // The duplicate still lies under its own name here, so the plain removal gives the Trash the
    // right name. Until the rename below succeeds, nothing lies at that path.
    auto removal = removeWithRetry(duplicate, privileged, roots, services);
    if (!removal.success) {
        const std::string reason = removal.error.value_or("unknown");
        LogManager::error("Failed to remove original for swap, aborting: " + reason);
        // Only the clone goes; the duplicate was not removed and still holds its path.
        discardTemporary(temporary, privileged, noted);
        return fail(2, "Remove failed: " + reason);
    }
    // The original has left its path, so from here on a failure must save the clone instead of
    // discarding it.
    services.reachedStep(ReplacementStep::originalRemoved);

    auto renamed = FileOperations::rename(temporary, duplicate, privileged);
    if (renamed.success) {
        logCompletion(duplicate, warnings);
        return ReplacedOriginal{removal.location};
    }

    const std::string fileName = replacement::nameOf(duplicate);
    const std::string recovery = recoveredPathFor(duplicate);
    const std::string note = originalNote(removal);
    // A second target gives the content another chance to end up under a name the user can see.
    auto rescued = FileOperations::rename(temporary, recovery, privileged);
    // The hidden name is empty again after this rename, so the note is not kept, unlike in the
    // branch below.
    if (rescued.success) {
        LogManager::error("CRITICAL: Rename failed after delete. Clone saved to: " + recovery);
        return fail(3,
                    "Clone created but could not be moved into place (" + renamed.message
                        + "). The same content is saved as " + recovery + "; rename it back to “" + fileName + "”. "
                        + note,
                    "The original file was deleted, but the clone could not be renamed to replace it.",
                    "A clone has been saved to: " + replacement::nameOf(recovery)
                        + "\n\nYou can manually rename this file back to '" + fileName + "' to recover your file.",
                    {{"recoveryPath", recovery}, {"originalError", renamed.message}});
    }
    LogManager::error("CRITICAL: Rename failed AND recovery failed. Clone orphaned at: " + temporary);
    // The clone stays under its hidden name, and the note is what lets the next recovery find it.
    noted.keep();
    return fail(3,
                "Clone created but could not be moved into place or recovered (" + renamed.message + "; "
                    + rescued.message + "). The same content is saved as the hidden file " + temporary + ". " + note,
                "The original file was deleted, and the clone could not be moved into place or recovered.",
                "Your file content is preserved as a hidden clone at:\n" + temporary
                    + "\n\nYou can manually move this file to recover it. Original rename error: " + renamed.message
                    + ", recovery error: " + rescued.message,
                {{"orphanedPath", temporary}, {"originalError", renamed.message}, {"recoveryError", rescued.message}});
}

}  // namespace

// Returns where the original went, or an error. `primaryStamp` is the state of the primary the
// caller checked, and a clone of any other state is refused. Until the swap the duplicate is only
// read, so a failure before then leaves it as it was.
CloneReplacement replaceWithClone(const std::string& duplicate, const std::string& primary,
                                  const FileStamp& primaryStamp, bool privileged,
                                  const std::vector<std::string>& roots, const CleanupServices& services)
{
    // 1. Snapshot.
    auto status = FileOperations::stat(duplicate, privileged);
    if (!status)
        return fail(1, "Cannot read duplicate file metadata");
    // 04755 is refused, while a sticky 01755 passes. Testing this before the note and the clone
    // exist means there is nothing to clean up.
    if (status->mode & (S_ISUID | S_ISGID)) {
        // Root would put these bits back onto bytes nobody checked again.
        const std::string text = "Set-user-ID or set-group-ID bits are not carried onto a clone";
        LogManager::error("Metadata restoration failed on temp clone, aborting: " + text);
        return fail(4, text, text, std::nullopt,
                    {{"warnings", std::vector<std::string>{}}, {"errors", std::vector<std::string>{text}}});
    }
    MetadataSnapshot snapshot;
    snapshot.modificationDate = status->modificationDate;
    // Drops the file type: 0100644 becomes 0644. After the test above the value is at most 01777.
    snapshot.permissions = static_cast<std::uint16_t>(status->mode & 07777);
    snapshot.uid = status->uid;
    snapshot.gid = status->gid;
    snapshot.xattrs = FileOperations::extendedAttributes(duplicate, privileged);
    classify(snapshot);
    if (!snapshot.criticalXattrs.empty())
        LogManager::info("Duplicate has " + std::to_string(snapshot.criticalXattrs.size())
                         + " critical extended attributes to preserve: " + joined(snapshot.criticalXattrs, ", "));
    if (!snapshot.protectedXattrs.empty())
        LogManager::info("Duplicate has " + std::to_string(snapshot.protectedXattrs.size())
                         + " protected extended attributes (will not be restored): "
                         + joined(snapshot.protectedXattrs, ", "));

    // 2. Clone.
    auto noted = writeReplacementNote(ReplacementNote{ReplacementNote::Kind::clone, duplicate,
                                                      temporaryClonePathFor(duplicate), primary, roots, 0, 0},
                                      services);
    // Without its note an interruption would leave the clone or the original
    // hidden beside the path for good: not begun.
    if (!noted.written())
        return fail(1, "Failed to prepare for clone: " + noted.failure());
    // The clone must use the name the note records, or a later recovery would look for a different
    // file.
    const std::string temporary = noted.temporary();
    // Texts about the clone name the duplicate it is made for, never its
    // hidden temporary name.
    const auto forDuplicate = [&](const std::string& text) { return namedAsKnown(text, temporary, duplicate); };
    auto cloned = services.cloneFile(primary, temporary, privileged);
    if (!cloned.success)
        return fail(1, "clonefile() failed: " + forDuplicate(cloned.message));
    services.reachedStep(ReplacementStep::cloned);
    // Checked after cloning, not before, so that a write during the clone is caught too. A match
    // means the cloned bytes are those the caller checked.
    if (!primaryUnchanged(primary, primaryStamp, privileged)) {
        const std::string text = "The primary changed while it was cloned";
        LogManager::error("Metadata restoration failed on temp clone, aborting: " + text);
        discardTemporary(temporary, privileged, noted);
        return fail(4, text, text, std::nullopt,
                    {{"warnings", std::vector<std::string>{}}, {"errors", std::vector<std::string>{text}}});
    }

    // Errors abort at step 10; warnings let the swap go on. Wrong ownership or permissions are
    // errors, a lost date or attribute is a warning. Failures are gathered rather than returned at
    // once, so that one report names them all.
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    const std::string expectedOwner = std::to_string(snapshot.uid) + ":" + std::to_string(snapshot.gid);

    // 3.–6. Ownership, permissions, date, attributes.
    auto owned = FileOperations::setOwnership(snapshot.uid, snapshot.gid, temporary, privileged);
    if (!owned.success)
        errors.push_back("Failed to set ownership (" + expectedOwner + "): " + forDuplicate(owned.message));
    auto permitted = FileOperations::setPermissions(snapshot.permissions, temporary, privileged);
    if (!permitted.success)
        errors.push_back("Failed to set permissions (" + octal(snapshot.permissions) + "): "
                         + forDuplicate(permitted.message));
    // The outcome is judged by the comparison in steps 7 and 8. Writing attributes afterwards does
    // not disturb this date, since it moves only the status-change time.
    services.setModificationDate(snapshot.modificationDate, temporary, privileged);
    if (!snapshot.restorableXattrs.empty()) {
        auto written = FileOperations::setExtendedAttributes(snapshot.restorableXattrs, temporary, privileged);
        LogManager::info("Restored " + std::to_string(written.applied) + "/"
                         + std::to_string(snapshot.restorableXattrs.size()) + " extended attributes on temp clone");
        // Splits the failures by weight: with five failed names of which two are critical, the
        // warning names those two and the log line below counts the other three.
        std::vector<std::string> criticalFailed;
        for (const auto& name : written.failed)
            if (std::find(snapshot.criticalXattrs.begin(), snapshot.criticalXattrs.end(), name)
                != snapshot.criticalXattrs.end())
                criticalFailed.push_back(name);
        if (!criticalFailed.empty())
            warnings.push_back("Failed to restore critical xattrs: " + joined(criticalFailed, ", "));
        if (written.failed.size() > criticalFailed.size())
            LogManager::info("Failed to restore " + std::to_string(written.failed.size() - criticalFailed.size())
                             + " non-critical extended attributes");
    }

    // 7.–8. Verify.
    if (auto clone = FileOperations::stat(temporary, privileged)) {
        // Reads the result back instead of relying on the calls above, since a file system may
        // accept a change without keeping it.
        if (clone->uid != snapshot.uid || clone->gid != snapshot.gid)
            errors.push_back("Ownership verification failed: expected " + expectedOwner + ", got "
                             + std::to_string(clone->uid) + ":" + std::to_string(clone->gid));
        if ((clone->mode & 07777) != snapshot.permissions)
            errors.push_back("Permissions verification failed: expected " + octal(snapshot.permissions) + ", got "
                             + octal(clone->mode & 07777u));
        // Allows for file systems that store whole seconds: 12.7 kept as 12 differs by 0.7 and
        // passes, a difference of 1.5 warns.
        if (std::fabs(clone->modificationDate.timeIntervalSince(snapshot.modificationDate)) > 1.0)
            warnings.push_back("Modification date not preserved: expected " + utcText(snapshot.modificationDate)
                               + ", got " + utcText(clone->modificationDate));
    } else {
        // Without a stat nothing shows that owner and mode are right, so this aborts like a
        // mismatch.
        errors.emplace_back("Cannot stat temp clone for verification");
    }

    // 9. Critical attributes present.
    if (!snapshot.criticalXattrs.empty()) {
        // Compares names, not values. A critical attribute that failed to be written above can
        // therefore appear in a second warning here.
        auto present = FileOperations::extendedAttributes(temporary, privileged);
        std::vector<std::string> missing;
        for (const auto& name : snapshot.criticalXattrs)
            if (!present.count(name))
                missing.push_back(name);
        if (!missing.empty())
            warnings.push_back(std::to_string(missing.size()) + " critical xattrs not restored: "
                               + joined(missing, ", "));
    }

    // 10. Abort before the duplicate is touched.
    if (!errors.empty()) {
        LogManager::error("Metadata restoration failed on temp clone, aborting: " + joined(errors, "; "));
        discardTemporary(temporary, privileged, noted);
        return fail(4, "Clone metadata restoration failed — original file preserved", joined(errors, "; "),
                    std::nullopt, {{"warnings", warnings}, {"errors", errors}});
    }
    services.reachedStep(ReplacementStep::metadataRestored);

    // The exchange takes no `privileged` argument, so a folder only the helper may change needs
    // the renames, which do. Without the helper the exchange is tried anyway, and its failure
    // leaves the duplicate in place.
    if (!replacement::folderWritableDirectly(duplicate) && privileged)
        return swapByRenaming(duplicate, temporary, privileged, roots, services, warnings, noted);

    // 11.–12. The clone takes the duplicate's path in one step; the original
    // then lies under the temporary name until it is removed, so the path is
    // never empty and the original is never lost.
    auto exchanged = services.exchangeItems(temporary, duplicate);
    if (!exchanged) {
        // This code is how a file system reports that it cannot exchange names. Nothing has moved
        // yet, and the clone must survive this branch because the renames still need it.
        if (exchanged.code == EINVAL)
            return swapByRenaming(duplicate, temporary, privileged, roots, services, warnings, noted);
        discardTemporary(temporary, privileged, noted);
        // Putting the duplicate's path here would make the text name the same file twice, as the
        // exchange involves both names.
        const auto reason = namedAsKnown(exchanged.description, temporary, "the new clone");
        LogManager::error("Clone swap failed, original kept: " + duplicate + ": " + reason);
        return fail(3, "Clone created but could not be moved into place (" + reason + ") — original file preserved");
    }
    // The names have changed roles: `temporary` is now the user's original and `duplicate` the
    // clone. Calling discardTemporary in this state would delete the original for good.
    services.reachedStep(ReplacementStep::exchanged);

    // The temporary name holds the duplicate's own file: it leaves as the
    // file the user knew.
    auto removal = removeOriginalWithRetry(temporary, duplicate, privileged, roots, services);
    if (!removal.success) {
        const std::string reason = removal.error.value_or("unknown");
        LogManager::error("Failed to remove original for swap, aborting: " + reason);
        // Swapping back restores both roles, which is what makes it right to discard `temporary`
        // again below.
        auto back = services.exchangeItems(temporary, duplicate);
        if (!back) {
            LogManager::error("Clone swap could not be undone: " + duplicate + ": " + back.description);
            // The clone keeps the duplicate's path and the original stays hidden, so it must not
            // be deleted, and its note has to outlive this call.
            noted.keep();
            // The reason names the duplicate instead of the hidden file, so the hidden path is
            // added here: it is where the user finds the original.
            return fail(2, "Remove failed: " + reason + "; the original is still on disk as " + temporary);
        }
        discardTemporary(temporary, privileged, noted);
        return fail(2, "Remove failed: " + reason);
    }
    services.reachedStep(ReplacementStep::originalRemoved);
    logCompletion(duplicate, warnings);
    // The location is empty when the original was deleted for good.
    return ReplacedOriginal{removal.location};
}

}  // namespace geminor
