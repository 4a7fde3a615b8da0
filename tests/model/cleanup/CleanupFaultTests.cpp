// Faults injected between the scan and the cleanup, or between a file's
// checks and its action, end to end through the model and the engine on a
// loop-mounted ext4 volume: whatever happens, each set keeps a copy with its
// bytes and a copy taken away keeps its bytes somewhere a user finds them.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "CleanupFlowSupport.h"
#include "ScannedModel.h"
#include "cleanup/CleanupFakes.h"
#include "cleanup/Replacement.h"
#include "model/GeminorModel.h"
#include "model/ModelTestSupport.h"
#include "model/TaskRunner.h"
#include "platform/SystemLocations.h"
#include "support/LoopMount.h"
#include "support/WaitUntil.h"

namespace geminor::test {
namespace {

using geminor::testing::LoopMount;

struct FaultRow {
    const char* name;
    AppSettings::CleanupMode mode = AppSettings::CleanupMode::trash;
    // Applied after the scan, before the run; gets the copy and the primary.
    std::function<void(const std::string& copy, const std::string& primary)> beforeRun = {};
    // Applied after the copy passed its checks, right before its action.
    std::function<void(const std::string& copy, const std::string& primary)> beforeAction = {};
    bool failingTrash = false;
    std::optional<CleanupAction> action = {};  // the copy's record; none: any skip
    bool success = false;
    const char* errorPart = "";
};

void rewrite(const std::string& path)
{
    // Other bytes of the same size, a new modification time.
    auto bytes = geminor::testing::readFile(path);
    for (auto& byte : bytes)
        byte = static_cast<char>(~byte);
    std::filesystem::remove(path);
    geminor::testing::writeFile(path, bytes);
}

void replaceBySymlink(const std::string& path, const std::string& target)
{
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
}

TEST_F(CleanupFlow, FaultsNeverCostASetItsLastCopy)
{
    LoopMount volume(LoopMount::ext4(), 64LL << 20);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    const std::vector<FaultRow> rows = {
        {.name = "edited after the scan",
         .beforeRun = [](const std::string& copy, const std::string&) { rewrite(copy); }},
        {.name = "removed after the scan",
         .beforeRun = [](const std::string& copy, const std::string&) { std::filesystem::remove(copy); }},
        {.name = "replaced by a link to its primary",
         .beforeRun = [](const std::string& copy, const std::string& primary) { replaceBySymlink(copy, primary); },
         .action = CleanupAction::skippedSameFile},
        {.name = "replaced by a link elsewhere",
         .beforeRun =
             [](const std::string& copy, const std::string&) {
                 geminor::testing::writeFile(copy + ".other", "other bytes entirely");
                 replaceBySymlink(copy, copy + ".other");
             }},
        {.name = "primary replaced by a link to the copy",
         .beforeRun = [](const std::string& copy, const std::string& primary) { replaceBySymlink(primary, copy); },
         .action = CleanupAction::skippedSameFile},
        {.name = "copy rewritten between check and action",
         .beforeAction = [](const std::string& copy, const std::string&) { rewrite(copy); },
         .action = CleanupAction::skippedChanged,
         .errorPart = "Changed since the last scan"},
        {.name = "primary rewritten between check and action, symlink mode",
         .mode = AppSettings::CleanupMode::symlink,
         .beforeAction = [](const std::string&, const std::string& primary) { rewrite(primary); },
         .action = CleanupAction::skippedChanged,
         .errorPart = "Changed since the last scan"},
        {.name = "Trash failing, no helper",
         .failingTrash = true,
         .action = CleanupAction::trash},
        // Locking the file changes its status, which the action sees; a
        // locked folder leaves it, and the removal itself fails.
        {.name = "immutable after the checks",
         .beforeAction =
             [](const std::string& copy, const std::string&) {
                 geminor::testing::runProgram({"chattr", "+i", copy});
             },
         .action = CleanupAction::skippedChanged,
         .errorPart = "Changed since the last scan"},
        {.name = "folder immutable after the checks",
         .beforeAction =
             [](const std::string& copy, const std::string&) {
                 geminor::testing::runProgram({"chattr", "+i", std::filesystem::path(copy).parent_path().string()});
             },
         .action = CleanupAction::trash},
        {.name = "clone onto ext4",
         .mode = AppSettings::CleanupMode::clone,
         .action = CleanupAction::clone,
         .errorPart = "Not supported: "},
        {.name = "symlink on ext4, no fault",
         .mode = AppSettings::CleanupMode::symlink,
         .action = CleanupAction::symlink,
         .success = true},
    };
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        SCOPED_TRACE(row.name);
        resetHome();
        const auto tree = makeSets(volume.path() + "/row" + std::to_string(index), 1, 2);
        ModelDatabase store;
        auto model = scannedModel(store, tree, row.mode);
        // What the row itself did to a file is the user's change, not the
        // cleanup's: such a path leaves the manifest, and what it then held
        // must still be there after the run.
        std::map<std::string, std::string> changedByUser;
        auto noteUserChanges = [&] {
            for (auto& set : manifest) {
                std::erase_if(set.paths, [&](const std::string& path) {
                    const auto now = contentHash(path);
                    if (now == set.hash)
                        return false;
                    changedByUser[path] = now;
                    return true;
                });
            }
        };
        geminor::testing::FailingTrash failingTrash;
        model->prepareCleanupJob = [&](CleanupJob& job) {
            if (row.failingTrash)
                job.services.trash = &failingTrash;
            job.checksPassed = [&](const CleanupItem& item) {
                if (row.beforeAction) {
                    row.beforeAction(item.path, item.primaryPath);
                    noteUserChanges();
                }
            };
        };
        model->refreshDuplicates();
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
            [&] { return !model->isRefreshingDuplicates && !model->isFiltering.value(); }, geminor::testing::kPatience));
        ASSERT_EQ(model->duplicateGroups().value().size(), 1u);
        const auto group = model->duplicateGroups().value().front();
        ASSERT_TRUE(group.primaryPath);
        std::string copy;
        for (const auto& path : group.paths)
            if (!path.isPrimary)
                copy = path.path;
        if (row.beforeRun) {
            row.beforeRun(copy, *group.primaryPath);
            noteUserChanges();
        }

