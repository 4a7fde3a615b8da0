// Whole scans of real trees into a real database: the duplicate sets they
// find, what a rescan reads, changes picked up, stops in every phase, a
// database held by another program, and the summary lines.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DatabaseFixture.h"
#include "foundation/AppSettings.h"
#include "foundation/FileOperations.h"
#include "scan/engine/HashingEngine.h"
#include "foundation/LogManager.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/ScanStages.h"

namespace geminor::test {

using SourceManager::ScanResults;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

namespace {

namespace fs = std::filesystem;

using Sets = std::vector<std::vector<std::string>>;

constexpr std::size_t KiB = 1024;
// The tests set the small-file limit to 64 KiB, so large files stay small.
constexpr std::int64_t smallFileLimitKB = 64;

// Replaces existing content and creates missing folders. The temporary stream closes at the end of
// its statement, so the bytes are written out before a scan can start.
void writeBytes(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened gives an empty string rather than an error.
std::string readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The inner lists are sorted first because the outer sort compares them element by element. For
// example {{"d","c"},{"b","a"}} becomes {{"a","b"},{"c","d"}}, whatever order the sets and their
// paths arrived in.
Sets sorted(Sets sets)
{
    for (auto& set : sets)
        std::sort(set.begin(), set.end());
    std::sort(sets.begin(), sets.end());
    return sets;
}

// The duplicate sets of the tree computed here, independently of the engine:
// every regular, non-hidden file (one path per file: the smallest), grouped
// by its whole content.
Sets contentSets(const fs::path& root)
{
    std::map<std::pair<dev_t, ino_t>, std::string> fileOfInode;
    // The iterator is spelled out because disable_recursion_pending() is a member of it. Without
    // that call, skipping a hidden folder's own entry would still descend into it and count its
    // files.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto name = it->path().filename().string();
        if (name.starts_with('.')) {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        // Symbolic links are tested separately, since is_regular_file() follows a link and would
        // accept one that points to a file.
        if (it->is_symlink() || !it->is_regular_file())
            continue;
        struct stat info {};
        ::stat(it->path().c_str(), &info);
        // The first path of an inode is inserted, and a further hard link replaces it if it sorts
        // lower. "big/L1" and "big/L1-link" thus end as one entry named "big/L1", whichever was
        // visited first.
        auto [at, added] = fileOfInode.try_emplace({info.st_dev, info.st_ino}, it->path().string());
        if (!added)
            at->second = std::min(at->second, it->path().string());
    }
    // The content itself is the key, so no hash can hide a mistake that the engine makes with its
    // own hashes. The whole tree is held in memory, which suits the small trees used here.
    std::map<std::string, std::vector<std::string>> byContent;
    for (const auto& [inode, path] : fileOfInode)
        byContent[readBytes(path)].push_back(path);
    Sets sets;
    for (auto& [content, paths] : byContent)
        if (paths.size() > 1)
            sets.push_back(paths);
    return sorted(sets);
}

// Counts the files the hashing stages read on this machine, by kind, for the
// scans run with `services` while it lives.
class HashCalls {
public:
    explicit HashCalls(SourceManager::ScanServices& services) : services_(services)
    {
        services_.hashLocally = [this](HashKind kind, const std::string& path, std::uint64_t size, bool privileged,
                                       std::int64_t samples) {
            // The call is noted and the callback copied under the lock, but hashing and the
            // callback run outside it. Holding the lock throughout would make the workers hash one
            // after another, and a callback that asked for count() would deadlock.
            std::function<void(HashKind)> after;
            {
                std::lock_guard lock(mutex_);
                // Noted before the hash is computed, so a read that fails is counted as well.
                calls_.emplace_back(kind, path);
                after = after_;
            }
            auto hash = SourceManager::hashWithMethod(kind, path, size, privileged, samples);
            if (after)
                after(kind);
            return hash;
        };
    }
    ~HashCalls() { services_.hashLocally = nullptr; }
    HashCalls(const HashCalls&) = delete;
    HashCalls& operator=(const HashCalls&) = delete;

    // Runs after every hash, on the hashing thread.
    void afterEach(std::function<void(HashKind)> after)
    {
        std::lock_guard lock(mutex_);
        after_ = std::move(after);
    }
    void reset()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Gives distinct files, not calls: a large file that passes the head, tail and middle stages
    // appears once here but three times in total().
    std::vector<std::string> paths()
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> paths;
        for (const auto& call : calls_)
            paths.push_back(call.second);
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        return paths;
    }
    std::size_t count(HashKind kind)
    {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(calls_.begin(), calls_.end(), [kind](const auto& call) { return call.first == kind; }));
    }
    std::size_t total()
    {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

private:
    SourceManager::ScanServices& services_;
    std::mutex mutex_;
    std::vector<std::pair<HashKind, std::string>> calls_;
    std::function<void(HashKind)> after_;
};

// The files opened in a tree while it is watched (inotify on every folder):
// what a scan really read, whichever code path read it.
class OpenedFiles {
public:
    // A watch on a folder does not cover its subfolders, so each gets its own; folders created
    // later go unnoticed. The descriptor is non-blocking so that names() ends when the queue is
    // empty instead of waiting for the next event.
    explicit OpenedFiles(const fs::path& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        watch(root);
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.is_directory() && !entry.is_symlink())
                watch(entry.path());
    }
    ~OpenedFiles() { ::close(fd_); }

    // Drains the queue, so a second call reports just what was opened since the first. Names come
    // without their folder, and equal names from different folders merge into one.
    std::vector<std::string> names()
    {
        std::vector<std::string> opened;
        // The events are read in place through a cast pointer, so the buffer needs their
        // alignment. It is large enough for many events per read, and the outer loop fetches the
        // rest.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const auto length = ::read(fd_, buffer, sizeof buffer);
            if (length <= 0)
                break;
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // Walking the tree opens folders, which is not reading content, so folder events
                // are dropped. An event without a name concerns the watched folder itself.
                if (!(event->mask & IN_ISDIR) && event->len > 0)
                    opened.emplace_back(event->name);
                // Events vary in length: the name follows the fixed header and `len` includes its
                // padding, so the sum leads to the next event.
                at += sizeof(inotify_event) + event->len;
            }
        }
        std::sort(opened.begin(), opened.end());
        opened.erase(std::unique(opened.begin(), opened.end()), opened.end());
        return opened;
    }

