/*
 * Checks how discovery turns a list of roots into listed files, and which roots it reports as
 * failed so that their recorded files are kept. The fixture's discover() builds a request and runs
 * discoverRoots against the fixture's own cache. Local roots are real folders and files in a
 * temporary folder, while NAS roots get their listing from agentListing, a function that the tests
 * script and must set before calling discover(). Progress goes through the main executor, so
 * delivered() runs the executor's pending work before it returns what arrived. Two tests pass a
 * listing on to the steps after it, markRepeatedPaths and filterDiscoveredFiles. The last test
 * drives the progress reporter alone, with a clock it moves by hand.
 */
#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ScanTestSupport.h"
#include "foundation/LogManager.h"
#include "platform/MainExecutor.h"
#include "scan/database/ScanCache.h"
#include "scan/engine/ScanStages.h"
#include "support/TestFiles.h"
#include "support/Unprivileged.h"

namespace geminor::test {

using SourceManager::Discovery;
using SourceManager::DiscoveryRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

namespace fs = std::filesystem;

// A folder's entries come back in no fixed order, so paths are sorted before a test compares them
// with a literal list.
std::vector<std::string> sortedPaths(const Discovery& discovery)
{
    std::vector<std::string> paths;
    for (const auto& file : discovery.files)
        paths.push_back(file.path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// googletest builds a new fixture object for each test, so the folder, cache, agent and collected
// progress start fresh. The main executor is the one thing shared between tests, which is why both
// SetUp and TearDown empty it.
class EnumerationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops what an earlier test left queued, then makes this thread the main one so that
        // delivered() can run the queue here.
        platform::MainExecutor::shared().discardAll();
        platform::MainExecutor::shared().bindToCurrentThread();
    }
    // The progress callback captures this fixture. A post still queued after the test would write
    // into a destroyed `posted`, so the queue is emptied first.
    void TearDown() override { platform::MainExecutor::shared().discardAll(); }

    std::string path(const std::string& relative) const { return (folder / relative).string(); }

    // `count` recorded files under `root` in the cache.
    void recordUnder(const std::string& root, int count)
    {
        // The "gone" files exist only as cache records and are never created on disk, so no
        // listing can find them. The identifiers start at A0 on each call: a second call without
        // clearing the cache would use the same ones again.
        for (int i = 0; i < count; ++i)
            cache.addAsset("A" + std::to_string(i), "f", {}, std::nullopt, root + "/gone" + std::to_string(i), 10,
                           platform::Date(1.0), false, false);
    }

    // Runs one discovery on the calling thread and returns its result. Progress is only queued at
    // that point; a test that wants to see it calls delivered() afterwards.
    Discovery discover(std::vector<ScanRoot> roots, std::uint64_t minimumFileSize = 0,
                       SourceManager::StopTest shouldStop = nullptr)
    {
        DiscoveryRequest request;
        request.roots = std::move(roots);
        request.minimumFileSize = minimumFileSize;
        request.shouldStop = std::move(shouldStop);
        request.progress = [this](const ScanProgressInfo& info) { posted.push_back(info); };
        request.startTime = platform::monotonicSeconds();
        // A fixed start date, unrelated to the clock, lets tests compare whole ScanProgressInfo
        // values.
        request.startedAt = platform::Date(42.0);
        request.discoverThroughHelper = agentListing;
        return SourceManager::discoverRoots(request, cache);
    }

    // Everything posted since the test began, not just since the last call, because `posted` is
    // never cleared.
    std::vector<ScanProgressInfo> delivered()
    {
        platform::MainExecutor::shared().runPending();
        return posted;
    }

    TempFolder folder;
    ScanCache cache;
    SourceManager::DiscoverThroughHelper agentListing;  // the NAS roots' listing; empty: no agent
    std::vector<ScanProgressInfo> posted;
};

}  // namespace

