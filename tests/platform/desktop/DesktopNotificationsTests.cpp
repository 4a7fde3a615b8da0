/*
 * Sends notices and launcher badge counts over the session bus and checks what a fake desktop
 * recorded. Requests go out asynchronously, so each test calls waitUntilSent() before it looks at
 * the results. Tests on the fixture need a private bus; the last one points the bus address at
 * nothing and checks the debug output instead.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform/DesktopNotifications.h"
#include "support/FakeDesktop.h"
#include "support/TestEnvironment.h"

namespace geminor::platform {

namespace {

using testing::FakeDesktop;

class DesktopBusNotifications : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the tests below can assume a
    // private bus.
    void SetUp() override
    {
        if (!testing::onPrivateBus())
            GTEST_SKIP() << "needs a session bus of its own (ctest runs it under dbus-run-session)";
    }
};

}  // namespace

TEST_F(DesktopBusNotifications, NoticesAndBadgesReachTheDesktop)
{
    FakeDesktop desktop({"--notifications"});
    ASSERT_TRUE(desktop.ready());
    // Needs no lock here, because the list is read only after the notifier has been destroyed at
    // the end of the block.
    std::vector<std::string> debugLines;
    {
        DesktopNotifications notifications([&](const std::string& line) { debugLines.push_back(line); });
        notifications.notify({"scan-complete", "Scan Complete", "12 duplicates found \u2014 3.5 GB duplicated"});
        notifications.setBadgeCount(12);
        // Uses the same identifier as the first notice, so it should replace that one on screen
        // instead of adding another.
        notifications.notify({"scan-complete", "Scan Complete", "No duplicates found."});
        notifications.setBadgeCount(0);
        notifications.waitUntilSent();
    }
    // Sent doesn't yet mean recorded by the fake desktop, hence the polling. The second badge
    // update is the last request, which makes it the one to wait for.
    ASSERT_TRUE(testing::waitUntil([&] { return desktop.eventsNamed("LauncherEntry.Update").size() == 2; }));
    EXPECT_TRUE(debugLines.empty());

    const auto notices = desktop.eventsNamed("Notify");
    ASSERT_EQ(notices.size(), 2u);
    const struct {
        std::uint32_t replaces;
        // The first notice replaces nothing, so 0; the second must carry the id that the server
        // gave to the first.
        const char* body;
    } expected[] = {{0, "12 duplicates found \u2014 3.5 GB duplicated"}, {notices[0]["id"], "No duplicates found."}};
    for (std::size_t i = 0; i < notices.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(notices[i]["app_name"], "Geminor");
        EXPECT_EQ(notices[i]["replaces_id"], expected[i].replaces);
        EXPECT_EQ(notices[i]["summary"], "Scan Complete");
        EXPECT_EQ(notices[i]["body"], expected[i].body);
        EXPECT_EQ(notices[i]["hints"], (nlohmann::json{{"sound-name", "complete"}}));
        EXPECT_TRUE(notices[i]["actions"].empty());
        EXPECT_EQ(notices[i]["expire_timeout"], -1);
    }
    const auto badges = desktop.eventsNamed("LauncherEntry.Update");
    EXPECT_EQ(badges[0]["uri"], "application://app.norvale.geminor.desktop");
    EXPECT_EQ(badges[0]["properties"], (nlohmann::json{{"count", 12}, {"count-visible", true}}));
    EXPECT_EQ(badges[1]["uri"], "application://app.norvale.geminor.desktop");
    // A count of 0 also hides the badge; the number alone wouldn't say so.
    EXPECT_EQ(badges[1]["properties"], (nlohmann::json{{"count", 0}, {"count-visible", false}}));
}

TEST_F(DesktopBusNotifications, AMissingNotificationServerIsNotReported)
{
    std::vector<std::string> debugLines;
    DesktopNotifications notifications([&](const std::string& line) { debugLines.push_back(line); });
    notifications.notify({"scan-complete", "Scan Complete", "No duplicates found."});
    notifications.waitUntilSent();
    // A bus without a notification server is an ordinary setup, so it leaves no debug line, unlike
    // the missing bus in the next test.
    EXPECT_TRUE(debugLines.empty());
}

TEST(DesktopNotifications, WithoutASessionBusLogsOneDebugLineAndSendsNothing)
{
    testing::TempFolder folder;
    testing::ScopedEnvironment environment;
    // Names a socket that doesn't exist inside a fresh folder, so connecting fails. It has to be
    // set before the notifier is created.
    environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string());
    std::mutex mutex;
    std::vector<std::string> debugLines;
    auto notifications = std::make_shared<DesktopNotifications>([&](const std::string& line) {
        std::lock_guard lock(mutex);
        debugLines.push_back(line);
    });
    DesktopNotifier notifier;
    provideDesktopNotifications(notifier, notifications);
    // Both callbacks must be filled in even with no bus, so that callers can use them without
    // checking for one.
    ASSERT_TRUE(notifier.notify && notifier.setBadgeCount);
    notifier.setBadgeCount(3);
    notifier.notify({"scan-complete", "Scan Complete", "No duplicates found."});
    notifier.setBadgeCount(0);
    notifications->waitUntilSent();
    // The notifier still exists at this point and could call the log function, so the list is read
    // under the lock.
    std::lock_guard lock(mutex);
    // Three requests fail for the same reason but are reported once.
    ASSERT_EQ(debugLines.size(), 1u);
    EXPECT_NE(debugLines[0].find("no session bus"), std::string::npos) << debugLines[0];
}

}  // namespace geminor::platform
