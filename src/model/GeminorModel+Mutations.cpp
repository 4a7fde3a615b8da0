/*
 * Applies a batch of path removals, clone marks and renames to the published duplicate sets in
 * memory, without reading the database. Edits run in list order against private copies of the sets
 * they touch, so a later edit sees what earlier ones did to the same set. The finished copies then
 * replace the published sets in one step, after which the totals, extension counts and filter are
 * brought up to date. It must run on the main thread.
 */
#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>

#include "model/GeminorModel.h"
#include "platform/PathComponents.h"

namespace geminor {

namespace {

// The group's copies with every copy at `path` replaced by an edited one
// under a new identifier; the others unchanged.
template <class Edit>
std::vector<DuplicatePath> editedCopies(const DuplicateGroup& group, const std::string& path, Edit edit)
{
    std::vector<DuplicatePath> copies;
    copies.reserve(group.paths.size());
    for (const auto& copy : group.paths) {
        copies.push_back(copy);
        if (copy.path != path)
            continue;
        copies.back().id = CopyID::make();
        edit(copies.back());
    }
    return copies;
}

}  // namespace

void GeminorModel::applyGroupMutations(const std::vector<GroupMutation>& mutations)
{
    assertMainThread();
    if (mutations.empty())
        return;
    const auto& groups = duplicateGroups_.value();
    // One look-up table for the whole list: a cleanup hands over hundreds of
    // edits against a hundred thousand sets. Its keys are views into the
    // published sets, which stay in place until the edits are applied.
    std::unordered_map<std::string_view, std::size_t> positions;
    positions.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i)
        positions.try_emplace(groups[i].id, i);
    // Only the sets an edit touches are copied; none: the set goes.
    std::map<std::size_t, std::optional<DuplicateGroup>> edited;
    std::int64_t removedCopies = 0;
    std::int64_t removedSets = 0;

    for (const auto& mutation : mutations) {
        auto found = positions.find(mutation.assetID);
        if (found == positions.end())
            continue;
        // The set is copied on its first edit only; later edits find the working copy under the
        // same index.
        auto [slot, first] = edited.try_emplace(found->second);
        if (first)
            slot->second = groups[found->second];
        auto& group = *slot->second;
        switch (mutation.kind) {
        case GroupMutation::Kind::removePath: {
            std::vector<DuplicatePath> remaining;
            remaining.reserve(group.paths.size());
            for (const auto& copy : group.paths)
                if (copy.path != mutation.path)
                    remaining.push_back(copy);
            // No copy had this path, so nothing is counted and the set stays as it was.
            if (remaining.size() == group.paths.size())
                break;
            ++removedCopies;
            // One copy left is no longer a duplicate. Removing one path from a set of two leaves
            // one, so the duplicate count and the set count each fall by one.
            if (remaining.size() <= 1) {
                slot->second.reset();
                // Later edits naming this set now miss the look-up and are skipped, so the emptied
                // slot is never dereferenced.
                positions.erase(found);
                ++removedSets;
            } else {
                group = makeDuplicateGroup(group.id, group.assetName, group.primaryPath, std::move(remaining));
            }
            break;
        }
        case GroupMutation::Kind::markClone: {
            auto copies = editedCopies(group, mutation.path, [](DuplicatePath& copy) { copy.isClone = true; });
            group = makeDuplicateGroup(group.id, group.assetName, group.primaryPath, std::move(copies));
            break;
        }
        case GroupMutation::Kind::renamePath: {
            auto copies =
                editedCopies(group, mutation.path, [&](DuplicatePath& copy) { copy.path = mutation.newPath; });
            auto name = group.assetName;
            auto primary = group.primaryPath;
            // The set's name follows its primary path only: renaming primary /a/x.jpg to /a/y.jpg
            // names the set y.jpg, while renaming another copy leaves the name alone.
            if (primary == mutation.path) {
                primary = mutation.newPath;
                name = platform::lastPathComponent(mutation.newPath);
            }
            group = makeDuplicateGroup(group.id, std::move(name), std::move(primary), std::move(copies));
            break;
        }
        }
    }

    replaceGroups(std::move(edited));
    std::uint64_t wasted = 0;
    for (const auto& group : duplicateGroups_.value())
        wasted += group.wastedSize;
    totalWastedBytes.set(wasted);
    // Adjusted by difference, not recounted from the list: the statistics gathered at launch also
    // count sets below the minimum size, which the list leaves out.
    totalDuplicates.set(std::max<std::int64_t>(0, totalDuplicates.value() - removedCopies));
    duplicateSetsTotal.set(std::max<std::int64_t>(0, duplicateSetsTotal.value() - removedSets));
    fileExtensionCounts.set(extensionCounts(duplicateGroups_.value()));
    applyFilter();
    suppressNextDatabaseNotification();
}

}  // namespace geminor
