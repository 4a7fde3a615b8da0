/*
 * Checks an activity log from three sides: fixed tables for the activity kinds and their display
 * texts, a JSON round trip for a single event, and fixtures that drive the shared log manager. A
 * recorded change shows up in two places, the list that `activityEvents()` returns newest first
 * and a notice queued for the main thread. The notice waits until a test pumps the main executor,
 * so what an observer sees depends on when the pumping happens. The list, the unread error count
 * and the queue belong to shared objects, so the order of calls within a test matters.
 */
#include "foundation/LogManager.h"
#include "foundation/UILogEvent.h"

#include "FreshLaunch.h"
#include "platform/MainExecutor.h"
#include "platform/PathComponents.h"
#include "platform/NotificationCenter.h"
#include "support/WaitUntil.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <regex>

using geminor::LogManager;
using geminor::UIActivitySeverity;
using geminor::UIActivityType;
using geminor::UILogEvent;
using geminor::platform::Date;
using geminor::platform::MainExecutor;
using geminor::platform::Notification;
using geminor::platform::NotificationCenter;
using geminor::testing::FreshLaunchTest;
using Details = std::map<std::string, std::string>;

// --- Kinds -------------------------------------------------------------------------------

TEST(UIActivityType, CodesRawValuesSeveritiesAndListing)
{
    // One expected row per kind. `listed` is false for kinds found in
    // `LogManager::unlistedActivityTypes`, which leave no entry in the list.
    struct Row {
        UIActivityType type;
        int code;
        const char* raw;
        UIActivitySeverity severity;
        bool listed;
    };
    using enum UIActivityType;
    const Row rows[] = {
        {scanStarted, 0, "scan_started", UIActivitySeverity::info, true},
        {scanCompleted, 1, "scan_completed", UIActivitySeverity::info, true},
        {newAssetCreated, 2, "new_asset_created", UIActivitySeverity::info, false},
        {duplicateDetected, 3, "duplicate_detected", UIActivitySeverity::info, false},
        {duplicateConfirmed, 4, "duplicate_confirmed", UIActivitySeverity::info, false},
        {fileRenamed, 5, "file_renamed", UIActivitySeverity::info, true},
        {fileDeleted, 6, "file_deleted", UIActivitySeverity::info, true},
        {symlinkCreated, 7, "symlink_created", UIActivitySeverity::info, true},
        {cloneCreated, 8, "clone_created", UIActivitySeverity::info, true},
        {primaryPromoted, 9, "primary_promoted", UIActivitySeverity::info, true},
        {processingFailed, 10, "processing_failed", UIActivitySeverity::error, true},
        {sourceAdded, 11, "source_added", UIActivitySeverity::info, true},
        {sourceRemoved, 12, "source_removed", UIActivitySeverity::info, true},
        {cleanupCompleted, 13, "cleanup_completed", UIActivitySeverity::info, true},
        {accessDenied, 14, "access_denied", UIActivitySeverity::error, true},
        {verificationMismatch, 15, "verification_mismatch", UIActivitySeverity::warning, true},
        {backgroundVerificationCompleted, 16, "background_verification_completed", UIActivitySeverity::info, true},
        {changesNotScanned, 17, "changes_not_scanned", UIActivitySeverity::warning, true},
    };
    // The loop below uses one index for both tables, so a size mismatch has to stop the test here.
    // A kind added to `allUIActivityTypes` without a row fails at this point.
    ASSERT_EQ(std::size(rows), geminor::allUIActivityTypes.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.raw);
        // Rows stand in code order, so this check and the next together require the kind with code
        // i to sit at position i. For example, `fileRenamed` has code 5 and must be entry 5.
        EXPECT_EQ(geminor::allUIActivityTypes[i], row.type);
        EXPECT_EQ(static_cast<int>(row.type), row.code);
        EXPECT_EQ(geminor::rawValue(row.type), row.raw);
        // The raw text must lead back to the same kind, so two kinds can't share one.
        EXPECT_EQ(geminor::activityTypeFromRawValue(row.raw), row.type);
        EXPECT_EQ(geminor::severity(row.type), row.severity);
        bool unlisted = std::find(LogManager::unlistedActivityTypes.begin(), LogManager::unlistedActivityTypes.end(),
                                  row.type) != LogManager::unlistedActivityTypes.end();
        EXPECT_EQ(!unlisted, row.listed);
    }
    // Lookup goes by the underscore form alone: the enumerator's spelling gives no kind instead of
    // a near match.
    EXPECT_EQ(geminor::activityTypeFromRawValue("scanStarted"), std::nullopt);
    EXPECT_EQ(geminor::rawValue(UIActivitySeverity::warning), "warning");
}

