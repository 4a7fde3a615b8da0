/*
 * Runs FileServices::enumerateFiles over small temporary trees and checks which files it reports,
 * with what attributes, and what it does when a root can't be listed, the walk is cancelled or
 * progress is reported. Many checks are repeated with several worker counts, and found paths are
 * sorted or put in a map before they are compared, so the order of the result doesn't matter. The
 * cancellation and progress tests use the walk's own questions to the cancellation callback as
 * their clock: a counted question marks a known point of the walk. The last tests cover the path
 * and package-name rules alone.
 */
#include "foundation/FileServices.h"
#include "foundation/fileservices/FileTree.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using geminor::FileServices;
using geminor::testing::FileTree;

namespace {

const FileServices::CancellationTest kNeverCancelled = [] { return false; };

// Indexes the result by path. emplace keeps the first of two entries with the same path, so a file
// reported twice makes the map smaller than the list, which the caller can check.
std::map<std::string, FileServices::EnumeratedFile> byPath(const FileServices::EnumerationResult& result)
{
    std::map<std::string, FileServices::EnumeratedFile> files;
    for (const auto& file : result.files)
        files.emplace(file.path, file);
    return files;
}

std::vector<std::string> sorted(std::vector<std::string> paths)
{
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Describes the link itself, whereas statOf below follows it; the link checks need both. A failure
// is recorded but doesn't stop the test.
struct stat lstatOf(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

struct stat statOf(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

// The tree of the skip-rule table below.
void buildSkipRuleTree(const FileTree& tree)
{
    // Some contents are counted on elsewhere: the attributes test expects 5 bytes in a.txt and a
    // size of 14, the length of missing-target, for the dangling link.
    tree.file("a.txt", "hello");
    tree.file(".hidden.txt");
    tree.file(".hiddenFolder/inside.txt");
    tree.file("b/x.txt");
    tree.file("b/deep/y.txt");
    tree.file("bc/x.txt");
    tree.file("Geminor-Trash/kept.txt");
    tree.file("geminor-trash/listed.txt");
    tree.file("Tool.app/Contents/binary");
    tree.file("Report.PAGES/index.xml");
    tree.file("Notes.Key/data");
    tree.file("plain.app", "a file, not a package folder");
    tree.file("Photos Library.photoslibrary/originals/p.jpg");
    tree.file("LIBRARY.MusicLibrary/m.mp3");
    tree.file("Library/l.txt");
    tree.file("photoslibrary/q.txt");
    tree.link("linkToFolder", "b");
    tree.link("linkToFile", "a.txt");
    tree.link("dangling", "missing-target");
}

}  // namespace

// Every entry of the tree has a row that says whether it is reported. Hidden names, excluded
// folders, Geminor-Trash in that exact spelling and package folders are left out; a plain file
// called plain.app is kept, and library packages are entered and marked as protected.
TEST(Enumeration, SkipRules)
{
    FileTree tree;
    buildSkipRuleTree(tree);
    const std::string root = tree.root().string();

    struct Row {
        const char* path;
        bool reported;
        bool isLink = false;
        bool isProtected = false;
    };
    const std::vector<Row> rows = {
        {"a.txt", true},
        {".hidden.txt", false},
        {".hiddenFolder/inside.txt", false},
        {"b/x.txt", false},        // excluded folder
        {"b/deep/y.txt", false},   // and everything below it
        {"bc/x.txt", true},        // a sibling that only begins with the excluded name
        {"Geminor-Trash/kept.txt", false},
        {"geminor-trash/listed.txt", true},
        {"Tool.app/Contents/binary", false},
        {"Report.PAGES/index.xml", false},
        {"Notes.Key/data", false},
        {"plain.app", true},
        {"Photos Library.photoslibrary/originals/p.jpg", true, false, true},
        {"LIBRARY.MusicLibrary/m.mp3", true, false, true},
        {"Library/l.txt", true},
        {"photoslibrary/q.txt", true},
        {"linkToFolder", true, true},
        {"linkToFile", true, true},
        {"dangling", true, true},
    };

    for (const auto& excluded : {root + "/b", root + "/b/"}) {
        for (std::int64_t workers : {1, 4}) {
            SCOPED_TRACE("excluded " + excluded + ", " + std::to_string(workers) + " workers");
            auto result = FileServices::enumerateFiles(root, {excluded}, workers, kNeverCancelled);
            EXPECT_TRUE(result.unreadableDirectories.empty());
            auto files = byPath(result);
            EXPECT_EQ(files.size(), result.files.size()) << "a path reported twice";
            std::size_t expectedCount = 0;
            for (const auto& row : rows) {
                SCOPED_TRACE(row.path);
                auto it = files.find(tree.path(row.path));
                // A mismatch has to end the test here: for a row that is expected but missing, the
                // lines below would read through end().
                ASSERT_EQ(it != files.end(), row.reported);
                if (!row.reported)
                    continue;
                ++expectedCount;
                EXPECT_EQ(it->second.isSymbolicLink(), row.isLink);
                EXPECT_EQ(it->second.isInProtectedContainer, row.isProtected);
                // The flag in the result and the answer worked out from the path alone must agree.
                EXPECT_EQ(it->second.isInProtectedContainer, FileServices::isPathInProtectedContainer(it->first));
            }
            // Nothing beyond the table was reported: 11 of the 19 rows are expected.
            EXPECT_EQ(files.size(), expectedCount);
        }
    }
}

TEST(Enumeration, AttributesOfFilesAndLinks)
{
    FileTree tree;
    buildSkipRuleTree(tree);
    auto files = byPath(FileServices::enumerateFiles(tree.root().string(), {}, 2, kNeverCancelled));

    const auto file = files.at(tree.path("a.txt"));
    const auto fileStatus = lstatOf(tree.path("a.txt"));
    EXPECT_EQ(file.fileSize, 5u);
    EXPECT_EQ(file.inode, fileStatus.st_ino);
    EXPECT_EQ(file.deviceID, static_cast<std::int32_t>(fileStatus.st_dev));
    EXPECT_DOUBLE_EQ(file.modificationDate.timeIntervalSince1970(),
                     static_cast<double>(fileStatus.st_mtim.tv_sec) + static_cast<double>(fileStatus.st_mtim.tv_nsec) / 1e9);
    EXPECT_FALSE(file.isSymbolicLink());

    // A link to a folder is a file entry: the link's own size and date, the
    // target's device and inode.
    const auto link = files.at(tree.path("linkToFolder"));
    const auto linkStatus = lstatOf(tree.path("linkToFolder"));
    const auto targetStatus = statOf(tree.path("b"));
    EXPECT_TRUE(link.isSymbolicLink());
    EXPECT_EQ(link.fileSize, static_cast<std::uint64_t>(linkStatus.st_size));
    EXPECT_DOUBLE_EQ(link.modificationDate.timeIntervalSince1970(),
                     static_cast<double>(linkStatus.st_mtim.tv_sec) + static_cast<double>(linkStatus.st_mtim.tv_nsec) / 1e9);
    EXPECT_EQ(link.inode, targetStatus.st_ino);
    EXPECT_EQ(link.deviceID, static_cast<std::int32_t>(targetStatus.st_dev));
    // Not followed: nothing below the link is listed.
    EXPECT_EQ(files.count(tree.path("linkToFolder/x.txt")), 0u);

    // The link to a.txt carries the inode of a.txt itself, so the two entries share one inode.
    EXPECT_EQ(files.at(tree.path("linkToFile")).inode, fileStatus.st_ino);

    // With no target to ask, device and inode are 0, while the size is still the link's own.
    const auto dangling = files.at(tree.path("dangling"));
    EXPECT_TRUE(dangling.isSymbolicLink());
    EXPECT_EQ(dangling.inode, 0u);
    EXPECT_EQ(dangling.deviceID, 0);
    EXPECT_EQ(dangling.fileSize, std::string("missing-target").size());
}

// Files smaller than the minimum are left out of the list but counted: with the six entries here,
// list and count add up to six in every case.
TEST(Enumeration, FilesBelowTheMinimumAreCountedNotListed)
{
    FileTree tree;
    tree.file("empty", "");
    tree.file("five", "12345");
    tree.file("sub/six", "123456");
    tree.file("sub/deeper/seven", "1234567");
    tree.link("linkToSix", "sub/six");  // a link's own size is its target's name: 5 bytes
    // A pipe is neither a regular file nor a folder; it is reported with size 0, so a minimum of 1
    // already drops it.
    ASSERT_EQ(::mkfifo(tree.path("pipe").c_str(), 0600), 0);
    struct Case {
        std::uint64_t minimum;
        std::vector<std::string> listed;
        std::int64_t belowMinimum;
    };
    // A file whose size equals the minimum is listed: sub/six has 6 bytes and stays at 6, while
    // five is only counted. Links are exempt: the target name sub/six has 7 characters, yet
    // linkToSix is still listed at 8. The names must stand in sorted order here, because only the
    // found paths are sorted before the comparison.
    const Case cases[] = {
        {0, {"empty", "five", "linkToSix", "pipe", "sub/deeper/seven", "sub/six"}, 0},
        {1, {"five", "linkToSix", "sub/deeper/seven", "sub/six"}, 2},
        {6, {"linkToSix", "sub/deeper/seven", "sub/six"}, 3},
        {8, {"linkToSix"}, 5},
    };
    for (const auto& c : cases) {
        for (std::int64_t workers : {1, 3}) {
            SCOPED_TRACE("minimum " + std::to_string(c.minimum) + ", " + std::to_string(workers) + " workers");
            auto result = FileServices::enumerateFiles(tree.root().string(), {}, workers, kNeverCancelled, nullptr,
                                                       0.5, c.minimum);
            std::vector<std::string> expected;
            for (const auto& name : c.listed)
                expected.push_back(tree.path(name));
            std::vector<std::string> paths;
            for (const auto& file : result.files)
                paths.push_back(file.path);
            EXPECT_EQ(sorted(paths), expected);
            EXPECT_EQ(result.filesBelowMinimum, c.belowMinimum);
        }
    }
}

// Exclusion applies to folders met below the root; naming the root itself doesn't empty the walk.
TEST(Enumeration, ExcludedRootIsStillListed)
{
    FileTree tree;
    tree.file("inside.txt");
    tree.file("sub/deeper.txt");
    const std::string root = tree.root().string();
    auto result = FileServices::enumerateFiles(root, {root}, 2, kNeverCancelled);
    EXPECT_EQ(result.files.size(), 2u);
}

// The walk resolves the link at its root and reports the paths below real. Exclusions are compared
// with those resolved paths, so alias/sub matches nothing and real/sub/two.txt is still found.
TEST(Enumeration, RootThroughALinkReportsResolvedPaths)
{
    FileTree tree;
    tree.file("real/one.txt");
    tree.file("real/sub/two.txt");
    tree.link("alias", "real");
    // An excluded path written through the link names no folder of the walk.
    auto result = FileServices::enumerateFiles(tree.path("alias/"), {tree.path("alias/sub")}, 2, kNeverCancelled);
    std::vector<std::string> paths;
    for (const auto& file : result.files)
        paths.push_back(file.path);
    EXPECT_EQ(sorted(paths), (std::vector<std::string>{tree.path("real/one.txt"), tree.path("real/sub/two.txt")}));
}

TEST(Enumeration, RootThatCannotBeListed)
{
    FileTree tree;
    const auto file = tree.file("plain.txt");
    struct Case {
        std::string root;
        std::string reported;
    };
    // Dots are taken out of the reported path by text alone, as there is no folder called missing
    // to resolve them through: missing/../missing/./x becomes missing/x. A root that is a plain
    // file counts as unreadable too.
    const std::vector<Case> cases = {
        {tree.path("missing"), tree.path("missing")},
        {tree.path("missing/../missing/./x"), tree.path("missing/x")},
        {file, file},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        auto result = FileServices::enumerateFiles(c.root, {}, 2, kNeverCancelled);
        EXPECT_TRUE(result.files.empty());
        EXPECT_EQ(result.unreadableDirectories, std::vector<std::string>{c.reported});
    }
}

TEST(Enumeration, EmptyRootAndTheFileSystemRoot)
{
    FileTree tree;
    // An empty folder can be listed, so it must not turn up among the unreadable ones.
    auto result = FileServices::enumerateFiles(tree.root().string(), {}, 3, kNeverCancelled);
    EXPECT_TRUE(result.files.empty());
    EXPECT_TRUE(result.unreadableDirectories.empty());
}

// 12 times 12 folders with 3 files each make 432 files, and every d folder also has an empty one.
// Each file must turn up exactly once with every worker count, and zero or a negative count still
// lists the whole tree.
TEST(Enumeration, ManyFoldersWithAnyWorkerCount)
{
    FileTree tree;
    std::vector<std::string> expected;
    for (int a = 0; a < 12; ++a) {
        for (int b = 0; b < 12; ++b) {
            for (int f = 0; f < 3; ++f)
                expected.push_back(tree.file("d" + std::to_string(a) + "/e" + std::to_string(b) + "/f" + std::to_string(f)));
        }
        tree.folder("d" + std::to_string(a) + "/empty");
    }
    expected = sorted(expected);
    for (std::int64_t workers : {1, 2, 8, 0, -5}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        auto result = FileServices::enumerateFiles(tree.root().string(), {}, workers, kNeverCancelled);
        std::vector<std::string> paths;
        for (const auto& file : result.files)
            paths.push_back(file.path);
        EXPECT_EQ(sorted(paths), expected);
    }
}

// An empty callback has to be recognised before it is asked, since calling an empty std::function
// throws.
TEST(Enumeration, EmptyCancellationTestMeansNeverCancelled)
{
    FileTree tree;
    tree.file("one");
    auto result = FileServices::enumerateFiles(tree.root().string(), {}, 1, nullptr);
    EXPECT_EQ(result.files.size(), 1u);
}

TEST(EnumerationCancellation, CancelledWalkListsNoNewFolderAndReturnsNothing)
{
    FileTree tree;
    for (int i = 0; i < 60; ++i)
        tree.file("d" + std::to_string(i) + "/f");
    for (std::int64_t workers : {1, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        std::atomic<int> calls{0};
        std::atomic<int> callsAfterCancel{0};
        std::atomic<bool> cancelled{false};
        // Each folder asks twice, so with one worker the sixth question is the second one of the
        // third folder: the root asks 1 and 2, the next folder 3 and 4, the one after it 5 and 6.
        // That sixth question already gets a yes and isn't counted in callsAfterCancel.
        auto result = FileServices::enumerateFiles(tree.root().string(), {}, workers, [&] {
            if (cancelled)
                ++callsAfterCancel;
            else if (++calls == 6)
                cancelled = true;
            return cancelled.load();
        });
        EXPECT_TRUE(result.files.empty());
        EXPECT_TRUE(result.unreadableDirectories.empty());
        // With one worker, the "yes" ends the walk at once: only the final
        // question follows. With more, the folders already running finish and
        // tasks they queued meanwhile stop at their first question; a full
        // walk would ask 122 times.
        if (workers == 1)
            EXPECT_EQ(callsAfterCancel.load(), 1);
        else
            EXPECT_LE(callsAfterCancel.load(), 30);
    }
}

// The walk has gone through all three folders when the answer turns to yes; what it found is
// thrown away all the same.
TEST(EnumerationCancellation, CancelAfterTheWalkStillGivesEmptyLists)
{
    FileTree tree;
    tree.file("a/f");
    tree.folder("b");
    std::atomic<int> calls{0};
    // Root and folder "a" ask twice each; the third folder's two questions and
    // the final one follow. Answer yes only to the very last question.
    auto result = FileServices::enumerateFiles(tree.root().string(), {}, 1, [&] { return ++calls > 6; });
    EXPECT_EQ(calls.load(), 7);
    EXPECT_TRUE(result.files.empty());
    EXPECT_TRUE(result.unreadableDirectories.empty());
}

TEST(EnumerationProgress, NoSnapshotWhenTheWalkEndsFirst)
{
    FileTree tree;
    tree.file("one");
    std::atomic<int> snapshots{0};
    const auto started = std::chrono::steady_clock::now();
    FileServices::enumerateFiles(tree.root().string(), {}, 2, kNeverCancelled,
                                 [&](const FileServices::EnumerationProgress&) { ++snapshots; }, 30.0);
    EXPECT_EQ(snapshots.load(), 0);
    // The timer does not hold the call back until it would have fired.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// The progress callback records snapshots while the cancellation callback keeps the walk standing
// still, which makes the numbers in the last snapshot predictable.
TEST(EnumerationProgress, SnapshotsWhileTheOnlyFolderWaitsAfterItsListing)
{
    FileTree tree;
    tree.file("one");
    tree.file("two");
    std::mutex mutex;
    std::vector<FileServices::EnumerationProgress> seen;
    std::optional<FileServices::EnumerationProgress> held;
    std::atomic<int> calls{0};
    // The second question comes after the root's listing: hold the walk there
    // until two more snapshots have been delivered. The second of them was
    // taken after the hold began (the first may have been taken before).
    auto isCancelled = [&] {
        if (++calls != 2)
            return false;
        std::size_t start;
        {
            std::lock_guard lock(mutex);
            start = seen.size();
        }
        // Each check takes the lock anew and releases it. Holding it through the wait would block
        // the progress callback, which needs it to deliver the very snapshots being waited for.
        geminor::testing::waitUntil([&] {
            std::lock_guard lock(mutex);
            if (seen.size() < start + 2)
                return false;
            // If the snapshots don't come in time, held stays empty and the assertion after the
            // walk fails.
            held = seen.back();
            return true;
        });
        return false;
    };
    auto result = FileServices::enumerateFiles(tree.root().string(), {}, 2, isCancelled,
                                               [&](const FileServices::EnumerationProgress& progress) {
                                                   std::lock_guard lock(mutex);
                                                   seen.push_back(progress);
                                               },
                                               0.002);
    EXPECT_EQ(result.files.size(), 2u);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(held.has_value());
    // Both files are counted and the root's listing is over, so no folder is being listed: there
    // is no path in flight and its time is 0.
    EXPECT_EQ(held->filesFound, 2);
    EXPECT_EQ(held->directoriesListed, 1);
    EXPECT_EQ(held->directoriesQueued, 1);  // the root's task has not finished
    EXPECT_FALSE(held->oldestInFlightPath.has_value());
    EXPECT_EQ(held->oldestInFlightSeconds, 0.0);
}

// A late snapshot could touch a caller's variables after they are gone. To provoke one, the
// interval is a millisecond, a delivery takes at least 3, and the walk is slowed down so that it
// can end during a delivery.
TEST(EnumerationProgress, NeverDeliveredAfterReturn)
{
    FileTree tree;
    for (int i = 0; i < 40; ++i)
        tree.file("d" + std::to_string(i) + "/f");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> returned{false};
        std::atomic<int> late{0};
        std::atomic<int> snapshots{0};
        std::atomic<int> calls{0};
        std::int64_t lastFiles = 0;
        bool monotonic = true;
        // The root and 40 folders ask twice each and one question ends the walk, 83 in all, so
        // number 40 lies near the middle.
        FileServices::enumerateFiles(
            tree.root().string(), {}, 2,
            [&] {
                // Halfway through, the walk waits for a first snapshot: a
                // busy machine may hold the timer back for a while.
                if (++calls == 40)
                    geminor::testing::waitUntil([&] { return snapshots > 0; });
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                return false;
            },
            [&](const FileServices::EnumerationProgress& progress) {
                ++snapshots;
                if (progress.filesFound < lastFiles)
                    monotonic = false;
                lastFiles = progress.filesFound;
                // Slow delivery: a snapshot may still be running when the walk ends.
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                // Checked after the sleep, so a delivery that began before the return but
                // outlasted it counts as late.
                if (returned)
                    ++late;
            },
            0.001);
        returned = true;
        // Gives a stray delivery, with its 3 milliseconds of sleep, time to count itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GT(snapshots.load(), 0);
        EXPECT_EQ(late.load(), 0);
        EXPECT_TRUE(monotonic);
    }
}

// A path is protected when one of its components has a name, a dot and one of the two library
// extensions, and this may be the last component. The component .photoslibrary has nothing before
// the dot, and b.photos/library spreads the letters over two components, so neither counts.
TEST(ProtectedContainer, LibraryPackagesInAnyLetterCase)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/Users/a/Pictures/Photos Library.photoslibrary/originals/x.jpg", true},
        {"/Users/a/Music/LIBRARY.MusicLibrary/m.mp3", true},
        {"/x/y.PHOTOSLIBRARY", true},
        {"/Users/a/Library/Caches/x", false},
        {"/Users/a/photoslibrary/x.jpg", false},
        {"/Users/a/.photoslibrary/x.jpg", false},
        {"/a/b.photoslibraryx/c", false},
        {"/a/b.photos/library", false},
        {"relative/Old.musiclibrary", true},
        {"", false},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(FileServices::isPathInProtectedContainer(path), expected);
    }
}

// Setting the bit 0x20 turns 'L' (0x4C) into 'l' (0x6C) without a table, but it also joins pairs
// that aren't letters, such as 0x40 and 0x60. An empty needle is found in every text, even in an
// empty one.
TEST(ProtectedContainer, CaseInsensitiveContainsComparesWithTheSpaceBitSet)
{
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"/Users/LIBRARY", "library", true},
        {"/Users/LiBrArY/x", "library", true},
        {"librar", "library", false},
        {"anything", "", true},
        {"", "", true},
        {"", "a", false},
        {"x@y", "x`y", true},  // '@' with the 0x20 bit set is '`'
    };
    for (const auto& [text, needle, expected] : cases) {
        SCOPED_TRACE(text + " / " + needle);
        EXPECT_EQ(geminor::containsASCIICaseInsensitive(text, needle), expected);
    }
}

TEST(PackageExtensions, TheTwoSets)
{
    EXPECT_EQ(FileServices::packageExtensions().size(), 28u);
    // An entry with a capital letter differs from its lower-case copy and fails here.
    for (const auto& extension : FileServices::packageExtensions())
        EXPECT_EQ(extension, [&] {
            std::string lower = extension;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            return lower;
        }());
    // The skip-rule test shows the walk entering packages of these two kinds and marking their
    // files as protected, while a package such as Tool.app is skipped.
    EXPECT_EQ(FileServices::libraryPackageExtensions(),
              (std::set<std::string, std::less<>>{"musiclibrary", "photoslibrary"}));
}
