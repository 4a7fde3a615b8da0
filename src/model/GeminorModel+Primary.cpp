/*
 * Makes one copy of a duplicate set its primary, in the database first and then in the list on
 * screen. The update runs on a worker under a lock on the path, and its outcome is posted to the
 * main thread. There the set is rebuilt only if the database accepted the change, so the list does
 * not show a primary that was not stored.
 */
#include <algorithm>
#include <map>

#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/PathLocks.h"
#include "model/TaskRunner.h"
#include "platform/MainExecutor.h"
#include "platform/PathComponents.h"

namespace geminor {

void GeminorModel::makePrimary(const std::string& assetID, const std::string& path)
{
    assertMainThread();
    auto* database = &db;
    std::weak_ptr<GeminorModel> weakModel = weak_from_this();
    // The database update waits for its queue, which a scan may keep busy:
    // the main thread only applies the outcome.
    TaskRunner::shared().run(TaskRunner::Priority::userInitiated, [weakModel, database, assetID, path](const auto&) {
        bool updated = false;
        {
            // Held just for the database update and released at the end of the block, before the
            // outcome is posted.
            PathLocks::Hold hold({path});
            updated = database->setPrimaryPaths({{assetID, path}});
        }
        platform::MainExecutor::shared().post([weakModel, assetID, path, updated] {
            if (auto model = weakModel.lock())
                model->finishPromotion(assetID, path, updated);
        });
    });
}

void GeminorModel::finishPromotion(const std::string& assetID, const std::string& path, bool updated)
{
    assertMainThread();
    const std::string name = platform::lastPathComponent(path);
    if (!updated) {
        lastErrorMessage.set("Couldn't make \u201c" + name +
                             "\u201d the primary: the database update failed, or the set changed. Nothing was "
                             "changed. See the Activity log for details.");
        return;
    }
    const auto& groups = duplicateGroups_.value();
    auto found = std::find_if(groups.begin(), groups.end(), [&](const DuplicateGroup& group) { return group.id == assetID; });
    // The set may have left the list while the update was running. The promotion is then still
    // logged, as the database holds it.
    if (found != groups.end()) {
        std::vector<DuplicatePath> copies;
        copies.reserve(found->paths.size());
        for (const auto& copy : found->paths) {
            DuplicatePath promoted = copy;
            // Every copy gets a fresh id along with its new flag, and the flag is true only for
            // the copy whose path matches, so the former primary loses it.
            promoted.id = CopyID::make();
            promoted.isPrimary = copy.path == path;
            copies.push_back(std::move(promoted));
        }
        std::map<std::size_t, std::optional<DuplicateGroup>> edit;
        // The edit is keyed by position in the list: the third set is stored under key 2. The
        // position is worked out here, before replaceGroups changes the list.
        edit.emplace(static_cast<std::size_t>(found - groups.begin()),
                     makeDuplicateGroup(found->id, name, path, std::move(copies)));
        replaceGroups(std::move(edit));
        fileExtensionCounts.set(extensionCounts(duplicateGroups_.value()));
        applyFilter();
    }
    LogManager::shared().logActivity(UIActivityType::primaryPromoted, path, {{"asset_id", assetID}});
    LogManager::info("Promoted to primary: " + path);
}

}  // namespace geminor
