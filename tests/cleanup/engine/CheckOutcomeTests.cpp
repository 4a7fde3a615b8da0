// Every outcome of the checks a cleanup makes of one file, from real causes:
// files on disk, a scan into a real database, loop mounts, file flags.

#include "EngineFixture.h"

#include "cleanup/CleanupChecks.h"
#include "model/GeminorModelTestSupport.h"
#include "support/LogCapture.h"
#include "support/LoopMount.h"
#include "support/Unprivileged.h"

#include <unistd.h>

namespace geminor::test {
namespace {

using Method = AppSettings::HashVerification;
using geminor::testing::LogCapture;

struct Expected {
    std::optional<CleanupAction> skip;  // none: the file passes and is removed
    std::optional<std::string> error;
    std::optional<std::pair<std::string, std::string>> logLine;  // level, message
    std::optional<std::pair<UIActivityType, std::map<std::string, std::string>>> activity;
};

class CheckOutcomeTest : public EngineFixture {
protected:
    // One set of two copies of `contents`; returns the item of the copy that
    // is not the primary.
    CleanupItem twoCopies(const std::string& contents = std::string(4096, 'a'))
    {
        const auto a = write("a/photo.jpg", contents);
        const auto b = write("b/photo.jpg", contents);
        scan();
        return nonPrimaryOf(a, b);
    }

    // Runs one item through the engine in Trash mode and checks its record,
    // log line and activity.
    void expect(CleanupJob made, const Expected& expected)
    {
        const auto item = made.summary.filesToProcess.front();
        LogManager::shared().clearActivity();
        const bool existed = std::filesystem::exists(item.path);
        LogCapture log;
        run(std::move(made));
        ASSERT_EQ(host->report.fileResults.size(), 1u);
        const auto& record = host->report.fileResults.front();
        EXPECT_EQ(record.path, item.path);
        EXPECT_EQ(record.primaryPath, item.primaryPath);
        EXPECT_EQ(record.fileSize, item.fileSize);
        EXPECT_EQ(record.action, expected.skip.value_or(CleanupAction::trash));
        EXPECT_EQ(record.success, !expected.skip);
        EXPECT_EQ(record.error, expected.error);
        if (expected.logLine) {
            EXPECT_TRUE(log.has(expected.logLine->first, expected.logLine->second)) << expected.logLine->second;
        }
        const auto events = LogManager::shared().activityEvents();
        std::vector<UILogEvent> fileEvents;
        for (const auto& event : events)
            if (event.activityType != UIActivityType::cleanupCompleted &&
                event.activityType != UIActivityType::fileDeleted)
                fileEvents.push_back(event);
        if (expected.activity) {
            ASSERT_EQ(fileEvents.size(), 1u);
            EXPECT_EQ(fileEvents.front().activityType, expected.activity->first);
            EXPECT_EQ(fileEvents.front().filePath, item.path);
            EXPECT_EQ(fileEvents.front().details, expected.activity->second);
        } else {
            EXPECT_TRUE(fileEvents.empty());
        }
        // A skipped file is left as it was; a passing one goes to the Trash.
        EXPECT_EQ(std::filesystem::exists(item.path), expected.skip ? existed : false);
    }