        model->cleanGroup(group);
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !model->isCleaningUp.value(); }, geminor::testing::kPatience));
        GeminorModel::waitUntilCleanupRunsEnded();
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
        geminor::testing::runProgram({"chattr", "-i", copy});
        geminor::testing::runProgram({"chattr", "-i", std::filesystem::path(copy).parent_path().string()});

        const auto report = model->lastCleanupReport.value();
        ASSERT_TRUE(report);
        ASSERT_EQ(report->fileResults.size(), 1u);
        const auto& result = report->fileResults.front();
        EXPECT_EQ(result.path, copy);
        EXPECT_EQ(result.success, row.success) << result.error.value_or("");
        if (row.action)
            EXPECT_EQ(result.action, *row.action) << result.error.value_or("");
        else
            EXPECT_FALSE(isPerformingAction(result.action)) << rawValue(result.action);
        EXPECT_NE(result.error.value_or("").find(row.errorPart), std::string::npos) << result.error.value_or("");
        expectEverySetIntact({volume.path()});
        for (const auto& [path, hash] : changedByUser)
            EXPECT_EQ(contentHash(path), hash) << path << " lost what the user put there";
        // A refresh that the run's database notice started may still be
        // reading: it ends before this row's database goes.
        model.reset();
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
    }
}

