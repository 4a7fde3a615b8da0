#include "AppTestSupport.h"

#include "app/UpdateManager.h"

namespace geminor::test {

// No check without a backend, and no second one while a check runs; the
// Check for Updates command reads the flag when its menu opens and again
// when chosen.
TEST(UpdateManager, ChecksOneAtATimeAndOnlyWithABackend)
{
    auto& updates = app::UpdateManager::shared();
    updates.setBackend(nullptr);
    EXPECT_FALSE(updates.canCheckForUpdates());
    updates.checkForUpdates();

    std::vector<bool> announced;
    auto connection = QObject::connect(&updates, &app::UpdateManager::canCheckForUpdatesChanged,
                                       [&announced](bool canCheck) { announced.push_back(canCheck); });
    int checks = 0;
    std::function<void()> finish;
    updates.setBackend([&](std::function<void()> finished) {
        ++checks;
        finish = std::move(finished);
    });
    EXPECT_TRUE(updates.canCheckForUpdates());
    updates.checkForUpdates();
    EXPECT_FALSE(updates.canCheckForUpdates());
    updates.checkForUpdates();
    EXPECT_EQ(checks, 1);

    std::thread(finish).join();  // a backend ends on its own thread
    ASSERT_TRUE(waitFor([&] { return updates.canCheckForUpdates(); }));
    EXPECT_EQ(announced, (std::vector<bool>{true, false, true}));
    QObject::disconnect(connection);
    updates.setBackend(nullptr);
}

}  // namespace geminor::test
