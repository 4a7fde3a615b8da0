/*
 * Checks what postScanCompleteNotice makes the model's desktopNotifier do after a scan: play a
 * sound, set a badge and, while the application is in the background, post a notice. Two tests
 * install hooks that write to a Recorded and compare what arrived. The last one sends through
 * DesktopNotifications to a FakeDesktop on a session bus and reads the events back, so it must
 * wait for delivery before it looks.
 */
#include "GeminorModelTestSupport.h"
#include "platform/DesktopNotifications.h"
#include "support/FakeDesktop.h"

namespace geminor::test {

namespace {

using ModelNotice = ModelFixture;
using ModelNoticeBus = ModelFixture;

struct Recorded {
    int sounds = 0;
    std::vector<std::int64_t> badges;
    std::vector<platform::DesktopNotifier::Notice> notices;
};

// The hooks keep a reference to recorded, so it has to outlive any call through the returned
// notifier. The active flag is copied and stays fixed for that notifier.
platform::DesktopNotifier recordingNotifier(Recorded& recorded, bool active)
{
    platform::DesktopNotifier notifier;
    notifier.playSound = [&recorded] { ++recorded.sounds; };
    notifier.setBadgeCount = [&recorded](std::int64_t count) { recorded.badges.push_back(count); };
    notifier.isApplicationActive = [active] { return active; };
    notifier.notify = [&recorded](const platform::DesktopNotifier::Notice& notice) {
        recorded.notices.push_back(notice);
    };
    return notifier;
}

}  // namespace

TEST_F(ModelNotice, SoundBadgeAndABackgroundNotice)
{
    // Sizes use decimal units: 3'500'000'000 / 1'000'000'000 gives 3.5 GB, while 999 stays in
    // bytes. A count of -3 is treated like 0, for the badge and the text alike.
    const struct {
        bool active;
        std::int64_t duplicates;
        std::uint64_t wastedBytes;
        std::int64_t badge;
        const char* body;  // nullptr: no notice
    } cases[] = {
        {false, 12, 3'500'000'000, 12, "12 duplicates found \u2014 3.5 GB duplicated"},
        {true, 12, 3'500'000'000, 12, nullptr},
        {false, 1, 999, 1, "1 duplicates found \u2014 999 bytes duplicated"},
        {false, 0, 0, 0, "No duplicates found."},
        {true, 0, 0, 0, nullptr},
        {false, -3, 0, 0, "No duplicates found."},
    };
    auto model = makeModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.duplicates) + (c.active ? " active" : " in the background"));
        Recorded recorded;
        // The model is shared by the cases, so each one replaces the notifier before posting; the
        // previous hooks refer to a Recorded that has gone.
        model->desktopNotifier = recordingNotifier(recorded, c.active);
        model->postScanCompleteNotice(c.duplicates, c.wastedBytes);
        EXPECT_EQ(recorded.sounds, 1);
        EXPECT_EQ(recorded.badges, std::vector<std::int64_t>{c.badge});
        if (c.body == nullptr) {
            EXPECT_TRUE(recorded.notices.empty());
            continue;
        }
        ASSERT_EQ(recorded.notices.size(), 1u);
        EXPECT_EQ(recorded.notices[0].requestID, "scan-complete");
        EXPECT_EQ(recorded.notices[0].title, "Scan Complete");
        EXPECT_EQ(recorded.notices[0].body, c.body);
    }
}

TEST_F(ModelNotice, AnEmptyNotifierDoesNothing)
{
    auto model = makeModel();
    model->postScanCompleteNotice(12, 3'500'000'000);
    Recorded recorded;
    model->desktopNotifier = recordingNotifier(recorded, false);
    // Calling an empty std::function throws, so getting past the next post shows that a missing
    // hook is skipped while the others still run.
    model->desktopNotifier.playSound = nullptr;
    model->desktopNotifier.isApplicationActive = nullptr;  // headless: treated as in the background
    model->postScanCompleteNotice(2, 2'000);
    EXPECT_EQ(recorded.badges, std::vector<std::int64_t>{2});
    ASSERT_EQ(recorded.notices.size(), 1u);
    EXPECT_EQ(recorded.notices[0].body, "2 duplicates found \u2014 2 KB duplicated");
}

// The model's notice through the real desktop notifications to a recording
// notification server on a private session bus.
TEST_F(ModelNoticeBus, OneNoticeWhileInTheBackgroundNoneWhileActive)
{
    if (!testing::onPrivateBus())
        GTEST_SKIP() << "needs a session bus of its own (ctest runs it under dbus-run-session)";
    testing::FakeDesktop desktop({"--notifications"});
    ASSERT_TRUE(desktop.ready());
    auto model = makeModel();
    auto notifications = std::make_shared<platform::DesktopNotifications>(nullptr);
    platform::provideDesktopNotifications(model->desktopNotifier, notifications);
    bool active = true;
    // Set after the hooks are provided, so this answer is the one in place. It reads the local by
    // reference, which lets the test switch to the background between posts.
    model->desktopNotifier.isApplicationActive = [&active] { return active; };

    model->postScanCompleteNotice(12, 3'500'000'000);
    active = false;
    model->postScanCompleteNotice(12, 3'500'000'000);
    model->postScanCompleteNotice(0, 0);
    notifications->waitUntilSent();
    // Three posts give three badge updates but two notices, since the first post happens while
    // active.
    ASSERT_TRUE(testing::waitUntil([&] { return desktop.eventsNamed("LauncherEntry.Update").size() == 3; }));

    const auto notices = desktop.eventsNamed("Notify");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0]["summary"], "Scan Complete");
    EXPECT_EQ(notices[0]["body"], "12 duplicates found \u2014 3.5 GB duplicated");
    EXPECT_EQ(notices[0]["replaces_id"], 0);
    EXPECT_EQ(notices[1]["body"], "No duplicates found.");
    // The second notice names the first one's id, so it takes its place instead of piling up.
    EXPECT_EQ(notices[1]["replaces_id"], notices[0]["id"]);
    const auto badges = desktop.eventsNamed("LauncherEntry.Update");
    EXPECT_EQ(badges[0]["properties"]["count"], 12);
    EXPECT_EQ(badges[2]["properties"], (nlohmann::json{{"count", 0}, {"count-visible", false}}));
}

}  // namespace geminor::test
