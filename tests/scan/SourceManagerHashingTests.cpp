#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "foundation/FileServices.h"
#include "foundation/HelperAvailability.h"
#include "platform/MainExecutor.h"
#include "scan/engine/ScanStages.h"

namespace geminor::test {

using SourceManager::DiscoveredFile;
using SourceManager::HashedFile;
using SourceManager::StagedFile;
using SourceManager::StageState;
using SourceManager::ProgressPacer;

namespace {

const platform::Date recorded(1'700'000'000.0);

DiscoveredFile discovered(const std::string& path, std::uint64_t inode = 0)
{
    DiscoveredFile file;
    file.path = path;
    file.fileSize = 4096;
    file.modificationDate = recorded;
    file.privileged = true;
    file.inode = inode;
    return file;
}

RemoteHashTarget remoteTarget()
{
    return RemoteHashTarget{RemoteScanSource{nullptr, "/mnt/share"}, "dir/f", FileStamp{4096, 77, 1.0}, 4096};
}

// The driver's side of one stage: the shared lock, counters, list and the
// progress values that reach the main thread.
template <class Result>
struct Stage {
    explicit Stage(std::size_t files, HashKind kind = HashKind::md5, std::int64_t samples = 0)
    {
        platform::MainExecutor::shared().discardAll();
        platform::MainExecutor::shared().bindToCurrentThread();
        state.fileCount = files;
        state.kind = kind;
        state.sampleCount = samples;
        state.hashed = &hashed;
        state.nasRecordsChanged = &nasChanged;
        state.pulledNASRecords = &pulled;
        state.progress = [this](const ScanProgressInfo& info) { posted.push_back(info); };
        // Unpaced: the tests of the fifty-file rule run faster than any pace.
        state.pacer = ProgressPacer(0);
    }
    std::vector<ScanProgressInfo> delivered()
    {
        platform::MainExecutor::shared().runPending();
        return posted;
    }

    std::mutex lock;
    std::int64_t errors = 0;
    std::int64_t hashed = 0;
    std::int64_t nasChanged = 0;
    std::vector<Result> results;
    std::unordered_set<std::string> pulled;
    std::vector<ScanProgressInfo> posted;
    StageState<Result> state{lock, errors, results};
};

}  // namespace

TEST(StoreSmallResult, RecordsTheFullHashOfTheStageKindWithItsVerifyStamp)
{
    struct Case {
        const char* name;
        HashKind kind;
        std::uint64_t inode;
        std::optional<FileStamp> stamp;
        std::optional<platform::DigestValue> md5;
        std::optional<platform::DigestValue> sha256;
        std::optional<FileStamp> verifyStamp;
    };
    const Case cases[] = {
        {"md5 kind, listed inode", HashKind::md5, 55, std::nullopt, digestOf("abc"), std::nullopt,
         FileStamp{4096, 55, recorded.timeIntervalSince1970()}},
        {"sha256 kind", HashKind::sha256, 55, std::nullopt, std::nullopt, digestOf("abc"),
         FileStamp{4096, 55, recorded.timeIntervalSince1970()}},
        {"a pulled local record (inode 0)", HashKind::md5, 0, std::nullopt, digestOf("abc"), std::nullopt, std::nullopt},
        {"a stamp from the agent wins", HashKind::md5, 55, FileStamp{1, 2, 3.0}, digestOf("abc"), std::nullopt,
         FileStamp{1, 2, 3.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stage<HashedFile> stage(1, c.kind);
        SourceManager::storeSmallResult(stage.state, discovered("/a/f", c.inode), digestOf("abc"), c.stamp);
        ASSERT_EQ(stage.results.size(), 1u);
        const auto& file = stage.results[0];
        EXPECT_EQ(file.path, "/a/f");
        EXPECT_EQ(file.fileSize, 4096u);
        EXPECT_EQ(file.modificationDate, recorded);
        EXPECT_TRUE(file.privileged);
        EXPECT_EQ(file.hashes, (ContentHashes{.md5 = c.md5, .sha256 = c.sha256}));
        EXPECT_EQ(file.verifyStamp, c.verifyStamp);
        EXPECT_EQ(stage.hashed, 1);
        EXPECT_EQ(stage.errors, 0);
    }
}

TEST(StoreSmallResult, NoHashCountsAnError)
{
    Stage<HashedFile> stage(2);
    SourceManager::storeSmallResult(stage.state, discovered("/a/f"), std::nullopt, std::nullopt);
    EXPECT_EQ(stage.errors, 1);
    EXPECT_EQ(stage.hashed, 0);
    EXPECT_TRUE(stage.results.empty());
    EXPECT_EQ(stage.state.processed, 1);
}

TEST(ChangedSinceRecorded, PulledNASRecordsNeedAStampWithinASecond)
{
    const double t = recorded.timeIntervalSince1970();
    struct Case {
        const char* name;
        bool pulled;
        std::optional<FileStamp> stamp;
        bool changed;
    };
    const Case cases[] = {
        {"not pulled, no stamp", false, std::nullopt, false},
        {"pulled, no stamp", true, std::nullopt, true},
        {"pulled, 0.5 s off", true, FileStamp{1, 1, t + 0.5}, false},
        {"pulled, 0.999 s early", true, FileStamp{1, 1, t - 0.999}, false},
        {"pulled, exactly 1 s off", true, FileStamp{1, 1, t + 1.0}, true},
        {"pulled, size and inode differ but time agrees", true, FileStamp{9, 9, t}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unordered_set<std::string> pulled;
        if (c.pulled)
            pulled.insert("/mnt/share/dir/f");
        EXPECT_EQ(SourceManager::changedSinceRecorded(discovered("/mnt/share/dir/f"), c.stamp, &pulled), c.changed);
    }
    EXPECT_FALSE(SourceManager::changedSinceRecorded(discovered("/x"), std::nullopt, nullptr));
}

TEST(StoreSmallResult, APulledNASRecordThatChangedIsDroppedAndCounted)
{
    const double t = recorded.timeIntervalSince1970();
    Stage<HashedFile> stage(3);
    stage.pulled = {"/mnt/share/a", "/mnt/share/b", "/mnt/share/c"};
    SourceManager::storeSmallResult(stage.state, discovered("/mnt/share/a"), digestOf("h"), FileStamp{1, 1, t + 0.5});
    SourceManager::storeSmallResult(stage.state, discovered("/mnt/share/b"), digestOf("h"), FileStamp{1, 1, t + 1.0});
    SourceManager::storeSmallResult(stage.state, discovered("/mnt/share/c"), digestOf("h"), std::nullopt);
    ASSERT_EQ(stage.results.size(), 1u);
    EXPECT_EQ(stage.results[0].path, "/mnt/share/a");
    EXPECT_EQ(stage.nasChanged, 2);
    EXPECT_EQ(stage.errors, 0) << "a changed record is not an error";
    EXPECT_EQ(stage.hashed, 1);
}

TEST(StoreHeadResult, StartsTheStagedFileAndPinsAPulledRecordToTheFileTheAgentSaw)
{
    Stage<StagedFile> stage(2);
    stage.pulled = {"/mnt/share/dir/f"};
    auto pulledFile = discovered("/mnt/share/dir/f");
    pulledFile.remote = remoteTarget();
    const FileStamp seen{4096, 88, recorded.timeIntervalSince1970() + 0.2};
    SourceManager::storeHeadResult(stage.state, pulledFile, digestOf("head1"), seen);

    auto listedFile = discovered("/mnt/share/dir/g");
    listedFile.remote = remoteTarget();
    SourceManager::storeHeadResult(stage.state, listedFile, digestOf("head2"), seen);

    ASSERT_EQ(stage.results.size(), 2u);
    const auto& pulled = stage.results[0];
    EXPECT_EQ(pulled.stageHashes, (ContentHashes{.head = digestOf("head1")}));
    ASSERT_TRUE(pulled.remote);
    EXPECT_EQ(pulled.remote->expected, seen);
    EXPECT_EQ(pulled.remote->expectedSize, std::nullopt);
    EXPECT_EQ(pulled.remote->relativePath, "dir/f");
    // A file the scan listed keeps its target as it was.
    ASSERT_TRUE(stage.results[1].remote);
    EXPECT_EQ(stage.results[1].remote->expected, remoteTarget().expected);
    EXPECT_EQ(stage.results[1].remote->expectedSize, 4096u);
}

TEST(StoreTailAndMiddleResults, ExtendTheStagedFileAndFinishIt)
{
    StagedFile staged;
    staged.path = "/a/big";
    staged.fileSize = 5'000'000;
    staged.modificationDate = recorded;
    staged.stageHashes.head = digestOf("hh");
    staged.privileged = true;

    Stage<StagedFile> tail(1);
    SourceManager::storeTailResult(tail.state, staged, digestOf("tt"), FileStamp{1, 1, 1.0});
    ASSERT_EQ(tail.results.size(), 1u);
    EXPECT_EQ(tail.results[0].stageHashes, (ContentHashes{.head = digestOf("hh"), .tail = digestOf("tt")}));

    Stage<HashedFile> middle(1, HashKind::middle, 7);
    SourceManager::storeMiddleResult(middle.state, tail.results[0], digestOf("mm"), std::nullopt);
    ASSERT_EQ(middle.results.size(), 1u);
    const auto& file = middle.results[0];
    EXPECT_EQ(file.hashes, (ContentHashes{digestOf("mm"), 7, digestOf("hh"), digestOf("tt"), {}, {}}));
    EXPECT_EQ(file.verifyStamp, std::nullopt);
    EXPECT_TRUE(file.privileged);
    EXPECT_EQ(middle.hashed, 1);

    SourceManager::storeTailResult(tail.state, staged, std::nullopt, std::nullopt);
    SourceManager::storeMiddleResult(middle.state, tail.results[0], std::nullopt, std::nullopt);
    EXPECT_EQ(tail.errors, 1);
    EXPECT_EQ(middle.errors, 1);
}

TEST(StageProgress, PostedAtEveryFiftiethAndTheLastFile)
{
    struct Case {
        const char* phase;
        std::function<void(std::size_t files, std::vector<ScanProgressInfo>& delivered)> run;
    };
    auto small = [](std::size_t files, std::vector<ScanProgressInfo>& delivered) {
        Stage<HashedFile> stage(files);
        for (std::size_t i = 0; i < files; ++i)
            SourceManager::storeSmallResult(stage.state, discovered("/f" + std::to_string(i)),
                                            i % 3 ? std::optional(digestOf("h")) : std::nullopt, std::nullopt);
        delivered = stage.delivered();
    };
    auto head = [](std::size_t files, std::vector<ScanProgressInfo>& delivered) {
        Stage<StagedFile> stage(files);
        for (std::size_t i = 0; i < files; ++i)
            SourceManager::storeHeadResult(stage.state, discovered("/f" + std::to_string(i)), digestOf("h"),
                                           std::nullopt);
        delivered = stage.delivered();
    };
    auto tail = [](std::size_t files, std::vector<ScanProgressInfo>& delivered) {
        Stage<StagedFile> stage(files);
        for (std::size_t i = 0; i < files; ++i)
            SourceManager::storeTailResult(stage.state, StagedFile{}, digestOf("t"), std::nullopt);
        delivered = stage.delivered();
    };
    auto middle = [](std::size_t files, std::vector<ScanProgressInfo>& delivered) {
        Stage<HashedFile> stage(files, HashKind::middle, 3);
        for (std::size_t i = 0; i < files; ++i)
            SourceManager::storeMiddleResult(stage.state, StagedFile{}, digestOf("m"), std::nullopt);
        delivered = stage.delivered();
    };
    const Case cases[] = {{"Hashing (small)", small}, {"Head check", head}, {"Tail check", tail}, {"Hashing", middle}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phase);
        std::vector<ScanProgressInfo> delivered;
        c.run(120, delivered);
        EXPECT_EQ(delivered, (std::vector<ScanProgressInfo>{{c.phase, 50, 120, std::nullopt},
                                                           {c.phase, 100, 120, std::nullopt},
                                                           {c.phase, 120, 120, std::nullopt}}));
        c.run(49, delivered);
        EXPECT_EQ(delivered, (std::vector<ScanProgressInfo>{{c.phase, 49, 49, std::nullopt}}));
    }
}

TEST(StageProgress, PacedPostsStillEndWithTheLastFile)
{
    // Results faster than the pace: the first fiftieth file posts, the ones
    // after it within the interval don't, and the last always does.
    Stage<HashedFile> stage(1000);
    stage.state.pacer = ProgressPacer(3600);
    for (std::size_t i = 0; i < 1000; ++i)
        SourceManager::storeSmallResult(stage.state, discovered("/f" + std::to_string(i)), digestOf("h"), std::nullopt);
    EXPECT_EQ(stage.delivered(), (std::vector<ScanProgressInfo>{{"Hashing (small)", 50, 1000, std::nullopt},
                                                                {"Hashing (small)", 1000, 1000, std::nullopt}}));
}

TEST(ProgressPacer, LetsOnePostThroughPerInterval)
{
    ProgressPacer pacer(0.2);
    EXPECT_TRUE(pacer.due());
    EXPECT_FALSE(pacer.due());
    ProgressPacer copy(pacer);  // a copy starts afresh
    EXPECT_TRUE(copy.due());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(pacer.due());
    EXPECT_FALSE(pacer.due());

    // Many threads at once: one of them gets the post.
    ProgressPacer shared(3600);
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                granted += shared.due() ? 1 : 0;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(granted.load(), 1);
}

TEST(StageProgress, ConcurrentHandlersCountEveryFileOnce)
{
    Stage<HashedFile> stage(4000);
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&stage, w] {
            for (int i = 0; i < 500; ++i)
                SourceManager::storeSmallResult(stage.state, discovered("/w" + std::to_string(w) + "/" + std::to_string(i)),
                                                i % 10 ? std::optional(digestOf("h")) : std::nullopt, std::nullopt);
        });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(stage.state.processed, 4000);
    EXPECT_EQ(stage.errors, 400);
    EXPECT_EQ(stage.hashed, 3600);
    EXPECT_EQ(stage.results.size(), 3600u);
    auto delivered = stage.delivered();
    EXPECT_EQ(delivered.size(), 80u);
    EXPECT_TRUE(std::any_of(delivered.begin(), delivered.end(),
                            [](const ScanProgressInfo& info) { return info.processed == 4000; }));
}

}  // namespace geminor::test

// --- Hashing one file ---------------------------------------------------------

namespace geminor::test {

TEST(ScanSettings, FromThePreferences)
{
    struct Case {
        const char* name;
        std::int64_t thresholdKB;
        AppSettings::HashVerification verification;
        std::int64_t samplePoints;
        SourceManager::ScanSettings expected;
    };
    using V = AppSettings::HashVerification;
    const Case cases[] = {
        {"defaults of the store", 2048, V::sha256, 3, {2048 * 1024, HashKind::sha256, 3}},
        {"threshold 0", 0, V::md5, 5, {1'048'576, HashKind::md5, 5}},
        {"negative threshold", -4, V::md5, 5, {1'048'576, HashKind::md5, 5}},
        {"multisample gives md5 for small files", 1, V::multisample, 3, {1024, HashKind::md5, 3}},
        {"samplePoints 0", 1024, V::md5, 0, {1'048'576, HashKind::md5, 3}},
        {"2^54 KB does not fit in 64 bits", std::int64_t(1) << 54, V::md5, 3, {UINT64_MAX, HashKind::md5, 3}},
        {"the largest threshold that fits", std::int64_t(UINT64_MAX / 1024), V::md5, 3,
         {(UINT64_MAX / 1024) * 1024, HashKind::md5, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppSettings::Preferences preferences;
        preferences.fullHashThresholdKB = c.thresholdKB;
        preferences.hashVerification = c.verification;
        preferences.samplePoints = c.samplePoints;
        auto settings = SourceManager::scanSettings(preferences);
        EXPECT_EQ(settings.smallFileLimit, c.expected.smallFileLimit);
        EXPECT_EQ(settings.fullHashKind, c.expected.fullHashKind);
        EXPECT_EQ(settings.sampleCount, c.expected.sampleCount);
    }
}

TEST(ScanRequest, TakesTheEffectiveValuesOfThePreferences)
{
    struct Case {
        const char* name;
        std::int64_t workers;  // every worker count of the preferences
        bool usePrivilegedHelper;
        SourceManager::ScanRequest::Settings expected;
    };
    const Case cases[] = {
        {"counts of their own", 7, true, {{2048 * 1024, HashKind::sha256, 3}, 7, 7, 7, 7, true}},
        {"counts of 0 fall back", 0, false, {{2048 * 1024, HashKind::sha256, 3}, 4, 16, 2, 4, false}},
        {"negative counts fall back", -1, false, {{2048 * 1024, HashKind::sha256, 3}, 4, 16, 2, 4, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppSettings::Preferences preferences;
        preferences.hashWorkers = preferences.nasHelperHashWorkers = c.workers;
        preferences.enumerationWorkers = preferences.nasHelperEnumerationWorkers = c.workers;
        preferences.usePrivilegedHelper = c.usePrivilegedHelper;
        preferences.excludePatterns = {"*.tmp"};
        preferences.minimumFileSize = 4096;
        const auto request = SourceManager::ScanRequest::fromPreferences(preferences);
        const auto& settings = request.settings;
        EXPECT_EQ(settings.hashing.smallFileLimit, c.expected.hashing.smallFileLimit);
        EXPECT_EQ(settings.hashing.fullHashKind, c.expected.hashing.fullHashKind);
        EXPECT_EQ(settings.hashing.sampleCount, c.expected.hashing.sampleCount);
        EXPECT_EQ(settings.hashWorkers, c.expected.hashWorkers);
        EXPECT_EQ(settings.nasHashWorkers, c.expected.nasHashWorkers);
        EXPECT_EQ(settings.enumerationWorkers, c.expected.enumerationWorkers);
        EXPECT_EQ(settings.nasEnumerationWorkers, c.expected.nasEnumerationWorkers);
        EXPECT_EQ(settings.usePrivilegedHelper, c.expected.usePrivilegedHelper);
        EXPECT_EQ(request.excludePatterns, std::vector<std::string>{"*.tmp"});
        EXPECT_EQ(request.minimumFileSize, 4096u);
    }
    // A request made without preferences runs with the defaults of the store.
    const SourceManager::ScanRequest unset;
    const auto defaults = SourceManager::ScanRequest::Settings::of(AppSettings::Preferences{});
    EXPECT_EQ(unset.settings.hashing.smallFileLimit, defaults.hashing.smallFileLimit);
    EXPECT_EQ(unset.settings.hashing.fullHashKind, defaults.hashing.fullHashKind);
    EXPECT_EQ(unset.settings.hashWorkers, defaults.hashWorkers);
}

TEST(HashWithMethod, EachKindIsTheFileServicesHashOfTheFile)
{
    TempFolder folder;
    const std::string path = folder.writeFile("big.bin", 300'000);
    const std::uint64_t size = 300'000;
    struct Case {
        HashKind kind;
        std::optional<platform::DigestValue> expected;
    };
    const Case cases[] = {
        {HashKind::head, headHashMD5(path, size)},
        {HashKind::tail, tailHashMD5(path, size)},
        {HashKind::middle, FileServices::generateContentHash(path, size, 5)},
        {HashKind::md5, FileServices::calculateFullMD5(path)},
        {HashKind::sha256, FileServices::calculateFullSHA256(path)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(hashKindName(c.kind)));
        ASSERT_TRUE(c.expected);
        EXPECT_EQ(SourceManager::hashWithMethod(c.kind, path, size, false, 5), c.expected);
    }
    EXPECT_NE(SourceManager::hashWithMethod(HashKind::middle, path, size, false, 3),
              SourceManager::hashWithMethod(HashKind::middle, path, size, false, 5))
        << "the sample count is used";
}

TEST(HashWithMethod, AFileThatCannotBeReadHasNoHashWhenTheHelperIsUnavailable)
{
    TempFolder folder;
    const std::string missing = (folder / "missing.bin").string();
    isHelperAvailable.store(false);
    for (auto kind : {HashKind::head, HashKind::tail, HashKind::middle, HashKind::md5, HashKind::sha256}) {
        SCOPED_TRACE(std::string(hashKindName(kind)));
        EXPECT_EQ(SourceManager::hashWithMethod(kind, missing, 100, true, 3), std::nullopt);
    }
}

}  // namespace geminor::test
