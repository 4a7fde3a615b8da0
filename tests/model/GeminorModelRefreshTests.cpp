/*
 * Tests how the model refreshes its duplicate groups from a scanned database. A refresh works on
 * the utility thread and hands its results to the main executor, so nothing is published until the
 * test pumps that executor. UtilityGate holds the worker back, which makes overlapping and
 * outdated runs repeatable. refreshGeneration, isRefreshingDuplicates and needsAnotherRefresh are
 * the shared state that decides whether a run publishes, repeats or is dropped.
 */
#include <future>

#include "GeminorModelTestSupport.h"
#include "scan/engine/SourceManager.h"
#include "support/WaitUntil.h"

namespace geminor::test {

namespace {

class ModelRefresh : public ModelFixture {
protected:
    void SetUp() override
    {
        root = store.folder.path() / "Source";
        // Three sets of equal files and one unique file. With the minimum of 10 bytes used below,
        // the 5-byte pair falls out and two sets remain.
        const std::map<std::string, std::string> files = {
            {"a/one.txt", std::string(100, 'a')}, {"b/one.txt", std::string(100, 'a')},
            {"c/one.txt", std::string(100, 'a')}, {"a/two.bin", std::string(300, 'b')},
            {"d/two.bin", std::string(300, 'b')}, {"unique.dat", std::string(333, 'u')},
            {"small/a.txt", std::string(5, 's')},  {"small/b.txt", std::string(5, 's')},
        };
        for (const auto& [relative, contents] : files)
            geminor::testing::writeFile((root / relative).string(), contents);
        ScanCache cache;
        scanFolder(root.string(), *store.database, cache);
        store.letTheScanNoticePass();
    }

    std::shared_ptr<GeminorModel> makeScannedModel()
    {
        AppSettings::Preferences fixed;
        fixed.minimumFileSize = 10;
        auto model = makeModel(fixed);
        model->sourceRootPaths = {root.string()};
        return model;
    }

    // Waits for the filter as well as the refresh, since the filtered groups are ready only when
    // both have finished.
    static bool settleRefresh(const GeminorModel& model)
    {
        return platform::MainExecutor::shared().pumpUntil(
            [&] { return !model.isRefreshingDuplicates && !model.isFiltering.value(); }, geminor::testing::kPatience);
    }

    std::filesystem::path root;
};

// Holds the one utility thread until released, so a test decides when a
// refresh task may run.
class UtilityGate {
public:
    UtilityGate()
    {
        // The task owns its copy of the shared future, so it needs nothing from the gate object
        // while it waits.
        TaskRunner::shared().run(TaskRunner::Priority::utility,
                                 [future = open_.get_future().share()](const auto&) { future.wait(); });
    }
    ~UtilityGate() { release(); }
    // May be called again, as the destructor does: setting a promise twice would throw, and the
    // flag prevents that.
    void release()
    {
        if (!released_)
            open_.set_value();
        released_ = true;
    }

private:
    std::promise<void> open_;
    bool released_ = false;
};

}  // namespace

TEST_F(ModelRefresh, PublishesTheDatabaseSetsAndTotals)
{
    auto model = makeScannedModel();
    // No scanned file ends in "gone", so the refresh is expected to drop it from the selection and
    // keep "txt".
    model->setSelectedFileExtensions({"txt", "gone"});
    ASSERT_TRUE(settleFilter(*model));
    model->refreshDuplicates();
    ASSERT_TRUE(settleRefresh(*model));

    const auto statistics = store.database->statistics();
    EXPECT_EQ(model->totalAssets.value(), statistics.assets);
    EXPECT_EQ(model->totalDuplicates.value(), statistics.duplicateFiles);
    EXPECT_EQ(model->duplicateSetsTotal.value(), statistics.duplicateGroups);
    EXPECT_EQ(model->duplicateGroups().value().size(), 2u) << "the small set is below the minimum";
    // One spare copy of 300 bytes plus two spare copies of 100 bytes.
    EXPECT_EQ(model->totalWastedBytes.value(), 300u + 200u);
    EXPECT_EQ(model->selectedFileExtensions().value(), GeminorModel::Extensions{"txt"});
    ASSERT_EQ(model->filteredGroups.value().size(), 1u);
    EXPECT_EQ(model->filteredGroups.value().front()->assetName, "one.txt");
}

TEST_F(ModelRefresh, RequestsDuringARunGiveExactlyOneMore)
{
    auto model = makeScannedModel();
    {
        UtilityGate gate;
        model->refreshDuplicates();
        for (int i = 0; i < 10; ++i)
            model->refreshDuplicates();
        // Eleven requests so far, but the first run is still held, so the others are merged into
        // one pending repeat.
        EXPECT_EQ(model->refreshGeneration, 1);
    }
    ASSERT_TRUE(settleRefresh(*model));
    EXPECT_EQ(model->refreshGeneration, 2);
    EXPECT_FALSE(model->needsAnotherRefresh);
}

TEST_F(ModelRefresh, StaleEndLeavesTheNewerRunsFlagAndPublishesNothing)
{
    auto model = makeScannedModel();
    model->refreshDuplicates();
    TaskRunner::shared().waitUntilIdle();  // the first run's results wait on the main queue

    // What a reset does to the refresh state.
    ++model->refreshGeneration;
    model->isRefreshingDuplicates = false;
    model->needsAnotherRefresh = false;

    // With the second run held, the only refresh results the main executor can deliver are those
    // of the first.
    UtilityGate gate;
    model->refreshDuplicates();
    platform::MainExecutor::shared().runPending();
    EXPECT_TRUE(model->isRefreshingDuplicates) << "the newer run still owns the flag";
    EXPECT_EQ(model->groupsVersion, 0) << "the stale results are dropped";

    gate.release();
    ASSERT_TRUE(settleRefresh(*model));
    EXPECT_EQ(model->groupsVersion, 1);
    EXPECT_EQ(model->duplicateGroups().value().size(), 2u);
}

TEST_F(ModelRefresh, ReleasedModelIsKeptAliveByNoRefresh)
{
    auto model = makeScannedModel();
    // Deliberately not settled, so the model is let go with the refresh results still undelivered.
    model->refreshDuplicates();
    EXPECT_TRUE(releasedOnceIdle(model));
}

}  // namespace geminor::test