private:
    // Asking for a file's status triggers neither of these events. A listing that just stats the
    // files therefore leaves no trace, while opening one does.
    void watch(const fs::path& folder) { ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS); }
    int fd_;
};


// A NAS agent that answers for a share folder on this machine: hashes what it
// is asked for, refuses the files whose name begins with "refused", and
// fails every request of `failKind`. The listing of the share comes from the
// same folder, with the agent-relative paths. It serves the scans run with
// `services` while it lives.
class FakeShare {
public:
    // Replaces both halves of the helper's work, hashing and listing. The listing ignores the
    // exclusions, minimum size, progress and stop test passed to it, so a test that depends on
    // those must not use this share. The installed functions capture `this`, which is why copying
    // is disabled and the destructor takes them out again.
    FakeShare(fs::path root, SourceManager::ScanServices& services) : root_(std::move(root)), services_(services)
    {
        services_.hashingEngine =
            HashingEngine([this](const HashingEngine::AgentRequest& request) { return answer(request); });
        services_.discoverThroughHelper = [this](const std::string& rootPath, const RemoteScanSource&,
                                                 const std::vector<std::string>&, std::uint64_t, std::int64_t,
                                                 const FileServices::ProgressCallback&,
                                                 const SourceManager::StopTest&) { return list(rootPath); };
    }
    ~FakeShare()
    {
        services_.hashingEngine = HashingEngine();
        services_.discoverThroughHelper = nullptr;
    }
    FakeShare(const FakeShare&) = delete;
    FakeShare& operator=(const FakeShare&) = delete;

    // The share's own folder serves as the remote root too, so the paths in a request can be
    // opened directly on this machine.
    ScanRoot root() const { return ScanRoot{root_.string(), false, {}, RemoteScanSource{nullptr, root_.string()}}; }

    // While unset it equals no kind, so no request fails.
    std::optional<HashKind> failKind;
    // Guards `requests`, which answer() extends during a scan. It is public because the tests read
    // the list too and must lock it for that.
    std::mutex mutex;
    std::vector<std::pair<HashKind, bool>> requests;  // kind, hashRefusedOverSMB

private:
    HashingEngine::AgentResult answer(const HashingEngine::AgentRequest& request)
    {
        {
            std::lock_guard lock(mutex);
            requests.emplace_back(request.kind, request.hashRefusedOverSMB);
        }
        HashingEngine::AgentResult result;
        // A failed request still records a result without a hash for each file, besides giving the
        // reason, so that no file is left unanswered.
        if (failKind == request.kind) {
            for (std::size_t i = 0; i < request.files.size(); ++i)
                request.record(i, std::nullopt, std::nullopt);
            result.reason = "agent went away";
            return result;
        }
        for (std::size_t i = 0; i < request.files.size(); ++i) {
            const std::string path(request.files[i].path);
            if (fs::path(path).filename().string().starts_with("refused")) {
                // A refused file is either handed back by its index, for the caller to hash over
                // the share, or recorded as having no hash. The request decides which.
                if (request.hashRefusedOverSMB)
                    result.handedBack.push_back(i);
                else
                    request.record(i, std::nullopt, std::nullopt);
                continue;
            }
            struct stat info {};
            ::stat(path.c_str(), &info);
            // Calls the hash function directly rather than through services_.hashLocally, so a
            // HashCalls on the same services does not count what the agent reads.
            auto hash = SourceManager::hashWithMethod(request.kind, path, static_cast<std::uint64_t>(info.st_size),
                                                      false, request.sampleCount);
            // The stamp is taken before hashing. Its time joins whole seconds and nanoseconds in
            // one number, the same calculation that list() uses, so the two agree for an unchanged
            // file.
            request.record(i, hash,
                           FileStamp{static_cast<std::uint64_t>(info.st_size), info.st_ino,
                                     static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9});
        }
        return result;
    }

    SourceManager::HelperDiscovery list(const std::string& rootPath)
    {
        SourceManager::HelperDiscovery found;
        for (const auto& entry : fs::recursive_directory_iterator(rootPath)) {
            if (!entry.is_regular_file())
                continue;
            struct stat info {};
            ::stat(entry.path().c_str(), &info);
            FileOperations::FileInfo record;
            record.path = entry.path().string();
            record.fileSize = static_cast<std::uint64_t>(info.st_size);
            record.modificationDate =
                platform::Date(static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
            record.deviceID = static_cast<std::int32_t>(info.st_dev);
            record.inode = info.st_ino;
            // Relative to the share's root, for example "big/L1" for the file below it, while
            // `path` stays absolute.
            record.remotePath = fs::relative(entry.path(), rootPath).string();
            found.records.push_back(record);
        }
        return found;
    }

    fs::path root_;
    SourceManager::ScanServices& services_;
};

class ScanDriver : public DatabaseFixture {
protected:
    // The order matters: the services keep references to the database and the cache, so the
    // database has to be open first. The short busy timeout lets the scans against a held database
    // fail quickly instead of waiting for the lock.
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        setPreferences([](AppSettings::Preferences&) {});
        open(/*busyTimeoutMilliseconds=*/50);
        services = std::make_unique<SourceManager::ScanServices>(SourceManager::ScanServices{*database, cache});
        fs::create_directories(tree);
    }
    void TearDown() override
    {
        // The services refer to the database, so they go before the base fixture takes it down.
        services.reset();
        DatabaseFixture::TearDown();
    }

    // The preferences the scans of the test run with: the defaults with the
    // tests' small-file limit, changed by `change`.
    void setPreferences(const std::function<void(AppSettings::Preferences&)>& change)
    {
        // Starts from the defaults at each call, so changes from an earlier call do not add up.
        scanPreferences = AppSettings::Preferences{};
        scanPreferences.fullHashThresholdKB = smallFileLimitKB;
        change(scanPreferences);
    }

    // Runs the scan and nothing more. Unlike scan(), it neither waits for the database queue nor
    // flushes the log, so callers that check log lines flush it themselves.
    ScanResults runScan(std::vector<ScanRoot> roots)
    {
        return SourceManager::runScan(scanRequest(std::move(roots), scanPreferences), *services);
    }

    std::string file(const std::string& relative) const { return (tree / relative).string(); }
    void write(const std::string& relative, const std::string& bytes) const { writeBytes(tree / relative, bytes); }

