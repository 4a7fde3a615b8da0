#include "scan/engine/HashingEngine.h"

#include "foundation/FileServices.h"
#include "platform/CancellationFlag.h"
#include "support/LogCapture.h"
#include "support/TestDigest.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

using geminor::FileStamp;
using geminor::HashKind;
using geminor::NASHelperClient;
using geminor::HashingEngine;
using geminor::RemoteHashTarget;
using geminor::RemoteScanSource;
using geminor::VerifyFile;
using geminor::platform::DigestValue;
using geminor::test::digestOf;
using geminor::test::hexOf;
using geminor::test::textOf;
using geminor::testing::LogCapture;
using geminor::testing::TempFolder;
using geminor::testing::writeFile;

namespace {

// The results handed to `record`, by path, in the order received.
struct Recorder {
    struct Result {
        std::optional<std::string> hash;  // as text, to compare with known digests
        std::optional<FileStamp> stamp;
    };

    // A second result for the same path is appended, not overwritten, so a double record shows as
    // a size of 2. Both containers change under one lock, which keeps their totals in step.
    void operator()(const VerifyFile& file, std::optional<DigestValue> hash, std::optional<FileStamp> stamp)
    {
        std::lock_guard lock(mutex);
        results[file.path].push_back({textOf(hash), std::move(stamp)});
        order.push_back(file.path);
    }

    // Looks the path up with find, so asking about an unrecorded path gives 0 without adding an
    // entry.
    std::size_t timesRecorded(const std::string& path) const
    {
        std::lock_guard lock(mutex);
        auto found = results.find(path);
        return found == results.end() ? 0 : found->second.size();
    }

    // Mutable so that const readers can lock it. It is not recursive: a test that already holds it
    // must read the containers directly and not call timesRecorded.
    mutable std::mutex mutex;
    std::map<std::string, std::vector<Result>> results;
    std::vector<std::string> order;
};

// The MD5 of each test file's contents (its own name), as hashed here.
const std::map<std::string, std::string> kMD5OfName{
    {"l1", "377fd569971eedeba8fbea28434a390a"}, {"l2", "bec25675775e9e0a0d783a5018b463e3"},
    {"l3", "745e9cdc76ffef9a8c1ae15e3f2e8cf9"}, {"r0", "cc15cffe04b1b3f72e0f50e4ba28a09c"},
    {"r1", "7c92cf1eee8d99cc85f8355a3d6e4b86"}, {"r2", "d279186428a75016b17e4df5ea43d080"}};

// Hashes on this machine with the full MD5 and keeps which files it hashed.
struct LocalHasher {
    // The path is noted before hashing starts, so a file whose hash fails still counts as tried
    // here. The result is an MD5 whatever kind the engine was asked for, which lets tests that
    // request sha256 compare local results with kMD5OfName.
    std::optional<DigestValue> operator()(const VerifyFile& file)
    {
        {
            // The inner block releases the lock before the file is read. Holding it through the
            // hash would make the pool's workers run one after another.
            std::lock_guard lock(mutex);
            hashed.push_back(file.path);
        }
        return geminor::FileServices::calculateFullMD5(file.path);
    }

    // Sorted because the order in which pool threads start files is not fixed.
    std::vector<std::string> hashedSorted() const
    {
        std::lock_guard lock(mutex);
        auto copy = hashed;
        std::sort(copy.begin(), copy.end());
        return copy;
    }

    mutable std::mutex mutex;
    std::vector<std::string> hashed;
};

// A stand-in for the NAS agents, installed as the agent path. Per share root
// it answers every file, fails, or refuses the first files, and it keeps what
// each call received.
struct FakeAgents {
    // With refuseFirstThree the choice goes by position in the request, not by path: positions 0,
    // 1 and 2 are refused and the rest answered. With fail, each file is recorded without a hash
    // and a reason is returned.
    enum class Mode { answer, fail, refuseFirstThree };

    // Holds copies of the request's values, so a test can examine them after the call has
    // returned.
    struct Call {
        std::string root;
        std::shared_ptr<NASHelperClient> client;
        std::vector<std::string> paths;
        HashKind kind;
        std::int64_t sampleCount;
        std::int64_t workers;
        bool hashRefusedOverSMB;
    };

