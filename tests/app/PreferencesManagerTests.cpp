// The settings view model, headless: what it mirrors, what one setter stores
// (that one field, nothing else), the effects of the three special
// preferences, the pattern text, and the database figures.

#include "AppTestSupport.h"

#include "app/PreferencesManager.h"
#include "foundation/SettingsManager.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/TestFiles.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace geminor::test {

namespace {

using geminor::testing::LogCapture;
using nlohmann::json;
using Preferences = AppSettings::Preferences;

// Each test calls storeAndLoad() before make(), because `manager` is null until then and make()
// dereferences it.
class PreferencesManagerTest : public ::testing::Test {
protected:
    // The debug switch sits in the shared LogManager and so outlives a test. It is turned off at
    // both ends, so that a test that turns it on does not change what the next one logs.
    void SetUp() override { LogManager::shared().setDebugEnabled(false); }
    void TearDown() override { LogManager::shared().setDebugEnabled(false); }

    // A settings manager over a defaults file of its own, holding `stored`.
    SettingsManager& storeAndLoad(const Preferences& stored)
    {
        // The manager was built on `*defaults`, so it goes first. This matters from the second
        // call in one test on, as in the loop over the setters; a view model made from the old
        // manager must be gone by then too.
        manager.reset();
        defaults.reset();
        {
            // The writer and its manager live only in this block. They are gone before the file is
            // opened again, so the stored values reach the manager under test through the file
            // alone.
            platform::UserDefaults writer(file);
            SettingsManager seed(writer);
            // The whole struct is replaced, so a field the test did not set is stored with its
            // value from `Preferences`, not with one left by an earlier call.
            seed.updatePreferences([&](Preferences& p) { p = stored; });
            seed.save();
        }
        defaults = std::make_unique<platform::UserDefaults>(file);
        manager = std::make_unique<SettingsManager>(*defaults);
        return *manager;
    }

    // Fills in only the services a test left empty: a count of 0, and a database path in the
    // temporary folder where no file exists until a test writes one. The result is a shared_ptr
    // because one test watches its release through a weak_ptr.
    std::shared_ptr<PreferencesManager> make(PreferencesManager::Services services = {})
    {
        if (!services.countAssets)
            services.countAssets = [] { return std::int64_t{0}; };
        if (services.databaseFile.empty())
            services.databaseFile = folder.path() / "geminor.db";
        return std::make_shared<PreferencesManager>(*manager, std::move(services));
    }

    // The stored value as another reader finds it in the file.
    json storedOnDisk()
    {
        // The reader below opens the file on its own and sees only what has been written there, so
        // pending changes are flushed first. A missing key comes back as JSON null, not as an
        // empty object.
        defaults->flush();
        return platform::UserDefaults(file).object(AppSettings::userDefaultsKey).value_or(json());
    }

    // The order of these members counts. `file` is built from `folder`, which must exist by then,
    // and members are destroyed in reverse, so `manager` goes before the `defaults` it was built
    // on and the folder goes last.
    geminor::testing::TempFolder folder;
    std::filesystem::path file = folder.path() / "defaults.json";
    std::unique_ptr<platform::UserDefaults> defaults;
    std::unique_ptr<SettingsManager> manager;
};

}  // namespace

