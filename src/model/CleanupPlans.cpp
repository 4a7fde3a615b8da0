/*
 * Works out what a cleanup would process, skip or keep, without changing a file. Source roots are
 * first examined for their device numbers, then the copies of the chosen sets pass one by one
 * through a tally, whose result is moved into a summary. That summary feeds the confirmation and
 * refusal texts. Plans that keep a folder's copies as originals use the same tally, but measure
 * each outside copy against the copy in the folder instead of the current primary.
 */
#include "model/CleanupPlans.h"

#include "foundation/FileServices.h"
#include "foundation/HelperAvailability.h"
#include "foundation/SourceRoots.h"
#include "foundation/XPCService.h"
#include "platform/ByteCountFormatter.h"
#include "platform/NumberFormatting.h"

#include <utility>

namespace geminor {

namespace {

// The helper gets this long per root whose stat failed.
constexpr double rootStatTimeout = 10.0;

// The kernel's device number as both stat and the helper give it (its low
// 32 bits), so a root found either way compares with the other.
std::uint64_t deviceNumber(std::int32_t deviceID)
{
    // Going through the unsigned 32-bit type prevents sign extension: a deviceID of -1 becomes
    // 4294967295, not a 64-bit value with all upper bits set.
    return static_cast<std::uint32_t>(deviceID);
}

std::optional<std::uint64_t> rootDevice(const std::string& root, const CleanupPreferences& preferences)
{
    if (auto status = FileServices::stat(root))
        return deviceNumber(status->deviceID);
    // The helper is asked only after a direct stat has failed, and only when the preferences allow
    // it and it is available. Otherwise the root simply has no known device.
    if (!preferences.current().usePrivilegedHelper || !isHelperAvailable.load())
        return std::nullopt;
    auto reply = XPCService::getStatInfo(root, rootStatTimeout);
    // A root the helper cannot examine only goes without a device; the
    // engine checks every file's volume again when it runs.
    if (!reply || !reply->success)
        return std::nullopt;
    return deviceNumber(reply->deviceID);
}

bool isProtected(const DuplicatePath& copy)
{
    return copy.protection.kind != DuplicatePath::ProtectionReason::Kind::none;
}

std::string bytesText(std::uint64_t bytes) { return platform::ByteCountFormatter::string(bytes); }

// The tally's items and counts into `summary`, whose own counts stay.
void takeTally(CleanupSummary& summary, CleanupTally tally)
{
    summary.filesToProcess = std::move(tally.filesToProcess);
    summary.totalBytes = tally.totalBytes;
    summary.crossVolumeCount = tally.crossVolumeCount;
    summary.crossVolumeBytes = tally.crossVolumeBytes;
    summary.clonesKept = tally.clonesKept;
    summary.protectedKept = tally.protectedKept;
}

}  // namespace

// The order of the tests decides which count a copy lands in: a clone inside a protected library
// counts as a clone, not as protected. Both kinds return before the path is recorded, so the
// duplicate check covers only copies that could be processed or skipped for their volume.
void CleanupTally::add(const DuplicatePath& copy, const std::string& assetID, const std::string& primaryPath)
{
    if (copy.isClone) {
        ++clonesKept;
        return;
    }
    if (isProtected(copy)) {
        ++protectedKept;
        return;
    }
    // A path seen before is dropped without being counted, so its size enters the totals once. The
    // first call for a path also fixes the set and primary its item names.
    if (!countedPaths.insert(copy.path).second)
        return;
    // Trash needs no common volume, so devices matter only for symlinks and clones. A copy is
    // skipped only when both devices are known and differ; an unknown one lets it through. With
    // the primary on device 1, a 5-byte copy on device 1 and a 7-byte copy on device 2 give
    // totalBytes 5 and crossVolumeBytes 7.
    if (mode != AppSettings::CleanupMode::trash) {
        const auto copyDevice = deviceOf(copy.path);
        const auto primaryDevice = deviceOf(primaryPath);
        if (copyDevice && primaryDevice && *copyDevice != *primaryDevice) {
            ++crossVolumeCount;
            crossVolumeBytes += copy.fileSize;
            return;
        }
    }
    filesToProcess.push_back(CleanupItem{copy.path, assetID, primaryPath, copy.fileSize});
    totalBytes += copy.fileSize;
}

std::optional<std::uint64_t> CleanupTally::deviceOf(std::string_view path) const
{
    // The path itself is never examined: it takes the device of its containing source root, which
    // spares a stat for each copy. A path outside all roots has no device.
    const auto root = containingSourceRoot(std::string(path), roots);
    if (!root)
        return std::nullopt;
    const auto found = rootDevices.find(*root);
    if (found == rootDevices.end())
        return std::nullopt;
    return found->second;
}

CleanupTally makeCleanupTally(const std::vector<std::string>& roots, AppSettings::CleanupMode mode,
                              const CleanupPreferences& preferences)
{
    CleanupTally tally;
    tally.mode = mode;
    tally.roots = roots;
    // In trash mode add never looks up a device, so returning here avoids blocking on slow or
    // unreachable roots.
    if (mode == AppSettings::CleanupMode::trash)
        return tally;
    // If a root is listed twice, the last examination decides: a later failure removes the device
    // an earlier one stored.
    for (const auto& root : roots) {
        if (auto device = rootDevice(root, preferences))
            tally.rootDevices[root] = *device;
        else
            tally.rootDevices.erase(root);
    }
    return tally;
}

// Without a matcher every set is in scope; a missing snapshot gives an empty list. The returned
// vector shares the sets and does not copy them.
std::vector<std::shared_ptr<const DuplicateGroup>> groupsInScope(const FolderActionInput& input)
{
    std::vector<std::shared_ptr<const DuplicateGroup>> scope;
    if (!input.groups)
        return scope;
    if (!input.matcher)
        return *input.groups;
    for (const auto& group : *input.groups) {
        for (const auto& copy : group->paths) {
            if (input.matcher->matches(copy.path)) {
                scope.push_back(group);
                // One matching copy is enough. Stopping here keeps a set with several matching
                // copies from being listed, and later tallied, more than once.
                break;
            }
        }
    }
    return scope;
}

CleanupSummary makeCleanupSummary(const FolderActionInput& input)
{
    auto tally = makeCleanupTally(input.sourcePaths, input.mode, input.preferences);
    CleanupSummary summary;
    for (const auto& group : groupsInScope(input)) {
        // Without a primary there is nothing to keep or to link to, so none of the set's copies
        // reach the tally. The set is still counted, because the refusal text explains it.
        if (!group->primaryPath) {
            ++summary.setsWithoutPrimary;
            continue;
        }
        const auto& primary = *group->primaryPath;
        if (input.matcher && input.matcher->matches(primary))
            ++summary.primariesInFolder;
        for (const auto& copy : group->paths) {
            // A set is in scope as soon as one copy matches, so its copies must be tested again
            // here. Those outside the folder stay untouched, while the primary may lie outside and
            // still serve as the reference for the copies inside.
            if (copy.isPrimary || (input.matcher && !input.matcher->matches(copy.path)))
                continue;
            tally.add(copy, group->id, primary);
        }
    }
    takeTally(summary, std::move(tally));
    return summary;
}

// Unlike a FolderMatcher, source folders nested in the folder stay inside it.
FolderCopies copiesInFolder(const std::string& folder, const std::vector<std::shared_ptr<const DuplicateGroup>>& groups)
{
    FolderCopies found;
    for (const auto& group : groups) {
        // Points into the group's own paths, which stay alive while the caller's vector holds the
        // set.
        const DuplicatePath* inside = nullptr;
        bool several = false;
        for (const auto& copy : group->paths) {
            if (!pathLiesIn(copy.path, folder))
                continue;
            // A second copy in the folder settles the matter: it would be unclear which one to
            // keep, so the set is only counted and supplies no pair. Sets with no copy in the
            // folder leave no trace at all.
            if (inside) {
                several = true;
                break;
            }
            inside = &copy;
        }
        if (several)
            ++found.severalCopies;
        else if (inside)
            found.copies.emplace_back(group, inside->path);
    }
    return found;
}

namespace {

// A change for every pair whose copy is not its set's primary yet.
PrimaryPlan primaryPlanOf(const std::string& folder, const FolderCopies& found)
{
    PrimaryPlan plan;
    plan.folder = folder;
    plan.severalCopies = found.severalCopies;
    for (const auto& [group, path] : found.copies) {
        // A set without a primary also gets a change, since its copy in the folder becomes the
        // first one.
        if (group->primaryPath && *group->primaryPath == path)
            ++plan.alreadyPrimary;
        else
            plan.changes.push_back(PrimaryChange{group->id, path});
    }
    return plan;
}

}  // namespace

PrimaryPlan makePrimaryPlan(const std::string& folder, const std::vector<std::shared_ptr<const DuplicateGroup>>& groups)
{
    return primaryPlanOf(folder, copiesInFolder(folder, groups));
}

OriginalsCleanupPlan makeOriginalsCleanupPlan(const std::string& folder,
                                              const std::vector<std::shared_ptr<const DuplicateGroup>>& groups,
                                              const std::vector<std::string>& sourcePaths,
                                              AppSettings::CleanupMode mode, const CleanupPreferences& preferences)
{
    // Both halves of the plan come from this one result, so every set that is cleaned is also one
    // whose primary is the kept copy or is due to become it. Take a set with /b/x as primary and
    // /a/x as its only copy in /a: the primary plan changes to /a/x, and /b/x is tallied against
    // /a/x.
    const auto found = copiesInFolder(folder, groups);
    auto tally = makeCleanupTally(sourcePaths, mode, preferences);
    for (const auto& [group, kept] : found.copies) {
        // The current primary is cleaned like any other copy outside the
        // folder: the kept copy takes its place.
        for (const auto& copy : group->paths) {
            if (!pathLiesIn(copy.path, folder))
                tally.add(copy, group->id, kept);
        }
    }
    OriginalsCleanupPlan plan;
    plan.primaryPlan = primaryPlanOf(folder, found);
    takeTally(plan.summary, std::move(tally));
    return plan;
}

std::string cleanupConfirmationText(const CleanupSummary& summary, const AppSettings::Preferences& preferences)
{
    std::string verb;
    // The caller gives the mode in effect; unpicked, it reads as the safe one.
    switch (preferences.cleanupMode.value_or(AppSettings::CleanupMode::trash)) {
    case AppSettings::CleanupMode::trash:
        verb = "Move to Trash";
        break;
    case AppSettings::CleanupMode::symlink:
        verb = "Replace with Symlinks";
        break;
    case AppSettings::CleanupMode::clone:
        verb = "Replace with Clones";
        break;
    }
    // Counts grouped as the sheet's "Show Files (4,017)" beside it.
    auto text = verb + ": " + platform::groupedInteger(static_cast<std::int64_t>(summary.filesToProcess.size())) +
                " duplicate file(s) (" + bytesText(summary.totalBytes) + "). Primary copies will be kept.";
    // The skipped files are not part of the count and size above, so they are named separately. A
    // summary tallied in trash mode has none and gets no such sentence.
    if (summary.crossVolumeCount > 0) {
        text += " " + platform::groupedInteger(summary.crossVolumeCount) + " file(s) (" +
                bytesText(summary.crossVolumeBytes) +
                ") will be skipped: they are on a different volume than their primary, which symlinks and clones "
                "can't span. Use Move to Trash to remove those.";
    }
    // What goes is the duplicates; the primaries stay where they are.
    text += preferences.recoverSpaceImmediately ? " The duplicate files will be permanently deleted."
                                                : " The duplicate files will be moved to Trash or a Geminor-Trash folder.";
    return text;
}

std::optional<std::string> cleanupRefusalText(const CleanupSummary& summary)
{
    // A single file to process is enough to go ahead, however many others are kept or skipped; the
    // reasons matter only when nothing is left.
    if (!summary.filesToProcess.empty())
        return std::nullopt;
    // Several reasons can hold at once, and each non-zero count adds its own sentence. Two clones
    // and one set without a primary give two sentences after the opening words.
    std::vector<std::string> reasons;
    if (summary.crossVolumeCount > 0)
        reasons.push_back(std::to_string(summary.crossVolumeCount) +
                          " duplicate(s) are on a different volume than their primary, which clones and symlinks "
                          "can't span. Use Move to Trash to remove them.");
    if (summary.clonesKept > 0)
        reasons.push_back(std::to_string(summary.clonesKept) +
                          " duplicate(s) are already clones of their primary and take no extra space.");
    if (summary.protectedKept > 0)
        reasons.push_back(std::to_string(summary.protectedKept) +
                          " duplicate(s) are inside a Photos or Music library, which cleanup never changes.");
    if (summary.setsWithoutPrimary > 0)
        reasons.push_back(std::to_string(summary.setsWithoutPrimary) +
                          " set(s) have no primary copy: choose the copy to keep (Promote to Primary) first.");
    // Reached when no count explains the empty result, for example when no set was in scope.
    if (reasons.empty())
        return std::string("Nothing to clean up.");
    std::string text = "Nothing to clean up:";
    for (const auto& reason : reasons)
        text += " " + reason;
    return text;
}

}  // namespace geminor