    // Answers on the calling thread, in request order. Each file ends up recorded, handed back by
    // index, or, after cancellation, neither.
    HashingEngine::AgentResult operator()(const HashingEngine::AgentRequest& request)
    {
        Call call{request.localMountRoot, request.client, {}, request.kind, request.sampleCount, request.workers,
                  request.hashRefusedOverSMB};
        for (const auto& file : request.files)
            call.paths.emplace_back(file.path);
        Mode mode;
        {
            // The mode is copied out under the lock and the loop runs without it, so the record
            // callback, which takes the recorder's lock, is never entered while this one is held.
            std::lock_guard lock(mutex);
            calls.push_back(call);
            // Checking with contains first keeps a root without a configured mode from being added
            // to the map; such a root is answered normally.
            mode = modes.contains(request.localMountRoot) ? modes[request.localMountRoot] : Mode::answer;
        }
        HashingEngine::AgentResult result;
        for (std::size_t i = 0; i < request.files.size(); ++i) {
            if (request.isCancelled())
                return result;  // like the agent path: unanswered files are not recorded
            // Requires a remote target on every file in the request; local files must have been
            // split off before this point.
            const auto& target = *request.files[i].remote;
            if (mode == Mode::fail) {
                request.record(i, std::nullopt, std::nullopt);
                result.reason = "agent of " + request.localMountRoot + " is down";
            } else if (mode == Mode::refuseFirstThree && i < 3) {
                // A file handed back must not be recorded as well, since the engine hashes it
                // locally and records it then. Where local hashing is not allowed, recording it
                // without a hash is what completes it.
                if (request.hashRefusedOverSMB)
                    result.handedBack.push_back(i);
                else
                    request.record(i, std::nullopt, std::nullopt);
            } else {
                // The digest comes from the relative path with a prefix, not from file contents,
                // so a test can tell an agent's answer from a local one. For x/1 it is the digest
                // of "agent:x/1", and the position in the request goes into the stamp.
                request.record(i, digestOf("agent:" + target.relativePath), FileStamp{1, i, 2.5});
            }
        }
        return result;
    }

    std::vector<Call> callsSortedByRoot() const
    {
        std::lock_guard lock(mutex);
        auto copy = calls;
        std::sort(copy.begin(), copy.end(), [](const Call& a, const Call& b) { return a.root < b.root; });
        return copy;
    }

    mutable std::mutex mutex;
    std::map<std::string, Mode> modes;
    std::vector<Call> calls;
};

// GoogleTest builds a new fixture for each test, so calls, modes and records start out empty. A
// test that loops over several cases shares one fixture between them and has to clear what it
// checks.
class HashingEngineTest : public ::testing::Test {
protected:
    // A real file on this machine.
    VerifyFile localFile(const std::string& name)
    {
        // With no remote target set, the engine treats the file as local.
        VerifyFile file{folder / name, false, std::nullopt, std::nullopt};
        // The contents equal the name, which is what makes the digests in kMD5OfName apply.
        writeFile(file.path, name);
        return file;
    }

    // A file on a share; it need not exist here, the agent answers for it.
    VerifyFile shareFile(const std::string& root, const std::string& relative,
        std::shared_ptr<NASHelperClient> client = nullptr)
    {
        VerifyFile file;
        // The root must come without a trailing slash: "/mnt/a" and "x/1" give "/mnt/a/x/1".
        file.path = root + "/" + relative;
        file.remote = RemoteHashTarget{RemoteScanSource{client ? client : clientOf(root), root}, relative, {}, {}};
        return file;
    }

    // A distinct client object per root; the engine only passes it on.
    std::shared_ptr<NASHelperClient> clientOf(const std::string& root)
    {
        // The first request for a root creates its entry and later ones return the same pointer,
        // so tests can compare clients by address.
        auto& client = clients[root];
        if (!client) {
            // Never dereferenced: only its identity matters.
            auto owner = std::make_shared<int>(0);
            // The aliasing constructor shares ownership of the int while pointing at its address
            // under another type. The int is still freed as an int, and its address stays unique
            // as long as the map holds it.
            client = std::shared_ptr<NASHelperClient>(owner, reinterpret_cast<NASHelperClient*>(owner.get()));
        }
        return client;
    }