    // Small sets: a1 = a2 = sub/a3, b1 of the same size; c of its own size.
    // Large files of one size: L1 = L2, and three that differ from L1 only
    // in the head, only in the tail or only in the middle; a large file of
    // its own size; a hard link to L1 and a hidden copy of L1.
    void writeMixedTree() const
    {
        // The sizes steer the files: four of 1000 bytes share a size and are under the 64 KiB
        // limit, five inodes of 300 KiB are over it, and "c" and "big/U-unique" have sizes of
        // their own and need no hash.
        const auto a = randomBytes(1000, 1);
        write("a1", a);
        write("a2", a);
        write("sub/a3", a);
        write("b1", randomBytes(1000, 2));
        write("c", randomBytes(1500, 3));

        const std::size_t large = 300 * KiB;
        const auto l = randomBytes(large, 4);
        write("big/L1", l);
        write("big/L2", l);
        auto head = l;
        head[10] ^= 1;
        write("big/M1-head", head);
        auto tail = l;
        tail[large - 10] ^= 1;
        write("big/T1-tail", tail);
        auto middle = l;
        // Inverts everything from 64 KiB up to 236 KiB and leaves 64 KiB at either end equal to
        // L1. Head and tail hashes therefore match, and wherever the middle samples fall in that
        // stretch, they differ.
        for (std::size_t i = 64 * KiB; i < large - 64 * KiB; ++i)
            middle[i] = static_cast<char>(~middle[i]);
        write("big/S1-middle", middle);
        write("big/U-unique", randomBytes(400 * KiB, 5));
        // Linked after the content is final. The link shares L1's inode, so it must count as
        // listed but not as another copy.
        fs::create_hard_link(tree / "big/L1", tree / "big/L1-link");
        write(".hidden-copy", l);
    }

    // Sets that one scan settles: no size mixes files that a stage told
    // apart with files that it matched.
    void writeSettledTree() const
    {
        const auto a = randomBytes(2000, 11);
        write("a1", a);
        write("d/a2", a);
        write("b", randomBytes(2000, 12));
        write("c", randomBytes(3000, 13));
        const auto l = randomBytes(200 * KiB, 14);
        write("big/L1", l);
        write("big/L2", l);
        auto other = randomBytes(250 * KiB, 15);
        write("big/H1", other);
        // Just the first byte differs, so the head stage already separates the two and neither
        // needs a tail or middle hash.
        other[0] ^= 1;
        write("big/H2", other);
    }

    ScanResults scan(const SourceManager::StopTest& shouldStop = {},
                     const SourceManager::StopTest& isSuperseded = {},
                     const std::vector<std::string>& helperShareRoots = {})
    {
        auto request = scanRequest({ScanRoot{tree.string()}}, scanPreferences);
        request.helperShareRoots = helperShareRoots;
        request.shouldStop = shouldStop;
        request.isSuperseded = isSuperseded;
        // Phases are appended and not cleared, so after a second scan in the same test the list
        // holds both runs.
        request.progress = [this](const ScanProgressInfo& info) { phases.push_back(info.phase); };
        auto results = SourceManager::runScan(request, *services);
        // An empty job on the database queue comes back after the work queued before it. With the
        // main executor's pending jobs run and the log flushed as well, the caller can check
        // database, phases and log without a race.
        onQueue([] {});
        platform::MainExecutor::shared().runPending();
        LogManager::shared().flush();
        return results;
    }

    Sets databaseSets()
    {
        Sets sets;
        for (const auto& row : database->duplicateRows()) {
            std::vector<std::string> paths;
            for (const auto& path : row.paths)
                paths.push_back(path.path);
            sets.push_back(paths);
        }
        return sorted(sets);
    }