// An exception on the cleanup's thread, between two files or inside a
// replacement, ends the run, never the process: the run ends as "Operation
// Failed" with its report, the files before it stay cleaned with their
// edits, and what the replacement left half done is put right.
TEST_F(CleanupFlow, AnExceptionEndsTheRunAsAFailureAndKeepsWhatItDid)
{
    struct Row {
        const char* name;
        AppSettings::CleanupMode mode;
        // Throws at the second file's checks, else inside the first file's
        // replacement, once its link has taken the copy's path.
        bool betweenFiles;
    };
    const std::vector<Row> rows = {
        {"between two files", AppSettings::CleanupMode::trash, true},
        {"inside a replacement", AppSettings::CleanupMode::symlink, false},
    };
    const auto notes = CleanupServices{}.replacementNotes;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const auto& row = rows[index];
        SCOPED_TRACE(row.name);
        resetHome();
        const auto trash = platform::SystemLocations::homeTrash();
        fs::remove_all(trash);
        const auto tree = makeSets(work / ("thrown" + std::to_string(index)), 2, 2);
        ModelDatabase store;
        auto model = scannedModel(store, tree, row.mode);
        std::vector<std::string> checked;
        model->prepareCleanupJob = [&](CleanupJob& job) {
            job.checksPassed = [&](const CleanupItem& item) {
                checked.push_back(item.path);
                if (row.betweenFiles && checked.size() == 2)
                    throw std::runtime_error("injected fault");
            };
            if (!row.betweenFiles)
                job.services.stepObserver = [](std::string_view step) {
                    if (step == ReplacementStep::exchanged)
                        throw std::runtime_error("injected fault");
                };
        };
        model->refreshDuplicates();
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
            [&] { return !model->isRefreshingDuplicates && !model->isFiltering.value(); }, geminor::testing::kPatience));
        ASSERT_EQ(model->duplicateGroups().value().size(), 2u);

        model->performCleanup(row.mode, std::nullopt, std::nullopt, false);
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !model->isCleaningUp.value(); }, geminor::testing::kPatience));
        GeminorModel::waitUntilCleanupRunsEnded();
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();

        ASSERT_FALSE(checked.empty());
        const auto& stopped = checked.back();
        const auto message = model->lastErrorMessage.value().value_or("");
        EXPECT_EQ(message.rfind("The cleanup stopped at " + stopped + ": injected fault", 0), 0u) << message;
        EXPECT_FALSE(model->cleanupReport.value()) << "a stopped run shows its failure, not a result";
        const auto report = model->lastCleanupReport.value();
        ASSERT_TRUE(report);
        ASSERT_EQ(report->fileResults.size(), checked.size());
        const auto& last = report->fileResults.back();
        EXPECT_EQ(last.path, stopped);
        EXPECT_FALSE(last.success);
        EXPECT_EQ(last.error, "The cleanup stopped here: injected fault");
        // The first file's original is in the Trash, with its bytes.
        const auto& firstPath = report->fileResults.front().path;
        EXPECT_EQ(contentHash((trash / "files" / fs::path(firstPath).filename()).string()), hashOf(firstPath));
        if (row.betweenFiles) {
            // The first file stays cleaned, in the database and in the sets.
            ASSERT_EQ(report->fileResults.size(), 2u);
            EXPECT_TRUE(report->fileResults.front().success);
            EXPECT_FALSE(fs::exists(report->fileResults.front().path));
            EXPECT_FALSE(store.database->assetIDForPath(report->fileResults.front().path));
            EXPECT_EQ(model->duplicateGroups().value().size(), 1u);
            EXPECT_EQ(contentHash(stopped), hashOf(stopped)) << "the file it stopped at is untouched";
        } else {
            // The replacement was cut short after its exchange: the link
            // stands, and the original went where a removal sends it.
            EXPECT_TRUE(fs::is_symlink(stopped));
            EXPECT_EQ(contentHash(stopped), hashOf(stopped));
        }
        EXPECT_EQ(hiddenItems(tree), std::vector<std::string>{});
        EXPECT_TRUE(!fs::exists(notes) || fs::is_empty(notes));
        model.reset();
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
    }
}