    HashingEngine::FailedShares hash(const std::vector<VerifyFile>& files, bool hashRefusedOverSMB = true,
        std::set<std::string> skipShares = {}, std::int64_t workers = 4, HashKind kind = HashKind::sha256,
        std::function<bool()> isCancelled = [] { return false; })
    {
        // The sample count 3 and the agent-side worker count 16 are fixed here; the workers
        // parameter sets the width of the local pool. std::ref makes the engine use the fixture's
        // own objects, which hold a mutex and so cannot be copied.
        return engine.hashFiles<VerifyFile>(files, kind, 3, workers, 16, skipShares, hashRefusedOverSMB,
            isCancelled, std::ref(local), std::ref(recorder));
    }

    TempFolder folder{"geminor-hash"};
    std::map<std::string, std::shared_ptr<NASHelperClient>> clients;
    FakeAgents agents;
    // Reaches the agents through the fixture, so modes set after the engine was built still take
    // effect.
    HashingEngine engine{[this](const HashingEngine::AgentRequest& request) { return agents(request); }};
    LocalHasher local;
    Recorder recorder;
};

TEST_F(HashingEngineTest, SendsShareFilesToTheirAgentAndHashesTheRestHere)
{
    // Interleaved local files, two shares (one file of share A names another
    // client), and a share whose agent already failed earlier.
    auto otherClient = clientOf("/other");
    // Share files are spread among local ones to show that grouping goes by root and keeps input
    // order within a group: /mnt/a receives x/1, x/2 and 3 in one call.
    std::vector<VerifyFile> files{localFile("l1"), shareFile("/mnt/a", "x/1"), shareFile("/mnt/b", "1"),
        localFile("l2"), shareFile("/mnt/a", "x/2", otherClient), shareFile("/mnt/skip", "1"), localFile("l3"),
        shareFile("/mnt/a", "3"), shareFile("/mnt/skip", "2")};

    auto failed = hash(files, true, {"/mnt/skip"});

    // A share passed in as skipped is not reported as failed again.
    EXPECT_TRUE(failed.empty());
    auto calls = agents.callsSortedByRoot();
    ASSERT_EQ(calls.size(), 2u) << "one agent call per share, none for the skipped share";
    EXPECT_EQ(calls[0].root, "/mnt/a");
    EXPECT_EQ(calls[0].paths, (std::vector<std::string>{"/mnt/a/x/1", "/mnt/a/x/2", "/mnt/a/3"}));
    EXPECT_EQ(calls[0].client, clientOf("/mnt/a")) << "the group goes through the client of its first file";
    EXPECT_EQ(calls[1].root, "/mnt/b");
    EXPECT_EQ(calls[1].paths, std::vector<std::string>{"/mnt/b/1"});
    for (const auto& call : calls) {
        SCOPED_TRACE(call.root);
        EXPECT_EQ(call.kind, HashKind::sha256);
        EXPECT_EQ(call.sampleCount, 3);
        EXPECT_EQ(call.workers, 16);
        EXPECT_TRUE(call.hashRefusedOverSMB);
    }

    EXPECT_EQ(local.hashedSorted(), (std::vector<std::string>{folder / "l1", folder / "l2", folder / "l3"}));
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        // Must be an ASSERT: the next line reads the first result, which does not exist if nothing
        // was recorded.
        ASSERT_EQ(recorder.timesRecorded(file.path), 1u);
        const auto& result = recorder.results[file.path][0];
        if (!file.remote) {
            EXPECT_EQ(result.hash, kMD5OfName.at(std::filesystem::path(file.path).filename().string()));
            EXPECT_FALSE(result.stamp) << "a hash made here carries no stamp";
        } else if (file.remote->source.localMountRoot == "/mnt/skip") {
            EXPECT_FALSE(result.hash);
            EXPECT_FALSE(result.stamp);
        } else {
            EXPECT_EQ(result.hash, hexOf("agent:" + file.remote->relativePath));
            EXPECT_TRUE(result.stamp) << "an agent's hash comes with its stamp";
        }
    }
}

