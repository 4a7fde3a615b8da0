/*
 * Drives a model's source folder list against real directories and a database on disk, then checks
 * the list, the exclusions between nested folders, the stored path rows, the log and the busy
 * flags. Adding takes effect at once, whereas removing puts the model in a scanning state and
 * leaves the purge of its rows to a background pool, so a test has to settle the model before it
 * counts rows. Rows are counted over a separate read-only connection. The last test blocks the
 * pools on purpose, to fix the order in which publications and purges end.
 */
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include <gtest/gtest.h>

#include "GeminorModelTestSupport.h"
#include "platform/Bookmark.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/SeededBytes.h"
#include "support/WaitUntil.h"

namespace geminor::test {

namespace {

using geminor::testing::LogCapture;

// Keeps the order of the list, so one comparison checks membership and position together.
std::vector<std::string> pathsOf(const std::vector<SourceFolder>& folders)
{
    std::vector<std::string> paths;
    for (const auto& folder : folders)
        paths.push_back(folder.path);
    return paths;
}

// Recorded paths under `folder`, read through a connection of the test's own.
std::int64_t pathsUnder(const std::filesystem::path& database, const std::string& folder)
{
    sqlite3* connection = nullptr;
    // Stays at -1 if the database can't be opened or the query gives no row, so a failed read
    // can't pass for an expected count of 0.
    std::int64_t count = -1;
    if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The model may hold a lock at this moment; the query then retries for up to five seconds
        // before it gives up.
        sqlite3_busy_timeout(connection, 5000);
        sqlite3_stmt* statement = nullptr;
        // Comparing the leading characters, unlike LIKE, gives % and _ in a folder name no special
        // meaning.
        sqlite3_prepare_v2(connection, "SELECT count(*) FROM asset_paths WHERE substr(path, 1, ?) = ?;", -1,
                           &statement, nullptr);
        // The slash limits the match to the folder's own contents: "/r/Gone/" matches
        // "/r/Gone/one0" but not "/r/Gone2/one0".
        const auto prefix = folder + "/";
        sqlite3_bind_int(statement, 1, static_cast<int>(prefix.size()));
        sqlite3_bind_text(statement, 2, prefix.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    // Sits outside the branch because SQLite normally hands back a handle even when opening fails,
    // and closing a null handle does nothing.
    sqlite3_close(connection);
    return count;
}

// Writes `count` pairs of identical files, so a count of 3 gives 6 paths. Numbering restarts at 0
// in each folder, so two folders filled this way also hold copies of each other's files.
void writeCopies(const std::filesystem::path& folder, int count)
{
    std::filesystem::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        // Both size and seed follow the index: pair 0 has 4000 bytes, pair 1 has 4001. Files of
        // different pairs therefore can't be duplicates.
        const auto bytes = geminor::testing::seededBytes(4000 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
        geminor::testing::writeFile((folder / ("one" + std::to_string(i))).string(), bytes);
        geminor::testing::writeFile((folder / ("two" + std::to_string(i))).string(), bytes);
    }
}

class SourceFolderFixture : public ModelFixture {
protected:
    void SetUp() override
    {
        AppSettings::Preferences preferences;
        // The lowest useful size limit, so the files of about 4000 bytes count whatever the
        // default is.
        preferences.minimumFileSize = 1;
        model = makeModel(preferences);
    }
    void TearDown() override
    {
        // Scan jobs have to end before the check that the model is released, and the base class
        // tears down last, once nothing uses the model.
        GeminorModel::waitUntilScanJobsEnded();
        EXPECT_TRUE(releasedOnceIdle(model));
        ModelFixture::TearDown();
    }
    bool settle() { return settleScans(*model); }
    // Returns a copy, which stays valid while a removal changes the list it came from. For an
    // unknown path the test is marked as failed but goes on with an empty entry.
    SourceFolder entry(const std::string& path) const
    {
        for (const auto& candidate : model->sourceFolders().value()) {
            if (candidate.path == path)
                return candidate;
        }
        ADD_FAILURE() << "no source folder " << path;
        return {};
    }
    // Creates missing parents too, and returns the path in the string form that the model's
    // entries use.
    std::string folder(const std::string& relative)
    {
        const auto path = store.folder.path() / relative;
        std::filesystem::create_directories(path);
        return path.string();
    }

    std::shared_ptr<GeminorModel> model;
};

}  // namespace

TEST_F(SourceFolderFixture, AddingKeepsOneEntryPerPathAndResolvesNesting)
{
    const auto a = folder("Users/a");
    const auto photos = folder("Users/a/Photos");
    // Shares the leading text of "Users/a" without lying inside it, which a plain prefix
    // comparison would get wrong.
    const auto ab = folder("Users/ab");
    {
        SCOPED_TRACE("an added folder");
        LogCapture log;
        model->addSourceFolder(a);
        ASSERT_EQ(model->sourceFolders().value().size(), 1u);
        const auto& added = model->sourceFolders().value().front();
        EXPECT_TRUE(added.isAvailable);
        EXPECT_TRUE(added.bookmarkData);
        EXPECT_EQ(model->toastMessage.value(), "Added a. Click Scan when you're ready.");
        EXPECT_TRUE(log.has("INFO", "Added source folder: " + a));
    }
    {
        SCOPED_TRACE("an exact duplicate does nothing");
        // Clears the message of the first addition, so one found afterwards could only come from
        // the second.
        model->toastMessage.set(std::nullopt);
        const auto before = model->sourceFolders().value();
        LogCapture log;
        model->addSourceFolder(a);
        EXPECT_EQ(model->sourceFolders().value(), before);
        EXPECT_FALSE(model->toastMessage.value());
        EXPECT_TRUE(log.lines().empty());
    }
    {
        SCOPED_TRACE("nested and stem-sharing folders");
        model->addSourceFolder(photos);
        model->addSourceFolder(ab);
        const auto& folders = model->sourceFolders().value();
        ASSERT_EQ(pathsOf(folders), (std::vector<std::string>{a, photos, ab}));
        // The outer folder excludes the nested one, so files under Photos belong to a single
        // entry.
        EXPECT_EQ(model->folderExclusions.at(folders[0].id), std::vector<std::string>{photos});
        EXPECT_TRUE(model->folderExclusions.at(folders[1].id).empty());
        EXPECT_TRUE(model->folderExclusions.at(folders[2].id).empty());
        // Both `a` and `photos` contain this path, and the deeper one wins.
        EXPECT_EQ(GeminorModel::sourceFolderContaining(photos + "/x", folders)->path, photos);
        // "Photosx" merely begins like "Photos", so the path falls back to the outer folder.
        EXPECT_EQ(GeminorModel::sourceFolderContaining(a + "/Photosx", folders)->path, a);
        EXPECT_FALSE(GeminorModel::sourceFolderContaining("/elsewhere", folders));
    }
    {
        SCOPED_TRACE("a stale entry is replaced");
        auto folders = model->sourceFolders().value();
        // Marking the entry unavailable is what makes the next addition of the same path replace
        // it; an available one is left alone, as above.
        folders[1].isAvailable = false;
        const auto staleID = folders[1].id;
        model->setSourceFolders(folders);
        model->addSourceFolder(photos);
        const auto& now = model->sourceFolders().value();
        // The replacement goes to the end of the list, which turns a, photos, ab into a, ab,
        // photos.
        ASSERT_EQ(pathsOf(now), (std::vector<std::string>{a, ab, photos}));
        EXPECT_NE(now[2].id, staleID);
        EXPECT_TRUE(now[2].isAvailable);
        // Exclusions are keyed by id, so those of the old entry must go with it, while `a` still
        // excludes the path under its new entry.
        EXPECT_FALSE(model->folderExclusions.count(staleID));
        EXPECT_EQ(model->folderExclusions.at(now[0].id), std::vector<std::string>{photos});
    }
}

TEST_F(SourceFolderFixture, RemovingPurgesTheFolderAndTheLastRemovalEmptiesTheDatabase)
{
    const auto keep = folder("Keep");
    const auto gone = folder("Gone");
    writeCopies(keep, 2);
    writeCopies(gone, 3);
    model->addSourceFolder(keep);
    model->addSourceFolder(gone);
    // Fills the database directly instead of through a scan request, so the model is idle when the
    // removal starts.
    scanFolders({keep, gone}, *store.database, *model->scanCache);
    ASSERT_EQ(pathsUnder(store.file(), gone), 6);
    {
        LogCapture log;
        model->removeSourceFolder(entry(gone));
        // The flag and the progress text are already set when the removal returns; the rows go
        // later, during settling.
        EXPECT_TRUE(model->isScanning.value());
        EXPECT_EQ(model->scanProgress.value(), "Removing Gone...");
        ASSERT_TRUE(settle());
        EXPECT_TRUE(log.has("INFO", "Removed source folder: " + gone + " (6 paths purged)"));
        EXPECT_EQ(pathsUnder(store.file(), gone), 0);
        EXPECT_EQ(pathsUnder(store.file(), keep), 4);
        EXPECT_EQ(model->scanProgress.value(), "");
    }
    {
        SCOPED_TRACE("the last folder");
        model->removeSourceFolder(entry(keep));
        ASSERT_TRUE(settle());
        EXPECT_EQ(store.storedPathCount(), 0);
        // The cache has to forget the path as well, or it would still hold a record for a row that
        // is gone.
        EXPECT_FALSE(model->scanCache->pathRecord(keep + "/one0"));
    }
}

TEST_F(SourceFolderFixture, RemovingDuringAScanWaitsForTheJobAndLeavesNoRowBehind)
{
    struct Case {
        const char* name;
        bool all;
    };
    for (const auto& c : {Case{"one folder", false}, Case{"all folders", true}}) {
        SCOPED_TRACE(c.name);
        // Each case has directories of its own, so rows of the first can't affect the counts of
        // the second.
        const auto keep = folder(std::string(c.name) + "/Keep");
        const auto gone = folder(std::string(c.name) + "/Gone");
        writeCopies(keep, 20);
        writeCopies(gone, 40);
        model->setSourceFolders({});
        model->addSourceFolder(keep);
        model->addSourceFolder(gone);
        LogCapture log;
        model->requestScan();
        ASSERT_EQ(model->activeScanJobs, 1);
        // Read after the request has begun its scan, so any later rise comes from the removal.
        const auto generation = model->scanGeneration.load();
        if (c.all)
            model->removeAllSourceFolders();
        else
            model->removeSourceFolder(entry(gone));
        EXPECT_GT(model->scanGeneration.load(), generation);
        EXPECT_TRUE(log.has("INFO", "Cancelled in-flight scan: source folder removed"));
        // Cancelling the scan doesn't end the busy state, because the purge still has to run.
        EXPECT_TRUE(model->isScanning.value());
        ASSERT_TRUE(settle());
        EXPECT_EQ(model->activeScanJobs, 0);
        EXPECT_FALSE(model->isScanning.value());
        // The cancelled job may have written rows before it stopped, so the purge has to come
        // after it to catch them.
        EXPECT_EQ(pathsUnder(store.file(), gone), 0);
        if (c.all) {
            EXPECT_EQ(store.storedPathCount(), 0);
        }
        // Results of a cancelled scan must not reach the interface, where they could bring back
        // removed files.
        EXPECT_FALSE(log.contains("INFO", "publishScanResults: UI published"));
    }
}

// A removal's purge owns the scan flags until it ends: neither a publication
// that ends meanwhile nor an earlier removal's purge may hand them back while
// it runs, or Scan would start a scan beside the purge.
TEST_F(SourceFolderFixture, ARemovalKeepsTheScanFlagsUntilItsOwnPurgeEnds)
{
    // Keeps the threads of one of the model's pools busy, so that the work
    // queued there meanwhile waits. The waits share their state: a failed
    // assertion may end the test before they run.
    class PoolHold {
    public:
        PoolHold(TaskRunner::Priority priority, int threads)
        {
            // One blocking task per thread: fewer would leave a thread free to run the work that
            // should wait.
            for (int i = 0; i < threads; ++i)
                TaskRunner::shared().run(priority, [state = state_](const platform::CancellationFlag&) {
                    std::unique_lock lock(state->mutex);
                    // The condition also covers a task that starts after the release: it finds
                    // `free` set and returns without waiting.
                    state->released.wait(lock, [&] { return state->free; });
                });
        }
        // Frees the pool when a failed assertion leaves the scope early. A second release after an
        // explicit one changes nothing.
        ~PoolHold() { release(); }
        void release()
        {
            // Setting the flag under the lock keeps a task from missing the wake-up between its
            // test of the flag and its wait.
            std::lock_guard lock(state_->mutex);
            state_->free = true;
            state_->released.notify_all();
        }

    private:
        struct State {
            std::mutex mutex;
            std::condition_variable released;
            bool free = false;
        };
        std::shared_ptr<State> state_ = std::make_shared<State>();
    };
    // Purges run on the utility pool, one at a time; publications on the
    // user-initiated pool, at most four threads wide.
    constexpr int userInitiatedThreads = 4;
    auto& executor = platform::MainExecutor::shared();
    // Checks that both flags are on and that a scan request is refused, seen by an unchanged
    // generation and no new job.
    auto expectNoScanBesideThePurge = [&] {
        EXPECT_TRUE(model->isUpdatingDatabase.value());
        EXPECT_TRUE(model->isScanning.value());
        const auto generation = model->scanGeneration.load();
        model->requestScan();
        EXPECT_EQ(model->scanGeneration.load(), generation);
        EXPECT_EQ(model->activeScanJobs, 0);
    };
    const auto keep = folder("Keep");
    const auto first = folder("First");
    const auto second = folder("Second");
    const auto third = folder("Third");
    const auto fourth = folder("Fourth");
    const auto fifth = folder("Fifth");
    for (const auto& path : {keep, first, second, third, fourth, fifth}) {
        writeCopies(path, 2);
        model->addSourceFolder(path);
    }
    {
        SCOPED_TRACE("a publication that ends during the purge");
        LogCapture log;
        // Held before the scan is requested, so its publication has to queue. The scan itself
        // still finishes, as the next wait shows.
        PoolHold publications(TaskRunner::Priority::userInitiated, userInitiatedThreads);
        model->requestScan();
        ASSERT_TRUE(executor.pumpUntil([&] { return model->activeScanJobs == 0; }, geminor::testing::kPatience));
        // No job is left, yet the flag stays on for the publication that is still waiting.
        ASSERT_TRUE(model->isScanning.value());
        PoolHold purges(TaskRunner::Priority::utility, 1);
        model->removeSourceFolder(entry(first));
        // Lets the publication end while the purge is still blocked, the moment at which it might
        // clear flags that now belong to the purge.
        publications.release();
        ASSERT_TRUE(executor.pumpUntil([&] { return log.contains("INFO", "publishScanResults: UI published"); }, geminor::testing::kPatience));
        expectNoScanBesideThePurge();
        purges.release();
        ASSERT_TRUE(settle());
        EXPECT_FALSE(model->isScanning.value());
        EXPECT_EQ(pathsUnder(store.file(), first), 0);
    }
    {
        SCOPED_TRACE("an earlier removal's purge that ends during a later one");
        model->removeSourceFolder(entry(second));
        // The purge has run; its end waits on the main thread.
        TaskRunner::shared().waitUntilIdle();
        // Taken once the second folder's purge has run, so the third folder's purge alone is
        // blocked.
        PoolHold purges(TaskRunner::Priority::utility, 1);
        model->removeSourceFolder(entry(third));
        // Delivers the end of the earlier purge while the later one is still queued.
        executor.runPending();
        EXPECT_EQ(pathsUnder(store.file(), second), 0);
        expectNoScanBesideThePurge();
        purges.release();
        ASSERT_TRUE(settle());
        EXPECT_FALSE(model->isScanning.value());
        EXPECT_EQ(model->scanProgress.value(), "");
        EXPECT_EQ(pathsUnder(store.file(), third), 0);
    }
    {
        SCOPED_TRACE("two removals whose purges both wait behind other work");
        LogCapture log;
        PoolHold purges(TaskRunner::Priority::utility, 1);
        model->removeSourceFolder(entry(fourth));
        model->removeSourceFolder(entry(fifth));
        purges.release();
        // Whichever purge ends first, the flags stay until both have.
        bool flagsHeld = true;
        ASSERT_TRUE(executor.pumpUntil(
            [&] {
                const bool bothPurged = log.contains("INFO", "Removed source folder: " + fourth + " (") &&
                                        log.contains("INFO", "Removed source folder: " + fifth + " (");
                // A flag that is off before both removals are logged was handed back too early.
                if (!bothPurged && !(model->isScanning.value() && model->isUpdatingDatabase.value()))
                    flagsHeld = false;
                // Stops at the first early hand-back too, instead of running into the time limit.
                return !model->isScanning.value() || !flagsHeld;
            },
            60.0));
        EXPECT_TRUE(flagsHeld) << "a purge still ran when the flags were handed back";
        ASSERT_TRUE(settle());
        EXPECT_EQ(pathsUnder(store.file(), fourth), 0);
        EXPECT_EQ(pathsUnder(store.file(), fifth), 0);
        // Five removals around it must leave the two pairs in this folder untouched.
        EXPECT_EQ(pathsUnder(store.file(), keep), 4);
    }
}

}  // namespace geminor::test