// --- Display texts -------------------------------------------------------------------------

TEST(UILogEventDisplayText, ByKindWithDetailsAndDefaults)
{
    // An event's inputs and the exact text expected. Details left out of a case exercise the
    // fallback wording.
    struct Case {
        UIActivityType type;
        std::string path;
        Details details;
        std::string expected;
    };
    using enum UIActivityType;
    // A missing detail falls back to "?", a zero count or a default word, and a count of 1 takes
    // the singular. In the cleanup cases, the skipped number is `hashSkipped` plus
    // `changedSkipped`: 2 + 1 gives 3, while "many" counts as nothing, so "many" and 1 give 1.
    // Values with a sign or a leading space ("-3", "+2", " 2") count as nothing too, and the
    // skipped part then disappears. A "failed" or "unverified" count of 0 is likewise left out of
    // the text.
    const Case cases[] = {
        {scanStarted, "", {}, "Scan started"},
        {scanCompleted, "", {}, "Scan completed: ? files, 0 duplicates"},
        {scanCompleted, "", {{"files_scanned", "120"}, {"duplicates", "1"}}, "Scan completed: 120 files, 1 duplicate"},
        {scanCompleted, "", {{"files_scanned", "120"}, {"duplicates", "4"}, {"duration", "2.5s"}},
         "Scan completed: 120 files, 4 duplicates in 2.5s"},
        {newAssetCreated, "/p/new.jpg", {}, "New asset: new.jpg"},
        {duplicateDetected, "/p/d.jpg", {}, "Duplicate detected: d.jpg"},
        {duplicateConfirmed, "/p/d.jpg", {}, "Duplicate confirmed (hash match): d.jpg"},
        {duplicateConfirmed, "/p/d.jpg", {{"method", "SHA-256"}}, "Duplicate confirmed (SHA-256): d.jpg"},
        {fileRenamed, "/p/old.txt", {}, "Renamed: old.txt -> ?"},
        {fileRenamed, "/p/old.txt", {{"new_name", "new.txt"}}, "Renamed: old.txt -> new.txt"},
        {fileDeleted, "/p/gone.txt", {}, "Deleted: gone.txt"},
        {symlinkCreated, "/p/l.txt", {}, "Symlink created: l.txt"},
        {cloneCreated, "/p/c.txt", {}, "Clone created: c.txt"},
        {primaryPromoted, "/p/k.txt", {}, "Promoted to primary: k.txt"},
        {processingFailed, "/p/f.txt", {}, "Failed: f.txt - unknown"},
        {processingFailed, "/p/f.txt", {{"error", "I/O error"}}, "Failed: f.txt - I/O error"},
        {sourceAdded, "/home/u/Photos/", {}, "Source added: Photos"},
        {sourceRemoved, "/home/u/Photos", {}, "Source removed: Photos"},
        {cleanupCompleted, "", {}, "Cleanup: ? files (?)"},
        {cleanupCompleted,
         "",
         {{"count", "12"}, {"mode", "trash"}, {"failed", "0"}, {"hashSkipped", "2"}, {"changedSkipped", "1"},
          {"duration", "3.4s"}},
         "Cleanup: 12 files (trash), 3 skipped (not confirmed or changed) in 3.4s"},
        {cleanupCompleted,
         "",
         {{"count", "5"}, {"mode", "clone"}, {"failed", "2"}, {"hashSkipped", "many"}, {"changedSkipped", "1"}},
         "Cleanup: 5 files (clone), 2 failed, 1 skipped (not confirmed or changed)"},
        {cleanupCompleted,
         "",
         {{"count", "5"}, {"mode", "symlink"}, {"hashSkipped", "-3"}, {"changedSkipped", "+2"}},
         "Cleanup: 5 files (symlink)"},
        {cleanupCompleted, "", {{"count", "1"}, {"mode", "trash"}, {"hashSkipped", " 2"}}, "Cleanup: 1 file (trash)"},
        {accessDenied, "/data/locked/", {}, "Access denied: locked"},
        {accessDenied, "/data/locked", {{"directory", "/data/locked"}}, "Access denied: /data/locked"},
        {verificationMismatch, "/p/v.txt", {}, "Verification mismatch (hash): v.txt"},
        {verificationMismatch, "/p/v.txt", {{"method", "MD5"}}, "Verification mismatch (MD5): v.txt"},
        {backgroundVerificationCompleted, "", {}, "Background verification: ? groups, 0 mismatches"},
        {backgroundVerificationCompleted,
         "",
         {{"groups", "40"}, {UILogEvent::mismatchesDetailKey, "1"}, {"unverified", "0"}, {"duration", "9s"}},
         "Background verification: 40 groups, 1 mismatch in 9s"},
        {backgroundVerificationCompleted,
         "",
         {{"groups", "40"}, {UILogEvent::mismatchesDetailKey, "3"}, {"unverified", "5"}},
         "Background verification: 40 groups, 3 mismatches, 5 not fully verified (retried next time)"},
        {changesNotScanned, "/mnt/share", {},
         "Changes in a folder on share not scanned: its NAS helper isn't connected. The next scan covers them."},
        {changesNotScanned, "/mnt/share", {{"changes", "3 folders"}, {"directory", "/mnt/share/Photos"}},
         "Changes in 3 folders on /mnt/share/Photos not scanned: its NAS helper isn't connected. The next scan "
         "covers them."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        UILogEvent event;
        event.activityType = c.type;
        event.filePath = c.path;
        // The name is filled in by hand because these events don't go through `logActivity`. A
        // trailing slash must not leave it empty: "/home/u/Photos/" has to give "Photos".
        event.fileName = geminor::platform::lastPathComponent(c.path);
        event.details = c.details;
        EXPECT_EQ(event.displayText(), c.expected);
    }
}

TEST(UILogEventJSON, RoundTripAndEveryKeyRequired)
{
    // The timestamp has a fraction, so the round trip covers more than whole numbers.
    UILogEvent event{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", Date(1772356542.25), UIActivityType::fileRenamed,
                     "/p/a.txt", "a.txt", {{"new_name", "b.txt"}}};
    auto json = event.toJSON();
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items())
        keys.push_back(key);
    // The comparison includes order, and this order isn't alphabetical. A plain `nlohmann::json`
    // object sorts its keys, so `toJSON` has to return a type that keeps insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "activityType", "filePath", "fileName", "details"}));
    EXPECT_EQ(json["activityType"], "file_renamed");
    // Going through `dump` and `parse` tests the written text, not just the object in memory.
    EXPECT_EQ(UILogEvent::fromJSON(nlohmann::json::parse(json.dump())), event);

    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        // A fresh copy for each key, so exactly one is missing at a time and a rejection can be
        // traced to it.
        auto without = nlohmann::json::parse(json.dump());
        without.erase(key);
        EXPECT_EQ(UILogEvent::fromJSON(without), std::nullopt);
    }
    auto unknownKind = nlohmann::json::parse(json.dump());
    // The key is present but holds the enumerator's spelling, not the raw value "file_renamed".
    // The whole event is rejected, with no fallback kind.
    unknownKind["activityType"] = "fileRenamed";
    EXPECT_EQ(UILogEvent::fromJSON(unknownKind), std::nullopt);
}