    std::string checkFailed(const CleanupItem& item, const std::string& error)
    {
        return "Cleanup check failed for " + item.path + " (primary " + item.primaryPath + "): " + error;
    }
};

const std::string changed = "Changed since the last scan — rescan before cleaning it up";
const std::string gone = "The file no longer exists — it was moved or removed since the last scan";

// A confirmation by hash is an activity the list leaves out, so a pass shows
// only as the removal.
TEST_F(CheckOutcomeTest, FileAndPrimaryWithTheSameContentPassByEveryMethod)
{
    for (const auto method : {Method::sha256, Method::md5, Method::multisample}) {
        SCOPED_TRACE(hashMethodDisplayName(method));
        const auto item = twoCopies();
        host = std::make_shared<RecordingHost>();
        preferences.hashVerification = method;
        expect(job({item}), {});
    }
}

TEST_F(CheckOutcomeTest, GuardsSkipBeforeAnyContentIsRead)
{
    const auto item = twoCopies();
    {
        SCOPED_TRACE("unavailable root");
        auto made = job({item});
        made.unavailableRoots = {folder.path().string()};
        expect(std::move(made), {CleanupAction::skippedReadOnly, "Source folder is not connected",
                                 {{"WARNING", "Cleanup: skipping file on read-only volume: " + item.path}},
                                 std::nullopt});
    }
    {
        SCOPED_TRACE("protected container");
        host = std::make_shared<RecordingHost>();
        auto inside = item;
        inside.path = write("Trips.photoslibrary/originals/photo.jpg", std::string(4096, 'a'));
        expect(job({inside}), {CleanupAction::skippedProtected, "File is inside a protected container",
                               {{"WARNING", "Cleanup guard: skipping protected container path: " + inside.path}},
                               std::nullopt});
    }
    {
        SCOPED_TRACE("immutable");
        host = std::make_shared<RecordingHost>();
        if (::geteuid() != 0 || geminor::testing::runProgram({"chattr", "+i", item.path}) != 0)
            GTEST_SKIP() << "chattr +i needs root and a file system with flags";
        expect(job({item}), {CleanupAction::skippedProtected, "File is locked (immutable)",
                             {{"WARNING", "Cleanup guard: skipping locked file: " + item.path}}, std::nullopt});
        geminor::testing::runProgram({"chattr", "-i", item.path});
    }
}

TEST_F(CheckOutcomeTest, ACopyThatIsThePrimaryOnDiskIsNeverRemoved)
{
    const auto item = twoCopies();
    const std::string error =
        "Same file as the primary (a symlink or hard link) — removing it would remove the primary";
    const auto hardLink = (folder.path() / "c/hard.jpg").string();
    const auto symbolicLink = (folder.path() / "c/link.jpg").string();
    std::filesystem::create_directories(folder.path() / "c");
    std::filesystem::create_hard_link(item.primaryPath, hardLink);
    std::filesystem::create_symlink(item.primaryPath, symbolicLink);
    for (const auto& path : {hardLink, symbolicLink, item.primaryPath}) {
        SCOPED_TRACE(path);
        host = std::make_shared<RecordingHost>();
        auto same = item;
        same.path = path;
        expect(job({same}),
               {CleanupAction::skippedSameFile, error,
                {{"WARNING", "Cleanup guard: skipping " + path + " — same file as primary " + item.primaryPath}},
                {{UIActivityType::processingFailed, {{"error", error}}}}});
        EXPECT_TRUE(std::filesystem::exists(item.primaryPath));
    }
}

TEST_F(CheckOutcomeTest, PrimaryMissingOrNamedByTheDatabase)
{
    {
        SCOPED_TRACE("primary deleted");
        const auto item = twoCopies();
        std::filesystem::remove(item.primaryPath);
        const std::string error =
            "The primary copy is missing — this file may be the last copy, so it was left alone";
        expect(job({item}), {CleanupAction::skippedChanged, error, {{"ERROR", checkFailed(item, error)}},
                             std::nullopt});
    }
    {
        SCOPED_TRACE("database names the file primary");
        host = std::make_shared<RecordingHost>();
        const auto item = twoCopies();
        ASSERT_TRUE(store.database->setPrimaryPaths({{item.assetID, item.path}}));
        expect(job({item}), {CleanupAction::skippedChanged, changed, {{"ERROR", checkFailed(item, changed)}},
                             std::nullopt});
    }
}

TEST_F(CheckOutcomeTest, ContentChecksByMethod)
{
    struct Case {
        const char* name;
        Method method;
        std::function<void(const CleanupItem&)> cause;
        CleanupAction skip;
        std::string error;
    };
    const auto removeFile = [](const CleanupItem& item) { std::filesystem::remove(item.path); };
    const std::vector<Case> cases{
        {"file deleted, SHA-256", Method::sha256, removeFile, CleanupAction::skippedChanged, gone},
        {"file deleted, multisample", Method::multisample, removeFile, CleanupAction::skippedChanged, gone},
        {"file edited, MD5", Method::md5,
         [](const CleanupItem& item) { geminor::testing::writeFile(item.path, std::string(4096, 'b')); },
         CleanupAction::skippedHashMismatch, "MD5 hash mismatch — files are not true duplicates"},
        {"file edited, SHA-256", Method::sha256,
         [](const CleanupItem& item) { geminor::testing::writeFile(item.path, std::string(4096, 'b')); },
         CleanupAction::skippedHashMismatch, "SHA-256 hash mismatch — files are not true duplicates"},
        {"size changed, multisample", Method::multisample,
         [](const CleanupItem& item) { geminor::testing::writeFile(item.path, std::string(4000, 'a')); },
         CleanupAction::skippedChanged, changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_shared<RecordingHost>();
        const auto item = twoCopies();
        c.cause(item);
        preferences.hashVerification = c.method;
        expect(job({item}), {c.skip, c.error, {{"ERROR", checkFailed(item, c.error)}}, std::nullopt});
    }
}

// A run stopped part-way leaves the files it removed in the database; the
// next run says they are gone, whatever the method. Only what is really gone
// counts: a dangling link is still there, and its hash fails.
TEST_F(CheckOutcomeTest, AFileGoneSinceTheScanIsSaidToBeGone)
{
    struct Case {
        const char* name;
        Method method;
        std::function<void(const std::string&)> cause;
        CleanupAction skip;
        std::string error;
    };
    const std::vector<Case> cases{
        {"file deleted, MD5", Method::md5, [](const std::string& path) { std::filesystem::remove(path); },
         CleanupAction::skippedChanged, gone},
        {"its folder deleted, SHA-256", Method::sha256,
         [](const std::string& path) { std::filesystem::remove_all(std::filesystem::path(path).parent_path()); },
         CleanupAction::skippedChanged, gone},
        {"its folder replaced by a file, multisample", Method::multisample,
         [](const std::string& path) {
             const auto parent = std::filesystem::path(path).parent_path();
             std::filesystem::remove_all(parent);
             geminor::testing::writeFile(parent.string(), "x");
         },
         CleanupAction::skippedChanged, gone},
        {"replaced by a dangling link, SHA-256", Method::sha256,
         [](const std::string& path) {
             std::filesystem::remove(path);
             std::filesystem::create_symlink(path + ".nowhere", path);
         },
         CleanupAction::skippedHashFailed, "SHA-256 hash computation failed — operation cancelled for safety"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_shared<RecordingHost>();
        // A set of its own, with contents of its own.
        const std::string set = "gone" + std::to_string(number);
        const std::string contents(4096, static_cast<char>('g' + number++));
        const auto a = write(set + "/a/photo.jpg", contents);
        const auto b = write(set + "/b/photo.jpg", contents);
        scan();
        const auto item = nonPrimaryOf(a, b);
        c.cause(item.path);
        preferences.hashVerification = c.method;
        expect(job({item}), {c.skip, c.error, {{"ERROR", checkFailed(item, c.error)}}, std::nullopt});
    }
}

// An earlier run's checks stored both hashes; the file was then rewritten in
// place and its modification time put back. The stored hash must not vouch
// for it: the file is hashed again and kept.
TEST_F(CheckOutcomeTest, AFileRewrittenWithItsOldTimeAfterAnEarlierCheckIsKept)
{
    for (const auto method : {Method::sha256, Method::md5}) {
        SCOPED_TRACE(hashMethodDisplayName(method));
        host = std::make_shared<RecordingHost>();
        preferences.hashVerification = method;
        const auto item = twoCopies(std::string(200'000, 'a'));
        CleanupCheckContext context;
        context.roots = {folder.path().string()};
        context.method = method;
        context.db = store.database.get();
        context.hashFile = hashFile;
        context.preferences = CleanupPreferences(preferences);
        ASSERT_TRUE(std::holds_alternative<CleanupCheckPass>(checkCleanupItem(item, context)));
        store.database->databaseQueue().sync([] {});  // both hashes are stored

        ASSERT_TRUE(geminor::testing::rewriteKeepingTime(item.path, 100'000, std::string(1600, 'b')));
        const auto rewritten = geminor::testing::readFile(item.path);
        const std::string error = hashMethodDisplayName(method) + " hash mismatch — files are not true duplicates";
        expect(job({item}), {CleanupAction::skippedHashMismatch, error, {{"ERROR", checkFailed(item, error)}},
                             std::nullopt});
        EXPECT_EQ(geminor::testing::readFile(item.path), rewritten);
        EXPECT_EQ(geminor::testing::readFile(item.primaryPath), std::string(200'000, 'a'));
    }
}

// The multisample re-check of a scanned set trusts the recorded time within
// less than a second.
TEST_F(CheckOutcomeTest, MultisampleModificationTimeTolerance)
{
    preferences.hashVerification = Method::multisample;
    const double recorded = 1'700'000'000;
    for (const auto& [offset, passes] : std::vector<std::pair<double, bool>>{{0.9, true}, {1.0, false}}) {
        SCOPED_TRACE(offset);
        host = std::make_shared<RecordingHost>();
        const auto a = write("a/photo.jpg", std::string(4096, 'a'));
        const auto b = write("b/photo.jpg", std::string(4096, 'a'));
        setModificationTime(a, recorded);
        setModificationTime(b, recorded);
        scan();
        const auto item = nonPrimaryOf(a, b);
        setModificationTime(item.path, recorded + offset);
        if (passes)
            expect(job({item}), {});
        else
            expect(job({item}), {CleanupAction::skippedChanged, changed, {{"ERROR", checkFailed(item, changed)}},
                                 std::nullopt});
    }
}

// An imported set carries no stored hashes: under multisample its files are
// compared whole, so a pair that differs only where no sample reads is kept.
TEST_F(CheckOutcomeTest, StaticImportIsConfirmedByTheWholeContent)
{
    preferences.hashVerification = Method::multisample;
    std::string bytes(1 << 20, 'a');
    const auto a = write("a/photo.jpg", bytes);
    bytes[(1 << 19) + 12'345] = 'b';
    const auto b = write("b/photo.jpg", bytes);
    CleanupItem item{b, "imported", a, bytes.size()};
    auto made = job({item});
    made.isStaticImport = true;
    const std::string error = "SHA-256 hash mismatch — files are not true duplicates";
    expect(std::move(made), {CleanupAction::skippedHashMismatch, error, {{"ERROR", checkFailed(item, error)}},
                             std::nullopt});

    host = std::make_shared<RecordingHost>();
    write("b/photo.jpg", std::string(1 << 20, 'a'));
    made = job({item});
    made.isStaticImport = true;
    expect(std::move(made), {});
}

TEST_F(CheckOutcomeTest, ReadOnlyMountIsSkippedFirst)
{
    geminor::testing::LoopMount volume(geminor::testing::LoopMount::ext4(), 32LL << 20);
    if (!volume.mounted())
        GTEST_SKIP() << volume.reason();
    const auto item = setOnVolume(volume.path(), std::string(4096, 'a'));
    ASSERT_EQ(geminor::testing::runProgram({"chattr", "+i", item.path}), 0);  // read-only wins over locked
    ASSERT_EQ(geminor::testing::runProgram({"mount", "-o", "remount,ro", volume.path()}), 0);
    auto made = job({item});
    made.roots = {volume.path()};
    LogCapture log;
    expect(std::move(made), {CleanupAction::skippedReadOnly, "Volume is read-only",
                             {{"WARNING", "Cleanup: skipping file on read-only volume: " + item.path}},
                             std::nullopt});
    EXPECT_TRUE(log.has("WARNING", "Read-only source roots (cleanup will skip files on these): " + volume.path()));
    geminor::testing::runProgram({"mount", "-o", "remount,rw", volume.path()});
    geminor::testing::runProgram({"chattr", "-i", item.path});
}

// A root the user cannot write is left alone unless the privileged helper
// may do the work; a read-only mount or an unexamined root never is.
TEST_F(CheckOutcomeTest, UnwritableRootDependsOnTheHelperPreference)
{
    const auto item = twoCopies();
    for (const bool privileged : {false, true}) {
        SCOPED_TRACE(privileged);
        preferences.usePrivilegedHelper = privileged;
        CleanupCheckContext context;
        context.roots = {folder.path().string()};
        context.unwritableRoots = {folder.path().string()};
        context.db = store.database.get();
        context.hashFile = hashFile;
        context.preferences = CleanupPreferences(preferences);
        LogCapture log;
        const auto outcome = checkCleanupItem(item, context);
        if (privileged) {
            EXPECT_TRUE(std::holds_alternative<CleanupCheckPass>(outcome));
        } else {
            ASSERT_TRUE(std::holds_alternative<CleanupCheckSkip>(outcome));
            const auto& record = std::get<CleanupCheckSkip>(outcome).record;
            EXPECT_EQ(record.action, CleanupAction::skippedReadOnly);
            EXPECT_EQ(record.error, "Source folder is not writable");
            EXPECT_TRUE(log.has("WARNING", "Cleanup: skipping file on read-only volume: " + item.path));
        }
    }
    // How the run sorts its roots, seen by a user who may not write the tree.
    const auto missing = (folder.path() / "gone").string();
    const auto sorted = geminor::testing::runUnprivileged([&] {
        CleanupCheckContext context;
        classifyCleanupRoots({folder.path().string(), missing}, {}, context, false);
        return std::to_string(context.unwritableRoots.contains(folder.path().string())) +
               std::to_string(context.readOnlyRoots.contains(missing)) +
               std::to_string(context.readOnlyRoots.contains(folder.path().string()));
    });
    EXPECT_EQ(sorted, ::geteuid() == 0 ? std::optional<std::string>("110") : sorted);
}

}  // namespace
}  // namespace geminor::test