// The decision behind the empty-listing guard, without any file system. A returned detail means
// the listing is not to be believed, and nullopt means it is. Missing entries stand for a folder
// that could not be listed, which differs from a folder listed as having no entries.
TEST(EmptyListingFailure, Table)
{
    using Entries = std::optional<std::vector<std::string>>;
    struct Case {
        const char* name;
        std::size_t recorded;
        Entries entries;
        std::optional<std::string> detail;
    };
    // Doubt needs both recorded files and a reason. In the first case ".c" is hidden, so four
    // entries give "3 visible entries". An unlistable folder raises doubt with 3 files recorded
    // but not with 0, because then there is nothing to lose.
    const Case cases[] = {
        {"visible entries and recorded files", 12, Entries({"a", "b", ".c", "d"}), "3 visible entries"},
        {"only hidden entries", 12, Entries({".a", ".DS_Store"}), std::nullopt},
        {"empty folder", 12, Entries(std::vector<std::string>{}), std::nullopt},
        {"cannot be listed, files recorded", 3, std::nullopt, "can't be listed"},
        {"cannot be listed, nothing recorded", 0, std::nullopt, std::nullopt},
        {"visible entries, nothing recorded", 0, Entries({"a"}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SourceManager::emptyListingFailure(c.recorded, c.entries), c.detail);
    }
}

// The guard's main case from end to end: no file is listed, 12 are recorded and the folder visibly
// holds something. The rejection has to show in the result, in the log and in the activity list.
TEST_F(EnumerationTest, AListingOfOnlyFoldersAndLinksWithRecordedFilesIsRejected)
{
    const std::string root = path("photos");
    fs::create_directories(root + "/2023");
    fs::create_directories(root + "/2024");
    // The link's target does not exist, yet the link still counts as a visible entry. With 2023
    // and 2024 that makes the three in the log line, while .hidden is not counted.
    fs::create_directory_symlink("/nonexistent-target", root + "/link");
    folder.writeFile("photos/.hidden", 5);
    recordUnder(root, 12);
    LogCapture log;
    // The activity list belongs to the shared LogManager and may already hold events from other
    // tests, so the test checks that it grew by one instead of checking its size.
    const auto activitiesBefore = LogManager::shared().activityEvents().size();

    auto discovery = discover({ScanRoot{.url = root, .guardsAgainstEmptyListing = true}});

    EXPECT_THAT(discovery.files, IsEmpty());
    EXPECT_THAT(discovery.emptyListingRoots, ElementsAre(root));
    // A rejected listing is reported in both lists: as an empty listing that was not believed and
    // as a folder that could not be read.
    EXPECT_THAT(discovery.unreadableDirectories, ElementsAre(root));
    EXPECT_FALSE(discovery.stopped);
    EXPECT_TRUE(log.contains("ERROR", "Scan of 'photos' found no files, but 12 are recorded under it and the folder "
                                      "3 visible entries — treating the listing as failed and keeping them"));
    auto activities = LogManager::shared().activityEvents();
    ASSERT_EQ(activities.size(), activitiesBefore + 1);
    // The event just added is expected at the front, so the list runs from newest to oldest.
    EXPECT_EQ(activities.front().activityType, UIActivityType::accessDenied);
    EXPECT_EQ(activities.front().filePath, root);
    const std::string text = "The scan found no files here although 12 were recorded and the folder isn't empty. "
                             "Their results are kept.";
    EXPECT_EQ(activities.front().details,
              (std::map<std::string, std::string>{{"directory", "photos"}, {"error", text}}));
}

// Each case takes away one condition the guard needs: visible entries, recorded files, the guard
// flag itself, or a listing that saw no file. The root must then pass as truly empty or as
// normally listed, with nothing reported.
TEST_F(EnumerationTest, TheGuardBelievesEmptyListingsItHasNoReasonToDoubt)
{
    // `make` fills the freshly created root. The last three fields have defaults so that a case
    // spells out only what sets it apart.
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> make;
        int recorded;
        bool guarded;
        std::string recordedIn = "";  // below the root
        std::vector<std::string> nestedRoots = {};
        std::uint64_t minimumFileSize = 0;
    };
    // For instance, the third case has a visible folder and 12 records, just what the guard would
    // reject, and passes only because the guard is off. In the last case the 5-byte file is under
    // the minimum of 100, so it is missing from the files but still proves that the listing
    // worked.
    const Case cases[] = {
        {"only hidden entries", [this](const std::string&) { folder.writeFile("r/.a", 1); }, 12, true},
        {"visible folders but nothing recorded",
         [](const std::string& root) { fs::create_directories(root + "/sub"); }, 0, true},
        {"guard off", [](const std::string& root) { fs::create_directories(root + "/sub"); }, 12, false},
        {"a regular file was listed", [this](const std::string&) { folder.writeFile("r/sub/f", 1); }, 12, true},
        // The records and the only entry belong to a source folder nested in
        // the root, which has a root of its own.
        {"only a nested source folder", [this](const std::string&) { folder.writeFile("r/inner/f", 1); }, 12, true,
         "/inner", {"inner"}},
        {"a nested source folder given with a slash", [this](const std::string&) { folder.writeFile("r/inner/f", 1); },
         12, true, "/inner", {"inner/"}},
        // The listing leaves small files out of its records but still saw them.
        {"only files below the minimum size", [this](const std::string&) { folder.writeFile("r/sub/small", 5); }, 12,
         true, "", {}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = path("r");
        // The cases share the folder "r", so what the previous case made has to go before the next
        // one fills it.
        fs::remove_all(root);
        fs::create_directories(root);
        c.make(root);
        // Records left from the previous case would count for this root too, and recordUnder uses
        // the same identifiers again.
        cache.clear();
        recordUnder(root + c.recordedIn, c.recorded);
        std::vector<std::string> nested;
        // Joined as plain text so that "inner/" reaches the request with its trailing slash, which
        // is the point of that case.
        for (const auto& name : c.nestedRoots)
            nested.push_back(root + "/" + name);
        auto discovery = discover(
            {ScanRoot{.url = root, .excludeSubdirectories = nested, .guardsAgainstEmptyListing = c.guarded}},
            c.minimumFileSize);
        EXPECT_THAT(discovery.emptyListingRoots, IsEmpty());
        EXPECT_THAT(discovery.unreadableDirectories, IsEmpty());
    }
}

// The counterpart of the nested cases above: leaving out a nested source folder must not silence
// the guard for what remains of the root.
TEST_F(EnumerationTest, TheGuardCountsOnlyWhatTheListingWasToSee)
{
    // Besides a nested source folder with records of its own, the root shows
    // a visible folder and has three records of its own.
    const std::string root = path("outer");
    fs::create_directories(root + "/2024");
    folder.writeFile("outer/inner/f", 1);
    recordUnder(root + "/inner", 5);
    // Identifiers beginning with "O" keep these three records apart from A0 to A4, which
    // recordUnder has just used.
    for (int i = 0; i < 3; ++i)
        cache.addAsset("O" + std::to_string(i), "f", {}, std::nullopt, root + "/2024/gone" + std::to_string(i), 10,
                       platform::Date(1.0), false, false);
    LogCapture log;
    auto discovery = discover(
        {ScanRoot{.url = root, .excludeSubdirectories = {root + "/inner"}, .guardsAgainstEmptyListing = true}});
    EXPECT_THAT(discovery.emptyListingRoots, ElementsAre(root));
    // Five of the eight records lie under the excluded inner folder, which leaves 3. Of the two
    // visible entries, 2024 and inner, only 2024 counts, which leaves 1.
    EXPECT_TRUE(log.contains("ERROR", "Scan of 'outer' found no files, but 3 are recorded under it and the folder "
                                      "1 visible entries — treating the listing as failed and keeping them"));
}

// The root is never created, so listing it fails outright. That failure is enough to report the
// folder as unreadable, even with recorded files and the guard on.
TEST_F(EnumerationTest, ARootThatCannotBeListedIsUnreadableNeverEmpty)
{
    const std::string root = path("missing");
    recordUnder(root, 4);
    auto discovery = discover({ScanRoot{.url = root, .guardsAgainstEmptyListing = true}});
    EXPECT_THAT(discovery.files, IsEmpty());
    EXPECT_THAT(discovery.unreadableDirectories, ElementsAre(root));
    EXPECT_THAT(discovery.emptyListingRoots, IsEmpty()) << "the guard does not run when the listing reports a failure";
}

// A privileged user can read a folder whatever its mode bits say, so the scan has to run as an
// unprivileged one for mode 0000 to have an effect.
TEST_F(EnumerationTest, AFolderTheUserCannotReadIsUnreadableForAnUnprivilegedScan)
{
    // Under the system's temporary folder: the test's home is closed to
    // other users, which would make every folder unreadable to the child.
    geminor::testing::TempFolder reachable("geminor-enumeration");
    ::chmod(reachable.path().c_str(), 0755);
    const std::string root = reachable / "locked";
    // Written while the folder is still open; the mode is taken away only afterwards. The file
    // shows that an empty result comes from the refused listing and not from an empty folder.
    geminor::testing::writeFile(root + "/a.bin", "0123456789");
    ::chmod(root.c_str(), 0000);
    // The lambda's text is all that comes back from the child, so the result is packed into one
    // string and checked in this process.
    auto text = geminor::testing::runUnprivileged([&] {
        ScanCache ownCache;
        DiscoveryRequest request;
        request.roots = {ScanRoot{.url = root, .guardsAgainstEmptyListing = true}};
        auto discovery = SourceManager::discoverRoots(request, ownCache);
        // The format is file count, unreadable folders each followed by ";", then the number of
        // rejected empty listings, separated by "|". The expected "0|<root>;|0" means no files,
        // one unreadable folder and no rejection by the guard.
        std::string out = std::to_string(discovery.files.size()) + "|";
        for (const auto& folderPath : discovery.unreadableDirectories)
            out += folderPath + ";";
        return out + "|" + std::to_string(discovery.emptyListingRoots.size());
    });
    ::chmod(root.c_str(), 0755);
    // An assertion and not an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "0|" + root + ";|0");
}

// The minimum is inclusive: with 102400 as the limit, a file of 102400 bytes stays and one of
// 102399 is dropped.
TEST_F(EnumerationTest, MinimumFileSizeKeepsFilesOfExactlyTheMinimum)
{
    folder.writeFile("m/exact", 102400);
    folder.writeFile("m/smaller", 102399);
    folder.writeFile("m/empty", 0);
    // The link points at a file that is large enough, so if links were followed it would appear in
    // both results below.
    fs::create_symlink(path("m/exact"), path("m/link"));
    auto discovery = discover({ScanRoot{.url = path("m")}}, 102400);
    EXPECT_EQ(sortedPaths(discovery), (std::vector<std::string>{path("m/exact")}));

    // With a minimum of 0 no file is too small, so even the empty one is listed.
    auto everything = discover({ScanRoot{.url = path("m")}}, 0);
    EXPECT_EQ(sortedPaths(everything), (std::vector<std::string>{path("m/empty"), path("m/exact"), path("m/smaller")}))
        << "links are never files of a scan";
}

// Later steps recognise a file by device and inode and compare its size and date with the records,
// so these must agree with what stat reports for the same path.
TEST_F(EnumerationTest, ListedFilesCarryTheRootsFlagsAndTheirIdentity)
{
    folder.writeFile("p/a.bin", 3);
    LogCapture log;
    auto discovery = discover({ScanRoot{.url = path("p"), .privileged = true}});
    ASSERT_EQ(discovery.files.size(), 1u);
    const auto& file = discovery.files[0];
    struct stat status {};
    ASSERT_EQ(::stat(path("p/a.bin").c_str(), &status), 0);
    EXPECT_EQ(file.fileSize, 3u);
    EXPECT_TRUE(file.privileged);
    EXPECT_EQ(file.inode, status.st_ino);
    // The listing stores the device as a signed 32-bit number, so the value from stat is narrowed
    // the same way before comparing.
    EXPECT_EQ(file.deviceID, static_cast<std::int32_t>(status.st_dev));
    // A double holding present-day seconds since 1970 has steps of about 0.24 microseconds, so
    // nanoseconds cannot survive exactly. One microsecond of tolerance covers the rounding.
    EXPECT_NEAR(file.modificationDate.timeIntervalSince1970(),
                static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9, 1e-6);
    EXPECT_FALSE(file.remote);
    auto lines = log.linesContaining("INFO", "Enumeration of 'p' completed in ");
    ASSERT_EQ(lines.size(), 1u);
    // The duration varies from run to run, so only its form is fixed: two decimals, then the
    // number of files.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(".*completed in [0-9]+\\.[0-9][0-9]s \\(1 files total\\)"));
}

// Two different kinds of repetition in one listing: two names for one inode, and one folder listed
// twice. markRepeatedPaths must tell them apart, since the first is another path and the second is
// the same path again.
TEST_F(EnumerationTest, HardLinksAndAFolderReachedTwiceThroughALink)
{
    folder.writeFile("tree/sub/z.bin", 100);
    ASSERT_EQ(::link(path("tree/sub/z.bin").c_str(), path("tree/sub/b.bin").c_str()), 0);
    folder.writeFile("tree/sub/other.bin", 100);
    fs::create_directory_symlink(path("tree/sub"), path("alias"));

    // The second root is the same folder reached through a link: listed again.
    auto discovery = discover({ScanRoot{.url = path("tree")}, ScanRoot{.url = path("alias")}});
    // Three names in tree/sub, listed once through each root.
    ASSERT_EQ(discovery.files.size(), 6u);
    std::vector<SourceManager::ListedEntry> entries;
    for (const auto& file : discovery.files)
        entries.push_back({file.path, file.deviceID, file.inode});
    auto result = SourceManager::markRepeatedPaths(entries, {});

    std::vector<std::string> kept;
    // `kept` holds positions in `entries`, so that vector must keep its order until the paths have
    // been looked up.
    for (auto index : result.kept)
        kept.push_back(entries[index].path);
    std::sort(kept.begin(), kept.end());
    // b.bin and z.bin share an inode, and the path that sorts first is kept although z.bin was
    // created first. The second root's listing comes back under the same tree/sub paths, which
    // gives the three repeated listings.
    EXPECT_EQ(kept, (std::vector<std::string>{path("tree/sub/b.bin"), path("tree/sub/other.bin")}));
    EXPECT_EQ(result.sameFilePaths, (std::unordered_set<std::string>{path("tree/sub/z.bin")}));
    EXPECT_EQ(result.repeatedListings, 3);
}

// Nine entries go in: four from "tree", two from "again" and three from the NAS. The filter
// applies the name patterns and the same-file rule, and must return the survivors in the order in
// which they were listed.
TEST_F(EnumerationTest, TheFilterStepKeepsTheListingOrderAndLogsWhatTheSkipDropped)
{
    folder.writeFile("tree/b/one.jpg", 10);
    folder.writeFile("tree/b/drop.tmp", 10);
    // "tree/a-link.jpg" sorts before "tree/b/one.jpg", so the link name is the one kept and
    // one.jpg is reported as the same file.
    ASSERT_EQ(::link(path("tree/b/one.jpg").c_str(), path("tree/a-link.jpg").c_str()), 0);
    folder.writeFile("tree/c.jpg", 10);
    fs::create_directory_symlink(path("tree/b"), path("again"));
    auto discovery = discover({ScanRoot{.url = path("tree")}, ScanRoot{.url = path("again")}});
    // Two files of a NAS share and one of another that report one device
    // and inode: only the two of one share are one file.
    auto nasFile = [](const std::string& path, const std::string& share) {
        SourceManager::DiscoveredFile file;
        file.path = path;
        file.deviceID = 9;
        file.inode = 99;
        // The share's mount root goes into the remote source. It is what separates the two shares
        // here, because device and inode are equal for all three files.
        file.remote = RemoteHashTarget{RemoteScanSource{nullptr, share}, "x", std::nullopt, std::nullopt};
        return file;
    };
    discovery.files.push_back(nasFile("/mnt/s1/z.jpg", "/mnt/s1"));
    discovery.files.push_back(nasFile("/mnt/s1/y.jpg", "/mnt/s1"));
    discovery.files.push_back(nasFile("/mnt/s2/z.jpg", "/mnt/s2"));

    LogCapture log;
    auto kept = SourceManager::filterDiscoveredFiles(discovery.files, {}, {".*", "*.tmp", ".DS_Store"});

    std::vector<std::string> expected;  // the listing's order, less what was dropped
    // Taken from the listing itself because the order within a folder is not known beforehand.
    // This relies on the filter leaving discovery.files as it was.
    for (const auto& file : discovery.files) {
        if (file.path == path("tree/b/one.jpg") || file.path == "/mnt/s1/z.jpg" || file.path.ends_with(".tmp"))
            continue;
        expected.push_back(file.path);
    }
    std::vector<std::string> keptPaths;
    for (const auto& file : kept)
        keptPaths.push_back(file.path);
    EXPECT_EQ(keptPaths, expected);
    // Of nine entries, one.jpg and drop.tmp go twice each and /mnt/s1/z.jpg once. That leaves
    // a-link.jpg, c.jpg, /mnt/s1/y.jpg and /mnt/s2/z.jpg.
    EXPECT_EQ(keptPaths.size(), 4u);
    // "again" lists the folder "tree/b" once more, under the same paths: the
    // one that passed the patterns is a repeated listing.
    EXPECT_TRUE(log.contains("INFO", "Skipped 2 path(s) that are the same file as another scanned path (symlink or "
                                     "hard link), e.g. /mnt/s1/z.jpg, " + path("tree/b/one.jpg")));
    EXPECT_TRUE(log.contains("INFO", "Skipped 1 repeated listing(s) of the same path (folder reached twice, e.g. "
                                     "through a symlink)"));
}

// The wording of the skip lines, tested without a scan. A kind that skipped nothing gets no line,
// so an empty result gives an empty list.
TEST(RepeatedPathsLines, Table)
{
    struct Case {
        const char* name;
        SourceManager::RepeatedPaths result;
        std::vector<std::string> lines;
    };
    const std::string sameFile = " path(s) that are the same file as another scanned path (symlink or hard link), e.g. ";
    const std::string repeated = " repeated listing(s) of the same path (folder reached twice, e.g. through a symlink)";
    // The same-file paths sit in an unordered set, so they must be sorted for the line to be the
    // same each time. With four paths the count still says 4, but only /a, /b and /c are named.
    const Case cases[] = {
        {"nothing skipped", {}, {}},
        {"the first three paths in order", {{}, {"/d", "/b", "/c", "/a"}, 0}, {"Skipped 4" + sameFile + "/a, /b, /c"}},
        {"one path", {{}, {"/x"}, 0}, {"Skipped 1" + sameFile + "/x"}},
        {"repeated listings only", {{}, {}, 3}, {"Skipped 3" + repeated}},
        {"both, same-file line first", {{}, {"/x", "/w"}, 1}, {"Skipped 2" + sameFile + "/w, /x", "Skipped 1" + repeated}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SourceManager::repeatedPathsLines(c.result), c.lines);
    }
}

// A stop is no error, but the files listed so far are not handed on. The log must still say which
// root was interrupted, and that discovery as a whole was.
TEST_F(EnumerationTest, AStopBeforeAnyProgressEndsDiscoveryWithItsLines)
{
    folder.writeFile("s/a", 1);
    LogCapture log;
    std::atomic<int> asked{0};
    // Answers false before the first root, then true.
    auto discovery = discover({ScanRoot{.url = path("s")}, ScanRoot{.url = path("s")}}, 0,
                              [&] { return asked++ > 0; });
    EXPECT_TRUE(discovery.stopped);
    EXPECT_THAT(discovery.files, IsEmpty());
    auto lines = log.linesContaining("INFO", "Enumeration of 's' cancelled after ");
    ASSERT_EQ(lines.size(), 1u);
    // "no progress reported" stands where a listing that did report has its counts, such as "7
    // files in 3 folders", which explains the odd wording.
    EXPECT_THAT(lines[0], ::testing::HasSubstr("s (no progress reported found before cancel)"));
    EXPECT_EQ(log.linesContaining("INFO", "Scan cancelled during discovery phase").size(), 1u);
    EXPECT_TRUE(log.linesContaining("INFO", "Enumeration of 's' completed").empty());

    // Here the first question is already answered with true. The log capture spans both runs, so
    // the line for the whole phase is now found twice.
    auto before = discover({ScanRoot{.url = path("s")}}, 0, [] { return true; });
    EXPECT_TRUE(before.stopped);
    EXPECT_EQ(log.linesContaining("INFO", "Scan cancelled during discovery phase").size(), 2u);
}

// --- NAS roots ----------------------------------------------------------------

namespace {

// A file as the agent would report it. Date, inode and device are fixed and turn up again in the
// expected FileStamp; a test that needs a folder changes `kind` afterwards.
FileOperations::FileInfo agentRecord(const std::string& path, const std::string& relative, std::uint64_t size)
{
    FileOperations::FileInfo record;
    record.path = path;
    record.fileSize = size;
    record.modificationDate = platform::Date(1000.5);
    record.inode = 31;
    record.deviceID = 4;
    record.remotePath = relative;
    return record;
}

}  // namespace

// agentListing stays empty here, so there is nobody to ask. The root must be reported as
// unreadable instead of being taken for an empty folder, which would cost it its records.
TEST_F(EnumerationTest, WithoutAnAgentANASRootFailsAndKeepsItsRecords)
{
    LogCapture log;
    ScanRoot root{.url = "/mnt/share/photos", .remote = RemoteScanSource{nullptr, "/mnt/share"}};
    auto discovery = discover({root});
    EXPECT_THAT(discovery.files, IsEmpty());
    EXPECT_THAT(discovery.helperErrors, ElementsAre("photos: NAS helper is not available"));
    EXPECT_THAT(discovery.helperFailedShareRoots, ElementsAre("/mnt/share"));
    EXPECT_THAT(discovery.unreadableDirectories, ElementsAre("/mnt/share/photos"));
    EXPECT_TRUE(log.contains("ERROR", "NAS helper discovery failed for 'photos': NAS helper is not available — its "
                                      "existing results are kept"));
}

// Two roots on one share, where the first succeeds and the second returns a record together with
// an error. The test follows the arguments to the agent, the records back into files, and the
// progress count across both roots.
TEST_F(EnumerationTest, AgentListingsBecomeRemoteFilesAndProgressContinuesAcrossRoots)
{
    std::vector<std::string> askedRoots;
    // The function captures the test's locals by reference but is stored in the fixture, so it may
    // run only while the test body does.
    agentListing =
        [&](const std::string& rootPath, const RemoteScanSource& source, const std::vector<std::string>& excluded,
            std::uint64_t minimumFileSize, std::int64_t workers, const FileServices::ProgressCallback& progress,
            const SourceManager::StopTest&) {
            // Joins the arguments into one line per call, so a single comparison checks them all
            // along with the order of the roots. discover() sets no number of workers, so the 4
            // expected below is the default.
            askedRoots.push_back(rootPath + " " + source.localMountRoot + " " + std::to_string(excluded.size()) + " " +
                                 std::to_string(minimumFileSize) + " " + std::to_string(workers));
            SourceManager::HelperDiscovery found;
            if (rootPath == "/mnt/s/a") {
                // The second file has 5 bytes although the agent was told a minimum of 100.
                // Discovery must apply the limit to the answer itself and not rely on the agent.
                found.records = {agentRecord("/mnt/s/a/1.jpg", "a/1.jpg", 500), agentRecord("/mnt/s/a/2.jpg", "a/2.jpg", 5)};
                auto folderRecord = agentRecord("/mnt/s/a/dir", "a/dir", 0);
                folderRecord.kind = platform::FileKind::directory;
                found.records.push_back(folderRecord);
                progress(FileServices::EnumerationProgress{3, 1, 0, std::nullopt, 0});
            } else {
                found.records = {agentRecord("/mnt/s/b/3.jpg", "b/3.jpg", 700)};
                found.error = "connection reset";
                progress(FileServices::EnumerationProgress{1, 1, 0, std::nullopt, 0});
            }
            return found;
        };
    const RemoteScanSource share{nullptr, "/mnt/s"};
    ScanRoot first{.url = "/mnt/s/a", .excludeSubdirectories = {"/mnt/s/a/nested"}, .remote = share};
    ScanRoot second{.url = "/mnt/s/b", .remote = share};
    auto discovery = discover({first, second}, 100);

    EXPECT_THAT(askedRoots, ElementsAre("/mnt/s/a /mnt/s 1 100 4", "/mnt/s/b /mnt/s 0 100 4"));
    ASSERT_EQ(discovery.files.size(), 2u) << "below the minimum and folders are left out; a failed root's files stay";
    const auto& file = discovery.files[0];
    EXPECT_EQ(file.path, "/mnt/s/a/1.jpg");
    ASSERT_TRUE(file.remote);
    EXPECT_EQ(file.remote->source.localMountRoot, "/mnt/s");
    EXPECT_EQ(file.remote->relativePath, "a/1.jpg");
    // The stamp is made of the agent's size, inode and modification date, so the file can later be
    // compared with what was listed.
    EXPECT_EQ(file.remote->expected, (FileStamp{500, 31, 1000.5}));
    EXPECT_EQ(file.remote->expectedSize, std::nullopt);
    EXPECT_THAT(discovery.helperErrors, ElementsAre("b: connection reset"));
    EXPECT_THAT(discovery.helperFailedShareRoots, ElementsAre("/mnt/s"));

    // The second root's count continues from every record the first returned.
    EXPECT_EQ(delivered(), (std::vector<ScanProgressInfo>{{"Discovering", 3, 0, platform::Date(42.0)},
                                                         {"Discovering", 4, 0, platform::Date(42.0)}}));
}

// The listing contains a file, so the empty-listing guard has no reason to act. The agent's error
// alone must mark the root as unreadable.
TEST_F(EnumerationTest, AFailedAgentListingAlwaysLeavesTheRootUnreadable)
{
    // However the agent reports its failure, the root's records must survive.
    const std::string root = "/mnt/s/photos";
    agentListing =
        [&](const std::string& rootPath, const RemoteScanSource&, const std::vector<std::string>&, std::uint64_t,
            std::int64_t, const FileServices::ProgressCallback&, const SourceManager::StopTest&) {
            SourceManager::HelperDiscovery found;
            found.records = {agentRecord(rootPath + "/1.jpg", "photos/1.jpg", 500)};
            found.error = "connection reset";
            return found;
        };
    auto discovery = discover({ScanRoot{.url = root, .remote = RemoteScanSource{nullptr, "/mnt/s"},
                                        .guardsAgainstEmptyListing = true}});
    EXPECT_THAT(discovery.unreadableDirectories, ElementsAre(root));
    ASSERT_EQ(discovery.files.size(), 1u) << "what the agent did return is still scanned";
    EXPECT_THAT(discovery.helperErrors, ElementsAre("photos: connection reset"));
}

TEST_F(EnumerationTest, AnEmptyAgentListingOfAFolderThisMachineCannotListIsRejected)
{
    // The agent lists the share as empty, and the share's folder cannot be
    // listed here (its mount is gone): the recorded files are kept.
    const std::string root = path("share/photos");
    agentListing =
        [&](const std::string& rootPath, const RemoteScanSource&, const std::vector<std::string>&, std::uint64_t,
            std::int64_t, const FileServices::ProgressCallback&, const SourceManager::StopTest&) {
            SourceManager::HelperDiscovery found;
            // A folder is not a file, so the listing still counts as having found none.
            auto folderRecord = agentRecord(rootPath + "/2024", "photos/2024", 0);
            folderRecord.kind = platform::FileKind::directory;
            found.records = {folderRecord};
            return found;
        };
    recordUnder(root, 5);
    LogCapture log;
    auto discovery = discover({ScanRoot{.url = root, .remote = RemoteScanSource{nullptr, path("share")},
                                        .guardsAgainstEmptyListing = true}});
    EXPECT_THAT(discovery.emptyListingRoots, ElementsAre(root));
    EXPECT_THAT(discovery.unreadableDirectories, ElementsAre(root));
    // The agent itself reported no error; the listing is rejected only by the guard, so no helper
    // error may appear.
    EXPECT_THAT(discovery.helperErrors, IsEmpty());
    EXPECT_TRUE(log.contains("ERROR", "Scan of 'photos' found no files, but 5 are recorded under it and the folder "
                                      "can't be listed — treating the listing as failed and keeping them"));
}

TEST_F(EnumerationTest, AStopAfterAListingThatReportedProgressNamesWhatItFound)
{
    std::atomic<bool> stop{false};
    agentListing =
        [&](const std::string& rootPath, const RemoteScanSource&, const std::vector<std::string>&, std::uint64_t,
            std::int64_t, const FileServices::ProgressCallback& progress, const SourceManager::StopTest&) {
            progress(FileServices::EnumerationProgress{7, 3, 2, std::nullopt, 0});
            // Set while the agent is still listing, so this listing ends normally and the stop is
            // noticed only afterwards.
            stop = true;
            SourceManager::HelperDiscovery found;
            found.records = {agentRecord(rootPath + "/1.jpg", "photos/1.jpg", 500)};
            return found;
        };
    LogCapture log;
    auto discovery = discover({ScanRoot{.url = "/mnt/s/photos", .remote = RemoteScanSource{nullptr, "/mnt/s"}},
                               ScanRoot{.url = "/mnt/s/later", .remote = RemoteScanSource{nullptr, "/mnt/s"}}},
                              0, [&] { return stop.load(); });
    EXPECT_TRUE(discovery.stopped);
    EXPECT_THAT(discovery.files, IsEmpty()) << "nothing listed before the stop is handed on";
    auto lines = log.linesContaining("INFO", "Enumeration of 'photos' cancelled after ");
    ASSERT_EQ(lines.size(), 1u);
    // The numbers come from the last progress report, 7 files in 3 folders, and not from the
    // single record returned. The 2 queued folders are not mentioned.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(".*cancelled after [0-9]+\\.[0-9][0-9]s \\(7 files in 3 folders "
                                                  "found before cancel\\)"));
    EXPECT_TRUE(log.linesContaining("INFO", "'later'").empty());
}

