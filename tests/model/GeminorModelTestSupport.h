#pragma once

// A model over a real database file, driven headless: the test pumps the main
// executor as the event loop would.

#include <memory>
#include <string>
#include <vector>

#include "ModelTestSupport.h"
#include "foundation/LogManager.h"
#include "model/GeminorModel.h"
#include "model/TaskRunner.h"
#include "scan/database/ScanCache.h"
#include "support/WaitUntil.h"

namespace geminor::test {

inline DuplicateGroup groupOf(const std::string& id, const std::string& name, std::uint64_t size,
                              const std::vector<std::string>& paths)
{
    std::vector<DuplicatePath> copies;
    for (const auto& path : paths) {
        DuplicatePath copy;
        copy.path = path;
        copy.fileSize = size;
        copy.isPrimary = copies.empty();
        copies.push_back(copy);
    }
    return makeDuplicateGroup(id, name, paths.front(), copies);
}

inline std::vector<std::string> idsOf(const std::vector<DuplicateGroup>& groups)
{
    std::vector<std::string> ids;
    for (const auto& group : groups)
        ids.push_back(group.id);
    return ids;
}

// The sets of a shared list, such as the filtered one, copied out.
inline std::vector<DuplicateGroup> copiesOf(const std::vector<std::shared_ptr<const DuplicateGroup>>& groups)
{
    std::vector<DuplicateGroup> copies;
    for (const auto& group : groups)
        copies.push_back(*group);
    return copies;
}

inline std::vector<std::string> idsOf(const std::vector<std::shared_ptr<const DuplicateGroup>>& groups)
{
    return idsOf(copiesOf(groups));
}

// The entries of one kind in the activity list, oldest first.
inline std::vector<UILogEvent> activitiesOf(UIActivityType type)
{
    std::vector<UILogEvent> found;
    for (auto& event : LogManager::shared().activityEvents())
        if (event.activityType == type)
            found.push_back(event);
    return found;
}

class ModelFixture : public ::testing::Test {
protected:
    std::shared_ptr<GeminorModel> makeModel(std::optional<AppSettings::Preferences> fixed = AppSettings::Preferences{})
    {
        return GeminorModel::create(*store.database, std::make_shared<ScanCache>(), std::move(fixed));
    }

    // Pumps until the newest filter pass has published.
    static bool settleFilter(const GeminorModel& model)
    {
        return platform::MainExecutor::shared().pumpUntil([&] { return !model.isFiltering.value(); }, geminor::testing::kPatience);
    }

    // Lets the background work end before the database goes: work run from
    // the main thread here (a refresh the database's own change notice asked
    // for) may start more, whose reads must finish while the database is open.
    void TearDown() override
    {
        for (int round = 0; round < 100; ++round) {
            TaskRunner::shared().waitUntilIdle();
            if (platform::MainExecutor::shared().runPending() == 0)
                break;
        }
    }

    ModelDatabase store;
};

// Pumps until no scan, publication or purge of `model` is running any more,
// then lets the work it started end: true when it ended in time.
inline bool settleScans(const GeminorModel& model)
{
    auto& executor = platform::MainExecutor::shared();
    const bool done = executor.pumpUntil(
        [&] { return !model.isScanning.value() && !model.isUpdatingDatabase.value(); }, geminor::testing::kPatience);
    // A job's end on the main thread may start more background work (a
    // publication after a rescan), whose result comes back as another item.
    for (int round = 0; round < 100; ++round) {
        GeminorModel::waitUntilScanJobsEnded();
        TaskRunner::shared().waitUntilIdle();
        if (executor.runPending() == 0)
            break;
    }
    return done;
}

// Releases `model` and lets its background tasks and posted work finish:
// true when nothing it started kept it alive.
inline bool releasedOnceIdle(std::shared_ptr<GeminorModel>& model)
{
    std::weak_ptr<GeminorModel> weak = model;
    model.reset();
    TaskRunner::shared().waitUntilIdle();
    platform::MainExecutor::shared().runPending();
    return weak.expired();
}

}  // namespace geminor::test
