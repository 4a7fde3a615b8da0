/*
 * Checks that a burst of requests ends in one notification, posted on the main thread no sooner
 * than a full delay after the last request. The fixture binds the main executor to the test
 * thread, so a posting reaches the observer only while a test pumps, and the observer notes the
 * time of each one. The database variant also takes changes from a second thread, and there the
 * tests count the items put on the main queue as well.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Date.h"
#include "platform/MainExecutor.h"
#include "platform/NotificationCenter.h"
#include "scan/database/DatabaseUpdateDebouncer.h"
#include "scan/database/NotificationDebouncer.h"

namespace geminor::test {
namespace {

using platform::MainExecutor;
using platform::monotonicSeconds;
using platform::NotificationCenter;

// Seconds. The timing checks are lower bounds, so a late posting passes and an early one fails.
constexpr double delay = 0.05;
constexpr double patience = 10;  // seconds a pump may wait for what must come

// Counts the postings of one notification name on the main thread, with their
// times, and the items put on the main queue.
class DebouncerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Items left over from an earlier test would otherwise run in this one's pumps.
        MainExecutor::shared().discardAll();
        MainExecutor::shared().bindToCurrentThread();
        MainExecutor::shared().setWakeHandler([this] { ++mainQueueItems; });
        mainQueueItems = 0;
        observer_ = NotificationCenter::defaultCenter().addObserver(name, [this](const platform::Notification&) {
            EXPECT_TRUE(MainExecutor::shared().isMainThread());
            postedAt.push_back(monotonicSeconds());
        });
    }

    void TearDown() override
    {
        // The observer and the wake handler both capture this, so they must be gone before the
        // fixture is.
        NotificationCenter::defaultCenter().removeObserver(observer_);
        MainExecutor::shared().setWakeHandler({});
        MainExecutor::shared().discardAll();
    }

    // The count runs from SetUp, not from the call: a test waiting for its second posting passes
    // 2. Returns false when patience runs out.
    bool pumpUntilPosted(std::size_t count)
    {
        return MainExecutor::shared().pumpUntil([&] { return postedAt.size() >= count; }, patience);
    }

    std::string name = "DebouncerTestNotice";
    std::vector<double> postedAt;
    std::atomic<int> mainQueueItems{0};

private:
    NotificationCenter::ObserverToken observer_ = 0;
};

TEST_F(DebouncerTest, OneRequestPostsOnceAfterTheDelay)
{
    NotificationDebouncer debouncer(delay, name);
    double requested = monotonicSeconds();
    debouncer.schedule();
    EXPECT_TRUE(debouncer.isPending());
    MainExecutor::shared().runPending();
    EXPECT_TRUE(postedAt.empty()) << "nothing is due before the delay";

    ASSERT_TRUE(pumpUntilPosted(1));
    EXPECT_GE(postedAt[0] - requested, delay);
    EXPECT_FALSE(debouncer.isPending());
    MainExecutor::shared().pumpFor(2 * delay);
    EXPECT_EQ(postedAt.size(), 1u);
}

TEST_F(DebouncerTest, EachRequestReplacesThePendingPosting)
{
    NotificationDebouncer debouncer(delay, name);
    // The earlier postings fall due while nobody pumps; being cancelled, they never run.
    for (int i = 0; i < 5; ++i) {
        debouncer.schedule();
        // Each wait is 0.03 s and a posting falls due after 0.05 s, so by the last request, at
        // about 0.15 s, the first four due times have passed.
        std::this_thread::sleep_for(std::chrono::duration<double>(delay * 0.6));
    }
    double lastRequest = monotonicSeconds();
    debouncer.schedule();
    ASSERT_TRUE(pumpUntilPosted(1));
    EXPECT_GE(postedAt[0] - lastRequest, delay);
    MainExecutor::shared().pumpFor(2 * delay);
    EXPECT_EQ(postedAt.size(), 1u);

    // Idle again: the next request posts again.
    debouncer.schedule();
    ASSERT_TRUE(pumpUntilPosted(2));
}

TEST_F(DebouncerTest, ADestroyedDebouncerPostsNothing)
{
    auto debouncer = std::make_unique<NotificationDebouncer>(delay, name);
    debouncer->schedule();
    // Destroyed with its posting still pending; the pump then runs well past the due time.
    debouncer.reset();
    MainExecutor::shared().pumpFor(3 * delay);
    EXPECT_TRUE(postedAt.empty());
}

TEST_F(DebouncerTest, PostponementKeepsThePostingPending)
{
    int asked = 0;
    // The callback returns how many more seconds to wait, and 0 lets the posting go. It answers
    // delay, delay, 0, so the notice comes after three delays, 0.15 s, and on the third question.
    NotificationDebouncer debouncer(delay, name, MainExecutor::shared(), [&] { return ++asked < 3 ? delay : 0.0; });
    double requested = monotonicSeconds();
    debouncer.schedule();
    ASSERT_TRUE(MainExecutor::shared().pumpUntil([&] { return asked == 1; }, patience));
    EXPECT_TRUE(postedAt.empty());
    EXPECT_TRUE(debouncer.isPending());
    ASSERT_TRUE(pumpUntilPosted(1));
    EXPECT_EQ(asked, 3);
    EXPECT_GE(postedAt[0] - requested, 3 * delay);
    EXPECT_FALSE(debouncer.isPending());
}

class DatabaseUpdateDebouncerTest : public DebouncerTest {
protected:
    void SetUp() override
    {
        // Must come before the base SetUp, which registers the observer under this name.
        name = DatabaseUpdateDebouncer::notificationName;
        DebouncerTest::SetUp();
    }
};

TEST_F(DatabaseUpdateDebouncerTest, MarkChangedPostsDatabaseUpdated)
{
    DatabaseUpdateDebouncer notice(delay);
    EXPECT_FALSE(notice.hasChanges());
    EXPECT_FALSE(notice.isPending());
    notice.markChanged();
    EXPECT_TRUE(notice.hasChanges());
    EXPECT_TRUE(notice.isPending());
    ASSERT_TRUE(pumpUntilPosted(1));
    EXPECT_FALSE(notice.isPending());
    // Unlike isPending, which ends with the posting, hasChanges stays true.
    EXPECT_TRUE(notice.hasChanges()) << "never reset";
}

TEST_F(DatabaseUpdateDebouncerTest, ABurstOfRowsPutsOneMarkOnTheMainQueue)
{
    DatabaseUpdateDebouncer notice(delay);
    std::thread databaseQueue([&] {
        for (int i = 0; i < 10000; ++i)
            notice.noteChangeFromDatabase();
    });
    databaseQueue.join();
    // Read after the join, so slightly later than the last row, which makes the check below the
    // stricter one.
    double lastChange = monotonicSeconds();
    // The first row queues a mark and the other 9999 find it still waiting, since nobody has
    // pumped yet.
    EXPECT_EQ(MainExecutor::shared().pendingCount(), 1u);
    EXPECT_EQ(mainQueueItems.load(), 1);

    ASSERT_TRUE(pumpUntilPosted(1));
    EXPECT_GE(postedAt[0] - lastChange, delay);
    MainExecutor::shared().pumpFor(3 * delay);
    EXPECT_EQ(postedAt.size(), 1u);
    EXPECT_TRUE(notice.hasChanges());

    // After the notice a new change posts a new mark.
    notice.noteChangeFromDatabase();
    EXPECT_EQ(MainExecutor::shared().pendingCount(), 1u);
    ASSERT_TRUE(pumpUntilPosted(2));
}

// Rows that keep coming while the main thread pumps: the notice waits until
// `delay` after the last row, and the main queue gets a few items, not one per row.
TEST_F(DatabaseUpdateDebouncerTest, RowsArrivingWhileTheNoticeIsPendingPostponeIt)
{
    constexpr double longDelay = 0.2;
    DatabaseUpdateDebouncer notice(longDelay);
    std::atomic<bool> writing{true};
    // Written by the thread alone and read only after the join, so it needs no lock.
    std::vector<double> changes;
    std::thread databaseQueue([&] {
        double end = monotonicSeconds() + 3 * longDelay;
        while (monotonicSeconds() < end) {
            changes.push_back(monotonicSeconds());
            notice.noteChangeFromDatabase();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        writing = false;
    });
    MainExecutor::shared().pumpUntil([&] { return !writing; }, patience);
    databaseQueue.join();
    ASSERT_TRUE(pumpUntilPosted(1));
    MainExecutor::shared().pumpFor(2 * longDelay);

    // Compares the last posting, so this holds even if a stall let an earlier one through.
    EXPECT_GE(postedAt.back() - changes.back(), longDelay);
    // A gap above 0.1 s between rows may let the notice out early, so the exact counts are checked
    // only when there was none.
    bool writerStalled = false;
    for (std::size_t i = 1; i < changes.size(); ++i)
        writerStalled = writerStalled || changes[i] - changes[i - 1] > longDelay / 2;
    if (!writerStalled) {
        EXPECT_EQ(postedAt.size(), 1u);
        EXPECT_LT(mainQueueItems.load(), 10) << changes.size() << " rows";
    }
}

TEST_F(DatabaseUpdateDebouncerTest, ADestroyedDebouncerIgnoresMarksStillOnTheirWay)
{
    auto notice = std::make_unique<DatabaseUpdateDebouncer>(delay);
    // The mark is on the main queue when its owner dies; the pump below still meets it.
    notice->noteChangeFromDatabase();
    notice.reset();
    MainExecutor::shared().pumpFor(3 * delay);
    EXPECT_TRUE(postedAt.empty());
}

}  // namespace
}  // namespace geminor::test
