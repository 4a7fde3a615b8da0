/*
 * Turns duplicate records into DuplicateGroup values, one for each record that passes the size
 * minimum, in the records' order. Each path record becomes a copy with a new ID and a protection
 * reason worked out from its path. The clone flag stored with it is then replaced by what clone
 * detection reports for the whole row. One set of clone-support caches serves all rows of a call.
 */
#include "model/GroupBuilding.h"

#include "foundation/FileServices.h"
#include "model/CloneDetection.h"
#include "model/SearchText.h"

namespace geminor {

DuplicatePath::ProtectionReason protectionFor(const std::string& path)
{
    if (!FileServices::isPathInProtectedContainer(path))
        return DuplicatePath::ProtectionReason::none();
    const auto& libraries = FileServices::libraryPackageExtensions();
    std::string_view rest(path);
    // Components are tried from the root down, so with two nested packages the outer one gives the
    // kind. The last component is tested as well.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // A dot in front, as in ".cache", starts a hidden name and not an extension.
        const auto dot = component.rfind('.');
        if (dot == std::string_view::npos || dot == 0)
            continue;
        auto extension = lowercased(component.substr(dot + 1));
        if (libraries.contains(extension))
            return DuplicatePath::ProtectionReason::protectedContainer(std::move(extension));
    }
    // The path is known to be protected even though no component has a listed extension, so it
    // must not come out as none.
    return DuplicatePath::ProtectionReason::protectedContainer("unknown");
}

DuplicatePath copyFromRecord(const ProcessedFilesDatabase::DuplicatePath& entry)
{
    // The explicit temporary selects the overload for rvalues; passing `entry` itself would call
    // this function again without end.
    return copyFromRecord(ProcessedFilesDatabase::DuplicatePath(entry));
}

DuplicatePath copyFromRecord(ProcessedFilesDatabase::DuplicatePath&& entry)
{
    DuplicatePath copy;
    copy.id = CopyID::make();
    // Needs the path, so it comes before the move below.
    copy.protection = protectionFor(entry.path);
    copy.path = std::move(entry.path);
    copy.fileSize = entry.fileSize;
    copy.isPrimary = entry.isPrimary;
    copy.isClone = entry.isClone;
    return copy;
}

bool isBelowMinimum(const ProcessedFilesDatabase::DuplicateRow& row, std::uint64_t minimumSize)
{
    return row.paths.empty() ? minimumSize > 0 : row.paths.front().fileSize < minimumSize;
}

std::vector<DuplicateGroup> buildGroups(const std::vector<ProcessedFilesDatabase::DuplicateRow>& rows,
                                        std::uint64_t minimumSize, const std::vector<std::string>& roots,
                                        ProcessedFilesDatabase& database)
{
    std::vector<DuplicateGroup> groups;
    CloneCapabilityCaches caches;
    std::vector<CloneCandidate> candidates;
    for (const auto& row : rows) {
        if (isBelowMinimum(row, minimumSize))
            continue;
        // The first path stands for the whole row in the volume check; a row without one counts as
        // not capable.
        const bool capable = !row.paths.empty() && !row.paths.front().path.empty() &&
                             checkVolumeCloneSupport(row.paths.front().path, roots, caches);
        candidates.clear();
        for (const auto& entry : row.paths)
            candidates.push_back({entry.path, entry.isClone});
        const auto clones = detectClones(candidates, row.assetID, database, capable);
        std::vector<DuplicatePath> copies;
        copies.reserve(row.paths.size());
        for (const auto& entry : row.paths) {
            auto copy = copyFromRecord(entry);
            auto clone = clones.find(entry.path);
            // A path that detection does not report is no clone, whatever its record said.
            copy.isClone = clone != clones.end() && clone->second;
            copies.push_back(std::move(copy));
        }
        groups.push_back(makeDuplicateGroup(row.assetID, row.assetName, row.primaryPath, std::move(copies)));
    }
    return groups;
}

}  // namespace geminor