// Volumes that run out of room under a run through the driver: the copy
// stays, or its bytes are where the run put them, and the run says why.
TEST_F(CleanupFlow, FullVolumesNeverCostASetItsLastCopy)
{
    REQUIRE_DRIVER();
    using Volumes = std::vector<std::unique_ptr<LoopMount>>;
    auto mount = [](Volumes& volumes, std::vector<std::string> mkfs, long long size, std::string at = {}) {
        volumes.push_back(std::make_unique<LoopMount>(std::move(mkfs), size, std::vector<std::string>{}, std::move(at)));
        return volumes.back()->mounted();
    };
    struct Row {
        const char* name;
        std::vector<std::string> options;
        // Makes the volumes and the tree; answers the source folder, or
        // nothing when a volume could not be mounted.
        std::function<std::optional<std::string>(Volumes&)> make;
        // After the scan, before the run.
        std::function<void(const Volumes&)> fill = {};
        int succeeded = 0;
        int failed = 0;
        const char* failure = "";  // in each FAILED row
        const char* error = "";    // in the driver's error line
    };
    const std::vector<Row> rows = {
        {.name = "the recovery folder on a small volume of its own",
         .options = {"--mode", "trash", "--privileged", "--failing-trash"},
         .make =
             [&](Volumes& volumes) -> std::optional<std::string> {
                 const auto tree = work / ("nested" + std::to_string(homes));
                 if (!mount(volumes, LoopMount::ext4(), 8LL << 20, (tree / "Geminor-Trash").string()))
                     return std::nullopt;
                 makeSets(tree / "large", 1, 2, 16 << 20);
                 makeSets(tree / "small", 1, 2, 512 << 10);
                 return tree.string();
             },
         .succeeded = 1,
         .failed = 1,
         .failure = "No space left on device"},
        {.name = "symbolic links on a volume without free inodes",
         .options = {"--mode", "symlink"},
         .make =
             [&](Volumes& volumes) -> std::optional<std::string> {
                 if (!mount(volumes, {"mkfs.ext4", "-q", "-F", "-N", "64"}, 8LL << 20))
                     return std::nullopt;
                 return makeSets(volumes.back()->path() + "/tree", 1, 2);
             },
         .fill = [](const Volumes& volumes) { geminor::testing::useEveryInode(volumes.back()->path()); },
         .failed = 1,
         .failure = "No space left on device"},
        {.name = "clones on a volume without free blocks",
         .options = {"--mode", "clone"},
         .make =
             [&](Volumes& volumes) -> std::optional<std::string> {
                 if (!mount(volumes, LoopMount::xfsWithReflink(), 320LL << 20))
                     return std::nullopt;
                 return makeSets(volumes.back()->path() + "/tree", 1, 2, 1 << 20);
             },
         .fill = [](const Volumes& volumes) { geminor::testing::fillVolume(volumes.back()->path()); },
         // Whether the file system finds room for the clone is its own affair.
         .succeeded = -1,
         .failed = -1},
        {.name = "the reports folder on a full volume",
         .options = {"--mode", "symlink"},
         .make =
             [&](Volumes& volumes) -> std::optional<std::string> {
                 // Blocks as large as the filler's, so that no room is left over.
                 if (!mount(volumes, {"mkfs.ext4", "-q", "-F", "-b", "4096"}, 8LL << 20, reportsFolder().string()))
                     return std::nullopt;
                 return makeSets(work / ("tree" + std::to_string(homes)), 1, 2);
             },
         .fill = [](const Volumes& volumes) { geminor::testing::fillVolume(volumes.back()->path()); },
         .error = "The cleanup finished, but its report couldn't be saved: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        resetHome();
        Volumes volumes;
        const auto tree = row.make(volumes);
        if (!tree)
            GTEST_SKIP() << volumes.back()->reason();
        ASSERT_EQ(runDriver({"--scan", "--no-clean", *tree}).status, 0);
        if (row.fill)
            row.fill(volumes);

        auto arguments = row.options;
        arguments.push_back(*tree);
        const auto run = runDriver(arguments);
        int succeeded = 0;
        int failed = 0;
        for (const auto& line : reportRows()) {
            if (line.starts_with("OK,"))
                ++succeeded;
            if (line.starts_with("FAILED,")) {
                ++failed;
                EXPECT_NE(line.find(row.failure), std::string::npos) << line;
            }
        }
        if (row.succeeded >= 0) {
            EXPECT_EQ(succeeded, row.succeeded) << run.output;
        }
        if (row.failed >= 0) {
            EXPECT_EQ(failed, row.failed) << run.output;
        }
        if (*row.error) {
            EXPECT_NE(run.output.find(std::string("error: ") + row.error), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("No space left on device"), std::string::npos) << run.output;
        }
        std::vector<std::string> roots = {*tree};
        for (const auto& volume : volumes)
            roots.push_back(volume->path());
        expectEverySetIntact(roots);
        // No hidden link or clone of an unfinished replacement stays behind.
        for (const auto& set : manifest)
            for (const auto& path : set.paths)
                for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
                    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }
}

}  // namespace
}  // namespace geminor::test
