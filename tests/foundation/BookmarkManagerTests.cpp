/*
 * Exercises creating and resolving bookmarks through BookmarkManager, first against real folders
 * in a temporary directory and then with a resolver function handed to the constructor. The real
 * folders cover the round trip and the logged failures. The injected resolvers give fixed answers,
 * so the path mapping, the stale flag and the time-out can be checked without a matching volume.
 * Each LogCapture is created before the calls it observes, because the checks compare everything
 * it has captured.
 */
#include "foundation/BookmarkManager.h"

#include "platform/DeadlineSemaphore.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

using geminor::BookmarkManager;
using geminor::platform::DeadlineSemaphore;
using geminor::testing::LogCapture;
using geminor::testing::TempFolder;
namespace bookmark = geminor::platform::Bookmark;

TEST(BookmarkManager, ResolvesWhatItCreated)
{
    TempFolder temp;
    std::filesystem::create_directory(temp / "Photos");
    LogCapture log;
    BookmarkManager manager;

    auto data = manager.createBookmark(temp / "Photos");
    ASSERT_TRUE(data);
    EXPECT_EQ(manager.resolveBookmark(*data, geminor::testing::kPatience), temp / "Photos");
    EXPECT_TRUE(log.lines().empty());
}

TEST(BookmarkManager, FailuresAreLoggedAndGiveNothing)
{
    TempFolder temp;
    LogCapture log;
    BookmarkManager manager;

    EXPECT_FALSE(manager.createBookmark(temp / "gone"));
    EXPECT_FALSE(manager.resolveBookmark({1, 2, 3}, geminor::testing::kPatience));

    std::filesystem::create_directory(temp / "removed");
    auto data = manager.createBookmark(temp / "removed");
    ASSERT_TRUE(data);
    // The data was valid when it was made, so this failure is about the missing path and logs a
    // different message from the damaged bytes {1, 2, 3}.
    std::filesystem::remove(temp / "removed");
    EXPECT_FALSE(manager.resolveBookmark(*data, geminor::testing::kPatience));

    // The comparison is ordered: the lines must follow the calls, and the successful
    // createBookmark between them must add none.
    EXPECT_EQ(log.messages("ERROR"), (std::vector<std::string>{
                                         "Failed to create bookmark for " + temp / "gone" + ": " + temp / "gone" +
                                             ": No such file or directory",
                                         "Failed to resolve bookmark: The bookmark data is damaged",
                                         "Failed to resolve bookmark: " + temp / "removed" + ": No such file or directory",
                                     }));
}

TEST(BookmarkManager, TheNoFollowRootResolvesToRoot)
{
    BookmarkManager manager([](const std::vector<std::uint8_t>&, std::string&) {
        return std::optional<bookmark::Resolved>(bookmark::Resolved{"/.nofollow", false});
    });
    EXPECT_EQ(manager.resolveBookmark({0}, geminor::testing::kPatience), "/");
}

TEST(BookmarkManager, AStaleBookmarkStillResolves)
{
    BookmarkManager manager([](const std::vector<std::uint8_t>&, std::string&) {
        // Only the flag differs from a normal answer; the path must come back all the same.
        return std::optional<bookmark::Resolved>(bookmark::Resolved{"/srv/photos", true});
    });
    EXPECT_EQ(manager.resolveBookmark({0}, geminor::testing::kPatience), "/srv/photos");
}

TEST(BookmarkManager, AResolutionThatOutlastsItsTimeOutGivesNothing)
{
    struct Gate {
        DeadlineSemaphore open;
        DeadlineSemaphore finished;
    };
    // The resolver holds its own reference, so the semaphores stay alive for a resolution still
    // blocked after its caller has given up.
    auto gate = std::make_shared<Gate>();
    BookmarkManager manager([gate](const std::vector<std::uint8_t>&, std::string&) {
        gate->open.wait();  // a volume that does not answer until the test says so
        gate->finished.signal();
        return std::optional<bookmark::Resolved>(bookmark::Resolved{"/late", false});
    });

    struct Case {
        double timeout;
        const char* text;
    };
    for (auto c : {Case{0.0, "0.0"}, Case{0.05, "0.05"}}) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        EXPECT_FALSE(manager.resolveBookmark({0}, c.timeout));
        EXPECT_EQ(log.lines(), (std::vector<geminor::testing::LogLine>{
                                   {"WARNING", std::string("Bookmark resolution timed out after ") + c.text +
                                                   "s - likely unmounted volume"}}));
    }

    // The abandoned resolutions still finish, and what they find is dropped.
    LogCapture log;
    // One signal for each pass of the loop above, since both left a resolution blocked in
    // open.wait().
    gate->open.signal();
    gate->open.signal();
    EXPECT_TRUE(gate->finished.wait(geminor::testing::kPatience));
    EXPECT_TRUE(gate->finished.wait(geminor::testing::kPatience));
    EXPECT_TRUE(log.lines().empty());
}
