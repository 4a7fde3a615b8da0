/*
 * Checks the update manager in two steps: first its one-check-at-a-time rule with a hand-made
 * backend, then the whole path with a real updater, a signed feed and a local server. A check
 * fetches the feed and its signature, an acceptable offer raises an alert, and an accepted offer
 * is downloaded and verified before it is revealed. The manager is a process-wide singleton, so
 * each test detaches what it installed before its locals go away.
 */
#include "AppTestSupport.h"

#include "app/UpdateManager.h"
#include "platform/UserDefaults.h"
#include "support/UpdateFeedServer.h"
#include "update/Updater.h"

namespace geminor::test {

// No check without a backend, and no second one while a check runs; the
// Check for Updates command reads the flag when its menu opens and again
// when chosen.
TEST(UpdateManager, ChecksOneAtATimeAndOnlyWithABackend)
{
    auto& updates = app::UpdateManager::shared();
    // Starts from a known state, since the manager is shared with other tests.
    updates.setBackend(nullptr);
    EXPECT_FALSE(updates.canCheckForUpdates());
    // Without a backend this call has to do nothing and simply return.
    updates.checkForUpdates();

    std::vector<bool> announced;
    auto connection = QObject::connect(&updates, &app::UpdateManager::canCheckForUpdatesChanged,
                                       [&announced](bool canCheck) { announced.push_back(canCheck); });
    int checks = 0;
    // Keeps the backend's completion callback, so the check stays running until the test decides
    // to end it.
    std::function<void()> finish;
    updates.setBackend([&](std::function<void()> finished) {
        ++checks;
        finish = std::move(finished);
    });
    EXPECT_TRUE(updates.canCheckForUpdates());
    updates.checkForUpdates();
    EXPECT_FALSE(updates.canCheckForUpdates());
    // Refused because a check is running: the count stays at 1 and no signal is sent, so nothing
    // is added to the announced list.
    updates.checkForUpdates();
    EXPECT_EQ(checks, 1);

    std::thread(finish).join();  // a backend ends on its own thread
    // Joining the thread shows only that the callback returned. The flag may change later on this
    // thread, so wait for it.
    ASSERT_TRUE(waitFor([&] { return updates.canCheckForUpdates(); }));
    // One entry each for the backend being set, the check starting and the check ending.
    EXPECT_EQ(announced, (std::vector<bool>{true, false, true}));
    // Disconnected first, because the slot writes to a local vector and removing the backend
    // changes the flag again.
    QObject::disconnect(connection);
    updates.setBackend(nullptr);
}

// The manager over a real updater and a signed feed on a local HTTPS server:
// an offer is asked about, a download is checked before it is shown, and
// nothing else reaches the user.
TEST(UpdateManager, OffersAreAskedAboutAndOnlyAVerifiedDownloadIsShown)
{
    using namespace geminor::testing;
    auto& defaults = platform::UserDefaults::standard();
    // Automatic checks and downloads are off, so what happens below comes from the explicit check
    // alone.
    defaults.set(update::Updater::automaticChecksKey, false);
    defaults.set(update::Updater::automaticDownloadsKey, false);

    TempFolder folder{"geminor-app-updates"};
    TestCertificate certificate{folder};
    HTTPSServer server{certificate};
    SigningKey key;
    SigningKey otherKey;
    const std::string package = "a package's bytes, never run";
    server.serve("/geminor.deb", package);

    struct Case {
        const char* name;
        std::string version;
        std::string digest;
        const SigningKey* signer;
        std::deque<int> answers;
        std::vector<std::string> titles;
        bool revealed;
    };
    const std::string good = sha256Hex(package);
    // As long as a real SHA-256 in hex, so it is refused for not matching and not for its form.
    const std::string bad(64, 'a');
    const std::vector<Case> cases = {
        {"downloaded and shown", "9.9.9", good, &key, {0, 0},
         {"Geminor 9.9.9 is available", "Geminor 9.9.9 has been downloaded"}, true},
        {"not now", "9.9.9", good, &key, {1}, {"Geminor 9.9.9 is available"}, false},
        {"wrong download digest", "9.9.9", bad, &key, {0}, {"Geminor 9.9.9 is available", "Couldn't download Geminor 9.9.9"},
         false},
        {"signed with another key", "9.9.9", good, &otherKey, {}, {}, false},
        {"not newer", "1.0", good, &key, {}, {}, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own feed path and download folder, so files from one can't affect the
        // checks of the next.
        const std::string feedPath = "/feed" + std::to_string(++index) + ".json";
        const auto feed = feedText(c.version, server.url("/geminor.deb"), package.size(), c.digest);
        server.serve(feedPath, feed);
        server.serve(feedPath + ".sig", c.signer->sign(feed));

        update::UpdaterConfiguration configuration;
        configuration.feedURL = server.url(feedPath);
        // Always the first key, whichever key signed the feed. That mismatch is what the other-key
        // case relies on.
        configuration.publicKey = key.publicKey();
        configuration.currentVersion = "1.3.3";
        configuration.downloadFolder = folder.path() / ("downloads" + std::to_string(index));
        configuration.certificateAuthorityFile = certificate.certificateFile;
        auto alerts = std::make_shared<ScriptedAlerts>();
        alerts->answers = c.answers;
        auto revealer = std::make_shared<RecordingRevealer>();
        auto& updates = app::UpdateManager::shared();
        updates.useUpdater(update::Updater::create(configuration), alerts, revealer);
        ASSERT_TRUE(updates.canCheckForUpdates());
        updates.checkForUpdates();
        ASSERT_TRUE(waitFor([&] { return updates.canCheckForUpdates(); }, kPatience));
        // The check can end before the download does, so a case with a second alert has to wait
        // for it separately.
        if (c.titles.size() > 1) {
            ASSERT_TRUE(waitFor([&] { return alerts->shown.size() == c.titles.size(); }, kPatience));
        }
        // Leaves time for an alert that should not appear, which the exact comparison of titles
        // would then catch.
        settle(100);

        std::vector<std::string> titles;
        for (const auto& alert : alerts->shown)
            titles.push_back(alert.title.toStdString());
        EXPECT_EQ(titles, c.titles);
        if (c.revealed) {
            ASSERT_EQ(revealer->revealed.size(), 1u);
            // The saved name is built from the offered version, not from the served name
            // geminor.deb.
            EXPECT_EQ(std::filesystem::path(revealer->revealed[0]).filename(), "Geminor-9.9.9.deb");
            EXPECT_EQ(readFile(revealer->revealed[0]), package);
        } else {
            EXPECT_TRUE(revealer->revealed.empty());
            // With an error code, is_empty returns false for a missing folder and does not throw.
            // The second condition then accepts a folder that was never created.
            std::error_code ignored;
            EXPECT_TRUE(std::filesystem::is_empty(configuration.downloadFolder, ignored) ||
                        !std::filesystem::exists(configuration.downloadFolder))
                << "nothing unverified is kept";
        }
        updates.useUpdater(nullptr, nullptr, nullptr);
    }
}

}  // namespace geminor::test