TEST_F(HashingEngineTest, EveryCandidateIsRecordedExactlyOnceAcrossPoolAndAgents)
{
    std::vector<VerifyFile> files;
    for (int i = 0; i < 600; ++i) {
        // Gives 200 files each for the local pool, /mnt/a and /mnt/b. The refused ones are 2, 5
        // and 8, the first three of /mnt/b, so they pass from the agent back to local hashing.
        // They do not exist on disk, which does not matter because only the number of records is
        // checked.
        if (i % 3 == 0)
            files.push_back(localFile("f" + std::to_string(i)));
        else
            files.push_back(shareFile(i % 3 == 1 ? "/mnt/a" : "/mnt/b", std::to_string(i)));
    }
    agents.modes["/mnt/b"] = FakeAgents::Mode::refuseFirstThree;

    EXPECT_TRUE(hash(files, true, {}, 8).empty());

    std::lock_guard lock(recorder.mutex);
    // The total rules out extra records for unexpected paths, and the loop below rules out a lost
    // file hidden by a doubled one.
    EXPECT_EQ(recorder.order.size(), files.size());
    for (const auto& file : files)
        EXPECT_EQ(recorder.results[file.path].size(), 1u) << file.path;
}

TEST_F(HashingEngineTest, FailedSharesAreReturnedAndTheOtherFilesStillHashed)
{
    agents.modes["/mnt/a"] = FakeAgents::Mode::fail;
    agents.modes["/mnt/c"] = FakeAgents::Mode::fail;
    std::vector<VerifyFile> files{shareFile("/mnt/a", "1"), localFile("l1"), shareFile("/mnt/b", "1"),
        shareFile("/mnt/c", "1"), shareFile("/mnt/a", "2"), localFile("l2")};

    auto failed = hash(files);

    // Sorted because the order in which shares fail is not part of what is checked. /mnt/a has two
    // failed files but yields a single entry.
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (HashingEngine::FailedShares{{"/mnt/a", "agent of /mnt/a is down"},
                                                    {"/mnt/c", "agent of /mnt/c is down"}}));
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        ASSERT_EQ(recorder.timesRecorded(file.path), 1u);
        // False for local files and for /mnt/b, which are the ones that must have a hash.
        bool failedShare = file.remote && file.remote->source.localMountRoot != "/mnt/b";
        EXPECT_EQ(recorder.results[file.path][0].hash.has_value(), !failedShare);
    }
}

TEST_F(HashingEngineTest, RefusedFilesAreHashedHereOnlyWhenAllowed)
{
    struct Case {
        const char* name;
        bool hashRefusedOverSMB;
    };
    for (const Case& c : {Case{"hashed over SMB", true}, Case{"recorded without hash", false}}) {
        SCOPED_TRACE(c.name);
        // Both cases run on the same fixture, so anything left from the first would be counted in
        // the second.
        agents.calls.clear();
        // The temporary folder serves as the mount root, so the share's paths are real files that
        // the local hasher can open.
        agents.modes[folder.path().string()] = FakeAgents::Mode::refuseFirstThree;
        local.hashed.clear();
        recorder.results.clear();
        // The refused files exist through the mount, so hashing them here works.
        std::vector<VerifyFile> files;
        // Positions 0 to 2 are refused and r3 and r4 are answered by the agent, so r3 and r4 must
        // not appear among the files hashed here.
        for (int i = 0; i < 5; ++i) {
            files.push_back(shareFile(folder.path().string(), "r" + std::to_string(i)));
            writeFile(files.back().path, "r" + std::to_string(i));
        }
        files.push_back(localFile("l1"));
        // Declared inside the loop to give each case its own capture, since the second case
        // expects the line to be absent.
        LogCapture log;

        EXPECT_TRUE(hash(files, c.hashRefusedOverSMB).empty());

        // The count is the three refused files, and sha256 is the default kind of the hash helper.
        const std::string line = "Hashing over SMB 3 file(s) the NAS helper couldn't match to its own (sha256)";
        EXPECT_EQ(log.has("INFO", line), c.hashRefusedOverSMB) << ::testing::PrintToString(log.lines());
        std::vector<std::string> expectedHashedHere{folder / "l1"};
        if (c.hashRefusedOverSMB)
            expectedHashedHere.insert(expectedHashedHere.end(), {folder / "r0", folder / "r1", folder / "r2"});
        std::sort(expectedHashedHere.begin(), expectedHashedHere.end());
        EXPECT_EQ(local.hashedSorted(), expectedHashedHere);
        for (int i = 0; i < 3; ++i) {
            auto path = folder / ("r" + std::to_string(i));
            ASSERT_EQ(recorder.timesRecorded(path), 1u) << path;
            const auto& result = recorder.results[path][0];
            if (c.hashRefusedOverSMB)
                EXPECT_EQ(result.hash, kMD5OfName.at("r" + std::to_string(i)));
            else
                EXPECT_FALSE(result.hash);
            EXPECT_FALSE(result.stamp);
        }
    }
}

