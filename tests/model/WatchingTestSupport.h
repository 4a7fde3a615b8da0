#pragma once

// A model with watching on over a scanned folder of real files, its watchers'
// quiet times shortened, driven headless.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GeminorModelTestSupport.h"
#include "support/SeededBytes.h"
#include "support/WaitUntil.h"

namespace geminor::test {

// Short enough for tests, long enough for a copy to land in one flush.
inline constexpr FileSystemWatcherTiming kShortWatcherTiming{0.05, 0.2, 1.0};

class WatchFixture : public ModelFixture {
protected:
    void SetUp() override
    {
        root = (store.folder.path() / "Photos").string();
        std::filesystem::create_directories(root + "/sub");
        std::filesystem::create_directories(root + "/other");
        geminor::testing::writeFile(root + "/sub/a1.jpg", geminor::testing::seededBytes(5000, 1));
        geminor::testing::writeFile(root + "/sub/b1.jpg", geminor::testing::seededBytes(6000, 2));
        geminor::testing::writeFile(root + "/other/b2.jpg", geminor::testing::seededBytes(6000, 2));
        AppSettings::Preferences preferences;
        preferences.minimumFileSize = 1;
        model = makeModel(preferences);
        model->fsWatcherTiming = kShortWatcherTiming;
    }
    void TearDown() override
    {
        if (model) {
            GeminorModel::waitUntilScanJobsEnded();
            EXPECT_TRUE(releasedOnceIdle(model));
        }
        ModelFixture::TearDown();
    }

    // Adds the folders and scans them once, so that the rescans start from
    // recorded results.
    void addAndScan(const std::vector<std::string>& folders)
    {
        for (const auto& folder : folders)
            model->addSourceFolder(folder);
        model->requestScan();
        ASSERT_TRUE(settleScans(*model));
        store.letTheScanNoticePass();
    }
    // Turns watching on and waits until every folder's watcher runs.
    void watch()
    {
        model->startWatchingAll();
        const auto count = model->sourceFolders().value().size();
        ASSERT_TRUE(platform::MainExecutor::shared().pumpUntil(
            [&] { return model->fsWatchers.size() == count; }, geminor::testing::kPatience));
    }
    bool recorded(const std::string& path) const { return store.storedClone(path).has_value(); }
    // Pumps until `done` holds and no rescan runs.
    bool pumpUntil(const std::function<bool()>& done, double seconds = geminor::testing::kPatience)
    {
        return platform::MainExecutor::shared().pumpUntil(
            [&] { return done() && !model->isScanning.value(); }, seconds);
    }
    bool hasSetOf(const std::set<std::string>& paths) const
    {
        for (const auto& group : model->duplicateGroups().value()) {
            std::set<std::string> copies;
            for (const auto& copy : group.paths)
                copies.insert(copy.path);
            if (copies == paths)
                return true;
        }
        return false;
    }

    std::string root;
    std::shared_ptr<GeminorModel> model;
};

}  // namespace geminor::test