// --- The list ------------------------------------------------------------------------------

namespace {

// Counts "UILogUpdated" notices and remembers what the observer saw in the
// list when each arrived.
class ActivityList : public FreshLaunchTest {
protected:
    void SetUp() override
    {
        FreshLaunchTest::SetUp();
        // The callback is expected on the main thread, the one that pumps in these tests, so the
        // plain counters and vectors need no lock even when entries are recorded from other
        // threads.
        observer_ = NotificationCenter::defaultCenter().addObserver("UILogUpdated", [this](const Notification& n) {
            EXPECT_TRUE(MainExecutor::shared().isMainThread());
            ++notices;
            // Read at delivery, not at the time of the change, so the size also includes later
            // changes made before the pumping.
            sizesSeen.push_back(LogManager::shared().activityEvents().size());
            // The cast throws if the object holds anything but a `UILogEvent`. Notices without an
            // entry, such as those for clearing, are recorded as "none".
            objects.push_back(n.object.has_value() ? std::any_cast<UILogEvent>(n.object).id : std::string("none"));
        });
    }
    void TearDown() override
    {
        // The callback captures `this`, so it has to be unregistered before the fixture is
        // destroyed.
        NotificationCenter::defaultCenter().removeObserver(observer_);
        FreshLaunchTest::TearDown();
    }