TEST_F(PreferencesManagerTest, StartsFromTheStoredPreferencesAndSavesNothing)
{
    Preferences stored;
    stored.appearanceMode = AppSettings::AppearanceMode::dark;
    stored.debugLogging = true;
    stored.hashVerification = AppSettings::HashVerification::md5;
    stored.verifyInBackground = true;
    stored.fullHashThresholdKB = 3000;
    // Zero is a stored value like the others here and must not be taken for "not set".
    stored.samplePoints = 0;
    stored.hashWorkers = 7;
    stored.enumerationWorkers = 5;
    stored.nasHelperHashWorkers = 20;
    stored.nasHelperEnumerationWorkers = 6;
    stored.usePrivilegedHelper = true;
    stored.excludePatterns = {"*.part", "/^x/"};
    // 5,000,000,000 is above 4,294,967,295, the largest 32-bit value, so a mirror that narrowed
    // the size would fail the check below.
    stored.minimumFileSize = 5'000'000'000ULL;
    stored.excludedDirectories = {"/srv/a", "/srv/b"};
    stored.cleanupMode = AppSettings::CleanupMode::symlink;
    stored.recoverSpaceImmediately = true;
    stored.reportFormat = AppSettings::ReportFormat::pdf;
    storeAndLoad(stored);
    // Taken before the view model exists, so that a change made by its creation shows in the
    // comparison at the end.
    const json before = storedOnDisk();
    LogCapture log;

    auto view = make();
    EXPECT_EQ(view->appearanceMode.value(), AppSettings::AppearanceMode::dark);
    EXPECT_TRUE(view->debugLogging.value());
    EXPECT_EQ(view->hashVerification.value(), AppSettings::HashVerification::md5);
    EXPECT_TRUE(view->verifyInBackground.value());
    EXPECT_EQ(view->fullHashThresholdKB.value(), 3000);
    EXPECT_EQ(view->samplePoints.value(), 0);
    EXPECT_EQ(view->hashWorkers.value(), 7);
    EXPECT_EQ(view->enumerationWorkers.value(), 5);
    EXPECT_EQ(view->nasHelperHashWorkers.value(), 20);
    EXPECT_EQ(view->nasHelperEnumerationWorkers.value(), 6);
    EXPECT_TRUE(view->usePrivilegedHelper.value());
    // Two patterns make one line break between them and none at the end.
    EXPECT_EQ(view->excludePatternsText.value(), "*.part\n/^x/");
    EXPECT_EQ(view->minimumFileSize.value(), 5'000'000'000ULL);
    EXPECT_EQ(view->excludedDirectories.value(), (std::vector<std::string>{"/srv/a", "/srv/b"}));
    EXPECT_EQ(view->cleanupMode.value(), AppSettings::CleanupMode::symlink);
    EXPECT_TRUE(view->recoverSpaceImmediately.value());
    EXPECT_EQ(view->reportFormat.value(), AppSettings::ReportFormat::pdf);
    EXPECT_EQ(view->databaseFileCount.value(), 0);
    EXPECT_EQ(view->databaseSizeBytes.value(), 0u);

    // The log follows the stored preference from creation on.
    LogManager::debug("a debug line after creation");
    // SetUp turned debug lines off, so this line can be in the log only if creating the view model
    // applied the stored `debugLogging`.
    EXPECT_TRUE(log.has("DEBUG", "a debug line after creation"));
    EXPECT_EQ(storedOnDisk(), before);
    // setDebugLogging() writes an INFO line when called. Creation has to apply the stored value
    // without that line, as the user changed nothing.
    EXPECT_TRUE(log.messages("INFO").empty()) << "creation logs no change";
}

TEST_F(PreferencesManagerTest, AnEmptyPatternListIsAnEmptyText)
{
    Preferences stored;
    stored.excludePatterns = {};
    storeAndLoad(stored);
    EXPECT_EQ(make()->excludePatternsText.value(), "");
}

// Each setter stores exactly its own field: the other preferences, also ones
// the window does not show, stay as stored.
TEST_F(PreferencesManagerTest, EachSetterStoresOnlyItsField)
{
    // `key` is the field's name in the stored JSON, `set` calls one setter, and `expected` is the
    // stored form: enumerations as their names, the pattern text as an array.
    struct Case {
        const char* key;
        std::function<void(PreferencesManager&)> set;
        json expected;
    };
    const std::vector<Case> cases = {
        {"appearanceMode", [](auto& p) { p.setAppearanceMode(AppSettings::AppearanceMode::light); }, "light"},
        {"debugLogging", [](auto& p) { p.setDebugLogging(true); }, true},
        {"hashVerification", [](auto& p) { p.setHashVerification(AppSettings::HashVerification::multisample); },
         "multisample"},
        {"verifyInBackground", [](auto& p) { p.setVerifyInBackground(true); }, true},
        {"fullHashThresholdKB", [](auto& p) { p.setFullHashThresholdKB(16384); }, 16384},
        {"samplePoints", [](auto& p) { p.setSamplePoints(5); }, 5},
        {"hashWorkers", [](auto& p) { p.setHashWorkers(9); }, 9},
        {"enumerationWorkers", [](auto& p) { p.setEnumerationWorkers(3); }, 3},
        {"nasHelperHashWorkers", [](auto& p) { p.setNasHelperHashWorkers(31); }, 31},
        {"nasHelperEnumerationWorkers", [](auto& p) { p.setNasHelperEnumerationWorkers(1); }, 1},
        {"usePrivilegedHelper", [](auto& p) { p.setUsePrivilegedHelper(true); }, true},
        {"excludePatterns", [](auto& p) { p.setExcludePatternsText(" a \nb"); }, json::array({"a", "b"})},
        {"minimumFileSize", [](auto& p) { p.setMinimumFileSize(10485760); }, 10485760},
        {"excludedDirectories", [](auto& p) { p.setExcludedDirectories({"/x", "/y"}); }, json::array({"/x", "/y"})},
        {"cleanupMode", [](auto& p) { p.setCleanupMode(AppSettings::CleanupMode::trash); }, "trash"},
        {"recoverSpaceImmediately", [](auto& p) { p.setRecoverSpaceImmediately(true); }, true},
        {"reportFormat", [](auto& p) { p.setReportFormat(AppSettings::ReportFormat::pdf); }, "pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Preferences stored;
        // None of the cases sets these three. They stand for preferences without a mirror, which a
        // setter would lose if it rebuilt the stored object from the mirrors alone.
        stored.confirmCleanSelected = false;
        stored.startAtLogin = true;
        stored.scanIntervalSeconds = 77;
        // A new store for each case, so that the change of one case is not part of the next one's
        // `before`.
        storeAndLoad(stored);
        const json before = storedOnDisk();
        auto view = make();
        c.set(*view);

        const json after = storedOnDisk();
        ASSERT_TRUE(after.is_object());
        // The stored object holds the preferences and no other top-level entry, so a setter that
        // wrote its field beside them would fail here.
        EXPECT_EQ(after.size(), 1u);
        ASSERT_TRUE(after.contains("preferences"));
        EXPECT_EQ(after["preferences"][c.key], c.expected);
        // The expectation is the old JSON with one key replaced. Comparing whole objects then also
        // catches a second field that changed along with the right one.
        json expected = before;
        expected["preferences"][c.key] = c.expected;
        EXPECT_EQ(after, expected) << "only " << c.key << " changed";
    }
    // A new mirror needs a case above and a higher number here; a case dropped by mistake fails
    // the test.
    EXPECT_EQ(cases.size(), 17u) << "one case for each mirror";
}

TEST_F(PreferencesManagerTest, EffectsRunAfterEverySetAlsoOfTheSameValue)
{
    storeAndLoad(Preferences{});
    std::vector<AppSettings::AppearanceMode> applied;
    int saves = 0;
    PreferencesManager::Services services;
    // Runs inside the setter, so it can look at what the manager holds at that moment.
    services.applyAppearance = [&](AppSettings::AppearanceMode mode) {
        // The effect comes after the save.
        EXPECT_EQ(manager->settings.value().preferences.appearanceMode, mode);
        applied.push_back(mode);
    };
    auto view = make(std::move(services));
    // Subscribed after the view model is made, so only the setters' changes count. Subscribing
    // itself does not call back: two sets give exactly 2.
    manager->settings.subscribe([&](const AppSettings&) { ++saves; });
    Posts appearance("AppearanceModeChanged");
    Posts verify("VerifyInBackgroundChanged");

    view->setAppearanceMode(AppSettings::AppearanceMode::automatic);
    view->setAppearanceMode(AppSettings::AppearanceMode::automatic);
    EXPECT_EQ(applied, (std::vector<AppSettings::AppearanceMode>(2, AppSettings::AppearanceMode::automatic)));
    EXPECT_EQ(appearance.count, 2);
    EXPECT_EQ(saves, 2) << "no comparison with the old value";

    view->setVerifyInBackground(true);
    EXPECT_EQ(verify.count, 1);
    EXPECT_EQ(verify.last, true);
    // The second `false` changes nothing and still posts, which takes the count from 1 to 3.
    view->setVerifyInBackground(false);
    view->setVerifyInBackground(false);
    EXPECT_EQ(verify.count, 3);
    EXPECT_EQ(verify.last, false);
    view->setHashVerification(AppSettings::HashVerification::multisample);
    EXPECT_EQ(verify.count, 3) << "a method change posts nothing";
}

TEST_F(PreferencesManagerTest, DebugLoggingTurnsTheDebugLinesOnAndOff)
{
    storeAndLoad(Preferences{});
    auto view = make();
    // The capture starts after creation and before the first setter, so the INFO lines compared
    // below are those of the three setter calls.
    LogCapture log;
    LogManager::debug("before: not written");
    view->setDebugLogging(true);
    LogManager::debug("while on: written");
    // Turning on what is already on logs again, hence two "enabled" lines before the one
    // "disabled" line.
    view->setDebugLogging(true);
    view->setDebugLogging(false);
    LogManager::debug("after: not written");

    EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{"Debug logging has been enabled by the user.",
                                                              "Debug logging has been enabled by the user.",
                                                              "Debug logging has been disabled."}));
    EXPECT_TRUE(log.has("DEBUG", "while on: written"));
    EXPECT_FALSE(log.has("DEBUG", "before: not written"));
    EXPECT_FALSE(log.has("DEBUG", "after: not written"));
    EXPECT_EQ(storedOnDisk()["preferences"]["debugLogging"], false);
}

