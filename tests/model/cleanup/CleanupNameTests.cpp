// Cleanups of files whose names are not UTF-8 (Latin-1 names of an old
// archive or another system's disk), through the model's cleanup of a set
// as the window asks for it, on a loop-mounted XFS volume that clones: the
// copy is replaced, its original is in the volume's Trash under its own
// name byte for byte, and nothing hidden stays.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "CleanupFlowSupport.h"
#include "ScannedModel.h"
#include "cleanup/CleanupServices.h"
#include "model/GeminorModel.h"
#include "model/ModelTestSupport.h"
#include "model/TaskRunner.h"
#include "support/LoopMount.h"
#include "support/WaitUntil.h"

namespace geminor::test {
namespace {

using geminor::testing::LoopMount;

TEST_F(CleanupFlow, ReplacementsOfNamesThatAreNotUTF8KeepEveryByteOfTheirNames)
{
    LoopMount volume(LoopMount::xfsWithReflink(), 320LL << 20);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    const std::vector<AppSettings::CleanupMode> modes = {AppSettings::CleanupMode::symlink,
                                                         AppSettings::CleanupMode::clone};
    const auto notes = CleanupServices{}.replacementNotes;
    for (std::size_t index = 0; index < modes.size(); ++index) {
        const auto cleanupMode = modes[index];
        SCOPED_TRACE(std::string(rawValue(cleanupMode)));
        fs::remove_all(volume.path() + "/.Trash-0");
        // The source folder, a folder in it and the files all have Latin-1
        // names: "Archiv é", "Fotos été", "café à.bin".
        const std::string tree = volume.path() + "/Archiv \xE9" + std::to_string(index);
        const auto bytes = geminor::testing::seededBytes(64 * 1024, 77u + unsigned(index));
        const std::string first = tree + "/Fotos \xE9t\xE9/caf\xE9 \xE0.bin";
        const std::string second = tree + "/copies/caf\xE9 \xE0.bin";
        geminor::testing::writeFile(first, bytes);
        geminor::testing::writeFile(second, bytes);

        ModelDatabase store;
        auto model = scannedModel(store, tree, cleanupMode);
        model->refreshDuplicates();
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
            [&] { return !model->isRefreshingDuplicates && !model->isFiltering.value(); }, geminor::testing::kPatience));
        ASSERT_EQ(model->duplicateGroups().value().size(), 1u);
        const auto group = model->duplicateGroups().value().front();
        ASSERT_TRUE(group.primaryPath);
        const std::string copy = *group.primaryPath == first ? second : first;

        model->cleanGroup(group);
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !model->isCleaningUp.value(); }, geminor::testing::kPatience));
        GeminorModel::waitUntilCleanupRunsEnded();
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();

        EXPECT_FALSE(model->lastErrorMessage.value()) << *model->lastErrorMessage.value();
        const auto report = model->lastCleanupReport.value();
        ASSERT_TRUE(report);
        ASSERT_EQ(report->fileResults.size(), 1u);
        const auto& result = report->fileResults.front();
        EXPECT_EQ(result.path, copy);
        EXPECT_TRUE(result.success) << result.error.value_or("");
        EXPECT_EQ(contentHash(copy), sha256Hex(bytes));
        EXPECT_EQ(fs::is_symlink(copy), cleanupMode == AppSettings::CleanupMode::symlink);
        if (cleanupMode == AppSettings::CleanupMode::symlink) {
            EXPECT_EQ(fs::read_symlink(copy).string(), *group.primaryPath);
        }

        // The original, in the volume's Trash under its own name, with a
        // record that names its path, both byte for byte.
        const std::string trashed = volume.path() + "/.Trash-0/files/caf\xE9 \xE0.bin";
        EXPECT_EQ(contentHash(trashed), sha256Hex(bytes));
        EXPECT_EQ(volume.path() + "/" + geminor::testing::trashedPathOf(trashed), copy);
        EXPECT_EQ(hiddenItems(tree), std::vector<std::string>{});
        EXPECT_TRUE(!fs::exists(notes) || fs::is_empty(notes));

        model.reset();
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
        if (HasFailure())
            break;
    }
}

}  // namespace
}  // namespace geminor::test
