#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "GeminorModelTestSupport.h"
#include "scan/engine/SourceManager.h"
#include "support/LogCapture.h"
#include "support/SeededBytes.h"
#include "support/WaitUntil.h"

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
        ASSERT_TRUE(store.database->carryForwardSmallFileHashes().has_value());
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

    // Both folders recorded in a database file of their own, as SetUp does,
    // and launched once before: the one-time step of a first launch, which
    // writes, has run.
    void recordBothFolders()
    {
        store.database.reset();
        for (const auto& entry : std::filesystem::directory_iterator(store.folder.path()))
            if (entry.path().filename().string().starts_with(store.file().filename().string()))
                std::filesystem::remove(entry.path());
        store.database = std::make_unique<ProcessedFilesDatabase>(store.file(), 5000, store.notice);
        ScanCache cache;
        scanFolders({root.string(), other.string()}, *store.database, cache);
        ASSERT_TRUE(store.database->carryForwardSmallFileHashes().has_value());
        store.letTheScanNoticePass();
    }

    // The files the damaged database was set aside as.
    std::vector<std::filesystem::path> setAside() const
    {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(store.folder.path()))
            if (entry.path().filename().string().starts_with(store.file().filename().string() + ".damaged-"))
                found.push_back(entry.path());
        return found;
    }

    // The first page of a table or index of the schema, by its name.
    std::int64_t rootPage(const std::string& name) const
    {
        sqlite3* connection = nullptr;
        sqlite3_open_v2(store.file().c_str(), &connection, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(connection, "SELECT rootpage FROM sqlite_master WHERE name = ?;", -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        const std::int64_t page = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
        sqlite3_finalize(statement);
        sqlite3_close(connection);
        return page;
    }

    // Writes `bytes` over the database file from `offset` on, in place.
    void overwrite(std::size_t offset, const std::string& bytes) const
    {
        std::fstream file(store.file(), std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::filesystem::path root;
    std::filesystem::path other;
};

constexpr std::size_t pageSize = 4096;  // SQLite's default for a new file

}  // namespace

TEST_F(ModelLaunchLoad, PublishesTheRecordedSetsInDefaultOrderWithTheDatabaseTotals)
{
    auto model = makeLoadedModel(10);
    geminor::testing::LogCapture log;
    bool completed = false;
    model->loadAtLaunch(true, [&] { completed = true; });
    EXPECT_TRUE(model->isLoadingResults.value());
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return completed; }, geminor::testing::kPatience));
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
    EXPECT_EQ(shown[0]->assetName, "two.bin") << "largest waste first";
    EXPECT_EQ(shown[1]->assetName, "one.txt");

    model->currentSearchText.set("one");
    model->applyFilter();
    ASSERT_TRUE(settleFilter(*model));
    ASSERT_EQ(model->filteredGroups.value().size(), 1u);
    EXPECT_EQ(model->filteredGroups.value()[0]->assetName, "one.txt");
}

TEST_F(ModelLaunchLoad, UnidentifiedSourceKeepsThePathsOutsideTheRoots)
{
    auto model = makeLoadedModel(10);
    geminor::testing::LogCapture log;
    bool completed = false;
    model->loadAtLaunch(false, [&] { completed = true; });
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return completed; }, geminor::testing::kPatience));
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
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return completed; }, geminor::testing::kPatience));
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
    // Nothing to purge: a purge's change notice would bring a refresh of its
    // own, which this reset (the count alone; the rows stay) does not stop.
    model->sourceRootPaths = {root.string(), other.string()};
    geminor::testing::LogCapture log;
    bool completed = false;
    model->loadAtLaunch(true, [&] { completed = true; });
    ++model->resetCount;  // what a reset request does
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !model->isLoadingResults.value(); }, geminor::testing::kPatience));
    platform::MainExecutor::shared().runPending();
    EXPECT_FALSE(completed);
    EXPECT_TRUE(model->duplicateGroups().value().empty());
    EXPECT_EQ(model->groupsVersion, 0);
    EXPECT_TRUE(log.has("INFO", "Discarded results loaded at launch: the database was reset while they loaded"));
    EXPECT_FALSE(log.contains("INFO", "cached duplicate groups"));
}

// The launch shows the sets before it fills the scan cache. The cache is held
// from the launch's start: a call made meanwhile waits for the fill and sees
// the whole library, never the empty cache.
TEST_F(ModelLaunchLoad, TheCacheIsHeldFromTheStartAndACallMadeMeanwhileSeesItFilled)
{
    auto model = makeLoadedModel(10);
    const auto stored = store.database->assetIDForPath((root / "a" / "one.txt").string());
    ASSERT_TRUE(stored.has_value());
    // The database is kept busy so that the launch cannot get far.
    std::promise<void> gate;
    store.database->databaseQueue().async([opened = gate.get_future().share()] { opened.wait(); });
    bool completed = false;
    model->loadAtLaunch(true, [&] { completed = true; });

    std::atomic<bool> answered{false};
    std::optional<std::string> seen;
    std::thread scan([&] {
        seen = model->scanCache->assetIDForPath((root / "a" / "one.txt").string());
        answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(answered) << "the cache answers only once it is filled";
    gate.set_value();
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return completed; }, geminor::testing::kPatience));
    scan.join();
    EXPECT_EQ(seen, stored);
    EXPECT_EQ(model->scanCache->allPaths().size(), 6u) << "every path left after the integrity pass";
}