TEST_F(HashingEngineTest, CancelledBeforeTheCallHashesAndRecordsNothingButSkippedShares)
{
    std::vector<VerifyFile> files{localFile("l1"), shareFile("/mnt/a", "1"), localFile("l2"),
        shareFile("/mnt/skip", "1")};
    LogCapture log;

    // The test reports cancellation from its very first call, so neither the pool nor the agent
    // may begin a file.
    auto failed = hash(files, true, {"/mnt/skip"}, 2, HashKind::md5, [] { return true; });

    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(local.hashed.empty());
    std::lock_guard lock(recorder.mutex);
    EXPECT_EQ(recorder.order, std::vector<std::string>{"/mnt/skip/1"})
        << "only a skipped share's files are recorded, without a hash";
}

TEST_F(HashingEngineTest, CancelledDuringTheCallStopsStartingFilesAndStillReturns)
{
    constexpr int kWorkers = 4;
    constexpr int kCancelAfter = 20;
    std::vector<VerifyFile> files;
    // Far more files than can start before the cancel takes hold, so the run ends through
    // cancellation and not because the list is used up.
    for (int i = 0; i < 300; ++i)
        files.push_back(localFile("f" + std::to_string(i)));
    geminor::platform::CancellationFlag flag;
    std::atomic<int> started{0};
    auto hashLocally = [&](const VerifyFile& file) -> std::optional<DigestValue> {
        // The atomic increment gives each start its own number, so exactly one thread sees 20 and
        // cancels. That file is still hashed afterwards.
        if (++started == kCancelAfter)
            flag.cancel();
        return local(file);
    };

    auto failed = engine.hashFiles<VerifyFile>(files, HashKind::md5, 3, kWorkers, 16, {}, false,
        [&] { return flag.isCancelled(); }, hashLocally, std::ref(recorder));

    EXPECT_TRUE(failed.empty());
    std::lock_guard lock(recorder.mutex);
    EXPECT_GE(recorder.order.size(), static_cast<std::size_t>(kCancelAfter)) << "running files finish and record";
    // When the 20th file cancels, each of the other three workers may already have passed its
    // cancellation check and still start one file. The result is therefore between 20 and 23
    // records.
    EXPECT_LE(recorder.order.size(), static_cast<std::size_t>(kCancelAfter + kWorkers - 1));
    EXPECT_EQ(recorder.order.size(), static_cast<std::size_t>(started.load())) << "every started file is recorded";
    for (const auto& [path, results] : recorder.results)
        EXPECT_EQ(results.size(), 1u) << path;
}

TEST_F(HashingEngineTest, AnEmptyCancellationTestMeansNeverCancelled)
{
    std::vector<VerifyFile> files{localFile("l1"), shareFile("/mnt/a", "1"), localFile("l2")};

    // The nullptr becomes an empty std::function, which throws when called. The fake agents call
    // the request's test without checking it, so the engine has to give them one that can be
    // called.
    auto failed = hash(files, true, {}, 2, HashKind::md5, nullptr);

    EXPECT_TRUE(failed.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.path);
        ASSERT_EQ(recorder.timesRecorded(file.path), 1u);
        EXPECT_TRUE(recorder.results[file.path][0].hash);
    }
}

