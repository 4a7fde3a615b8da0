/*
 * Runs a file event stream over a temporary folder and checks which events real file operations
 * produce. The fixture's callback stores each batch under a mutex and wakes the test, which waits
 * until a path has an event with the wanted flags. Absence is judged from the events gathered so
 * far, so those tests first wait for something that must arrive. The stream has to be gone before
 * the fixture's mutex and batches are, which TearDown sees to.
 */
#include "platform/FileEventStream.h"

#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>

namespace flag = geminor::platform::FileEventFlag;
using geminor::platform::FileEvent;
using geminor::platform::FileEventStream;
using geminor::platform::SerialQueue;
using geminor::testing::TempFolder;
using geminor::testing::writeFile;

namespace {

// A stream over one temporary folder whose batches are collected for the test.
class FileEventStreamTest : public ::testing::Test {
protected:
    void startStream(double latency = 0.05) { startStream({root}, {}, latency); }
    void startStream(const std::vector<std::string>& roots, FileEventStream::Scope scope, double latency = 0.05)
    {
        std::string error;
        // Batches are stored whole, not flattened, so that a test can count them. The callback
        // takes the mutex because the test thread reads the same list while events arrive.
        stream = FileEventStream::create(roots, std::move(scope), latency, queue,
            [this](const std::vector<FileEvent>& events) {
                std::lock_guard lock(mutex);
                batches.push_back(events);
                changed.notify_all();
            },
            &error);
        ASSERT_TRUE(stream) << error;
        stream->start();
    }

    // Waits until an event for `path` carrying all of `flags` has arrived.
    bool waitForEvent(const std::string& path, std::uint32_t flags, double seconds = geminor::testing::kPatience)
    {
        // The predicate is tested before the first sleep, so an event that came before this call
        // counts too. The mutex is released during the sleep, which lets the callback add batches.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return hasEvent(path, flags); });
    }

    // The caller must hold the mutex. This takes no lock because waitForEvent calls it with the
    // mutex already held, and std::mutex cannot be locked twice by one thread. All wanted flags
    // must be in one event: itemCreated in one and itemIsFile in another do not match.
    bool hasEvent(const std::string& path, std::uint32_t flags) const
    {
        for (const auto& batch : batches)
            for (const auto& event : batch)
                if (event.path == path && (event.flags & flags) == flags)
                    return true;
        return false;
    }

    // The flags of every event for `path` so far, or-ed together.
    std::uint32_t flagsFor(const std::string& path)
    {
        // Locks for itself, so it must not be called while the mutex is held.
        std::lock_guard lock(mutex);
        std::uint32_t all = 0;
        for (const auto& batch : batches)
            for (const auto& event : batch)
                if (event.path == path)
                    all |= event.flags;
        return all;
    }

    // Drops the events gathered so far, so that flagsFor afterwards speaks only of what follows.
    void forget()
    {
        std::lock_guard lock(mutex);
        batches.clear();
    }

    // Declaration order matters here: root is built from folder, and the stream uses the queue, so
    // each comes after what it needs and is destroyed before it.
    TempFolder folder{"geminor-events"};
    std::string root = folder / "root";
    SerialQueue queue{"test.fileevents"};
    std::unique_ptr<FileEventStream> stream;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<FileEvent>> batches;