// A scan asked for from the window as soon as the sets are shown, while the
// cache is not filled yet (on a large library the fill takes a few seconds;
// here a second hold stands for it), waits for the fill and then finds every
// file unchanged: it hashes none and records no new asset.
TEST_F(ModelLaunchLoad, AScanAskedForBeforeTheCacheIsFilledWaitsAndHashesNoUnchangedFile)
{
    auto model = makeLoadedModel(10);
    model->addSourceFolder(root.string());
    auto assetsByPath = [&] {
        std::map<std::string, std::optional<std::string>> assets;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.is_regular_file())
                assets[entry.path().string()] = store.database->assetIDForPath(entry.path().string());
        return assets;
    };
    const auto before = assetsByPath();
    geminor::testing::LogCapture log;
    model->scanCache->hold();
    bool completed = false;
    model->loadAtLaunch(true, [&] {
        completed = true;
        model->requestScan();
    });
    auto& executor = platform::MainExecutor::shared();
    ASSERT_TRUE(executor.pumpUntil([&] { return completed; }, geminor::testing::kPatience));
    ASSERT_TRUE(model->isScanning.value()) << "the scan is not refused once the sets are shown";
    const auto assetsBefore = store.database->assetCount();  // those of the other folder are purged
    LogManager::shared().clearActivity();
    EXPECT_FALSE(executor.pumpUntil([&] { return !model->isScanning.value(); }, 0.3))
        << "the scan waits for the cache";

    model->scanCache->releaseHold();
    ASSERT_TRUE(settleScans(*model));
    const auto summary = log.linesContaining("INFO", "Scan of 'Source' complete: ");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(summary[0].find(" 0 hashed, 0 new"), std::string::npos) << summary[0];
    EXPECT_EQ(assetsByPath(), before);
    EXPECT_EQ(store.database->assetCount(), assetsBefore);
    for (const auto& event : LogManager::shared().activityEvents())
        EXPECT_NE(event.activityType, UIActivityType::newAssetCreated) << event.displayText();
    ASSERT_EQ(model->duplicateGroups().value().size(), 2u);
}

// A database file damaged on disk since the last launch, where its open
// does not see it. The launch finds the damage before anything writes into
// the file: a read of the launch meets it, or the launch's first write (the
// purge of a folder no longer scanned) runs the check of the whole file
// first, or, when nothing meets it, that check finds it once the sets are
// shown. The file is set aside as it was found, the user is told, the window
// and the scan cache end up with the fresh file's (empty) contents, and the
// next scan rebuilds the results whole.
TEST_F(ModelLaunchLoad, ADamagedFileIsSetAsideBeforeAnythingWritesIntoIt)
{
    struct Case {
        const char* name;
        bool damagesTablePages;  // else only an index that no launch read uses
        bool purges;             // a recorded folder is no longer a source folder
        bool setsShownFirst;     // the launch's reads and writes do not meet the damage
    };
    const Case cases[] = {
        {"the pages of the tables, met by the launch's reads", true, false, false},
        {"an index, met by the check before the purge writes", false, true, false},
        {"an index, met by the check after the sets are shown", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(recordBothFolders());
        const auto index = rootPage("idx_sha256");
        ASSERT_GT(index, 1);
        store.database.reset();
        if (c.damagesTablePages) {
            const auto pages = std::filesystem::file_size(store.file()) / pageSize;
            overwrite(pageSize, geminor::testing::seededBytes((pages - 1) * pageSize, 21));
        } else {
            overwrite(static_cast<std::size_t>(index - 1) * pageSize, geminor::testing::seededBytes(pageSize, 22));
        }
        const std::string damagedBytes = geminor::testing::readFile(store.file().string());
        LogManager::shared().clearActivity();
        store.database = std::make_unique<ProcessedFilesDatabase>(store.file(), 5000, store.notice);
        ASSERT_TRUE(setAside().empty()) << "the open reads no more than the schema";

        auto model = makeLoadedModel(10);
        if (!c.purges)
            model->sourceRootPaths = {root.string(), other.string()};
        std::optional<std::size_t> shownAtFirst;
        model->loadAtLaunch(true, [&] { shownAtFirst = model->duplicateGroups().value().size(); });
        auto& executor = platform::MainExecutor::shared();
        ASSERT_TRUE(executor.pumpUntil([&] { return shownAtFirst.has_value(); }, geminor::testing::kPatience));
        if (c.setsShownFirst) {
            EXPECT_EQ(*shownAtFirst, 3u) << "the sets are shown without waiting for the check";
        } else {
            EXPECT_EQ(*shownAtFirst, 0u) << "the reads or the check met the damage first";
        }

        ASSERT_TRUE(executor.pumpUntil([&] { return setAside().size() == 1 && model->lastErrorMessage.value(); },
                                       geminor::testing::kPatience));
        const auto aside = setAside().front();
        EXPECT_TRUE(geminor::testing::readFile(aside.string()) == damagedBytes) << "nothing was written into it";
        EXPECT_EQ(*model->lastErrorMessage.value(),
                  "Geminor's database was damaged. It was moved aside to " + aside.string() +
                      " and a new, empty one was started; the next scan will rebuild the results.");
        const auto failures = activitiesOf(UIActivityType::processingFailed);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].filePath, store.file().string());
        ASSERT_TRUE(executor.pumpUntil(
            [&] {
                TaskRunner::shared().waitUntilIdle();
                return model->duplicateGroups().value().empty() && model->totalAssets.value() == 0 &&
                       model->scanCache->allPaths().empty();
            },
            geminor::testing::kPatience))
            << "the window and the scan cache show the fresh file";

        model->addSourceFolder(root.string());
        model->addSourceFolder(other.string());
        model->requestScan();
        ASSERT_TRUE(settleScans(*model));
        EXPECT_EQ(pathRows(), 8);
        EXPECT_EQ(model->duplicateGroups().value().size(), 3u);
        EXPECT_EQ(setAside().size(), 1u);
        ASSERT_TRUE(releasedOnceIdle(model));
    }
}

}  // namespace geminor::test