// The agent's callback can outlive the call it was made for. A late report must neither crash nor
// get lost: it is still posted with the right start date.
TEST_F(EnumerationTest, AnAgentThatReportsAfterItsListingReturnedIsHarmless)
{
    FileServices::ProgressCallback kept;
    agentListing =
        [&](const std::string&, const RemoteScanSource&, const std::vector<std::string>&, std::uint64_t, std::int64_t,
            const FileServices::ProgressCallback& progress, const SourceManager::StopTest&) {
            // Copies the callback so that it can be called after discoverRoots has returned.
            kept = progress;
            return SourceManager::HelperDiscovery{};
        };
    discover({ScanRoot{.url = "/mnt/s/photos", .remote = RemoteScanSource{nullptr, "/mnt/s"}}});
    ASSERT_TRUE(kept);
    kept(FileServices::EnumerationProgress{4, 1, 0, std::nullopt, 0});
    EXPECT_EQ(delivered(), (std::vector<ScanProgressInfo>{{"Discovering", 4, 0, platform::Date(42.0)}}));
}

// --- Progress lines -----------------------------------------------------------

TEST(DiscoveryProgressReporter, LogsAtMostOnceAMinuteAndNamesAStuckFolder)
{
    // This test has no fixture, so it prepares the shared executor itself.
    platform::MainExecutor::shared().discardAll();
    platform::MainExecutor::shared().bindToCurrentThread();
    // The reporter reads the time through a function, so the test can pass minutes by changing
    // this variable.
    double now = 1000;
    std::vector<ScanProgressInfo> posted;
    // The 10 is the number of files from earlier roots. It is added to the posted counts, so 5
    // files become 15 below, but not to the log lines, which count this listing alone.
    SourceManager::DiscoveryProgressReporter reporter(
        "Photos", 10, [&](const ScanProgressInfo& info) { posted.push_back(info); }, platform::Date(7.0),
        [&] { return now; });
    EXPECT_EQ(reporter.latest(), std::nullopt);
    LogCapture log;

    // 30 seconds after the start: too early for a line, though the interface still gets its
    // update.
    now += 30;
    reporter.report({5, 2, 1, std::string("/p/slow"), 75.0});
    now += 30;  // a minute since the listing began
    reporter.report({8, 3, 4, std::string("/p/slow"), 75.9});
    // 59.9 seconds after the last line, so still nothing. The next step completes the minute and
    // lets the fourth report through.
    now += 59.9;
    reporter.report({9, 3, 4, std::string("/p/slow"), 135.8});
    now += 0.1;
    reporter.report({9, 4, 4, std::string("/p/slower"), 59.9});

    auto warnings = log.linesContaining("WARNING", "Discovering 'Photos'");
    auto infos = log.linesContaining("INFO", "Discovering 'Photos'");
    ASSERT_EQ(warnings.size(), 1u);
    ASSERT_EQ(infos.size(), 1u);
    // A wait of 75.9 seconds is printed as 75s: the fraction is cut off, not rounded. The fourth
    // report's wait of 59.9 seconds is too short to name the folder, so its line is an ordinary
    // INFO one.
    EXPECT_THAT(warnings[0],
                ::testing::EndsWith("Discovering 'Photos': 8 files, 3 folders listed, 4 queued — waiting 75s on /p/slow"));
    EXPECT_THAT(infos[0], ::testing::EndsWith("Discovering 'Photos': 9 files, 4 folders listed, 4 queued"));
    EXPECT_EQ(reporter.latest()->directoriesListed, 4);

    platform::MainExecutor::shared().runPending();
    ASSERT_EQ(posted.size(), 4u) << "the interface follows every report";
    EXPECT_EQ(posted[0], (ScanProgressInfo{"Discovering", 15, 0, platform::Date(7.0)}));
    EXPECT_EQ(posted[3], (ScanProgressInfo{"Discovering", 19, 0, platform::Date(7.0)}));
}

}  // namespace geminor::test