TEST_F(PreferencesManagerTest, PatternTextBecomesTheStoredList)
{
    // The text is split at line breaks, each line loses the spaces and tabs around it, and empty
    // lines are dropped. The first text has three line breaks; its blank second line and the empty
    // rest go, which leaves "*.tmp" and ".DS_Store".
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"  *.tmp  \n\n\t.DS_Store\n", {"*.tmp", ".DS_Store"}},
        {" \t\n  \n\t", {}},
        {"", {}},
        {"a\na\n/[a", {"a", "a", "/[a"}},  // duplicates and half-typed patterns are kept
        {"\nx", {"x"}},
    };
    storeAndLoad(Preferences{});
    // One view model serves all the texts, so the blank second text also has to clear the two
    // patterns stored by the first.
    auto view = make();
    for (const auto& [text, patterns] : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << text << '"');
        view->setExcludePatternsText(text);
        // The mirror is not rebuilt from the cleaned list. Otherwise a space or a new empty line
        // would vanish while the user is typing.
        EXPECT_EQ(view->excludePatternsText.value(), text) << "the editor's text stays as typed";
        EXPECT_EQ(manager->settings.value().preferences.excludePatterns, patterns);
        EXPECT_EQ(storedOnDisk()["preferences"]["excludePatterns"], json(patterns));
    }
}