    // Runs the notices queued for the main thread so far.
    void pumpNotices(int expected)
    {
        // `expected` is the running total since the test began, not the number of further notices.
        // If the wait runs out, the check fails but the test carries on.
        EXPECT_TRUE(MainExecutor::shared().pumpUntil([&] { return notices >= expected; }, geminor::testing::kPatience));
        // Reaching the total ends the wait, so anything still queued is run here. A surplus notice
        // then shows up in `notices`.
        MainExecutor::shared().runPending();
    }

    LogManager& log = LogManager::shared();
    int notices = 0;
    // Grows in step with `objects`: index i in both vectors belongs to the notice delivered as
    // number i, counting from zero.
    std::vector<std::size_t> sizesSeen;
    std::vector<std::string> objects;

private:
    // Token from `addObserver`, kept so that `TearDown` can remove the same registration.
    NotificationCenter::ObserverToken observer_ = 0;
};

}  // namespace

TEST_F(ActivityList, UnlistedKindsLeaveNoTrace)
{
    for (auto type : LogManager::unlistedActivityTypes)
        log.logActivity(type, "/p/file.jpg", {{"method", "hash match"}});
    EXPECT_TRUE(log.activityEvents().empty());
    EXPECT_EQ(log.unreadErrorCount(), 0);
    // Checked before the queue is run, since running it would empty it and hide a notice that had
    // been posted.
    EXPECT_EQ(MainExecutor::shared().pendingCount(), 0u);
    MainExecutor::shared().runPending();
    EXPECT_EQ(notices, 0);
}