TEST_F(HashingEngineTest, LocalPoolWidthBoundsConcurrentHashes)
{
    for (int workers : {1, 3}) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        // The recorder is shared by both widths, and the order check for one worker needs it to
        // start empty.
        recorder.order.clear();
        recorder.results.clear();
        std::vector<VerifyFile> files;
        for (int i = 0; i < 24; ++i)
            files.push_back(localFile("w" + std::to_string(i)));
        std::atomic<int> running{0};
        std::atomic<int> widest{0};
        auto hashLocally = [&](const VerifyFile& file) -> std::optional<DigestValue> {
            int now = ++running;
            int seen = widest.load();
            // Raises the maximum without a lock. A failed exchange reloads seen: if this thread
            // has now 3 and seen 2 while another stores 3, seen becomes 3 and the loop ends.
            // Without the retry, a higher value could be lost.
            while (now > seen && !widest.compare_exchange_weak(seen, now)) {
            }
            // Keeps hashes running long enough to overlap, so a pool wider than allowed would be
            // noticed.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --running;
            return digestOf(file.path);
        };

        engine.hashFiles<VerifyFile>(files, HashKind::md5, 3, workers, 16, {}, false,
            [] { return false; }, hashLocally, std::ref(recorder));

        // Only an upper bound, because thread scheduling may keep the full width from being
        // reached.
        EXPECT_LE(widest.load(), workers);
        EXPECT_TRUE(agents.calls.empty()) << "only local files: no agent is asked";
        // With more workers the finishing order may vary, so only a single worker is held to the
        // input order.
        if (workers == 1) {
            std::vector<std::string> inputOrder;
            for (const auto& file : files)
                inputOrder.push_back(file.path);
            EXPECT_EQ(recorder.order, inputOrder) << "one at a time, in input order";
        }
    }
}

