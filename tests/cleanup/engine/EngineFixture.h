#pragma once

// A temporary tree scanned into a real database file, and a host that records
// what the engine posts to the main thread.

#include "cleanup/CleanupEngine.h"
#include "foundation/LogManager.h"
#include "model/HashFile.h"
#include "model/ModelTestSupport.h"
#include "platform/Digest.h"
#include "platform/MainExecutor.h"
#include "scan/database/ScanCache.h"
#include "support/TestFiles.h"

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

namespace geminor::test {

class RecordingHost final : public CleanupHost {
public:
    bool cleanupCancelled() const override { return cancelled.load(); }
    void advanceCleanupProgress() override
    {
        EXPECT_TRUE(platform::MainExecutor::shared().isMainThread());
        EXPECT_FALSE(finished);
        ++processed;
    }
    void setCleanupProgress(std::int64_t count, std::int64_t ofTotal) override
    {
        EXPECT_FALSE(finished);
        processed = count;
        total = ofTotal;
    }
    void finishCleanup(CleanupReport finalReport, bool wasQuick, std::vector<CleanupEdit> finalEdits,
                       std::optional<std::string> finalFailure) override
    {
        EXPECT_TRUE(platform::MainExecutor::shared().isMainThread());
        ++finishes;
        finished = true;
        report = std::move(finalReport);
        quick = wasQuick;
        edits = std::move(finalEdits);
        failure = std::move(finalFailure);
    }

    std::atomic<bool> cancelled{false};
    std::int64_t processed = 0;
    std::int64_t total = -1;
    int finishes = 0;
    bool finished = false;
    bool quick = false;
    CleanupReport report;
    std::vector<CleanupEdit> edits;
    std::optional<std::string> failure;
};

// Sets a file's modification time to `seconds` since 1970.
inline void setModificationTime(const std::string& path, double seconds)
{
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>((seconds - static_cast<double>(times[1].tv_sec)) * 1e9);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override { LogManager::shared().setDebugEnabled(true); }
    void TearDown() override
    {
        LogManager::shared().setDebugEnabled(false);
        platform::MainExecutor::shared().runPending();
    }

    // Writes `contents` at `relative` in the tree; returns the path.
    std::string write(const std::string& relative, const std::string& contents)
    {
        const auto path = (folder.path() / relative).string();
        geminor::testing::writeFile(path, contents);
        return path;
    }
    void scan(const std::vector<std::string>& roots = {})
    {
        scanFolders(roots.empty() ? std::vector<std::string>{folder.path().string()} : roots, *store.database,
                    *cache);
    }
    // The item of `path` as a summary would make it, from the database.
    CleanupItem itemFor(const std::string& path)
    {
        CleanupItem item;
        item.path = path;
        item.assetID = store.database->assetIDForPath(path).value_or("");
        item.primaryPath = store.database->primaryPathForAsset(item.assetID).value_or("");
        std::error_code error;
        item.fileSize = std::filesystem::file_size(path, error);
        return item;
    }
    // Of two scanned copies of one set, the item of the one that is not the
    // primary.
    CleanupItem nonPrimaryOf(const std::string& first, const std::string& second)
    {
        auto item = itemFor(first);
        return item.primaryPath == item.path ? itemFor(second) : item;
    }
    // `count` sets of two copies each (distinct contents of 4 KiB) under
    // `under`, scanned; the non-primary copy of each set, in set order.
    std::vector<CleanupItem> sets(int count, const std::string& under = "")
    {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int set = 0; set < count; ++set) {
            const std::string contents(4096, static_cast<char>('a' + set));
            const auto name = under + "set" + std::to_string(set);
            pairs.emplace_back(write(name + "/one.jpg", contents), write(name + "/two.jpg", contents));
        }
        scan();
        std::vector<CleanupItem> items;
        for (const auto& [one, two] : pairs)
            items.push_back(nonPrimaryOf(one, two));
        return items;
    }
    // Two copies of `contents` on a mounted volume, scanned as its own root.
    CleanupItem setOnVolume(const std::string& root, const std::string& contents)
    {
        const auto a = root + "/a.bin";
        const auto b = root + "/b.bin";
        geminor::testing::writeFile(a, contents);
        geminor::testing::writeFile(b, contents);
        scan({root});
        return nonPrimaryOf(a, b);
    }

    // Leaves the row of `path` without a SHA-256 verification hash, so that
    // the hash has to come from a buffer or the disk.
    void forgetSHA256(const std::string& path)
    {
        auto& db = *store.database;
        const auto md5 = *platform::DigestValue::fromBytes(platform::Digest::md5("x", 1));
        db.databaseQueue().sync([&] { db.storeVerifyHash(HashKind::md5, md5, FileStamp{}, path); });
    }

    CleanupJob job(std::vector<CleanupItem> items, AppSettings::CleanupMode mode = AppSettings::CleanupMode::trash)
    {
        CleanupJob made;
        made.host = host;
        made.mode = mode;
        made.summary.filesToProcess = std::move(items);
        made.roots = {folder.path().string()};
        made.db = store.database.get();
        made.scanCache = cache;
        made.services.preferences = CleanupPreferences(preferences);
        made.hashFile = hashFile;
        return made;
    }
    // Runs the job on a thread of its own, as the model does, then lets the
    // main thread run what it posted.
    void run(CleanupJob made)
    {
        std::thread engine([made = std::move(made)]() mutable { runCleanupItems(std::move(made)); });
        engine.join();
        platform::MainExecutor::shared().runPending();
        store.database->databaseQueue().sync([] {});
    }

    ModelDatabase store;
    geminor::testing::TempFolder folder{"geminor-engine"};
    std::shared_ptr<ScanCache> cache = std::make_shared<ScanCache>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    AppSettings::Preferences preferences;
};

}  // namespace geminor::test