    void SetUp() override { std::filesystem::create_directories(root); }
    // The mutex, condition and batches are declared after the stream and would be destroyed first.
    // Resetting the stream here ends it while its callback's targets still exist.
    void TearDown() override { stream.reset(); }
};

TEST_F(FileEventStreamTest, ChangesAreReportedWithTheirKind)
{
    writeFile(root + "/existing", "x");
    std::filesystem::create_directories(root + "/emptyDir");
    startStream();

    // A change of mode or of an attribute must not look like a change of content, so the chmod and
    // xattr cases forbid all four of these.
    constexpr std::uint32_t kContentKinds = flag::itemCreated | flag::itemRemoved | flag::itemModified | flag::itemRenamed;
    struct Case {
        const char* name;
        std::function<void()> act;
        std::string path;
        std::uint32_t expected;
        std::uint32_t forbidden;
    };
    // The cases form one sequence and cannot be reordered: "new" is created, renamed to "renamed"
    // and then removed, and the root is removed and made again before a file is created in it. One
    // rename gives an event for each of its two names, so "rename new name" does nothing itself
    // and waits for the second event of the case before it.
    const std::vector<Case> cases{
        {"create file", [&] { writeFile(root + "/new", ""); }, root + "/new", flag::itemCreated | flag::itemIsFile, 0},
        {"write file", [&] { writeFile(root + "/existing", "more"); }, root + "/existing", flag::itemModified, 0},
        {"chmod", [&] { ::chmod((root + "/existing").c_str(), 0600); }, root + "/existing", flag::itemInodeMetaMod,
            kContentKinds},
        {"set xattr", [&] { ::setxattr((root + "/existing").c_str(), "user.geminor", "1", 1, 0); },
            root + "/existing", flag::itemInodeMetaMod, kContentKinds},
        {"make folder", [&] { std::filesystem::create_directory(root + "/dir"); }, root + "/dir",
            flag::itemCreated | flag::itemIsDir, 0},
        {"rename old name", [&] { std::filesystem::rename(root + "/new", root + "/renamed"); }, root + "/new",
            flag::itemRenamed, 0},
        {"rename new name", [] {}, root + "/renamed", flag::itemRenamed, 0},
        {"remove file", [&] { std::filesystem::remove(root + "/renamed"); }, root + "/renamed", flag::itemRemoved, 0},
        {"remove folder", [&] { std::filesystem::remove(root + "/emptyDir"); }, root + "/emptyDir",
            flag::itemRemoved | flag::itemIsDir, 0},
        {"remove the root", [&] { std::filesystem::remove_all(root); }, root, flag::rootChanged, 0},
        {"make the root again", [&] { std::filesystem::create_directory(root); }, root,
            flag::rootReturned | flag::mustScanSubDirs | flag::itemIsDir, 0},
        {"create file in the new root", [&] { writeFile(root + "/again", ""); }, root + "/again",
            flag::itemCreated | flag::itemIsFile, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // flagsFor joins everything since the last forget, and "write file" has already put
        // itemModified on the same path that chmod touches. Other cases keep the old events,
        // because "rename new name" may find its event already delivered.
        if (c.forbidden)
            forget();
        c.act();
        ASSERT_TRUE(waitForEvent(c.path, c.expected)) << std::hex << flagsFor(c.path);
        EXPECT_EQ(flagsFor(c.path) & c.forbidden, 0u) << std::hex << flagsFor(c.path);
    }
}

TEST_F(FileEventStreamTest, EventsWithinTheLatencyComeInOneBatch)
{
    startStream(1.0);  // far longer than the writes take, even on a busy machine
    for (int i = 0; i < 20; ++i)
        writeFile(root + "/f" + std::to_string(i), "x");
    ASSERT_TRUE(waitForEvent(root + "/f19", flag::itemCreated));
    // f19 is the last file written. The extra 100 ms gives a second batch, if there were one, time
    // to arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mutex);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(hasEvent(root + "/f0", flag::itemCreated));
}

TEST_F(FileEventStreamTest, NewAndMovedFoldersAreWatched)
{
    startStream();
    const auto before = stream->watchCount();
    // Made faster than the stream can add watches: what it finds in a new
    // folder is reported as created.
    std::filesystem::create_directories(root + "/a/b/c");
    writeFile(root + "/a/b/c/file", "1");
    ASSERT_TRUE(waitForEvent(root + "/a/b/c/file", flag::itemCreated));
    // Each folder takes one watch, so a, b and c add three. Files add none.
    EXPECT_EQ(stream->watchCount(), before + 3);

    writeFile(root + "/a/b/c/file", "2");
    ASSERT_TRUE(waitForEvent(root + "/a/b/c/file", flag::itemModified)) << "the deepest new folder is watched";

    std::filesystem::rename(root + "/a", root + "/z");
    ASSERT_TRUE(waitForEvent(root + "/z", flag::itemRenamed));
    writeFile(root + "/z/b/c/file", "3");
    EXPECT_TRUE(waitForEvent(root + "/z/b/c/file", flag::itemModified)) << "events below a moved folder use its new path";
    // The move must carry the three watches along: a higher count would mean that folders were
    // watched twice, a lower one that some were lost.
    EXPECT_EQ(stream->watchCount(), before + 3);
}

TEST_F(FileEventStreamTest, AShallowRootReportsItsOwnEntriesAndWatchesNewFoldersUnlessExcluded)
{
    // The folder as a source folder with a nested source folder "nested" is
    // watched: its child "child" throughout, itself without descending.
    std::filesystem::create_directories(root + "/child/deep");
    std::filesystem::create_directories(root + "/nested");
    std::filesystem::create_directories(root + "/unwatched");
    // In the scope, the first list holds the root that is watched without descending, the second
    // the folders that are never watched. "later-nested" does not exist yet, so the exclusion must
    // also hold for folders made while the stream runs.
    startStream({root + "/child", root}, {{root}, {root + "/nested", root + "/later-nested"}});
    EXPECT_EQ(stream->watchCount(), 3u) << "child, child/deep and the folder itself";

    writeFile(root + "/direct.jpg", "x");
    EXPECT_TRUE(waitForEvent(root + "/direct.jpg", flag::itemCreated));
    writeFile(root + "/child/deep/a.jpg", "x");
    EXPECT_TRUE(waitForEvent(root + "/child/deep/a.jpg", flag::itemCreated));

    std::filesystem::create_directories(root + "/later");
    EXPECT_TRUE(waitForEvent(root + "/later", flag::itemCreated | flag::itemIsDir));
    writeFile(root + "/later/b.jpg", "x");
    EXPECT_TRUE(waitForEvent(root + "/later/b.jpg", flag::itemCreated));

    // The new folder is itself an entry of the watched root, so its creation is reported although
    // nothing inside it will be.
    std::filesystem::create_directories(root + "/later-nested");
    EXPECT_TRUE(waitForEvent(root + "/later-nested", flag::itemCreated | flag::itemIsDir));
    writeFile(root + "/later-nested/c.jpg", "x");
    writeFile(root + "/nested/d.jpg", "x");
    writeFile(root + "/unwatched/e.jpg", "x");
    // Written last and directly in the watched root. Once its event is here, events for the three
    // files before it would have had their turn, so their absence means something.
    writeFile(root + "/marker", "x");
    ASSERT_TRUE(waitForEvent(root + "/marker", flag::itemCreated));
    EXPECT_EQ(flagsFor(root + "/later-nested/c.jpg"), 0u);
    EXPECT_EQ(flagsFor(root + "/nested/d.jpg"), 0u);
    EXPECT_EQ(flagsFor(root + "/unwatched/e.jpg"), 0u) << "a folder there before is covered by its own root only";
}

TEST_F(FileEventStreamTest, ARootThatCannotBeWatchedGivesNoStream)
{
    std::string error;
    // One root exists and one does not. A single bad root must fail the whole stream, with its
    // path in the error.
    auto missing = FileEventStream::create({root, folder / "missing"}, 0.05, queue, [](const auto&) {}, &error);
    EXPECT_FALSE(missing);
    EXPECT_NE(error.find(folder / "missing"), std::string::npos) << error;
}

TEST_F(FileEventStreamTest, NoCallbackRunsAfterStop)
{
    // The callback refers to these locals, which are gone before TearDown resets the stream. That
    // is sound only if no callback runs after stop.
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    stream = FileEventStream::create({root}, 0, queue, [&](const auto&) {
        if (stopped)
            ++late;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen the window
    });
    ASSERT_TRUE(stream);
    stream->start();
    for (int i = 0; i < 50; ++i)
        writeFile(root + "/f" + std::to_string(i), "x");
    stream->stop();
    // Set only once stop has returned, so a callback that stop was still waiting for is not
    // counted as late.
    stopped = true;
    // The queue is serial, so this empty job runs after anything queued before it. A late callback
    // would have been counted by the time late is read.
    queue.sync([] {});
    EXPECT_EQ(late.load(), 0);
}

}  // namespace