TEST_F(HashingEngineTest, EmptyListReturnsAtOnceWithoutLogging)
{
    LogCapture log;
    EXPECT_TRUE(hash({}).empty());
    EXPECT_TRUE(agents.calls.empty());
    EXPECT_TRUE(recorder.order.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(HashingEngineTest, WithoutAnAgentPathTheShareFailsAndItsFilesAreRecordedWithoutHash)
{
    // A default-constructed engine has no agent path and replaces the one wired to the fake
    // agents.
    engine = HashingEngine();
    std::vector<VerifyFile> files{shareFile("/mnt/a", "1"), shareFile("/mnt/a", "2"), localFile("l1")};

    auto failed = hash(files);

    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, "/mnt/a");
    // Checks that a reason is given without fixing its wording.
    EXPECT_FALSE(failed[0].second.empty());
    for (const auto& file : files)
        ASSERT_EQ(recorder.timesRecorded(file.path), 1u) << file.path;
    EXPECT_FALSE(recorder.results["/mnt/a/1"][0].hash);
    EXPECT_TRUE(recorder.results[folder / "l1"][0].hash);
}

TEST_F(HashingEngineTest, HashThroughHelperHandsBackTheRefusedCandidates)
{
    agents.modes["/mnt/a"] = FakeAgents::Mode::refuseFirstThree;
    std::vector<HashingEngine::One> files;
    for (int i = 0; i < 5; ++i) {
        auto file = shareFile("/mnt/a", std::to_string(i));
        files.push_back({file.path, file.remote});
    }
    std::mutex mutex;
    std::vector<std::string> recorded;

    // Calls the agent step directly, without the local pool. Refused files come back as whole
    // candidates and not as indices, and they are neither hashed nor recorded, which is left to
    // the caller.
    auto [reason, handedBack] = engine.hashThroughHelper<HashingEngine::One>(files, clientOf("/mnt/a"),
        "/mnt/a", HashKind::middle, 7, 2, true, [] { return false; },
        [&](const HashingEngine::One& file, std::optional<DigestValue> hash, std::optional<FileStamp>) {
            std::lock_guard lock(mutex);
            recorded.push_back(file.path + "=" + textOf(hash).value_or("none"));
        });

    EXPECT_FALSE(reason);
    std::vector<std::string> handedBackPaths;
    for (const auto& file : handedBack)
        handedBackPaths.push_back(file.path);
    EXPECT_EQ(handedBackPaths, (std::vector<std::string>{"/mnt/a/0", "/mnt/a/1", "/mnt/a/2"}));
    // The order can be compared directly because the fake answers one file after another on a
    // single thread.
    EXPECT_EQ(recorded, (std::vector<std::string>{"/mnt/a/3=" + hexOf("agent:3"), "/mnt/a/4=" + hexOf("agent:4")}));
    ASSERT_EQ(agents.calls.size(), 1u);
    EXPECT_EQ(agents.calls[0].kind, HashKind::middle);
    EXPECT_EQ(agents.calls[0].sampleCount, 7);
    EXPECT_EQ(agents.calls[0].workers, 2);
}

TEST(HashingEngineRemote, TargetsComeFromTheFirstMatchingRealRoot)
{
    TempFolder folder{"geminor-roots"};
    std::filesystem::create_directories(folder / "mount/share");
    std::filesystem::create_directories(folder / "mount/share2");
    std::filesystem::create_directory_symlink(folder / "mount/share", folder / "link");
    const std::string real = folder / "mount/share";
    const std::string missing = folder / "gone";

    // The link and its target are both listed so that one path matches two sources. Null clients
    // are enough because matching works on paths.
    auto sources = std::vector<RemoteScanSource>{{nullptr, folder / "link"}, {nullptr, real}, {nullptr, missing}};
    auto roots = HashingEngine::remoteRoots(sources);
    ASSERT_EQ(roots.size(), 3u);
    // The trailing slash marks the end of a directory name; without it, mount/share would also
    // match mount/share2/x.
    EXPECT_EQ(roots[0].first, real + "/") << "a linked mount point resolves to its real path";
    EXPECT_EQ(roots[1].first, real + "/");
    EXPECT_EQ(roots[2].first, missing + "/") << "an unresolvable mount point stays as given";

    struct Case {
        std::string path;
        std::optional<std::string> shareRoot;  // localMountRoot of the chosen source
        std::string relativePath;
    };
    const std::vector<Case> cases{
        {real + "/a/b.txt", folder / "link", "a/b.txt"},  // both match: the first in list order wins
        {missing + "/x", missing, "x"},
        {folder / "mount/share2/x", std::nullopt, ""},  // a sibling whose name extends the root is not below it
        {real, std::nullopt, ""},                        // the root itself is no file below it
        {"/elsewhere/x", std::nullopt, ""},
    };
    // The size is passed separately below as 10, and the stamp has to come through unchanged as
    // the expected one.
    FileStamp stamp{10, 20, 30.5};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto target = HashingEngine::remoteTarget(c.path, stamp, 10, roots);
        ASSERT_EQ(target.has_value(), c.shareRoot.has_value());
        if (!target)
            continue;
        // The source keeps the mount root as it was given, here the link, although the match was
        // made against the resolved path.
        EXPECT_EQ(target->source.localMountRoot, *c.shareRoot);
        EXPECT_EQ(target->relativePath, c.relativePath);
        EXPECT_EQ(target->expected, stamp);
        EXPECT_EQ(target->expectedSize, 10u);
    }
}

TEST(FileStampEquality, AllFieldsMustBeExactlyEqual)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        FileStamp a, b;
        bool equal;
    };
    // Near 1.7 billion, neighbouring doubles are about 0.00000024 apart, so a difference of a
    // millionth survives in the value and a comparison with a tolerance would wrongly accept it.
    // The NaN case rules out a bytewise comparison, which would call the two stamps equal.
    for (const Case& c : {Case{"same", {1, 2, 3.25}, {1, 2, 3.25}, true},
             Case{"size differs", {1, 2, 3.25}, {9, 2, 3.25}, false},
             Case{"inode differs", {1, 2, 3.25}, {1, 9, 3.25}, false},
             Case{"mtime a millionth apart", {1, 2, 1'700'000'000.0}, {1, 2, 1'700'000'000.000001}, false},
             Case{"NaN mtime equals nothing, itself included", {1, 2, nan}, {1, 2, nan}, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
    }
}

}  // namespace