TEST_F(ActivityList, EntriesNewestFirstEachFollowedByANoticeCarryingIt)
{
    // These two readings bracket both calls, so the entries' timestamps can be checked without
    // knowing the exact time.
    auto before = Date::now();
    log.logActivity(UIActivityType::scanStarted, "");
    log.logActivity(UIActivityType::fileDeleted, "/data/photos/IMG_1.jpg", {{"reason", "duplicate"}});
    auto after = Date::now();
    // Nothing is pumped until both entries are recorded, so both notices find a list of two.
    pumpNotices(2);

    auto events = log.activityEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].activityType, UIActivityType::fileDeleted);
    EXPECT_EQ(events[0].filePath, "/data/photos/IMG_1.jpg");
    EXPECT_EQ(events[0].fileName, "IMG_1.jpg");
    EXPECT_EQ(events[0].details, (Details{{"reason", "duplicate"}}));
    EXPECT_EQ(events[1].activityType, UIActivityType::scanStarted);
    EXPECT_NE(events[0].id, events[1].id);
    // Ids have the UUID layout of 8-4-4-4-12 hex digits, in upper case only.
    EXPECT_TRUE(std::regex_match(events[0].id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    for (const auto& event : events) {
        EXPECT_GE(event.timestamp, before);
        EXPECT_LE(event.timestamp, after);
    }
    EXPECT_EQ(notices, 2);
    // Each notice came after its change, with the entry as its object.
    EXPECT_EQ(sizesSeen, (std::vector<std::size_t>{2, 2}));
    // Notices arrive in the order recorded while the list runs newest first, hence the reversed
    // indexes.
    EXPECT_EQ(objects, (std::vector<std::string>{events[1].id, events[0].id}));
}

TEST_F(ActivityList, NoticeArrivesAfterItsChange)
{
    // Pumping after each change lets its notice see the list as that change left it: one entry,
    // then two, then none after clearing.
    log.logActivity(UIActivityType::sourceAdded, "/a");
    pumpNotices(1);
    log.logActivity(UIActivityType::sourceAdded, "/b");
    pumpNotices(2);
    log.clearActivity();
    pumpNotices(3);
    EXPECT_EQ(sizesSeen, (std::vector<std::size_t>{1, 2, 0}));
}

TEST_F(ActivityList, UnreadErrorsCountListedErrorsUntilSeen)
{
    log.logActivity(UIActivityType::accessDenied, "/locked/a");
    log.logActivity(UIActivityType::fileDeleted, "/p/b");
    log.logActivity(UIActivityType::accessDenied, "/locked/c");
    EXPECT_EQ(log.unreadErrorCount(), 2);
    log.logActivity(UIActivityType::processingFailed, "/p/d", {{"error", "gone"}});
    log.logActivity(UIActivityType::verificationMismatch, "/p/e");  // a warning: not counted
    EXPECT_EQ(log.unreadErrorCount(), 3);

    // Marking resets the count but keeps the entries, so the list still holds five.
    log.markActivitySeen();
    EXPECT_EQ(log.unreadErrorCount(), 0);
    EXPECT_EQ(log.activityEvents().size(), 5u);
    // Five entries plus the marking make six notices. The last belongs to the marking and carries
    // no entry.
    pumpNotices(6);
    EXPECT_EQ(objects.back(), "none");

    // Counting restarts from zero after the marking, so this one error gives 1, not 4. Clearing
    // then resets the count along with the list.
    log.logActivity(UIActivityType::processingFailed, "/p/f");
    EXPECT_EQ(log.unreadErrorCount(), 1);
    log.clearActivity();
    EXPECT_EQ(log.unreadErrorCount(), 0);
    EXPECT_TRUE(log.activityEvents().empty());
}

TEST_F(ActivityList, ClearingAnEmptyListStillPostsTheNotice)
{
    // Nothing changes in the list here, yet observers must still be told, with no entry attached.
    log.clearActivity();
    pumpNotices(1);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(objects, (std::vector<std::string>{"none"}));
}

TEST_F(ActivityList, RecordingWritesNothingToTheTextLog)
{
    auto before = logText();
    log.logActivity(UIActivityType::processingFailed, "/p/x", {{"error", "bad"}});
    // The result is dropped. With this call, the comparison below covers reading the list as well
    // as recording to it.
    log.activityEvents();
    EXPECT_EQ(logText(), before);
}

TEST_F(ActivityList, EntriesFromManyThreadsAllArrive)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 50; ++i)
                log.logActivity(UIActivityType::accessDenied, "/x/" + std::to_string(i));
        });
    // Joining first means the 4 × 50 calls have returned before the list is read. The order of
    // entries from different threads isn't checked, only that none is lost.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(log.activityEvents().size(), 200u);
    EXPECT_EQ(log.unreadErrorCount(), 200);
    pumpNotices(200);
}