TEST_F(PreferencesManagerTest, RefreshReadsTheCountAndTheFileSize)
{
    storeAndLoad(Preferences{});
    PreferencesManager::Services services;
    services.countAssets = [] { return std::int64_t{1234567}; };
    auto view = make(std::move(services));
    // The figures arrive later, through the event loop, so they are read only after the completion
    // callback has run.
    bool finished = false;
    view->refreshDatabaseStats([&] { finished = true; });
    ASSERT_TRUE(waitFor([&] { return finished; }));
    EXPECT_EQ(view->databaseFileCount.value(), 1234567);
    // A missing file counts as 0 bytes and does not keep the refresh from finishing.
    EXPECT_EQ(view->databaseSizeBytes.value(), 0u) << "no database file";

    // This is the path make() filled in, so the second refresh finds 4321 bytes there.
    writeFile(folder.path() / "geminor.db", std::string(4321, 'x'));
    // Without this reset the wait below would end at once on the first refresh's flag, and the old
    // size would be read.
    finished = false;
    view->refreshDatabaseStats([&] { finished = true; });
    ASSERT_TRUE(waitFor([&] { return finished; }));
    EXPECT_EQ(view->databaseSizeBytes.value(), 4321u);
}

TEST_F(PreferencesManagerTest, AViewModelReleasedBeforeItsRefreshEndsIsLeftAlone)
{
    storeAndLoad(Preferences{});
    std::mutex mutex;
    std::condition_variable wake;
    bool release = false;
    std::atomic<bool> started{false};
    PreferencesManager::Services services;
    // Holds the refresh in the middle of its count until the test lets it go. This works only
    // because the count runs on another thread; on the test's own, refreshDatabaseStats() would
    // never return. That is also why `started` is atomic.
    services.countAssets = [&] {
        started = true;
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return release; });
        return std::int64_t{5};
    };
    auto view = make(std::move(services));
    std::weak_ptr<PreferencesManager> weak = view;
    bool finished = false;
    view->refreshDatabaseStats([&] { finished = true; });
    // The view model is released only once the count is surely under way, so that the release
    // falls inside the refresh and not before it.
    ASSERT_TRUE(waitFor([&] { return started.load(); }));
    view.reset();
    EXPECT_TRUE(weak.expired()) << "the refresh holds no strong reference";
    {
        // The flag changes under the mutex. Otherwise the change and the notification could fall
        // between the waiting thread's look at `release` and its going to sleep, and it would
        // never wake.
        std::lock_guard lock(mutex);
        release = true;
    }
    wake.notify_all();
    // The completion callback runs even though the view model is gone. Waiting for it also keeps
    // the locals captured by reference alive until the refresh has ended.
    EXPECT_TRUE(waitFor([&] { return finished; }));
}

}  // namespace geminor::test
