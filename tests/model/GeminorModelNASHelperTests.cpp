// The model's NAS helper rows, connection actions and deploy, wait and
// uninstall flows, headless: temporary folders stand for SMB shares through an
// injected mount table, test agents answer for them, and the access codes
// live in a keyring in memory.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "GeminorModelTestSupport.h"
#include "foundation/LogManager.h"
#include "nas/HelperBuildTable.h"
#include "nas/MemorySecretStore.h"
#include "nas/TestAgent.h"
#include "platform/MainExecutor.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "support/HTTPSServer.h"
#include "support/LogCapture.h"
#include "support/SeededBytes.h"
#include "support/TestFiles.h"
#include "support/WaitUntil.h"

namespace geminor::test {

namespace {

namespace fs = std::filesystem;
using testing::kAgentCode;
using testing::LogCapture;
using testing::MemorySecretStore;
using testing::TempFolder;
using testing::TestAgent;
using Status = NASHelperShareStatus;

// store() writes this ID into the settings it saves. A first connect makes an ID of its own
// instead, so an agent for such a share has to be given the stored one.
const std::string kDeployment = "00000000-0000-4000-8000-000000000000";

// A row's state in words, for failure messages.
std::string describe(const NASHelperShareStatus::State& state)
{
    // The visitor gets the alternative's concrete type. The three states that carry text print it,
    // and the rest print their index in the variant, which is enough to tell them apart in a
    // failure message.
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            // These have to be `if constexpr`: the lambda is compiled once per alternative, and
            // `error`, `progress` and `note` are not members of the others, so a plain `if` would
            // not compile.
            if constexpr (std::is_same_v<T, NASHelperShareStatus::Failed>)
                return "failed: " + value.error.message;
            else if constexpr (std::is_same_v<T, NASHelperShareStatus::Deploying>)
                return "deploying: " + value.progress;
            else if constexpr (std::is_same_v<T, NASHelperShareStatus::Uninstalling>)
                return "uninstalling: " + value.note.value_or("");
            else
                return "state " + std::to_string(NASHelperShareStatus::State(value).index());
        },
        state);
}

// A "share": a temporary folder mounted, as the model is told, from
// //<host>/<name>.
struct FakeShare {
    // Tests set `host` and `name` with designated initializers and leave the folder to this
    // default, so each FakeShare gets its own folder. The initializers must follow the declaration
    // order, host before name.
    TempFolder folder{"geminor-share"};
    std::string host;
    std::string name;

    // Built afresh from the fields, with the temporary folder as the mount point, so it can be
    // compared directly with the share in a model's row.
    SMBShare share() const { return SMBShare{host, name, folder.path().string(), ""}; }
    // Settings, access codes, remotes and wait tasks are looked up by this key. Host "NAS.local"
    // with name "media" gives "nas.local/media", the same as host "nas.local".
    std::string key() const { return share().shareKey(); }
};

// Each test gets a new model whose keyring, version, wait times and mount table are injected here.
// A test calls an action, drains the resulting work with settle(), then reads the rows, the stored
// settings and the log.
class NASHelperModel : public ModelFixture {
protected:
    void SetUp() override
    {
        // The standard defaults are shared by the tests of a process. Without this removal, a
        // share stored by an earlier test would still be there when the model is made.
        platform::UserDefaults::standard().remove(NASHelperConfig::defaultsKey);
        model = makeModel();
        model->nasHelperServices.secrets = secrets;
        model->nasHelperServices.appVersion = "1.3.3";
        // With a pause of 0.05 s and a limit of 1 s, a wait has room for about 20 tries before it
        // gives up. Tests that start a real agent raise the limit first.
        model->nasHelperServices.waitPause = 0.05;
        model->nasHelperServices.waitLimit = 1.0;
        // The lookup reads `mounted` at call time through the captured fixture, so shares can be
        // added or cleared after the model is made. Rechecks call it in the background: change the
        // list only while none is running.
        model->nasHelperServices.mountLookup = [this](const std::string& path) -> std::optional<platform::MountedVolume> {
            for (const auto* share : mounted) {
                const auto top = share->folder.path().string();
                // The added slash keeps a sibling with a longer name out: with top "/tmp/s1", the
                // path "/tmp/s1/photos" matches and "/tmp/s10" does not.
                if (path == top || path.rfind(top + "/", 0) == 0)
                    return platform::MountedVolume{top, "cifs", "//" + share->host + "/" + share->name, "", false};
            }
            // A path outside the fake shares looks like one on a local disk, so the model makes no
            // row for it.
            return platform::MountedVolume{"/", "ext4", "/dev/sda1", "", false};
        };
    }
    void TearDown() override
    {
        // The model goes first, so that what the background tasks post while settle() drains them
        // finds it released. After a skipped SetUp the pointer is null, and resetting it does
        // nothing.
        model.reset();
        settle();
        // A wait's last timer finds its model gone and ends.
        platform::MainExecutor::shared().pumpFor(0.1);
        ModelFixture::TearDown();
    }

