// What Geminor keeps about the user's files (its log, the cleanup reports,
// the database, the notes of replacements under way, the defaults) is the
// user's alone, whatever the umask: a scan and cleanups through the model's
// own requests, in a home of their own, leave nothing another user can read.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "GeminorModelTestSupport.h"
#include "cleanup/CleanupReport.h"
#include "platform/SystemLocations.h"
#include "platform/UserDefaults.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace geminor::test {
namespace {

namespace fs = std::filesystem;
namespace locations = platform::SystemLocations;

std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Every folder below `root`, and every file but the user's own files moved
// to the Trash (`trashedFiles`, which keep the mode they had), that lets
// group or others in: "<path> <mode>", sorted.
std::vector<std::string> openToOthers(const fs::path& root, const fs::path& trashedFiles)
{
    std::vector<std::string> open;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || S_ISLNK(info.st_mode))
            continue;
        const bool trashed = it->path().parent_path() == trashedFiles;
        if ((info.st_mode & 077) != 0 && (S_ISDIR(info.st_mode) || !trashed))
            open.push_back(it->path().string() + " " + octal(info.st_mode));
    }
    std::sort(open.begin(), open.end());
    return open;
}

class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_.emplace();
        LogManager::resetForTesting();  // the log of a launch in this home
        platform::MainExecutor::shared().discardAll();
        platform::MainExecutor::shared().bindToCurrentThread();
        database_ = std::make_unique<ProcessedFilesDatabase>(ProcessedFilesDatabase::defaultDatabasePath(), 5000,
                                                             notice_);
    }

    void TearDown() override
    {
        if (model_) {
            settleRun();
            GeminorModel::waitUntilScanJobsEnded();
            EXPECT_TRUE(releasedOnceIdle(model_));
        }
        for (int round = 0; round < 100; ++round) {
            TaskRunner::shared().waitUntilIdle();
            if (platform::MainExecutor::shared().runPending() == 0)
                break;
        }
        database_.reset();
        platform::MainExecutor::shared().discardAll();
        platform::UserDefaults::flushAll();
        home_.reset();
        LogManager::resetForTesting();
    }

    // A model on preferences stored in this home, as the application starts.
    void makeModel()
    {
        AppSettings settings;
        settings.preferences.minimumFileSize = 1;
        settings.preferences.cleanupMode = AppSettings::CleanupMode::trash;
        settings.preferences.recoverSpaceImmediately = false;
        platform::UserDefaults::standard().set(AppSettings::userDefaultsKey, settings.encode());
        model_ = GeminorModel::create(*database_, std::make_shared<ScanCache>(), std::nullopt);
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !model_->isLoadingResults.value(); }, geminor::testing::kPatience));
    }

    void settleRun()
    {
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return !model_->isCleaningUp.value(); }, geminor::testing::kPatience));
        GeminorModel::waitUntilCleanupRunsEnded();
        GeminorModel::waitUntilReportSavesEnded();
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil([&] { return model_->cleanupReportsSaving == 0; }, geminor::testing::kPatience));
        TaskRunner::shared().waitUntilIdle();
        platform::MainExecutor::shared().runPending();
        platform::MainExecutor::shared().pumpUntil([&] { return !model_->isFiltering.value(); }, geminor::testing::kPatience);
    }

    const DuplicateGroup& setOf(const std::string& name) const
    {
        for (const auto& candidate : model_->duplicateGroups().value())
            if (candidate.assetName == name)
                return candidate;
        throw std::runtime_error("no set is named " + name);
    }

    // Set before anything of the home is made, as a user's usual umask.
    geminor::testing::ScopedUmask umask_{022};
    std::optional<geminor::testing::TemporaryHome> home_;
    geminor::testing::TempFolder sources_{"geminor-sources"};
    DatabaseUpdateDebouncer notice_{0.05};
    std::unique_ptr<ProcessedFilesDatabase> database_;
    std::shared_ptr<GeminorModel> model_;
};

TEST_F(PrivateFiles, AScanAndCleanupsLeaveNothingOthersCanRead)
{
    const auto root = sources_ / "Photos";
    for (const char* copy : {"a", "b"}) {
        geminor::testing::writeFile((root / copy / "trashed.jpg").string(), std::string(300, 't'));
        geminor::testing::writeFile((root / copy / "linked.jpg").string(), std::string(400, 'l'));
    }
    ASSERT_NO_FATAL_FAILURE(makeModel());
    model_->addSourceFolder(root.string());
    model_->requestScan();
    ASSERT_TRUE(model_->isScanning.value());
    ASSERT_TRUE(settleScans(*model_));
    ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
        [&] {
            return !model_->isRefreshingDuplicates && !model_->isFiltering.value() &&
                   model_->duplicateGroups().value().size() == 2;
        },
        geminor::testing::kPatience));

    // One run moves a copy to the Trash; the other replaces one by a link,
    // which notes the replacement while it goes.
    model_->cleanGroup(setOf("trashed.jpg"));
    settleRun();
    model_->cleanGroup(setOf("linked.jpg"), AppSettings::CleanupMode::symlink);
    settleRun();
    LogManager::shared().flush();
    platform::UserDefaults::flushAll();

    // What the runs were to leave is there, so the walk below sees it.
    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(CleanupReport::reportsFolder()))
        reports.push_back(entry.path());
    EXPECT_EQ(reports.size(), 2u);
    for (const auto& made : {locations::logsFolder() / "Geminor-app.log", locations::applicationSupport() / "geminor.db",
                             locations::applicationSupport() / "Replacements in progress",
                             locations::userDefaultsFile(), locations::homeTrash() / "files"})
        EXPECT_TRUE(fs::exists(made)) << made;

    EXPECT_EQ(openToOthers(home_->path(), locations::homeTrash() / "files"), std::vector<std::string>{});
}

// Folders that an earlier version made readable by everyone: those of the
// log and of the reports are restricted at the next launch and save; the
// files in them were never opened to others by this version.
TEST_F(PrivateFiles, TheLogAndReportFoldersOfAnEarlierVersionAreRestricted)
{
    const auto reports = CleanupReport::reportsFolder();
    fs::create_directories(reports);
    ::chmod(locations::logsFolder().c_str(), 0755);
    ::chmod(reports.c_str(), 0755);
    LogManager::resetForTesting();
    CleanupReport report;
    report.mode = "trash";
    report.autoSave(reports);
    for (const auto& folder : {locations::logsFolder(), reports}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(octal(info.st_mode), "0700") << folder;
    }
}

}  // namespace
}  // namespace geminor::test
