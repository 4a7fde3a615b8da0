#include <regex>

#include "GeminorModelTestSupport.h"
#include "scan/engine/SourceManager.h"
#include "support/LogCapture.h"

namespace geminor::test {

namespace {

class ModelLaunchLoad : public ModelFixture {
protected:
    void SetUp() override
    {
        root = store.folder.path() / "Source";
        other = store.folder.path() / "Other";
        const std::map<std::string, std::string> files = {
            {"a/one.txt", std::string(100, 'a')}, {"b/one.txt", std::string(100, 'a')},
            {"c/one.txt", std::string(100, 'a')}, {"a/two.bin", std::string(300, 'b')},
            {"d/two.bin", std::string(300, 'b')}, {"unique.dat", std::string(333, 'u')},
        };
        for (const auto& [relative, contents] : files)
            geminor::testing::writeFile((root / relative).string(), contents);
        geminor::testing::writeFile((other / "x.dat").string(), std::string(400, 'x'));
        geminor::testing::writeFile((other / "y.dat").string(), std::string(400, 'x'));
        ScanCache cache;
        scanFolders({root.string(), other.string()}, *store.database, cache);
        store.letTheScanNoticePass();
    }

    std::shared_ptr<GeminorModel> makeLoadedModel(std::uint64_t minimumSize)
    {
        AppSettings::Preferences fixed;
        fixed.minimumFileSize = minimumSize;
        auto model = makeModel(fixed);
        model->sourceRootPaths = {root.string()};
        return model;
    }

    std::int64_t pathRows() const { return store.storedPathCount(); }

    std::filesystem::path root;
    std::filesystem::path other;
};

}  // namespace

TEST_F(ModelLaunchLoad, PublishesTheRecordedSetsInDefaultOrderWithTheDatabaseTotals)
{
    auto model = makeLoadedModel(10);
    geminor::testing::LogCapture log;
    bool completed = false;
    model->loadAtLaunch(true, [&] { completed = true; });
    EXPECT_TRUE(model->isLoadingResults.value());
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return completed; }, 20.0));
    EXPECT_FALSE(model->isLoadingResults.value());
    ASSERT_TRUE(settleFilter(*model));

    EXPECT_EQ(pathRows(), 6) << "the rows outside the source folders are purged";
    EXPECT_TRUE(
        log.has("INFO", "Startup integrity: purged 2 paths outside active source folders, 0 paths with no asset"));
    const auto loaded = log.linesContaining("INFO", "cached duplicate groups");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(std::regex_match(loaded[0], std::regex(R"(Loaded 2 cached duplicate groups \(last scan: )"
                                                       R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\))")))
        << loaded[0];
    const auto statistics = store.database->statistics();
    EXPECT_EQ(model->totalAssets.value(), statistics.assets);
    EXPECT_EQ(model->totalDuplicates.value(), statistics.duplicateFiles);
    EXPECT_EQ(model->duplicateSetsTotal.value(), statistics.duplicateGroups);
    EXPECT_TRUE(model->lastScanDate.value().has_value());
    const auto& shown = model->filteredGroups.value();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].assetName, "two.bin") << "largest waste first";
    EXPECT_EQ(shown[1].assetName, "one.txt");

    model->currentSearchText.set("one");
    model->applyFilter();
    ASSERT_TRUE(settleFilter(*model));
    ASSERT_EQ(model->filteredGroups.value().size(), 1u);
    EXPECT_EQ(model->filteredGroups.value()[0].assetName, "one.txt");
}

TEST_F(ModelLaunchLoad, UnidentifiedSourceKeepsThePathsOutsideTheRoots)
{
    auto model = makeLoadedModel(10);
    geminor::testing::LogCapture log;
    bool completed = false;
    model->loadAtLaunch(false, [&] { completed = true; });
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return completed; }, 20.0));
    EXPECT_EQ(pathRows(), 8);
    EXPECT_TRUE(log.has("WARNING", "Startup integrity: skipped purging paths outside source folders \u2014 a saved "
                                   "source folder could not be identified"));
    EXPECT_FALSE(log.contains("INFO", "Startup integrity: purged"));
}

TEST_F(ModelLaunchLoad, AllSetsBelowTheMinimumStillShowTheTotals)
{
    auto model = makeLoadedModel(1'000'000);
    bool completed = false;
    model->loadAtLaunch(true, [&] { completed = true; });
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return completed; }, 20.0));
    EXPECT_TRUE(model->duplicateGroups().value().empty());
    const auto statistics = store.database->statistics();
    EXPECT_EQ(model->totalAssets.value(), statistics.assets);
    EXPECT_GT(model->totalAssets.value(), 0);
    // Counted from every recorded set, not only from those shown.
    EXPECT_EQ(model->totalDuplicates.value(), statistics.duplicateFiles);
    EXPECT_EQ(model->duplicateSetsTotal.value(), statistics.duplicateGroups);
    EXPECT_GT(model->duplicateSetsTotal.value(), 0);
    EXPECT_TRUE(model->lastScanDate.value().has_value());
}

TEST_F(ModelLaunchLoad, ResetDuringTheLoadDiscardsItsResults)
{
    auto model = makeLoadedModel(10);
    geminor::testing::LogCapture log;
    bool completed = false;
    model->loadAtLaunch(true, [&] { completed = true; });
    ++model->resetCount;  // what a reset request does
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !model->isLoadingResults.value(); }, 20.0));
    platform::MainExecutor::shared().runPending();
    EXPECT_FALSE(completed);
    EXPECT_TRUE(model->duplicateGroups().value().empty());
    EXPECT_EQ(model->groupsVersion, 0);
    EXPECT_TRUE(log.has("INFO", "Discarded results loaded at launch: the database was reset while they loaded"));
    EXPECT_FALSE(log.contains("INFO", "cached duplicate groups"));
}

}  // namespace geminor::test