    // Keeps the address, not a copy, so the share must outlive the lookups that may still read it.
    void mount(const FakeShare& share) { mounted.push_back(&share); }
    // Mounts `share` holding two copies of one photo, a/beach.jpg and
    // b/beach.jpg (those of seededBytes(150'000, 7)); returns its top.
    std::string mountWithTwoCopies(const FakeShare& share)
    {
        // The mount comes before the files, and neither makes a row: the test still has to add a
        // source folder and recheck or scan.
        mount(share);
        const auto top = share.folder.path().string();
        // At 150,000 bytes the photo is larger than the 64 KB whole-file limit that the background
        // verification test sets, so a scan there samples it instead of hashing it whole.
        const auto photo = testing::seededBytes(150'000, 7);
        testing::writeFile(top + "/a/beach.jpg", photo);
        testing::writeFile(top + "/b/beach.jpg", photo);
        return top;
    }
    // How many requests of `route` ("discover", "hash") the agent has had.
    static std::size_t requestsTo(const TestAgent& agent, const std::string& route)
    {
        // Counts in a snapshot of the agent's request lines. The count only grows while the agent
        // lives, so tests take it before a step and compare afterwards.
        const auto lines = agent.requests();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            // The space after the route ends the match there, so a longer route that begins with
            // the same letters is not counted.
            return line.rfind("POST /v1/" + route + " ", 0) == 0;
        }));
    }
    // Replaces the model's whole list of source folders; the flag tells whether the folder is
    // available.
    void addFolders(const std::vector<std::pair<std::string, bool>>& paths)
    {
        std::vector<SourceFolder> folders;
        // The ID comes from the list's size before the push, so it is the folder's position: the
        // first is "ID-0", the third "ID-2". Checks of the folder-to-share map rely on this.
        for (const auto& [path, available] : paths)
            folders.push_back(SourceFolder{"ID-" + std::to_string(folders.size()), path, std::nullopt, available});
        model->setSourceFolders(folders);
    }
    // Leaves a share as if it had been set up before: settings in the defaults and the matching
    // access code in the keyring. The row itself changes only with the next recheck or action.
    void store(const FakeShare& share, bool enabled, std::int64_t port = 8788)
    {
        // Loads, changes and saves the whole map, so several shares can be stored one after
        // another; storing a share again replaces its entry.
        auto settings = NASHelperConfig::loadHelperConfigs(platform::UserDefaults::standard());
        settings[share.key()] = NASHelperConfig{share.key(), share.host, port, kDeployment, enabled};
        NASHelperConfig::saveHelperConfigs(settings, platform::UserDefaults::standard());
        // The code goes straight into the store's map, under the service and share key that the
        // model reads.
        secrets->items[{NASHelperKeychain::service, share.key()}] = {"code", kAgentCode};
    }
    static std::map<std::string, NASHelperConfig> stored()
    {
        // Reads the defaults anew, so a check sees what the model saved and not what it holds in
        // memory.
        return NASHelperConfig::loadHelperConfigs(platform::UserDefaults::standard());
    }
    // Runs the main thread's work until `done`, then lets the NAS helper's
    // background tasks end and runs what they posted.
    static bool settle(const std::function<bool()>& done = [] { return true; }, double seconds = 30)
    {
        // Callbacks to the model run on the executor that is pumped here. A test that only slept
        // would see no row change.
        auto& executor = platform::MainExecutor::shared();
        // With the default `done` this returns at once and the draining below does the work. On a
        // timeout the draining still happens, and the caller gets false.
        const bool reached = executor.pumpUntil(done, seconds);
        // A finished task may post work that starts another task, so waiting and running alternate
        // until a round finds nothing to run. The limit of 20 rounds stops work that keeps
        // starting more from holding the test.
        for (int round = 0; round < 20; ++round) {
            GeminorModel::waitUntilNASHelperTasksEnded();
            if (executor.runPending() == 0)
                break;
        }
        // Tells whether `done` held before the draining. The draining may have moved the state on
        // since, so checks read the model again.
        return reached;
    }
    // `listAll` asks for rows of shares without enabled settings too, and `alert` lets new
    // failures reach lastErrorMessage. Returns false if the completion has not run within 30
    // seconds.
    bool recheck(bool listAll, bool alert)
    {
        bool completed = false;
        model->recheckNASHelpers(listAll, alert, [&] { completed = true; });
        return settle([&] { return completed; });
    }
    // at() throws when the row is missing, which fails the test instead of reading past the end.
    // Fetch the row again after each step, since a recheck replaces the list.
    const Status& row(std::size_t i = 0) const { return model->nasHelperShares.value().at(i); }
    static std::size_t accessDenied(const std::string& path)
    {
        // The event list belongs to the shared log manager and may hold other tests' events; the
        // path of a temporary folder picks out this test's own.
        const auto events = LogManager::shared().activityEvents();
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const UILogEvent& event) {
            return event.activityType == UIActivityType::accessDenied && event.filePath == path;
        }));
    }

    // Shared with the model's services, so a test can read what the model stored, plant a code or
    // make the store fail.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    // The order counts: the lookup returns the first share that matches. The pointers do not own
    // their shares.
    std::vector<const FakeShare*> mounted;
    // Held by shared_ptr so that a test can drop it in the middle of a flow, watch it through a
    // weak_ptr, or put a model with other preferences in its place.
    std::shared_ptr<GeminorModel> model;
};

// With `listAll` false and the one stored share disabled, there is nothing to look up, so the
// recheck ends inside the call.
TEST_F(NASHelperModel, RecheckWithoutEnabledSharesEndsAtOnce)
{
    FakeShare nas{.host = testing::ownLoopbackAddress(), .name = "media"};
    mount(nas);
    addFolders({{nas.folder.path().string(), true}});
    store(nas, false);
    // Leftovers planted in both maps show that the early end clears them too; otherwise a later
    // scan could still take a folder for one behind a helper.
    model->nasHelperRemotes["stale"] = RemoteScanSource{};
    model->nasHelperShareOfFolder["ID-9"] = "stale";
    bool completed = false;
    model->recheckNASHelpers(false, true, [&] { completed = true; });
    // Checked before the executor is pumped: a completion that was merely posted would fail here.
    EXPECT_TRUE(completed);
    EXPECT_TRUE(model->nasHelperShares.value().empty());
    EXPECT_TRUE(model->nasHelperRemotes.empty());
    EXPECT_TRUE(model->nasHelperShareOfFolder.empty());
}

TEST_F(NASHelperModel, RecheckMakesOneRowPerShare)
{
    // Differs from `other` only in the host's case, so both have one key and must share a row.
    FakeShare media{.host = "NAS.local", .name = "media"};
    FakeShare other{.host = "nas.local", .name = "media"};  // the same share mounted a second time
    // Its mount is known, but its folder is added as unavailable, so it must get no row.
    FakeShare offline{.host = "nas.local", .name = "backup"};
    TempFolder local;
    mount(media);
    mount(other);
    mount(offline);
    fs::create_directories(media.folder.path() / "photos");
    addFolders({{local.path().string(), true},
                {(media.folder.path() / "photos").string(), true},
                {other.folder.path().string(), true},
                {offline.folder.path().string(), false}});
    {
        SCOPED_TRACE("no folder on a share");
        // With the table empty, the four folders resolve to the local root.
        mounted.clear();
        bool completed = false;
        model->recheckNASHelpers(true, false, [&] { completed = true; });
        EXPECT_FALSE(completed) << "the shares are looked up in the background";
        ASSERT_TRUE(settle([&] { return completed; }));
        EXPECT_TRUE(model->nasHelperShares.value().empty());
    }
    mount(media);
    mount(other);
    mount(offline);
    ASSERT_TRUE(recheck(true, false));
    ASSERT_EQ(model->nasHelperShares.value().size(), 1u);
    EXPECT_EQ(row().share, media.share()) << "the first folder's mount stands for the share";
    // The photos folder inside `media` and the top of `other` both count for the row.
    EXPECT_EQ(row().sourceCount, 2);
    EXPECT_FALSE(row().enabled);
    // Nothing was stored for the share, so listing it must not make settings or try a connection.
    EXPECT_FALSE(row().hasSettings);
    EXPECT_EQ(row().state, Status::State(Status::Idle{}));
    // The local folder ID-0 and the unavailable ID-3 have no entry. The values are keys in lower
    // case, although the first mount spells the host "NAS.local".
    EXPECT_EQ(model->nasHelperShareOfFolder,
              (std::map<std::string, std::string>{{"ID-1", "nas.local/media"}, {"ID-2", "nas.local/media"}}));
}