    // Waits for queued database work first, because some tests start with runScan(), which does
    // not.
    std::vector<std::string> databasePaths()
    {
        onQueue([] {});
        std::vector<std::string> paths;
        for (const auto& row : database->loadFullCache().paths)
            paths.push_back(row.path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    std::vector<std::string> cachedPaths()
    {
        std::vector<std::string> paths;
        for (const auto& entry : cache.allPaths())
            paths.push_back(entry.path);
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Sets the file's modification time a minute later, so that a scan sees
    // it changed.
    void touchLater(const std::string& relative) const
    {
        // Moves the time relative to the file's present one instead of relying on the clock: two
        // writes in quick succession could otherwise end up with the same time.
        auto path = tree / relative;
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::minutes(1));
    }

    // Files placed directly in `folder` lie outside this tree, which one of the tests uses for
    // separate roots.
    fs::path tree = folder / "tree";
    // Lives as long as the test, not the scan, so a second scan in the same test is a rescan that
    // finds the first one's records.
    ScanCache cache;
    AppSettings::Preferences scanPreferences;
    std::unique_ptr<SourceManager::ScanServices> services;
    std::vector<std::string> phases;
};

}  // namespace

TEST_F(ScanDriver, FirstScanFindsExactlyTheSetsOfIdenticalFiles)
{
    writeMixedTree();
    LogCapture log;
    auto results = scan();

    EXPECT_EQ(databaseSets(), contentSets(tree));
    EXPECT_EQ(databaseSets(), sorted({{file("a1"), file("a2"), file("sub/a3")}, {file("big/L1"), file("big/L2")}}));
    // Five small files and seven names in "big" make 12. Taking away the hard link gives 11, and
    // the two unique sizes leave 9 to hash.
    EXPECT_EQ(results.totalFiles, 12);    // the listing leaves the hidden copy out
    EXPECT_EQ(results.matchedFiles, 11);  // the hard link is the same file as L1
    EXPECT_EQ(results.skippedUniqueSize, 2);
    EXPECT_EQ(results.filesToHash, 9);
    EXPECT_EQ(results.filesEvaluated, 7);  // not M1 and T1: the head and tail stages set them apart
    // Counts the surplus copies, not the sets: two for the group of three and one for the pair.
    // The 8 new assets are the distinct contents among the 11 files, with a group of copies
    // sharing one asset.
    EXPECT_EQ(results.duplicatesFound, 3);
    EXPECT_EQ(results.newAssets, 8);
    EXPECT_FALSE(results.stoppedEarly);
    EXPECT_EQ(results.databaseError, std::nullopt);
    EXPECT_EQ(results.hashWorkers, 4);
    EXPECT_EQ(results.enumerationWorkers, 2);
    // Every listed file that was kept is recorded, in the cache as in the database.
    EXPECT_EQ(databasePaths().size(), 11u);
    EXPECT_EQ(cachedPaths(), databasePaths());

    EXPECT_TRUE(log.contains("INFO", "All enumerations completed in "));
    EXPECT_TRUE(log.contains("INFO", "Full-hashing 4 small files (< 64KB) with 4 parallel workers"));
    EXPECT_TRUE(log.contains("INFO", "Head-hashing 5 large files with 4 parallel workers"));
    EXPECT_TRUE(log.contains("INFO", "s — 1 skipped, 4 need tail hash, 0 errors"));
    EXPECT_TRUE(log.contains("INFO", "Tail-hashing 4 files with 4 parallel workers"));
    EXPECT_TRUE(log.contains("INFO", "Scan of 'tree' complete: 12 total, 11 matched, 2 skipped (unique size), "
                                     "9 hashed, 8 new, 3 duplicates"));
    // The head stage sets M1 apart and the tail stage T1, so of five large files four reach the
    // tail and three the middle: L1, L2 and S1. S1 differs there alone.
    EXPECT_TRUE(log.contains("INFO", "  Pipeline: 9 (4 full-hashed, 5 staged) → head: -1 → tail: -1 → middle: 3"));
    EXPECT_TRUE(log.contains("INFO", "  Workers: 2 enum, 4 hash, 3 sample points"));
    EXPECT_TRUE(log.contains("INFO", "DB evaluation completed in "));

    const std::vector<std::string> order{"Discovering", "Discovered", "Hashing (small)", "Head check", "Tail check",
                                         "Hashing", "Evaluating"};
    std::vector<std::string> seen;
    // A phase reports progress more than once, so consecutive repeats are folded before the order
    // is compared.
    for (const auto& phase : phases)
        if (seen.empty() || seen.back() != phase)
            seen.push_back(phase);
    EXPECT_EQ(seen, order);
}

TEST_F(ScanDriver, UnchangedRescanReadsNoFileContent)
{
    writeSettledTree();
    scan();
    const auto sets = databaseSets();
    // contentSets() opens the files too, so it has to run before the watch is set up; later it
    // would show up as a read by the scan.
    ASSERT_EQ(sets, contentSets(tree));

    // Two separate checks: the hook counts calls of the hash function, and the watch catches a
    // file opened in some other way.
    HashCalls calls(*services);
    OpenedFiles opened(tree);
    auto results = scan();

    EXPECT_EQ(calls.total(), 0u);
    EXPECT_THAT(opened.names(), IsEmpty());
    EXPECT_EQ(results.filesToHash, 0);
    EXPECT_EQ(results.hashDuration, 0);
    EXPECT_EQ(results.dbEvalDuration, 0);
    EXPECT_EQ(results.newAssets, 0);
    EXPECT_EQ(results.matchedFiles, 8);
    EXPECT_EQ(databaseSets(), sets);
}

TEST_F(ScanDriver, OpenedFilesSeesWhatAScanReads)
{
    // The check above would pass on a watch that sees nothing.
    write("x1", "same");
    write("x2", "same");
    // Both files have four bytes, so their size cannot tell them apart and the scan has to open
    // both.
    OpenedFiles opened(tree);
    scan();
    EXPECT_EQ(opened.names(), (std::vector<std::string>{"x1", "x2"}));
}

TEST_F(ScanDriver, FilesSetApartByTheirHeadOrTailAreNotReadAgain)
{
    // The head- and tail-different files are recorded with the stage hashes
    // that set them apart, while their size's other files get complete ones:
    // those hashes tell them apart on the next scan without reading them.
    writeMixedTree();
    scan();
    ASSERT_EQ(databaseSets(), contentSets(tree));

    HashCalls calls(*services);
    OpenedFiles opened(tree);
    auto results = scan();
    EXPECT_EQ(calls.total(), 0u);
    EXPECT_THAT(opened.names(), IsEmpty());
    EXPECT_EQ(results.filesToHash, 0);
    // Evaluated after the opened names were collected, since it reads the whole tree itself.
    EXPECT_EQ(databaseSets(), contentSets(tree));
}

TEST_F(ScanDriver, ThreeLargeFilesOneDifferingInItsFirstByteAreHashedOnce)
{
    const auto content = randomBytes(3 * 1024 * KiB, 31);
    write("large/x1", content);
    write("large/x2", content);
    auto other = content;
    // The first byte lies in the head, so "y" is recorded with a head hash alone while the other
    // two go on to complete hashes. The rescan has to settle the size from this mixture.
    other[0] ^= 1;
    write("large/y", other);
    scan();
    ASSERT_EQ(databaseSets(), sorted({{file("large/x1"), file("large/x2")}}));

    HashCalls calls(*services);
    OpenedFiles opened(tree);
    auto results = scan();
    EXPECT_EQ(calls.total(), 0u);
    EXPECT_THAT(opened.names(), IsEmpty());
    EXPECT_EQ(results.filesToHash, 0);
    EXPECT_EQ(databaseSets(), sorted({{file("large/x1"), file("large/x2")}}));
}

TEST_F(ScanDriver, FilesSetApartByTheirHeadAreReadByTheirHeadOnlyWhenANewFileJoinsTheirSize)
{
    auto content = randomBytes(300 * KiB, 51);
    write("big/y1", content);
    content[0] ^= 1;
    write("big/y2", content);
    scan();

    // The byte was already flipped by 1, so this makes it the original value xor 3. The three
    // files now have three different first bytes, and their heads suffice to separate them.
    content[0] ^= 2;
    write("big/y3", content);
    HashCalls calls(*services);
    auto results = scan();
    // One read per file: the two old files join in with their heads because of the newcomer, and
    // none goes on to the tail stage.
    EXPECT_EQ(calls.count(HashKind::head), 3u);
    EXPECT_EQ(calls.total(), 3u) << "stage hashes alone do not make an asset to complete";
    EXPECT_EQ(results.newAssets, 1);
    EXPECT_THAT(databaseSets(), IsEmpty());

    // After the extra file was settled, the same tree has to be free of reads again.
    calls.reset();
    scan();
    EXPECT_EQ(calls.total(), 0u);
}

TEST_F(ScanDriver, ARewriteWithinTheRecordedSecondIsSeenOnALocalVolumeOnly)
{
    // A copy rewritten in place at its size, its time moved 0.3 s within the
    // second it was recorded at. A network share's times are coarse: there the
    // record stands, as it always did.
    struct Case {
        const char* name;
        bool onShare;
        bool rehashed;
    };
    const Case cases[] = {{"local volume", false, true}, {"network share", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty tree, cache and database; records of the previous case
        // would otherwise decide what is read.
        fs::remove_all(tree);
        cache.clear();
        onQueue([this] { database->resetDatabase(); });
        const auto a = randomBytes(2000, 41);
        write("a1", a);
        write("a2", a);
        write("b", randomBytes(2000, 42));
        // A whole second, ten seconds before the file's own time. The copy is recorded at 0.1 s
        // past it and rewritten at 0.4 s past it, so both times agree when cut to seconds and
        // differ by 0.3 s otherwise.
        const auto second = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(tree / "a1")) -
                            std::chrono::seconds(10);
        fs::last_write_time(tree / "a1", second + std::chrono::milliseconds(100));
        const std::vector<std::string> shares = c.onShare ? std::vector<std::string>{tree.string()}
                                                          : std::vector<std::string>{};
        scan({}, {}, shares);
        ASSERT_EQ(databaseSets(), sorted({{file("a1"), file("a2")}}));

        // Same size, new bytes, so the modification time is the one sign of the change.
        write("a1", randomBytes(2000, 43));
        fs::last_write_time(tree / "a1", second + std::chrono::milliseconds(400));
        HashCalls calls(*services);
        scan({}, {}, shares);
        EXPECT_EQ(calls.paths(), c.rehashed ? std::vector<std::string>{file("a1")} : std::vector<std::string>{});
        // On the share the old set is expected although a1 and a2 now differ, so the true content
        // sets would be the wrong measure. On the local volume the rewrite leaves no two equal
        // files.
        EXPECT_EQ(databaseSets(), c.rehashed ? contentSets(tree) : sorted({{file("a1"), file("a2")}}));
    }
}

TEST_F(ScanDriver, ChangedRemovedAndNewFilesArePickedUp)
{
    writeSettledTree();
    scan();

    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> read;  // the files the rescan hashes
    };
    // The changes build on each other, as the tree is not reset in between. Each rescan hashes
    // just the file that is new or changed, because its counterpart already has hashes in the
    // record; a removal needs no reading at all.
    const std::vector<Case> cases{
        {"a copy changes its content, same size",
         [&] {
             write("d/a2", randomBytes(2000, 99));
             touchLater("d/a2");
         },
         {file("d/a2")}},
        {"a copy is removed", [&] { fs::remove(tree / "big/L2"); }, {}},
        {"a new copy appears", [&] { fs::copy_file(tree / "big/L1", tree / "big/L3"); },
         {file("big/L3")}},
        {"a copy of a small file appears", [&] { fs::copy_file(tree / "b", tree / "d/b-copy"); },
         {file("d/b-copy")}},
    };
    HashCalls calls(*services);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // Drops the calls of the previous case, so that `read` lists what this rescan alone
        // hashed.
        calls.reset();
        auto results = scan();
        EXPECT_EQ(databaseSets(), contentSets(tree));
        EXPECT_EQ(cachedPaths(), databasePaths());
        EXPECT_EQ(results.databaseError, std::nullopt);
        EXPECT_EQ(calls.paths(), c.read);
    }
    // The first change broke up a1 and d/a2 and the second removed L2. The sets that remain are
    // the ones made by the two added copies.
    EXPECT_EQ(databaseSets(), sorted({{file("big/L1"), file("big/L3")}, {file("b"), file("d/b-copy")}}));
}