// Changes made one after the other, without a read between them, apply in
// the order made, however many wait; the list stays newest first.
TEST_F(ActivityList, ManyChangesApplyInTheOrderMade)
{
    constexpr int kFirst = 300;
    for (int i = 0; i < kFirst; ++i)
        log.logActivity(UIActivityType::sourceAdded, "/a/" + std::to_string(i));
    auto events = log.activityEvents();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kFirst));
    // Newest first turns the numbering around: index 0 holds "/a/299" and index 299 holds "/a/0".
    for (int i = 0; i < kFirst; ++i)
        EXPECT_EQ(events[static_cast<std::size_t>(i)].filePath, "/a/" + std::to_string(kFirst - 1 - i));

    log.clearActivity();
    // Even numbers are errors, so 0, 2 and 4 leave three unread. The marking clears those, and
    // "/last" alone makes up the count of 1 checked below.
    for (int i = 0; i < 5; ++i)
        log.logActivity(i % 2 == 0 ? UIActivityType::processingFailed : UIActivityType::fileDeleted,
                        "/b/" + std::to_string(i));
    log.markActivitySeen();
    log.logActivity(UIActivityType::accessDenied, "/last");
    // Replaces the earlier copy, so the ids compared at the end are those of the six entries
    // recorded after the clearing.
    events = log.activityEvents();
    std::vector<std::string> paths;
    for (const auto& event : events)
        paths.push_back(event.filePath);
    EXPECT_EQ(paths, (std::vector<std::string>{"/last", "/b/4", "/b/3", "/b/2", "/b/1", "/b/0"}));
    EXPECT_EQ(log.unreadErrorCount(), 1);

    // One notice per change, in order: the clearing's and the marking's carry no entry.
    pumpNotices(kFirst + 8);
    EXPECT_EQ(notices, kFirst + 8);
    // Stops the test if notices are missing, since the lines below index up to `kFirst + 7`.
    ASSERT_EQ(objects.size(), static_cast<std::size_t>(kFirst + 8));
    EXPECT_EQ(objects[kFirst], "none");
    // After the clearing at index 300, "/b/0" to "/b/4" fill 301 to 305. The list is reversed, so
    // they match `events[5]` down to `events[1]`. The marking is 306 and "/last" is 307.
    EXPECT_EQ(objects[kFirst + 1], events[5].id);
    EXPECT_EQ(objects[kFirst + 5], events[1].id);
    EXPECT_EQ(objects[kFirst + 6], "none");
    EXPECT_EQ(objects[kFirst + 7], events[0].id);
}

namespace {
// Without the observer of ActivityList, which reads the whole list at each notice.
class ActivityCap : public FreshLaunchTest {
protected:
    // Reading a list of 100,000 entries at each of as many notices would touch about ten billion
    // entries.
    LogManager& log = LogManager::shared();
};
}  // namespace

// The list keeps its newest entries up to its cap; one more drops the oldest.
TEST_F(ActivityCap, TheListKeepsItsNewestEntriesUpToItsCap)
{
    constexpr std::size_t kCap = LogManager::maxActivityEntries;
    // The cases below are built from `kCap` and would follow a changed cap, so the number itself
    // is pinned here.
    EXPECT_EQ(kCap, 100'000u);
    struct Case {
        const char* name;
        std::size_t recorded;
        // Path expected at the back of the list. Recording numbers 0 to 99,999 keeps "/cap/0",
        // while one more, number 100,000, pushes it out and leaves "/cap/1" last.
        std::string oldestKept;
    };
    const std::vector<Case> cases{
        {"up to the cap", kCap, "/cap/0"},
        {"one more", kCap + 1, "/cap/1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases use the same shared list, so the second must not start with the first one's
        // entries.
        log.clearActivity();
        for (std::size_t i = 0; i < c.recorded; ++i)
            log.logActivity(UIActivityType::sourceAdded, "/cap/" + std::to_string(i));
        const auto events = log.activityEvents();
        // Both cases end at exactly the cap. The check also guards `front()` and `back()`, which
        // are undefined on an empty list.
        ASSERT_EQ(events.size(), kCap);
        EXPECT_EQ(events.front().filePath, "/cap/" + std::to_string(c.recorded - 1));
        EXPECT_EQ(events.back().filePath, c.oldestKept);
        // Runs this case's queued notices, so they don't pile up on top of the next case's.
        MainExecutor::shared().runPending();
    }
}