// Three shares cover the three outcomes of a recheck: an agent answers for `up`, none is started
// for the enabled `down`, and `down2` is switched off.
TEST_F(NASHelperModel, RecheckConnectsEnabledSharesAndReportsNewFailuresOnce)
{
    FakeShare up{.host = testing::ownLoopbackAddress(), .name = "media"};
    FakeShare down{.host = "127.0.0.1", .name = "closed"};
    FakeShare down2{.host = "127.0.0.1", .name = "shut"};
    mount(up);
    mount(down);
    mount(down2);
    TestAgent agent(up.folder.path().string());
    ASSERT_TRUE(agent.running());
    // Stored on another port: the answering one is saved.
    store(up, true, agent.port() == 8797 ? 8796 : 8797);
    // An entry and a code are there, so this share fails for want of an answer and not for missing
    // settings.
    store(down, true);
    store(down2, false);
    addFolders({{up.folder.path().string(), true}, {down.folder.path().string(), true},
                {down2.folder.path().string(), true}});
    // A message already waiting for the user must not be lost; the alert is appended after a blank
    // line.
    model->lastErrorMessage.set("Earlier.");
    {
        SCOPED_TRACE("first scan recheck");
        LogCapture log;
        ASSERT_TRUE(recheck(false, true));
        // Although `listAll` is false, the disabled share has its row too, because there are
        // enabled shares to recheck.
        ASSERT_EQ(model->nasHelperShares.value().size(), 3u);
        EXPECT_TRUE(std::holds_alternative<Status::Connected>(row(0).state));
        EXPECT_EQ(std::get<Status::Connected>(row(0).state).version, "1.3.3");
        ASSERT_TRUE(std::holds_alternative<Status::Failed>(row(1).state));
        EXPECT_EQ(row(2).state, Status::State(Status::Idle{}));
        // Remotes exist just for connected shares; the scan uses them to reach the agent, and the
        // local mount root ties the agent's files to paths on this machine.
        ASSERT_EQ(model->nasHelperRemotes.count(up.key()), 1u);
        EXPECT_EQ(model->nasHelperRemotes.at(up.key()).localMountRoot, up.folder.path().string());
        EXPECT_EQ(model->nasHelperRemotes.size(), 1u);
        // The stored port was 8797, or 8796 if the agent itself had 8797, so it was wrong in both
        // cases. Finding the agent elsewhere must correct the saved entry.
        EXPECT_EQ(stored().at(up.key()).port, agent.port());
        EXPECT_EQ(log.linesContaining("INFO", "NAS helper connected for " + up.key() + ": ").size(), 1u);
        // The reason's wording depends on how the connection failed, so it is taken from the row
        // and then expected unchanged in the log and in the alert.
        const auto message = std::get<Status::Failed>(row(1).state).error.message;
        EXPECT_TRUE(log.has("WARNING", "NAS helper for " + down.key() +
                                           " unavailable \u2014 its sources are skipped, results kept: " + message));
        // One activity event per failed source folder; the next recheck must not add another.
        EXPECT_EQ(accessDenied(down.folder.path().string()), 1u);
        EXPECT_EQ(model->lastErrorMessage.value(),
                  "Earlier.\n\nThe NAS helper isn't available, so scans skip the source folders on this share. Their "
                  "existing results are kept. Disconnect the helper (File \u25b8 Connect to NAS Helper\u2026) to "
                  "scan over SMB instead.\n\nclosed on 127.0.0.1: " +
                      message);
    }
    {
        SCOPED_TRACE("second recheck: the failure is known, the connection too");
        // Cleared so that a repeated alert would show.
        model->lastErrorMessage.set(std::nullopt);
        LogCapture log;
        ASSERT_TRUE(recheck(false, true));
        EXPECT_EQ(model->lastErrorMessage.value(), std::nullopt);
        EXPECT_EQ(accessDenied(down.folder.path().string()), 1u);
        // The log still names the unavailable share at each recheck. Just the alert and the
        // activity event are limited to new failures.
        EXPECT_TRUE(log.contains("WARNING", "NAS helper for " + down.key() + " unavailable"));
        EXPECT_FALSE(log.contains("INFO", "NAS helper connected for"));
    }
    {
        SCOPED_TRACE("two new failures");
        // With its agent stopped, the connected share fails as well, which is a new failure for
        // it.
        agent.stop();
        store(down2, true);
        // Disconnecting takes the row from Failed to Idle and switches the share off; storing it
        // again switches it on. Its failure then counts as new, where a share left in Failed would
        // stay quiet.
        model->disconnectNASHelper(down.share());
        store(down, true);
        ASSERT_TRUE(recheck(false, true));
        ASSERT_TRUE(model->lastErrorMessage.value());
        // More than one new failure puts the alert into the plural, followed by one paragraph per
        // share.
        EXPECT_NE(model->lastErrorMessage.value()->find("source folders on these shares."), std::string::npos);
        EXPECT_NE(model->lastErrorMessage.value()->find("\n\nmedia on " + up.host + ": "), std::string::npos);
        // The remote that `up` had from the earlier rechecks must go, or scans would keep asking
        // an agent that no longer answers.
        EXPECT_TRUE(model->nasHelperRemotes.empty());
    }
}

// The same rule as for a direct recheck, but reached through requestScan(), which runs the recheck
// itself before it scans.
TEST_F(NASHelperModel, AScanAlertsOnceForAShareWhoseAgentIsDown)
{
    FakeShare nas{.host = testing::ownLoopbackAddress(), .name = "media"};
    mount(nas);
    testing::writeFile((nas.folder.path() / "a.jpg").string(), "same");
    store(nas, true);
    addFolders({{nas.folder.path().string(), true}});
    const std::string alert = "The NAS helper isn't available, so scans skip the source folders on this share.";
    model->requestScan();
    ASSERT_TRUE(settleScans(*model));
    ASSERT_TRUE(model->lastErrorMessage.value());
    const auto& message = *model->lastErrorMessage.value();
    // No earlier message was set, so the alert must stand at the very start.
    EXPECT_EQ(message.rfind(alert, 0), 0u) << message;
    ASSERT_TRUE(std::holds_alternative<Status::Failed>(row().state));
    EXPECT_NE(message.find("\n\nmedia on " + nas.host + ": " + std::get<Status::Failed>(row().state).error.message),
              std::string::npos);
    model->lastErrorMessage.set(std::nullopt);
    model->requestScan();
    ASSERT_TRUE(settleScans(*model));
    // The second scan may leave some other message, so the check is that this alert is absent and
    // not that the value is empty.
    EXPECT_EQ(model->lastErrorMessage.value().value_or("").find(alert), std::string::npos);
}