TEST_F(ScanDriver, ManyHashedFilesAreEvaluatedEachOnceWhateverTheirCacheState)
{
    // More files than the evaluation takes at a time, so that the unchanged,
    // changed and new files of the rescan fall into several of its blocks.
    constexpr int pairs = 400;
    for (int i = 0; i < pairs; ++i) {
        // The index sets both size and seed, so each pair has a size of its own and matches
        // nothing but its partner. All 800 files share their size with one other and have to be
        // hashed.
        const auto bytes = randomBytes(1000 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
        write("p/" + std::to_string(i) + "a", bytes);
        write("p/" + std::to_string(i) + "b", bytes);
    }
    auto first = scan();
    EXPECT_EQ(first.filesEvaluated, 2 * pairs);
    EXPECT_EQ(databaseSets(), contentSets(tree));

    int changed = 0;
    int added = 0;
    // Changes 134 files, and the next loop adds 100. They overlap at some indices such as 9, where
    // "9b" changes and "9c" appears, leaving 9a and 9c as the pair. The seeds from 10'000 up
    // differ from those of the first tree.
    for (int i = 0; i < pairs; i += 3) {
        const auto other = randomBytes(1000 + static_cast<std::size_t>(i), static_cast<unsigned>(10'000 + i));
        write("p/" + std::to_string(i) + "b", other);
        touchLater("p/" + std::to_string(i) + "b");
        ++changed;
    }
    for (int i = 1; i < pairs; i += 4) {
        fs::copy_file(tree / ("p/" + std::to_string(i) + "a"), tree / ("p/" + std::to_string(i) + "c"));
        ++added;
    }
    auto rescan = scan();
    EXPECT_EQ(rescan.databaseError, std::nullopt);
    // The equality catches a hashed file that is skipped or evaluated twice where two blocks meet.
    EXPECT_EQ(rescan.filesEvaluated, rescan.filesToHash);
    // A lower bound, because the count must cover the 234 changed and added files but may include
    // others of the same sizes.
    EXPECT_GE(rescan.filesEvaluated, changed + added);
    EXPECT_EQ(databaseSets(), contentSets(tree));
    EXPECT_EQ(cachedPaths(), databasePaths());
    EXPECT_THAT(cache.invariantViolations(), IsEmpty());
}

TEST_F(ScanDriver, RemovedStaleRecordLeavesNoOrphanedAssetWhenNothingIsHashed)
{
    write("only", randomBytes(5000, 21));
    scan();
    ASSERT_EQ(connection().integer("SELECT COUNT(*) FROM assets"), 1);

    // A new size: the unique-size recorder replaces the record by a new
    // asset, and no hashing follows to clean the old one up.
    write("only", randomBytes(6000, 22));
    auto results = scan();
    // Confirms the premise: the lone file has a unique size, so the scan never enters hashing and
    // cleaning up the old asset cannot depend on it.
    EXPECT_EQ(results.filesToHash, 0);
    EXPECT_EQ(results.newAssets, 1);
    EXPECT_EQ(connection().integer("SELECT COUNT(*) FROM assets"), 1);
    EXPECT_EQ(connection().integer("SELECT COUNT(*) FROM asset_paths"), 1);
}

TEST_F(ScanDriver, NoRootsGiveACompletedEmptyScan)
{
    LogCapture log;
    auto results = runScan({});
    LogManager::shared().flush();
    EXPECT_TRUE(log.contains("INFO", "All enumerations completed in "));
    EXPECT_TRUE(log.contains("INFO", "s (0 files across 0 roots: )"));
    EXPECT_TRUE(log.contains("INFO", "Scan of '' complete: 0 total, 0 matched, 0 skipped (unique size), 0 hashed, "
                                     "0 new, 0 duplicates"));
    EXPECT_TRUE(log.contains("INFO", "  Pipeline: 0 (0 full-hashed, 0 staged) → head: -0 → tail: -0 → middle: 0"));
    // With no files and no time spent on hashing, the averages have to come out as zeros instead
    // of a division by zero.
    EXPECT_TRUE(log.contains("INFO", "  Data: 0.0 MB, 0 seeks, 0 seeks/sec, 0.0 ms/file"));
    EXPECT_FALSE(results.stoppedEarly);
    EXPECT_EQ(results.totalFiles, 0);
    EXPECT_EQ(results.filesToHash, 0);
}

TEST_F(ScanDriver, OnlySmallFilesStillRunTheHeadAndTailStagesOnNothing)
{
    write("s1", "one");
    write("s2", "one");
    LogCapture log;
    scan();
    EXPECT_TRUE(log.contains("INFO", "Head check completed in "));
    EXPECT_TRUE(log.contains("INFO", "s — 0 skipped, 0 need tail hash, 0 errors"));
    EXPECT_TRUE(log.contains("INFO", "Tail-hashing 0 files with 4 parallel workers"));
    // An empty head stage logs its completion but not its start, whereas the tail stage announces
    // its 0 files. Whoever reads the log relies on these lines as they are.
    EXPECT_FALSE(log.contains("INFO", "Head-hashing"));
    EXPECT_EQ(databaseSets(), sorted({{file("s1"), file("s2")}}));
}

TEST_F(ScanDriver, StopInDiscoveryLeavesEverythingUntouched)
{
    writeMixedTree();
    LogCapture log;
    auto results = scan([] { return true; });

    // Compares against a result that is at its defaults apart from the time and the stop flag. A
    // count or duration filled in before the stop makes the comparison fail.
    ScanResults expected;
    expected.lastScanTime = results.lastScanTime;
    expected.stoppedEarly = true;
    EXPECT_EQ(results, expected);
    EXPECT_TRUE(log.contains("INFO", "Scan cancelled during discovery phase"));
    EXPECT_FALSE(log.contains("INFO", "Scan of '"));
    EXPECT_THAT(databasePaths(), IsEmpty());
    // Leaving a scan early must bring this count back to 0 just as a full run does.
    EXPECT_EQ(onQueue([&] { return database->scansUsingLargeCache(); }), 0);
}

TEST_F(ScanDriver, StopInSizeGroupingKeepsTheReconcileAndWritesNoSummary)
{
    writeMixedTree();
    scan();
    fs::remove(tree / "c");
    // The reconcile is the last step before the size groups: once it removed
    // the record of the deleted file, the stop comes at the first group.
    const auto removed = file("c");
    LogCapture log;
    // The stop test looks at the cache itself: it answers false while the record of "c" exists,
    // which covers discovery, and true as soon as reconcile has dropped it. The stop thus comes at
    // a fixed step without any timing.
    auto results = scan([&] { return !cache.assetIDForPath(removed); });

    EXPECT_TRUE(results.stoppedEarly);
    // One fewer than the 12 and 11 of the full tree, since "c" is deleted. These counts are known
    // before grouping; the later ones stay zero.
    EXPECT_EQ(results.totalFiles, 11);
    EXPECT_EQ(results.matchedFiles, 10);
    EXPECT_EQ(results.filesToHash, 0);
    EXPECT_EQ(results.duplicatesFound, 0);
    EXPECT_EQ(results.totalDataBytes, 0u);
    EXPECT_EQ(results.enumerationDuration, 0);
    EXPECT_EQ(results.totalDuration, 0);
    EXPECT_EQ(results.hashWorkers, 0);
    EXPECT_EQ(results.databaseError, std::nullopt);
    EXPECT_TRUE(log.contains("INFO", "Scan cancelled during size-grouping phase"));
    EXPECT_FALSE(log.contains("INFO", "Scan of '"));
    // The stop does not undo the reconcile: the stale record remains deleted although the scan was
    // cut short.
    const auto recorded = databasePaths();
    EXPECT_FALSE(std::binary_search(recorded.begin(), recorded.end(), removed));
    EXPECT_EQ(onQueue([&] { return database->scansUsingLargeCache(); }), 0);
}

TEST_F(ScanDriver, StopInHashingEvaluatesWhatWasHashed)
{
    struct Case {
        const char* name;
        HashKind stopAfter;     // the stop comes once every file of this stage is hashed
        std::size_t stageFiles;
        std::int64_t skippedByHead;
        std::vector<std::string> recorded;  // large files recorded by this scan
    };
    // The stage sizes follow from the mixed tree: four small files, five large ones for the head
    // and four for the tail after M1 dropped out. Only in the last case has the head stage's
    // verdict on M1 been recorded before the stop.
    const std::vector<Case> cases{
        {"after the small stage", HashKind::sha256, 4, 0, {}},
        {"after the head stage", HashKind::head, 5, 0, {}},
        {"after the tail stage", HashKind::tail, 4, 1, {"big/M1-head"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tree);
        writeMixedTree();
        onQueue([&] { database->resetDatabase(); });
        cache.clear();

        // Atomic because the callback runs on the hashing threads. The increment and the
        // comparison use one returned value, so exactly one thread sees the final count and sets
        // the flag.
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> hashed{0};
        HashCalls calls(*services);
        calls.afterEach([&](HashKind kind) {
            if (kind == c.stopAfter && ++hashed == c.stageFiles)
                stop = true;
        });
        LogCapture log;
        auto results = scan([&] { return stop.load(); });

        EXPECT_TRUE(results.stoppedEarly);
        EXPECT_EQ(results.filesToHash, 9);
        // Stopping does not discard finished work: the four small files are evaluated in each
        // case, and the five large ones, whose hashes are incomplete, are not.
        EXPECT_EQ(results.filesEvaluated, 4);  // the small files
        EXPECT_EQ(calls.count(HashKind::middle), 0u);
        EXPECT_EQ(databaseSets(), sorted({{file("a1"), file("a2"), file("sub/a3")}}));
        // "c" and "U-unique" are recorded by size alone, without waiting for the hashing stages.
        // The large files that were still in progress are missing, so the next scan has to deal
        // with them again.
        std::vector<std::string> expected{file("a1"), file("a2"), file("b1"), file("big/U-unique"), file("c"),
                                          file("sub/a3")};
        for (const auto& relative : c.recorded)
            expected.push_back(file(relative));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(databasePaths(), expected);
        EXPECT_TRUE(log.contains("INFO", "STOPPED before it finished — results are partial: 12 total, 11 matched, "
                                         "2 skipped (unique size), 4 of 9 needing a hash were hashed and saved"));
        // What the head stage removed and what remains for the middle add up to the five staged
        // files. The tail reports 0 even if the stop came just after its last hash.
        EXPECT_TRUE(log.contains("INFO", "  Pipeline: 9 (4 full-hashed, 5 staged) → head: -" +
                                             std::to_string(c.skippedByHead) + " → tail: -0 → middle: " +
                                             std::to_string(5 - c.skippedByHead)));
    }
}

TEST_F(ScanDriver, SupersededEvaluationKeepsWhatWasEvaluated)
{
    writeMixedTree();
    LogCapture log;
    int asked = 0;
    // The first two questions are answered with false and the third with true, so two of the seven
    // hashed files are evaluated. Being superseded is not a stop: the result is not marked as
    // stopped early and the usual completion line is written.
    auto results = scan({}, [&] { return ++asked > 2; });

    EXPECT_FALSE(results.stoppedEarly);
    EXPECT_EQ(results.filesToHash, 9);
    EXPECT_EQ(results.filesEvaluated, 2);
    EXPECT_TRUE(log.contains("INFO", "(2 of 7 hashed files evaluated)"));
    EXPECT_TRUE(log.contains("INFO", "Scan of 'tree' complete: "));
    // The unique sizes and the files the head and tail stages set apart, and
    // the two evaluated files.
    EXPECT_EQ(databasePaths().size(), 6u);
    EXPECT_EQ(cachedPaths(), databasePaths());
}

// The three blocks depend on their order: the first saves nothing, so the second begins with an
// empty database, and the third repairs what the second could not save.
TEST_F(ScanDriver, DatabaseHeldByAnotherProgramGivesTheDatabaseErrors)
{
    writeMixedTree();

    {
        SCOPED_TRACE("held through the whole scan");
        Connection reader(databasePath);
        // BEGIN alone takes no lock; the SELECT starts the read, which stays open until the COMMIT
        // and keeps the scan's writes from being committed.
        reader.exec("BEGIN; SELECT COUNT(*) FROM assets;");
        auto results = scan();
        reader.exec("COMMIT;");
        EXPECT_EQ(results.databaseError,
                  "The scan's results couldn't be saved to the database (another program may have it open). Nothing "
                  "from this scan was saved; scan again.");
        EXPECT_THAT(databasePaths(), IsEmpty());
        // The cache was reloaded: it holds nothing the database lacks.
        EXPECT_THAT(cachedPaths(), IsEmpty());
    }
    {
        SCOPED_TRACE("released before the evaluation");
        auto reader = std::make_unique<Connection>(databasePath);
        reader->exec("BEGIN; SELECT COUNT(*) FROM assets;");
        // The superseded test is used as a hook, because it is first asked when the evaluation
        // begins, after the earlier records have failed to save. It ends the other connection's
        // read and answers false so that the evaluation goes on; later resets do nothing.
        auto results = scan({}, [&] {
            reader.reset();  // its open read ends with it
            return false;
        });
        EXPECT_EQ(results.databaseError, "Some files this scan recorded couldn't be saved to the database (another "
                                         "program may have it open). Scan again.");
        // The evaluated files are saved; the records of the unique sizes
        // and of the files set apart by head and tail were rolled back.
        EXPECT_EQ(databaseSets(), contentSets(tree));
        // The four small files plus L1, L2 and S1. The four records that were rolled back must be
        // missing from the cache too, or the next scan would take them as saved.
        EXPECT_EQ(databasePaths().size(), 7u);
        EXPECT_EQ(cachedPaths(), databasePaths());
    }
    {
        SCOPED_TRACE("free again");
        auto results = scan();
        EXPECT_EQ(results.databaseError, std::nullopt);
        // The next free scan adds the four missing records, bringing the total back to the 11 kept
        // files.
        EXPECT_EQ(databasePaths().size(), 11u);
        EXPECT_EQ(databaseSets(), contentSets(tree));
    }
}

TEST_F(ScanDriver, WorkerPreferencesReachTheResultAndTheLog)
{
    setPreferences([](AppSettings::Preferences& preferences) {
        preferences.hashWorkers = 2;
        preferences.enumerationWorkers = 3;
        preferences.samplePoints = 5;
        preferences.hashVerification = AppSettings::HashVerification::md5;
    });
    writeMixedTree();
    LogCapture log;
    auto results = scan();
    EXPECT_EQ(results.hashWorkers, 2);
    EXPECT_EQ(results.enumerationWorkers, 3);
    EXPECT_TRUE(log.contains("INFO", "  Workers: 3 enum, 2 hash, 5 sample points"));
    EXPECT_TRUE(log.contains("INFO", "with 2 parallel workers"));
    EXPECT_EQ(databaseSets(), contentSets(tree));
    // The small contents, a and b1, are the two assets hashed in full, and with this preference
    // their hash goes to the MD5 column. The large contents that reached the middle stage, L and
    // S1, are the two with five samples.
    EXPECT_EQ(connection().integer("SELECT COUNT(*) FROM assets WHERE md5_hash IS NOT NULL"), 2);
    EXPECT_EQ(connection().integer("SELECT COUNT(*) FROM assets WHERE sha256_hash IS NOT NULL"), 0);
    EXPECT_EQ(connection().integer("SELECT COUNT(*) FROM assets WHERE middle_samples = 5"), 2);
}

TEST_F(ScanDriver, ShareFilesGoThroughTheirAgentAndRefusedOnesAreNotHashedHere)
{
    const auto a = randomBytes(1000, 31);
    write("share/a1", a);
    write("share/a2", a);
    write("share/refused-a3", a);
    const auto l = randomBytes(200 * KiB, 32);
    write("share/big/L1", l);
    write("share/big/L2", l);
    FakeShare share(tree / "share", *services);
    // Declared after the share so that it is destroyed first. It watches for reads on this
    // machine, which must not happen for files that belong to an agent.
    HashCalls calls(*services);

    auto results = runScan({share.root()});
    EXPECT_EQ(calls.total(), 0u);  // nothing was read on this machine
    // Written out instead of taken from contentSets(), which would count the refused file as a
    // third copy of a1.
    EXPECT_EQ(databaseSets(), sorted({{file("share/a1"), file("share/a2")}, {file("share/big/L1"),
                                                                             file("share/big/L2")}}));
    EXPECT_EQ(results.filesToHash, 5);
    EXPECT_EQ(results.filesEvaluated, 4);  // the refused file has no hash
    EXPECT_THAT(results.helperErrors, IsEmpty());
    // The request list is shared with the agent's answers, so it is read under the same lock.
    std::lock_guard lock(share.mutex);
    ASSERT_FALSE(share.requests.empty());
    for (const auto& [kind, handBack] : share.requests)
        EXPECT_FALSE(handBack) << hashKindName(kind);
}

TEST_F(ScanDriver, AnAgentThatFailsWhileHashingIsReportedOnceAndAskedNoMore)
{
    write("share/s1", "small");
    write("share/s2", "small");
    const auto l = randomBytes(200 * KiB, 33);
    write("share/L1", l);
    write("share/L2", l);
    FakeShare share(tree / "share", *services);
    // The small files are hashed before the large ones, so the failure comes first and leaves L1
    // and L2 to show whether the agent is asked again.
    share.failKind = HashKind::sha256;  // the small files' stage

    LogCapture log;
    auto results = runScan({share.root()});
    LogManager::shared().flush();
    // A single entry although two files went without a hash: the error is reported per share, with
    // the folder's name, and the failed root is listed by its full path.
    EXPECT_EQ(results.helperErrors, std::vector<std::string>{"share (hashing): agent went away"});
    EXPECT_EQ(results.helperFailedShareRoots, std::vector<std::string>{(tree / "share").string()});
    EXPECT_EQ(results.filesEvaluated, 0);
    EXPECT_TRUE(log.contains("INFO", "s — 0 skipped, 0 need tail hash, 2 errors"));
    EXPECT_TRUE(log.contains("INFO", "; NAS helper 4 enum, 16 hash, 3 sample points"));
    std::lock_guard lock(share.mutex);
    // The two small files travel in one request. A second one would mean that the large files were
    // still sent to an agent known to have failed.
    EXPECT_EQ(share.requests.size(), 1u);
}

TEST_F(ScanDriver, UnhashedRecordsOutsideTheRootsArePulledIntoHashing)
{
    struct Case {
        const char* name;
        bool changeRecordedFile;
        const char* line;
        Sets sets;
    };
    // Both files have the same 5000 bytes but sit in folders that are scanned separately, so they
    // can meet only through the record that the first scan left.
    const auto content = randomBytes(5000, 41);
    const std::string x = (folder / "X/x1").string();
    const std::string y = (folder / "Y/y1").string();
    const std::vector<Case> cases{
        {"unchanged since recorded", false, "Pulled 1 unhashed cache entries into hashing pipeline", {{x, y}}},
        {"changed since recorded", true,
         "Left 1 record(s) this scan didn't list that changed or are gone since they were recorded", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder / "X");
        fs::remove_all(folder / "Y");
        onQueue([&] { database->resetDatabase(); });
        cache.clear();
        writeBytes(x, content);
        writeBytes(y, content);

        // x1 alone in its folder: recorded by its size, without hashes.
        runScan({ScanRoot{(folder / "X").string()}});
        // The content stays as it was; the moved time alone is enough for the record to be
        // distrusted.
        if (c.changeRecordedFile)
            fs::last_write_time(x, fs::last_write_time(x) + std::chrono::minutes(1));

        LogCapture log;
        auto results = runScan({ScanRoot{(folder / "Y").string()}});
        LogManager::shared().flush();
        EXPECT_TRUE(log.contains("INFO", c.line));
        EXPECT_EQ(results.skippedUniqueSize, 0);  // a recorded path elsewhere has its size
        // When x1 is unchanged, it is hashed along with y1 and they form a set across the two
        // roots. When it has changed, y1 is hashed alone and no set results.
        EXPECT_EQ(results.filesToHash, c.changeRecordedFile ? 1 : 2);
        EXPECT_EQ(databaseSets(), sorted(c.sets));
    }
}

}  // namespace geminor::test

namespace geminor::test {

// The settings window stores patterns as they are typed, half-typed ones
// included. An invalid regular expression matches nothing and a runaway one is
// bounded by the match limits: the scan finishes and keeps the files.
TEST_F(ScanDriver, HalfTypedAndRunawayPatternsLeaveTheScanToFinish)
{
    const auto bytes = randomBytes(1000, 21);
    // Sixty letters "a" followed by "b" make the nested repetition fail at the end, after trying
    // the many ways to divide the run. Each further letter multiplies that work, so without a
    // limit the match would not end in useful time.
    const std::string longName = std::string(60, 'a') + "b";
    write(longName, bytes);
    write("copy", bytes);
    // One invalid pattern, one runaway pattern, and both together with an ordinary one. The last
    // set shows that a bad pattern does not upset its neighbours; neither file name starts with a
    // dot, so nothing is excluded there either.
    const std::vector<std::vector<std::string>> patternSets = {{"/[a"}, {"/(a+)+$/"}, {"/[a", "/(a+)+$/", ".*"}};
    for (const auto& patterns : patternSets) {
        SCOPED_TRACE(::testing::PrintToString(patterns));
        // The request is built by hand because scan() offers no way to pass exclude patterns.
        // Records are kept between the rounds, so the second and third are rescans of the same two
        // files.
        auto request = scanRequest({ScanRoot{tree.string()}}, scanPreferences);
        request.excludePatterns = patterns;
        const auto start = std::chrono::steady_clock::now();
        const auto results = SourceManager::runScan(request, *services);
        onQueue([] {});
        // A generous bound, meant to tell a limited match from an endless one and not to measure
        // speed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(results.totalFiles, 2);
        EXPECT_EQ(results.matchedFiles, 2);
        EXPECT_EQ(databaseSets(), sorted({{file("copy"), file(longName)}}));
    }
}

}  // namespace geminor::test