// A share whose agent is enabled is scanned through it as the Scan command
// scans it: the scan's recheck connects the agent, which lists and hashes the
// share's files; a change under the share is rescanned through it, and a set
// on it is verified through it.
TEST_F(NASHelperModel, ScansRescansAndVerificationGoThroughTheConnectedAgent)
{
    FakeShare nas{.host = testing::ownLoopbackAddress(), .name = "media"};
    const auto top = mountWithTwoCopies(nas);
    // The same size and seed as in mountWithTwoCopies(), so a file written from it later is a
    // third identical copy.
    const auto photo = testing::seededBytes(150'000, 7);
    // As long as the photo but with other bytes: it must stay out of the set, which shows that
    // contents were compared and not just sizes.
    testing::writeFile(top + "/b/other.jpg", testing::seededBytes(150'000, 8));
    TestAgent agent(top);
    ASSERT_TRUE(agent.running());
    store(nas, true, agent.port());
    addFolders({{top, true}});
    // The lambda hides the fixture's function of the same name, hence the qualified call inside
    // it.
    auto requestsTo = [&](const std::string& route) { return NASHelperModel::requestsTo(agent, route); };
    // The group's paths are compared as a set, so their order does not matter, but an extra or a
    // missing copy makes it fail.
    auto hasSet = [&](const std::set<std::string>& paths) {
        return std::any_of(model->duplicateGroups().value().begin(), model->duplicateGroups().value().end(),
                           [&](const DuplicateGroup& group) {
                               std::set<std::string> copies;
                               for (const auto& copy : group.paths)
                                   copies.insert(copy.path);
                               return copies == paths;
                           });
    };
    {
        SCOPED_TRACE("the Scan command's request");
        LogCapture log;
        model->requestScan();
        ASSERT_TRUE(settleScans(*model));
        // settleScans() waits for the scan; this also drains the helper's own tasks before the
        // rows are read.
        ASSERT_TRUE(settle());
        EXPECT_TRUE(std::holds_alternative<Status::Connected>(row().state)) << describe(row().state);
        EXPECT_EQ(model->lastErrorMessage.value(), std::nullopt);
        EXPECT_FALSE(log.contains("WARNING", "NAS helper is not available"));
        // The files could also be read directly in the temporary folder, so a correct result alone
        // proves nothing. The agent's request log shows that the work went through it.
        EXPECT_GE(requestsTo("discover"), 1u) << ::testing::PrintToString(agent.requests());
        EXPECT_GE(requestsTo("hash"), 1u) << ::testing::PrintToString(agent.requests());
        EXPECT_EQ(model->duplicateGroups().value().size(), 1u);
        EXPECT_TRUE(hasSet({top + "/a/beach.jpg", top + "/b/beach.jpg"}));
    }
    {
        SCOPED_TRACE("a change under the share");
        // Taken before the change, so that the later comparison sees just the rescan's requests.
        const auto discoveries = requestsTo("discover");
        testing::writeFile(top + "/c/beach.jpg", photo);
        LogCapture log;
        // Stands in for the file watcher: the changed folder is handed over directly, after the
        // new copy has been written.
        model->handleFSEventDirectories(top + "/c");
        // The rescan starts after a recheck of the agents on their own threads.
        ASSERT_TRUE(settle([&] { return log.contains("INFO", "FSEvent scan completed: ") && !model->isScanning.value(); }));
        ASSERT_TRUE(settleScans(*model));
        // Exactly one targeted scan, and the next check names the helper in it, so the folder was
        // not scanned over the mount as well.
        EXPECT_EQ(log.linesContaining("INFO", "FSEvent: targeted scan of ").size(), 1u);
        EXPECT_TRUE(log.has("INFO", "FSEvent: targeted scan of " + top + "/c (through the NAS helper)"));
        EXPECT_GT(requestsTo("discover"), discoveries) << ::testing::PrintToString(agent.requests());
        EXPECT_TRUE(std::holds_alternative<Status::Connected>(row().state)) << describe(row().state);
        EXPECT_TRUE(hasSet({top + "/a/beach.jpg", top + "/b/beach.jpg", top + "/c/beach.jpg"}));
    }
    {
        SCOPED_TRACE("the set's verification");
        ASSERT_EQ(model->duplicateGroups().value().size(), 1u);
        // The scan has already sent hash requests, so the check below needs this count to show
        // that the verification sent more.
        const auto hashes = requestsTo("hash");
        // MD5: the scan stored no MD5 that would answer in the agent's place.
        model->verifyGroup(model->duplicateGroups().value().front(), AppSettings::HashVerification::md5);
        ASSERT_TRUE(settle([&] { return model->showVerificationAlert.value(); }));
        EXPECT_EQ(model->verificationAlertTitle.value(), "Verified");
        EXPECT_GT(requestsTo("hash"), hashes);
    }
}

// Background verification, as the settings' switch starts it, hashes the
// copies on a share through its connected agent: the scan only sampled them
// (they are above the whole-file limit), so every full hash comes from the
// agent.
TEST_F(NASHelperModel, BackgroundVerificationHashesThroughTheConnectedAgent)
{
    // The preferences are given when a model is made, so this test replaces the one from SetUp.
    AppSettings::Preferences preferences;
    preferences.hashVerification = AppSettings::HashVerification::md5;
    // 64 KB is less than the photo's 150,000 bytes, so the scan leaves the full hashes to the
    // verification.
    preferences.fullHashThresholdKB = 64;
    // Copied before the old model goes, so that the new one gets the same keyring, times and mount
    // lookup. The lookup captures the fixture and not the model, so it stays valid.
    const auto services = model->nasHelperServices;
    model = makeModel(preferences);
    model->nasHelperServices = services;
    FakeShare nas{.host = testing::ownLoopbackAddress(), .name = "media"};
    const auto top = mountWithTwoCopies(nas);
    TestAgent agent(top);
    ASSERT_TRUE(agent.running());
    store(nas, true, agent.port());
    addFolders({{top, true}});
    auto hashRequests = [&] { return requestsTo(agent, "hash"); };
    model->requestScan();
    ASSERT_TRUE(settleScans(*model));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(std::holds_alternative<Status::Connected>(row().state)) << describe(row().state);
    ASSERT_EQ(model->duplicateGroups().value().size(), 1u);
    // Hash requests so far are the scan's samples; the verification has to go beyond this number.
    const auto scanned = hashRequests();

    LogCapture log;
    model->verifyInBackgroundChanged(true);
    ASSERT_TRUE(settle([&] { return log.contains("INFO", "Background verification complete: "); }));
    // One of one: the single set is still unverified, so the scan's samples were not taken for an
    // MD5 match.
    EXPECT_TRUE(log.has("INFO", "Background verification: 1/1 groups need md5 verification"))
        << ::testing::PrintToString(log.linesContaining("INFO", "Background verification"));
    EXPECT_TRUE(log.contains("INFO", "Background verification complete: 1 groups, 0 mismatches, 0 not fully verified"));
    EXPECT_FALSE(log.contains("WARNING", "Background verification: the NAS helper"));
    EXPECT_GT(hashRequests(), scanned) << ::testing::PrintToString(agent.requests());
    // The completion line and the flag are waited for separately, so that the run has ended before
    // the agent goes out of scope.
    ASSERT_TRUE(settle([&] { return !model->isVerifyingInBackground.value(); }));
}

// Deploying, waiting and uninstalling belong to running flows. A recheck, which a scan can start
// at such a moment, must leave them alone.
TEST_F(NASHelperModel, RecheckKeepsTheFlowsStates)
{
    FakeShare nas{.host = "127.0.0.1", .name = "media"};
    mount(nas);
    // Enabled and without an agent: a recheck that did check this share would turn the row to
    // Failed, so a kept state is a real result.
    store(nas, true);
    addFolders({{nas.folder.path().string(), true}});
    ASSERT_TRUE(recheck(true, false));
    const std::vector<Status::State> kept = {Status::Deploying{"Preparing the helper\u2026"},
                                             Status::WaitingForHelper{"start"},
                                             Status::Uninstalling{"stop", std::string("note")}};
    for (const auto& state : kept) {
        SCOPED_TRACE(state.index());
        model->setNASHelperState(nas.key(), state);
        ASSERT_TRUE(recheck(true, false));
        EXPECT_EQ(row().state, state);
    }
    {
        SCOPED_TRACE("a failed, disabled share stays failed");
        // Switched off first, so that the recheck has no reason to try a connection. The failure
        // then set by hand must survive instead of turning to Idle.
        model->disconnectNASHelper(nas.share());
        model->setNASHelperState(nas.key(), Status::Failed{{"kept", false, false}});
        ASSERT_TRUE(recheck(true, false));
        EXPECT_EQ(row().state, Status::State(Status::Failed{{"kept", false, false}}));
    }
}

// The steps build on each other: the settings made by the failed first connect are the ones the
// agent is started with, and the connected share is then disconnected.
TEST_F(NASHelperModel, ConnectAndDisconnect)
{
    FakeShare nas{.host = testing::ownLoopbackAddress(), .name = "media"};
    mount(nas);
    addFolders({{nas.folder.path().string(), true}});
    ASSERT_TRUE(recheck(true, false));
    {
        SCOPED_TRACE("the keyring refuses a new code");
        // Makes the store fail with this code and text until it is reset at the end of the step.
        secrets->failWith = std::make_pair(7, std::string("locked"));
        LogCapture log;
        model->connectNASHelper(nas.share());
        ASSERT_TRUE(settle());
        ASSERT_TRUE(std::holds_alternative<Status::Failed>(row().state));
        const auto message = std::get<Status::Failed>(row().state).error.message;
        EXPECT_EQ(message.rfind("The access code couldn't be stored: ", 0), 0u) << message;
        EXPECT_TRUE(log.has("ERROR", "NAS helper settings for " + nas.key() + ": " + message));
        // A code that can't be stored must leave no settings behind, since they would point to a
        // code that does not exist.
        EXPECT_TRUE(stored().empty());
        secrets->failWith.reset();
    }
    {
        SCOPED_TRACE("first connect makes settings and a code; nobody answers");
        LogCapture log;
        model->connectNASHelper(nas.share());
        EXPECT_TRUE(settle([&] { return !std::holds_alternative<Status::Checking>(row().state); }));
        ASSERT_EQ(stored().count(nas.key()), 1u);
        const auto settings = stored().at(nas.key());
        EXPECT_EQ(settings.port, 8788);
        // Connecting makes the entry but switches it on only after an agent has answered, so a
        // failed try does not make later scans skip the share.
        EXPECT_FALSE(settings.enabled);
        EXPECT_TRUE(NASHelperDeploy::isLowerCaseUUID(settings.deploymentID));
        EXPECT_TRUE(row().hasSettings);
        ASSERT_TRUE(std::holds_alternative<Status::Failed>(row().state));
        EXPECT_TRUE(log.contains("WARNING", "NAS helper connect to " + nas.key() + " failed: "));
    }
    // The model made a random code; it is replaced by the one the test agent accepts. The agent in
    // turn is given the deployment ID that the model made, so both sides agree.
    secrets->items[{NASHelperKeychain::service, nas.key()}] = {"code", kAgentCode};
    TestAgent agent(nas.folder.path().string(), {}, nas.host, 8788, 8797, kAgentCode,
                    stored().at(nas.key()).deploymentID);
    {
        SCOPED_TRACE("the agent answers");
        LogCapture log;
        model->connectNASHelper(nas.share());
        EXPECT_TRUE(settle([&] { return std::holds_alternative<Status::Connected>(row().state); }));
        EXPECT_TRUE(row().enabled);
        EXPECT_TRUE(stored().at(nas.key()).enabled);
        // The agent may have taken another port than 8788, so the check compares with its real
        // one.
        EXPECT_EQ(stored().at(nas.key()).port, agent.port());
        EXPECT_EQ(model->nasHelperRemotes.count(nas.key()), 1u);
        EXPECT_EQ(model->toastMessage.value(), "Connected to the NAS helper on " + nas.host);
        EXPECT_EQ(log.linesContaining("INFO", "NAS helper connected for " + nas.key() + ": ").size(), 1u);
        EXPECT_TRUE(log.contains("INFO", ", version 1.3.3"));
    }
    {
        SCOPED_TRACE("disconnect, with a wait running");
        // The agent is still answering, so this wait would connect at its next try unless
        // disconnecting cancels it.
        model->waitForNASHelper(nas.share(), stored().at(nas.key()));
        LogCapture log;
        model->disconnectNASHelper(nas.share());
        // Read without pumping: disconnecting takes effect within the call.
        EXPECT_EQ(row().state, Status::State(Status::Idle{}));
        EXPECT_FALSE(row().enabled);
        EXPECT_FALSE(stored().at(nas.key()).enabled);
        EXPECT_TRUE(model->nasHelperRemotes.empty());
        EXPECT_TRUE(model->nasHelperWaitTasks.empty());
        EXPECT_TRUE(log.has("INFO", "NAS helper disconnected for " + nas.key() + " \u2014 its sources scan over SMB"));
        // 0.3 s covers several pauses of 0.05 s, so a wait that was still alive would have come
        // round by now.
        platform::MainExecutor::shared().pumpFor(0.3);
        EXPECT_EQ(row().state, Status::State(Status::Idle{})) << "the wait never enables it again";
        // The access code stays in the keyring, so the share can be connected again without a new
        // deployment.
        EXPECT_EQ(secrets->items.count({NASHelperKeychain::service, nas.key()}), 1u);
    }
    {
        SCOPED_TRACE("a row gone before the check ends");
        model->connectNASHelper(nas.share());
        // The row disappears while the check is in the background. Its result must be dropped,
        // neither bringing the row back nor reporting a connection.
        model->nasHelperShares.set({});
        LogCapture log;
        ASSERT_TRUE(settle());
        EXPECT_TRUE(model->nasHelperShares.value().empty());
        EXPECT_FALSE(log.contains("INFO", "NAS helper connected"));
    }
}

// markNASHelpersLost() works on the current rows alone, so they are set by hand and no agent or
// recheck is needed.
TEST_F(NASHelperModel, SharesLostDuringAScan)
{
    FakeShare a{.host = "127.0.0.1", .name = "a"};
    FakeShare b{.host = "127.0.0.1", .name = "b"};
    auto rowFor = [](const FakeShare& share, bool enabled) {
        // The connected state is the same for both shares; just the enabled flag differs between
        // them.
        return Status{share.share(), 1, enabled, true, Status::Connected{"1.3.3", "/srv"}};
    };
    // `roots` and `errors` are the call's arguments; `lost` holds the expected outcome for the
    // rows of a and b, in that order.
    struct Case {
        const char* name;
        std::vector<std::string> roots;
        std::vector<std::string> errors;
        std::vector<bool> lost;
        std::string reason;
    };
    // In the second case the roots are a, b, a and the errors "one", "two". Row a fails once with
    // "one", the first error; b was named too but is switched off, so it stays connected.
    const std::vector<Case> cases = {
        {"no error text", {a.folder.path().string()}, {}, {true, false}, "the helper stopped answering"},
        {"first error for all", {a.folder.path().string(), b.folder.path().string(), a.folder.path().string()},
         {"one", "two"}, {true, false}, "one"},
        {"no matching root", {"/elsewhere"}, {"x"}, {false, false}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows and remotes are set anew for each case, so a loss in one does not carry into the
        // next.
        model->nasHelperShares.set({rowFor(a, true), rowFor(b, false)});
        model->nasHelperRemotes = {{a.key(), RemoteScanSource{}}, {b.key(), RemoteScanSource{}}};
        model->markNASHelpersLost(c.roots, c.errors);
        for (std::size_t i = 0; i < 2; ++i) {
            const bool lost = c.lost[i];
            EXPECT_EQ(row(i).state, lost ? Status::State(Status::Failed{{"Lost during the scan: " + c.reason, true,
                                                                         false}})
                                         : Status::State(Status::Connected{"1.3.3", "/srv"}));
            // The remote must go together with the connection, and the remote of a share that was
            // not lost must stay.
            EXPECT_EQ(model->nasHelperRemotes.count(row(i).share.shareKey()), lost ? 0u : 1u);
        }
    }
}

// The deploy, wait and uninstall flows with builds from a local HTTPS server.
class NASHelperFlows : public NASHelperModel {
protected:
    void SetUp() override
    {
        NASHelperModel::SetUp();
        // The real test agent, packed with gzip, is served as the x86_64 build, so the start
        // command can really install and run it.
        const auto agentBuild = testing::captureProgram({"gzip", "-c", GEMINOR_TEST_AGENT}).output;
        // One function gives both the bodies the build table is made from and the bodies the
        // server sends, so the downloads match their table entries.
        const auto bodyOf = [&](const NASHelperArtifact& artifact) {
            // The other builds are downloaded and written but not run, so a short text does; the
            // file name in it makes each one different.
            return artifact.arch == "x86_64" ? agentBuild : "dummy build " + artifact.fileName;
        };
        const auto table = testing::helperBuildTable(bodyOf);
        for (const auto& artifact : table)
            server.serve("/downloads/nas-helper/" + artifact.fileName, {bodyOf(artifact)});
        auto& options = model->nasHelperServices.deploy;
        options.table = table;
        options.server = server.origin();
        // The server's certificate is the test's own, so the download has to be told to accept it
        // as an authority.
        options.certificateAuthorityFile = certificate.certificateFile;
        // A cache folder per test, so that each deployment downloads from the server instead of
        // finding an earlier test's files.
        options.cachesFolder = caches.path();
        mount(nas);
        addFolders({{nas.folder.path().string(), true}});
        // The flows act on an existing row, so it is made here, with settings still absent.
        ASSERT_TRUE(recheck(true, false));
    }
    // Throws if no code is stored, so a test fails at once when a flow left none.
    std::string code() { return secrets->items.at({NASHelperKeychain::service, nas.key()}).secret; }

    // The order of these members matters: the certificate is made in `work` and the server takes
    // the certificate, so each must be constructed before the next.
    TempFolder work{"geminor-builds"};
    TempFolder caches{"geminor-caches"};
    testing::TestCertificate certificate{work, "server"};
    testing::HTTPSServer server{certificate};
    // A member and not a local of the test, so the pointer in `mounted` stays valid until TearDown
    // has drained the background work.
    FakeShare nas{.host = testing::ownLoopbackAddress(), .name = "media"};
};

// The first refusals come before a deployment starts and leave nothing behind; the last comes from
// inside one, after its settings were made.
TEST_F(NASHelperFlows, DeployRefusals)
{
    {
        SCOPED_TRACE("a build that carries no helper builds");
        const auto table = model->nasHelperServices.deploy.table;
        // An engaged but empty table means that the build carries none, and it is refused inside
        // the call. The original table is put back for the later steps.
        model->nasHelperServices.deploy.table = std::vector<NASHelperArtifact>{};
        LogCapture log;
        model->deployNASHelper(nas.share());
        EXPECT_EQ(row().state, Status::State(Status::Failed{{NASHelperDeploy::noBuildsMessage(), false, false}}));
        // Draining and checking again shows that no task was started that could change the row
        // later.
        ASSERT_TRUE(settle());
        EXPECT_EQ(row().state, Status::State(Status::Failed{{NASHelperDeploy::noBuildsMessage(), false, false}}));
        EXPECT_EQ(NASHelperDeploy::noBuildsMessage(),
                  "This build of Geminor carries no NAS helper builds, so it can't deploy the helper. A helper "
                  "already running on the NAS can still be connected.");
        EXPECT_TRUE(server.requests().empty()) << "nothing downloaded";
        EXPECT_TRUE(stored().empty()) << "no settings made for it";
        EXPECT_TRUE(secrets->items.empty());
        EXPECT_FALSE(fs::exists(nas.folder.path() / ".geminor-helper"));
        model->nasHelperServices.deploy.table = table;
    }
    {
        SCOPED_TRACE("a folder inside the share is mounted");
        auto inner = nas.share();
        // The row's state changes below, so this share is still matched to the row of the whole
        // one; the sub path alone is the ground for refusing.
        inner.subPath = "photos";
        LogCapture log;
        model->deployNASHelper(inner);
        EXPECT_EQ(row().state, Status::State(Status::Failed{
                                   {nas.folder.path().string() + " is a folder inside the share media, not the share "
                                                                 "itself. Mount the whole share to use the NAS helper.",
                                    false, false}}));
        ASSERT_TRUE(settle());
        EXPECT_TRUE(stored().empty());
        EXPECT_TRUE(secrets->items.empty());
        EXPECT_TRUE(log.lines().empty());
    }
    {
        SCOPED_TRACE("no row");
        // Another name gives a key without a row, and the call must then do nothing, not even log.
        auto unknown = nas.share();
        unknown.share = "unknown";
        LogCapture log;
        model->deployNASHelper(unknown);
        ASSERT_TRUE(settle());
        EXPECT_TRUE(stored().empty());
        EXPECT_TRUE(log.lines().empty());
    }
    {
        SCOPED_TRACE("another application version");
        // The table was made for 1.3.3, so an application at 1.3.4 has no checksums for its own
        // version. This shows only once the deployment has started, hence the "started" line in
        // the log.
        model->nasHelperServices.appVersion = "1.3.4";
        LogCapture log;
        model->deployNASHelper(nas.share());
        EXPECT_TRUE(settle([&] { return std::holds_alternative<Status::Failed>(row().state); }));
        const std::string message = "This build of Geminor (1.3.4) carries NAS helper checksums for version 1.3.3. "
                                    "Build the helper for this version (NASHelper/scripts/build-release.sh) and "
                                    "rebuild the app.";
        EXPECT_EQ(row().state, Status::State(Status::Failed{{message, false, false}}));
        EXPECT_TRUE(log.has("INFO", "NAS helper deploy to " + nas.key() + " (" + nas.folder.path().string() +
                                        ") started"));
        EXPECT_TRUE(log.has("ERROR", "NAS helper deploy to " + nas.key() + " failed: " + message));
        // The version is compared before anything is written to the share.
        EXPECT_FALSE(fs::exists(nas.folder.path() / ".geminor-helper"));
        EXPECT_EQ(stored().count(nas.key()), 1u) << "settings made for the deployment stay";
    }
}

// The whole life of a helper in one test: deployed, started by the shown command, connected by the
// wait, refused removal while running, then removed.
TEST_F(NASHelperFlows, DeployWaitConnectAndRemove)
{
    LogCapture log;
    // Begins with the row's present state, Idle, so the first change that the subscription records
    // has index 1.
    std::vector<Status::State> states{row().state};
    // Rows are published for other changes too, such as the enabled flag; comparing with the last
    // entry keeps one per change of state.
    model->nasHelperShares.subscribe([&](const std::vector<Status>& rows) {
        if (!rows.empty() && (states.empty() || states.back() != rows.front().state))
            states.push_back(rows.front().state);
    });
    // Raised from 1 s, since the start command below runs while the wait is already counting.
    model->nasHelperServices.waitLimit = 600;
    model->deployNASHelper(nas.share());
    ASSERT_TRUE(settle([&] { return std::holds_alternative<Status::WaitingForHelper>(row().state); }))
        << describe(row().state);
    // At least Idle, preparing, the first download, writing and waiting. The number of steps
    // between is left open, so the writing state is looked for second from the end.
    ASSERT_GE(states.size(), 5u);
    EXPECT_EQ(states[1], Status::State(Status::Deploying{"Preparing the helper\u2026"}));
    EXPECT_EQ(states[2], Status::State(Status::Deploying{"Downloading the helper (1 of 3)\u2026"}));
    EXPECT_EQ(states[states.size() - 2], Status::State(Status::Deploying{"Writing the helper to media\u2026"}));
    const auto settings = stored().at(nas.key());
    // Kept here because the removal deletes the code, and the log is searched for it at the end.
    const auto accessCode = code();
    const auto command = std::get<Status::WaitingForHelper>(row().state).command;
    EXPECT_NE(command.find(settings.deploymentID), std::string::npos);
    EXPECT_EQ(model->nasHelperWaitTasks.count(nas.key()), 1u);
    const auto hidden = nas.folder.path() / ".geminor-helper";
    EXPECT_TRUE(fs::exists(hidden / settings.deploymentID));
    EXPECT_TRUE(fs::exists(hidden / "1.3.3" / "install.sh"));

    // The user runs the start command on the "device": here, in the share.
    TempFolder prefix("geminor-prefix");
    // The name holds the first 8 characters of the deployment ID: an ID beginning "1a2b3c4d-"
    // gives "geminor-helper-1a2b3c4d.sh".
    const auto control = (prefix / ("geminor-helper-" + settings.deploymentID.substr(0, 8) + ".sh")).string();
    // Whatever happens below, the agent does not outlive the test.
    std::shared_ptr<void> stopAgent(nullptr, [&](void*) {
        // A shared_ptr runs its deleter even for a null pointer, so this serves as a scope guard,
        // also when an ASSERT returns early. Declared after `prefix`, it runs before that folder
        // goes, while the script is still there.
        if (testing::pathExists(control))
            testing::runProgram({"/bin/sh", control, "", "uninstall"});
    });
    // The command runs in the share's top folder, as on the device. The variables set the agent's
    // host and put the installation into the temporary prefix.
    const auto run = testing::captureProgram({"env", "-C", nas.folder.path().string(),
                                              testing::ownAgentHostVariable(), "GEMINOR_HELPER_PREFIX=" + prefix.path().string(), "/bin/sh", "-c",
                                              command});
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(settle([&] { return std::holds_alternative<Status::Connected>(row().state); }, 60));
    // Once connected, the wait has nothing left to do and must have removed its own entry.
    EXPECT_TRUE(model->nasHelperWaitTasks.empty());
    EXPECT_TRUE(row().enabled);
    EXPECT_TRUE(stored().at(nas.key()).enabled);
    EXPECT_EQ(model->nasHelperRemotes.count(nas.key()), 1u);

    {
        SCOPED_TRACE("removal while the agent runs");
        model->removeNASHelperFromShare(nas.share());
        // The row shows the check before the call returns, so waiting below for the state to leave
        // Checking can't be met by the old one.
        EXPECT_EQ(row().state, Status::State(Status::Checking{}));
        ASSERT_TRUE(settle([&] { return !std::holds_alternative<Status::Checking>(row().state); }));
        // An agent that still answers blocks the removal: its files would vanish beneath it. The
        // user gets the uninstall command, and the settings stay because they are needed to try
        // again.
        EXPECT_EQ(row().state,
                  Status::State(Status::Uninstalling{*NASHelperDeploy::uninstallCommand(settings),
                                                     "The helper is still running on the NAS. Run this command "
                                                     "there first."}));
        EXPECT_EQ(stored().count(nas.key()), 1u);
    }
    EXPECT_EQ(testing::runProgram({"/bin/sh", control, "", "uninstall"}), 0);
    {
        SCOPED_TRACE("removal once it stopped");
        // Stopped for certain: a refused connection, not one that timed out
        // on a loaded machine, which the model rightly takes as maybe running.
        ASSERT_TRUE(testing::waitUntil([&] {
            // The result needs a name, since get_if below points into it.
            const auto check = openNASHelperConnection(nas.share(), settings, "1.3.3", *secrets);
            const auto* error = std::get_if<NASHelperConnectError>(&check);
            return error != nullptr && !error->mayBeRunning;
        }));
        model->removeNASHelperFromShare(nas.share());
        ASSERT_TRUE(settle([&] { return std::holds_alternative<Status::Idle>(row().state); })) << describe(row().state);
        EXPECT_FALSE(row().enabled);
        // The row stays, because the folder is still a source; it just has no settings any more.
        EXPECT_FALSE(row().hasSettings);
        EXPECT_TRUE(stored().empty());
        EXPECT_TRUE(secrets->items.empty());
        EXPECT_FALSE(fs::exists(hidden));
        EXPECT_TRUE(model->nasHelperRemotes.empty());
    }
    const auto info = log.messages("INFO");
    const std::vector<std::string> expected = {
        "NAS helper deploy to " + nas.key() + " (" + nas.folder.path().string() + ") started",
        "NAS helper 1.3.3 written to " + nas.folder.path().string() + "/.geminor-helper; waiting for it to start",
        "NAS helper connected for " + nas.key() + ": ",
        "NAS helper for " + nas.key() + " uninstalled and forgotten"};
    // Walks through the log once and moves on when a line begins with the next expected text.
    // Lines between are ignored, but a missing or misplaced one leaves `at` short of 4.
    std::size_t at = 0;
    for (const auto& line : info) {
        if (at < expected.size() && line.rfind(expected[at], 0) == 0)
            ++at;
    }
    EXPECT_EQ(at, expected.size()) << "the flow's lines in order";
    // The access code must not appear in a log line at any level, not just in the four above.
    for (const auto& line : log.lines())
        EXPECT_EQ(line.message.find(accessCode), std::string::npos) << line.message;
}

TEST_F(NASHelperFlows, WaitsEndByTimeCancelOrUninstall)
{
    store(nas, false);
    // The wait is started directly with these settings, so no deployment is needed here.
    const auto settings = stored().at(nas.key());
    {
        SCOPED_TRACE("nobody starts the agent");
        model->setNASHelperState(nas.key(), Status::WaitingForHelper{"start"});
        model->waitForNASHelper(nas.share(), settings);
        // 0.2 s is several tries but well within the limit of 1 s: a try without an answer must
        // not end the wait.
        platform::MainExecutor::shared().pumpFor(0.2);
        EXPECT_EQ(row().state, Status::State(Status::WaitingForHelper{"start"}));
        ASSERT_TRUE(settle([&] { return std::holds_alternative<Status::Failed>(row().state); }, 30));
        // The message speaks of 30 minutes although the limit here is 1 s.
        EXPECT_EQ(row().state,
                  Status::State(Status::Failed{{"The helper didn't start within 30 minutes. Deploy again to get a "
                                                "fresh command.",
                                                true, false}}));
        EXPECT_TRUE(model->nasHelperWaitTasks.empty());
    }
    {
        SCOPED_TRACE("the limit is measured on the injected clock");
        // The time is held by a shared_ptr that the clock copies, so the test can move it from
        // outside and it lives as long as the clock does.
        auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        model->nasHelperServices.clock = [now] { return *now; };
        model->setNASHelperState(nas.key(), Status::WaitingForHelper{"start"});
        model->waitForNASHelper(nas.share(), settings);
        // 1.5 s of real time is beyond the limit, but the injected clock has stood still, so the
        // wait goes on. Moving it by 2 s then ends it.
        platform::MainExecutor::shared().pumpFor(1.5);
        EXPECT_EQ(row().state, Status::State(Status::WaitingForHelper{"start"}));
        *now += std::chrono::seconds(2);
        ASSERT_TRUE(settle([&] { return std::holds_alternative<Status::Failed>(row().state); }, 30));
        model->nasHelperServices.clock = nullptr;
    }
    {
        SCOPED_TRACE("show the uninstall command: the wait stops, its entry stays");
        model->waitForNASHelper(nas.share(), settings);
        model->beginNASHelperUninstall(nas.share());
        EXPECT_EQ(row().state,
                  Status::State(Status::Uninstalling{*NASHelperDeploy::uninstallCommand(settings), std::nullopt}));
        // Longer than the limit of 1 s: a wait that was still running would by now have replaced
        // the uninstall command with its failure.
        platform::MainExecutor::shared().pumpFor(1.5);
        EXPECT_EQ(model->nasHelperWaitTasks.count(nas.key()), 1u);
        EXPECT_TRUE(std::holds_alternative<Status::Uninstalling>(row().state));
    }
    {
        SCOPED_TRACE("cancel: the entry goes and the recheck decides");
        // Ends the uninstall view as well as the wait. The share is stored as disabled, so the
        // recheck that follows settles on Idle.
        model->cancelNASHelperAction(nas.share());
        EXPECT_TRUE(model->nasHelperWaitTasks.empty());
        EXPECT_EQ(row().state, Status::State(Status::Checking{}));
        ASSERT_TRUE(settle([&] { return !std::holds_alternative<Status::Checking>(row().state); }));
        EXPECT_EQ(row().state, Status::State(Status::Idle{}));
    }
    {
        SCOPED_TRACE("no settings: showing the uninstall command does nothing");
        // The row is left over from before, but without settings there is no deployment ID to make
        // a command from.
        NASHelperConfig::saveHelperConfigs({}, platform::UserDefaults::standard());
        model->beginNASHelperUninstall(nas.share());
        EXPECT_EQ(row().state, Status::State(Status::Idle{}));
    }
}

// No agent runs, so the removal gets as far as the files and fails there. Forgetting the settings
// at that point would leave files on the share that the model no longer knows.
TEST_F(NASHelperFlows, RemovalThatCannotRemoveTheFilesKeepsTheSettings)
{
    store(nas, true);
    // A hidden "folder" that is a file can't be listed: the manifest may
    // still be in it.
    testing::writeFile((nas.folder.path() / ".geminor-helper").string(), "not a folder");
    ASSERT_TRUE(recheck(true, false));
    LogCapture log;
    model->removeNASHelperFromShare(nas.share());
    // The recheck has already left the row Failed, as no agent answers. The removal sets it to
    // Checking before it returns, so this waits for the new failure.
    ASSERT_TRUE(settle([&] { return std::holds_alternative<Status::Failed>(row().state); })) << describe(row().state);
    const auto message = std::get<Status::Failed>(row().state).error.message;
    EXPECT_EQ(message.rfind("The helper's files couldn't be removed from the share: ", 0), 0u) << message;
    EXPECT_TRUE(log.has("ERROR", "NAS helper uninstall for " + nas.key() + ": " + message));
    ASSERT_EQ(stored().count(nas.key()), 1u);
    // The share is switched off although the removal failed; the entry and the code stay, so that
    // it can be tried again.
    EXPECT_FALSE(stored().at(nas.key()).enabled);
    EXPECT_EQ(secrets->items.size(), 1u);
    EXPECT_FALSE(row().enabled);
    EXPECT_TRUE(row().hasSettings);
}

TEST_F(NASHelperFlows, AModelReleasedMidDeploymentStillLogsTheEnd)
{
    LogCapture log;
    model->deployNASHelper(nas.share());
    ASSERT_TRUE(settle([&] { return std::holds_alternative<Status::Deploying>(row().state); }));
    std::weak_ptr<GeminorModel> weak = model;
    // Drops the fixture's reference. The weak pointer then shows whether something else still
    // holds the model.
    model.reset();
    // A static function, so it can be called without a model; the deployment's files and its log
    // line must be complete once it returns.
    GeminorModel::waitUntilNASHelperTasksEnded();
    platform::MainExecutor::shared().runPending();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(log.contains("INFO", "NAS helper 1.3.3 written to " + nas.folder.path().string()));
    EXPECT_TRUE(fs::exists(nas.folder.path() / ".geminor-helper" / "1.3.3" / "install.sh"));
}

// The deploy, connect and uninstall flow with the access code in a real
// keyring: ctest runs it under tests/tools/with-secret-service
// (model_nas_secret_service).
class NASHelperFlowsOnTheKeyring : public NASHelperFlows {
protected:
    void SetUp() override
    {
        // The skip returns before the base SetUp, so no model or builds are made; TearDown still
        // runs and copes with the null model.
        if (!std::getenv("GEMINOR_SECRET_SERVICE"))
            GTEST_SKIP() << "runs under with-secret-service (ctest: model_nas_secret_service)";
        NASHelperFlows::SetUp();
        // Replaced after the base SetUp, which installs the store in memory. The flows after this
        // read and write the real keyring.
        model->nasHelperServices.secrets = keyring;
    }

    std::shared_ptr<platform::SecretStore> keyring = platform::systemSecretStore();
};

TEST_F(NASHelperFlowsOnTheKeyring, DeployConnectAndForget)
{
    LogCapture log;
    model->nasHelperServices.waitLimit = 600;
    model->deployNASHelper(nas.share());
    ASSERT_TRUE(settle([&] { return std::holds_alternative<Status::WaitingForHelper>(row().state); }))
        << describe(row().state);
    const auto settings = stored().at(nas.key());
    // Read back through the same keychain function as the application's, but from the real store.
    const auto accessCode = NASHelperKeychain::readAccessCode(nas.key(), NASHelperKeychain::service, *keyring);
    ASSERT_TRUE(accessCode);
    EXPECT_TRUE(std::regex_match(*accessCode, std::regex("^[0-9a-f]{32}$")));
    // The fixture's store is no longer in use, so an entry in it would mean that part of the model
    // kept the old one.
    EXPECT_TRUE(secrets->items.empty()) << "nothing in the store in memory";
    // A second look with a separate program, which shows that the entry has the label and
    // attributes other keyring tools see.
    const auto search = testing::captureProgram(
        {"secret-tool", "search", "--all", "service", NASHelperKeychain::service, "account", nas.key()});
    // 127 is the usual status for a command that was not found; without the tool this check is
    // left out.
    if (search.status != 127) {
        EXPECT_NE(search.output.find("label = Geminor NAS helper (" + nas.key() + ")"), std::string::npos)
            << search.output;
        EXPECT_NE(search.output.find("secret = " + *accessCode), std::string::npos);
    }

    TempFolder prefix("geminor-prefix");
    const auto control = (prefix / ("geminor-helper-" + settings.deploymentID.substr(0, 8) + ".sh")).string();
    // The same scope guard as in the flow with the store in memory: it uninstalls the agent on an
    // early return too, before `prefix` is removed.
    std::shared_ptr<void> stopAgent(nullptr, [&](void*) {
        if (testing::pathExists(control))
            testing::runProgram({"/bin/sh", control, "", "uninstall"});
    });
    const auto command = std::get<Status::WaitingForHelper>(row().state).command;
    const auto run = testing::captureProgram({"env", "-C", nas.folder.path().string(),
                                              testing::ownAgentHostVariable(), "GEMINOR_HELPER_PREFIX=" + prefix.path().string(), "/bin/sh", "-c",
                                              command});
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(settle([&] { return std::holds_alternative<Status::Connected>(row().state); }, 60))
        << describe(row().state);

    EXPECT_EQ(testing::runProgram({"/bin/sh", control, "", "uninstall"}), 0);
    // An agent that still answered would turn the removal into a request to uninstall first, so
    // the test waits until connecting fails.
    ASSERT_TRUE(testing::waitUntil([&] {
        return std::holds_alternative<NASHelperConnectError>(
            openNASHelperConnection(nas.share(), settings, "1.3.3", *keyring));
    }));
    model->removeNASHelperFromShare(nas.share());
    ASSERT_TRUE(settle([&] { return std::holds_alternative<Status::Idle>(row().state); })) << describe(row().state);
    // The removal has to reach the real keyring too; a code left there would outlive the settings
    // it belonged to.
    EXPECT_EQ(NASHelperKeychain::readAccessCode(nas.key(), NASHelperKeychain::service, *keyring), std::nullopt);
    EXPECT_TRUE(stored().empty());
    for (const auto& line : log.lines())
        EXPECT_EQ(line.message.find(*accessCode), std::string::npos) << line.message;
}

}  // namespace

}  // namespace geminor::test
