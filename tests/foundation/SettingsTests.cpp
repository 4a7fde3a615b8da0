/*
 * Follows preferences between the Preferences struct, the JSON value that user defaults keep under
 * one key, and the file behind those defaults. The decoding tests call the codec directly on JSON
 * literals. The later ones build a SettingsManager over a UserDefaults, whose constructor loads
 * the stored value and may write it back, as on a first run or after the migration. They then
 * change the settings with updatePreferences, call save() themselves, and compare the settings in
 * memory, the stored value and the captured log. State is shared through the standard defaults, so
 * a LogCapture has to exist before the manager or save it observes.
 */
#include "foundation/AppSettings.h"
#include "foundation/SettingsManager.h"

#include "FreshLaunch.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>
#include <thread>

using geminor::AppSettings;
using geminor::LogManager;
using geminor::SettingsManager;
using geminor::platform::Date;
using geminor::platform::UserDefaults;
using geminor::testing::FreshLaunchTest;
using geminor::testing::LogCapture;
using nlohmann::json;
using Preferences = AppSettings::Preferences;

namespace {

// Spelled out instead of taken from AppSettings, so that renaming the key there makes these tests
// fail: users' existing settings would no longer be found under the new name.
const char* const kKey = "app.norvale.geminor.preferences";
// Compared as the whole INFO output of a migrating start, so both a changed wording and an extra
// INFO line break the test.
const char* const kMigrationLine =
    "Scanning is now manual by default: watching and periodic scanning turned off (once, for settings from an "
    "earlier version)";

// Each test has its own home, so the standard user defaults are its own too.
class Settings : public FreshLaunchTest {
protected:
    // A reference to the process-wide object, the one AppSettings::load() reads as well, so a
    // set() through it is visible to load() without any manager.
    UserDefaults& defaults() { return UserDefaults::standard(); }
    // Reads the value held in memory by this process, and is empty when nothing is stored under
    // the key. Callers that dereference it rely on an earlier write.
    std::optional<json> stored() { return defaults().object(kKey); }
    // The stored value as another process would read it from the file.
    std::optional<json> storedOnDisk() { return UserDefaults(defaults().file()).object(kKey); }
};

// Every field away from its default.
Preferences changedPreferences()
{
    // Matches, field for field, the JSON literal in EveryKeyByItsStoredName, which is compared in
    // both directions. A field added to Preferences belongs in both places, and in the entry
    // counts checked further down.
    Preferences p;
    p.appearanceMode = AppSettings::AppearanceMode::dark;
    p.startAtLogin = true;
    p.debugLogging = true;
    p.isWatchingEnabled = true;
    p.usePolling = true;
    p.manualScanDefaultsApplied = true;
    // Halves such as 90.5 and the .5 in the date below are exact in binary floating point, so the
    // round trip through JSON can be compared with plain equality.
    p.scanIntervalSeconds = 90.5;
    p.scheduledStartTime = Date(1772356542.5);
    p.hashVerification = AppSettings::HashVerification::md5;
    p.verifyInBackground = true;
    p.excludedDirectories = {"/srv/backup", "/home/u/.cache"};
    p.autoRenameOnDetection = true;
    p.usePrivilegedHelper = true;
    p.excludePatterns = {"*.part"};
    // Above 4,294,967,295, so a 32-bit step anywhere in the codec would change the value and fail
    // the comparison.
    p.minimumFileSize = 5'000'000'000ULL;
    p.enumerationWorkers = 8;
    p.hashWorkers = 6;
    p.nasHelperHashWorkers = 32;
    p.nasHelperEnumerationWorkers = 2;
    p.samplePoints = 5;
    p.fullHashThresholdKB = 512;
    // An optional field: setting it means the user picked a mode, while the default leaves it
    // empty and absent from the stored dictionary.
    p.cleanupMode = AppSettings::CleanupMode::symlink;
    p.recoverSpaceImmediately = true;
    p.confirmCleanSelected = false;
    p.confirmCleanAll = false;
    p.confirmBatchCleanup = false;
    p.reportFormat = AppSettings::ReportFormat::pdf;
    p.lastSourcePath = "/data/photos";
    return p;
}

}  // namespace

// --- Decoding ----------------------------------------------------------------------------

TEST(AppSettingsDecode, EveryKeyByItsStoredName)
{
    // The keys are the storage format and need not match the field names: isWatchingEnabled is
    // stored as useFSEvents. Renaming a field is harmless, but renaming a key loses that setting
    // for existing users.
    const json stored = {{"preferences",
                          {{"appearanceMode", "dark"},
                           {"startAtLogin", true},
                           {"debugLogging", true},
                           {"useFSEvents", true},
                           {"usePolling", true},
                           {"manualScanDefaultsApplied", true},
                           {"scanIntervalSeconds", 90.5},
                           {"scheduledStartTime", 1772356542.5},
                           {"hashVerification", "md5"},
                           {"verifyInBackground", true},
                           {"excludedDirectories", {"/srv/backup", "/home/u/.cache"}},
                           {"autoRenameOnDetection", true},
                           {"usePrivilegedHelper", true},
                           {"excludePatterns", {"*.part"}},
                           {"minimumFileSize", 5'000'000'000ULL},
                           {"enumerationWorkers", 8},
                           {"hashWorkers", 6},
                           {"nasHelperHashWorkers", 32},
                           {"nasHelperEnumerationWorkers", 2},
                           {"samplePoints", 5},
                           {"fullHashThresholdKB", 512},
                           {"cleanupMode", "symlink"},
                           {"recoverSpaceImmediately", true},
                           {"confirmCleanSelected", false},
                           {"confirmCleanAll", false},
                           {"confirmBatchCleanup", false},
                           {"reportFormat", "pdf"},
                           {"lastSourcePath", "/data/photos"}}}};
    auto decoded = AppSettings::decode(stored);
    // Has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->preferences, changedPreferences());
    // And the encoder writes exactly that dictionary.
    EXPECT_EQ(AppSettings{changedPreferences()}.encode(), stored);
}

// Runs decode() alone, with no manager, so the expected values show what was read before any
// migration or fallback is applied. A case expects either a full Preferences or nullopt for a
// value refused as a whole.
TEST(AppSettingsDecode, Table)
{
    // Builds an expected value from the defaults plus one change, so a case states its difference
    // and the comparison still covers the other fields.
    auto with = [](auto change) {
        Preferences p;
        change(p);
        return p;
    };
    // The migration flag has two defaults. A fresh Preferences has it true, but a stored
    // preferences dictionary that lacks it decodes to false, which marks settings saved before the
    // flag existed. With no preferences entry at all the flag stays true, so new users are not
    // migrated.
    auto defaultsUnmigrated = with([](Preferences& p) { p.manualScanDefaultsApplied = false; });
    struct Case {
        const char* name;
        json stored;
        std::optional<Preferences> expected;  // nullopt: the value cannot be read
    };
    // Where the newer hashVerification key is present, confirmWithMD5 is not even type-checked:
    // "yes" passes beside it but fails on its own. Alone, true maps to sha256 and false to
    // multisample. The excluded folder in the $data form ends in the byte 0xE9, which is not valid
    // UTF-8 and could not be a JSON string. For samplePoints, 18446744073709551615 is a valid
    // unsigned 64-bit JSON number, so refusing it takes a range check as well as a type check.
    const Case cases[] = {
        {"no preferences entry", json::object(), Preferences()},
        {"other entries only", {{"other", 1}}, Preferences()},
        {"empty preferences", {{"preferences", json::object()}}, defaultsUnmigrated},
        {"flag present", {{"preferences", {{"manualScanDefaultsApplied", true}}}}, Preferences()},
        {"watching on, flag missing",
         {{"preferences", {{"useFSEvents", true}}}},
         with([](Preferences& p) {
             p.isWatchingEnabled = true;
             // decode() reports watching as stored and leaves the flag false. Turning watching off
             // is the manager's step, taken when it sees the flag unset.
             p.manualScanDefaultsApplied = false;
         })},
        {"legacy confirmWithMD5 true",
         {{"preferences", {{"manualScanDefaultsApplied", true}, {"confirmWithMD5", true}}}},
         with([](Preferences& p) { p.hashVerification = AppSettings::HashVerification::sha256; })},
        {"legacy confirmWithMD5 false",
         {{"preferences", {{"manualScanDefaultsApplied", true}, {"confirmWithMD5", false}}}},
         with([](Preferences& p) { p.hashVerification = AppSettings::HashVerification::multisample; })},
        {"hashVerification wins over confirmWithMD5",
         {{"preferences", {{"manualScanDefaultsApplied", true}, {"hashVerification", "md5"}, {"confirmWithMD5", false}}}},
         with([](Preferences& p) { p.hashVerification = AppSettings::HashVerification::md5; })},
        {"confirmWithMD5 ignored beside hashVerification",
         {{"preferences",
           {{"manualScanDefaultsApplied", true}, {"hashVerification", "multisample"}, {"confirmWithMD5", "yes"}}}},
         with([](Preferences& p) { p.hashVerification = AppSettings::HashVerification::multisample; })},
        {"unknown keys ignored",
         {{"preferences", {{"manualScanDefaultsApplied", true}, {"isWatchingEnabled", true}, {"future", {1, 2}}}}},
         Preferences()},
        {"counts of zero or less are kept",
         {{"preferences", {{"manualScanDefaultsApplied", true}, {"hashWorkers", 0}, {"fullHashThresholdKB", -5}}}},
         with([](Preferences& p) {
             // Kept raw so that loading and saving do not alter what was stored. The effective...
             // methods replace such counts at the point of use.
             p.hashWorkers = 0;
             p.fullHashThresholdKB = -5;
         })},
        {"a picked cleanup mode",
         {{"preferences", {{"manualScanDefaultsApplied", true}, {"cleanupMode", "clone"}}}},
         with([](Preferences& p) { p.cleanupMode = AppSettings::CleanupMode::clone; })},
        {"a whole number as the interval",
         {{"preferences", {{"manualScanDefaultsApplied", true}, {"scanIntervalSeconds", 60}}}},
         with([](Preferences& p) { p.scanIntervalSeconds = 60; })},
        {"null optionals are absent",
         {{"preferences", {{"manualScanDefaultsApplied", true}, {"lastSourcePath", nullptr}, {"scheduledStartTime", nullptr}}}},
         Preferences()},
        {"an excluded folder not UTF-8, in the data form",
         {{"preferences",
           {{"manualScanDefaultsApplied", true},
            {"excludedDirectories", json::array({"/opt", json{{"$data", "L2RhdGEvY2Fm6Q=="}}})}}}},
         with([](Preferences& p) { p.excludedDirectories = {"/opt", "/data/caf\xE9"}; })},
        // Any value of the wrong type fails the whole decode.
        {"hashWorkers as a string", {{"preferences", {{"hashWorkers", "4"}}}}, std::nullopt},
        {"unknown cleanup mode", {{"preferences", {{"cleanupMode", "delete"}}}}, std::nullopt},
        {"enumeration by case name", {{"preferences", {{"appearanceMode", "automatic"}}}}, std::nullopt},
        {"bool as a number", {{"preferences", {{"useFSEvents", 1}}}}, std::nullopt},
        {"legacy key of the wrong type", {{"preferences", {{"confirmWithMD5", "yes"}}}}, std::nullopt},
        {"negative minimum size", {{"preferences", {{"minimumFileSize", -1}}}}, std::nullopt},
        {"fractional minimum size", {{"preferences", {{"minimumFileSize", 1.5}}}}, std::nullopt},
        {"count beyond 64 bits", {{"preferences", {{"samplePoints", 18446744073709551615ULL}}}}, std::nullopt},
        {"fractional count", {{"preferences", {{"samplePoints", 2.5}}}}, std::nullopt},
        {"pattern list with a number", {{"preferences", {{"excludePatterns", {".*", 3}}}}}, std::nullopt},
        {"excluded folder as a number", {{"preferences", {{"excludedDirectories", json::array({"/opt", 3})}}}}, std::nullopt},
        {"pattern list as a string", {{"preferences", {{"excludePatterns", ".*"}}}}, std::nullopt},
        {"date as text", {{"preferences", {{"scheduledStartTime", "2026-03-01"}}}}, std::nullopt},
        {"preferences not a dictionary", {{"preferences", {1, 2}}}, std::nullopt},
        {"stored value not a dictionary", json("preferences"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = AppSettings::decode(c.stored);
        // Compares presence first, so a value wrongly accepted or refused stops the test here,
        // under the case name from the trace. After it, a decoded value guarantees that c.expected
        // can be dereferenced.
        ASSERT_EQ(decoded.has_value(), c.expected.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->preferences, *c.expected);
        }
    }
}

TEST(AppSettingsEnumerations, RawValuesInOfferOrder)
{
    // Collects the four lists into one vector, so a single comparison fixes both the stored
    // spellings and the order of the choices: 3 + 3 + 3 + 2 = 11 strings.
    std::vector<std::string> raw;
    for (auto value : AppSettings::allAppearanceModes)
        raw.emplace_back(geminor::rawValue(value));
    for (auto value : AppSettings::allHashVerifications)
        raw.emplace_back(geminor::rawValue(value));
    for (auto value : AppSettings::allCleanupModes)
        raw.emplace_back(geminor::rawValue(value));
    for (auto value : AppSettings::allReportFormats)
        raw.emplace_back(geminor::rawValue(value));
    EXPECT_EQ(raw, (std::vector<std::string>{"auto", "light", "dark", "multisample", "sha256", "md5", "trash",
                                             "symlink", "clone", "csv", "pdf"}));
    // The stored text is "auto" although the enumerator is automatic; the decode table refuses
    // "automatic" for the same reason.
    EXPECT_EQ(geminor::appearanceModeFromRawValue("auto"), AppSettings::AppearanceMode::automatic);
    // Matching is case-sensitive: "pdf" is the raw value, and "PDF" gives no value instead of a
    // near match.
    EXPECT_EQ(geminor::reportFormatFromRawValue("PDF"), std::nullopt);
}

TEST(AppSettingsPreferences, CountsOfZeroOrLessFallBack)
{
    Preferences p;
    // Read before any change, to show that a positive threshold, here the default 2048, is
    // returned as it is.
    EXPECT_EQ(p.effectiveFullHashThresholdKB(), 2048);
    // Mixes zeros and negatives, since both have to fall back. A worker or sample count of 0 used
    // directly would mean no work gets done.
    p.enumerationWorkers = 0;
    p.hashWorkers = -1;
    p.nasHelperHashWorkers = 0;
    p.nasHelperEnumerationWorkers = -3;
    p.samplePoints = 0;
    p.fullHashThresholdKB = 0;
    EXPECT_EQ(p.effectiveEnumerationWorkers(), 2);
    EXPECT_EQ(p.effectiveHashWorkers(), 4);
    EXPECT_EQ(p.effectiveNASHelperHashWorkers(), 16);
    EXPECT_EQ(p.effectiveNASHelperEnumerationWorkers(), 4);
    EXPECT_EQ(p.effectiveSamplePoints(), 3);
    EXPECT_EQ(p.effectiveFullHashThresholdKB(), 1024);  // not the default 2048
    // A positive count is passed through unchanged, with no cap at the fallback of 4.
    p.hashWorkers = 12;
    EXPECT_EQ(p.effectiveHashWorkers(), 12);
}

// --- Loading, saving and creation ---------------------------------------------------------

TEST_F(Settings, NothingStoredLoadsDefaultsAndTheFirstRunStoresThem)
{
    // Has to come before the manager is created, because its constructor stores the defaults and
    // the check for an untouched store would then fail.
    EXPECT_EQ(AppSettings::load(), Preferences());
    EXPECT_FALSE(stored());  // load never writes

    LogCapture log;
    SettingsManager manager(defaults());
    EXPECT_EQ(manager.settings.value(), SettingsManager::defaultSettings());
    // Read from the file through a second UserDefaults, so this also proves that the first run's
    // value reached the disk and not just memory.
    ASSERT_TRUE(storedOnDisk());
    EXPECT_EQ(*storedOnDisk(), AppSettings().encode());
    // Fresh defaults already carry the migration flag, so a first run must not announce a
    // migration.
    EXPECT_TRUE(log.messages("INFO").empty());
}

TEST_F(Settings, AStoredValueWithoutPreferencesIsLeftAlone)
{
    // An empty object counts as a stored value, unlike a missing key. It decodes to the defaults
    // with the flag set, so neither the first-run write nor the migration applies.
    defaults().set(kKey, json::object());
    LogCapture log;
    SettingsManager manager(defaults());
    EXPECT_EQ(manager.settings.value().preferences, Preferences());
    EXPECT_EQ(stored(), json::object());  // nothing saved
    EXPECT_TRUE(log.messages("INFO").empty());
}

TEST_F(Settings, AnUnreadableValueRunsOnDefaultsAndStaysUntilASave)
{
    // One bad entry, the string "4", rejects the whole value, so the readable useFSEvents is
    // dropped too and watching stays at its default.
    const json unreadable = {{"preferences", {{"hashWorkers", "4"}, {"useFSEvents", true}}}};
    defaults().set(kKey, unreadable);
    EXPECT_EQ(AppSettings::load(), Preferences());
    SettingsManager manager(defaults());
    EXPECT_EQ(manager.settings.value().preferences, Preferences());
    // Creating the manager must not replace what it could not read, or the user's data would be
    // lost just by starting. The explicit save below is what overwrites it.
    EXPECT_EQ(stored(), unreadable);
    EXPECT_TRUE(manager.save());
    EXPECT_EQ(stored(), AppSettings().encode());
}

TEST_F(Settings, TheMigrationRunsOnceForSettingsOfAnEarlierVersion)
{
    // Has preferences but no manualScanDefaultsApplied, which is what triggers the migration. The
    // worker count of 7 differs from the default, so a reset of everything would show.
    defaults().set(kKey, {{"preferences", {{"useFSEvents", true}, {"usePolling", true}, {"hashWorkers", 7}}}});
    {
        LogCapture log;
        SettingsManager manager(defaults());
        const auto& p = manager.settings.value().preferences;
        EXPECT_FALSE(p.isWatchingEnabled);
        EXPECT_FALSE(p.usePolling);
        EXPECT_TRUE(p.manualScanDefaultsApplied);
        EXPECT_EQ(p.hashWorkers, 7);  // everything else kept
        EXPECT_EQ(log.messages("INFO"), (std::vector<std::string>{kMigrationLine}));
        // Decodes the file, not the memory: the manager has to save the migrated settings itself,
        // otherwise the next start would migrate again and override a user who had turned watching
        // back on.
        auto saved = AppSettings::decode(*storedOnDisk());
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->preferences, p);
    }
    // The next start finds the flag and changes nothing.
    auto before = stored();
    // A new capture holds just the second start's lines, so an empty INFO list means the migration
    // did not run again.
    LogCapture log;
    SettingsManager again(defaults());
    EXPECT_TRUE(log.messages("INFO").empty());
    EXPECT_EQ(stored(), before);
}

TEST_F(Settings, TheStoredValueHoldsOnlyPreferencesWithTheOptionalsOnlyWhenSet)
{
    SettingsManager manager(defaults());
    // The same manager goes from absent to set, so the second pass shows the three optional keys
    // being added to a dictionary that was first saved without them.
    for (bool withOptionals : {false, true}) {
        SCOPED_TRACE(withOptionals ? "optionals set" : "optionals absent");
        manager.updatePreferences([&](Preferences& p) {
            p.scheduledStartTime = withOptionals ? std::optional<Date>(Date(1772356542.25)) : std::nullopt;
            p.lastSourcePath = withOptionals ? std::optional<std::string>("/data/photos") : std::nullopt;
            p.cleanupMode = withOptionals ? std::optional(AppSettings::CleanupMode::clone) : std::nullopt;
        });
        ASSERT_TRUE(manager.save());
        auto value = storedOnDisk();
        ASSERT_TRUE(value && value->is_object());
        // The preferences dictionary is the single top-level entry, so entries from elsewhere must
        // not appear beside it.
        ASSERT_EQ(value->size(), 1u);
        const auto& dictionary = value->at("preferences");
        // Of the 28 fields, 3 are optional: start time, last source path and cleanup mode. Unset
        // ones are left out, not written as null, which gives 28 - 3 = 25.
        EXPECT_EQ(dictionary.size(), withOptionals ? 28u : 25u);
        EXPECT_FALSE(dictionary.contains("confirmWithMD5"));
        EXPECT_TRUE(dictionary.contains("useFSEvents"));
        EXPECT_FALSE(dictionary.contains("isWatchingEnabled"));
        EXPECT_EQ(AppSettings::load(), manager.settings.value().preferences);
    }
}

TEST_F(Settings, LoadSeesASaveAtOnceFromAnyThread)
{
    SettingsManager manager(defaults());
    manager.updatePreferences([](Preferences& p) { p = changedPreferences(); });
    ASSERT_TRUE(manager.save());
    Preferences seen;
    // load() takes no manager and reads the standard defaults, so a worker thread can call it. The
    // join comes before seen is read, which keeps the two threads from touching it at once.
    std::thread([&] { seen = AppSettings::load(); }).join();
    EXPECT_EQ(seen, changedPreferences());
}

// A cleanup reads the preferences for every file: a change between two
// reads, whichever way it reaches the defaults, is seen by the second.
TEST_F(Settings, LoadSeesEveryChangeAfterAnEarlierLoad)
{
    // Encodes without a manager, so the test can change the defaults behind the back of any
    // settings object.
    const auto encoded = [](const Preferences& preferences) {
        AppSettings settings;
        settings.preferences = preferences;
        return settings.encode();
    };
    const auto changed = changedPreferences();
    // This first load gives any cached result a chance to go stale; without it, the later checks
    // would not catch a cache that misses changes.
    EXPECT_EQ(AppSettings::load(), Preferences());
    defaults().set(kKey, encoded(changed));
    EXPECT_EQ(AppSettings::load(), changed);
    defaults().remove(kKey);
    EXPECT_EQ(AppSettings::load(), Preferences());
    {
        // Another process writes the file; a reload brings its value in.
        UserDefaults other(defaults().file());
        // Goes through a separate UserDefaults on the same file, so the standard object is not
        // told of the change.
        other.set(kKey, encoded(changed));
    }
    // Still the defaults: the standard object answers from its memory and does not look at the
    // file again until reload().
    EXPECT_EQ(AppSettings::load(), Preferences());
    defaults().reload();
    EXPECT_EQ(AppSettings::load(), changed);
    auto usingHelper = changed;
    // Differs from the previous value in one field, so a load that returned the older preferences
    // would fail the comparison.
    usingHelper.usePrivilegedHelper = false;
    std::thread([&] { defaults().set(kKey, encoded(usingHelper)); }).join();
    EXPECT_EQ(AppSettings::load(), usingHelper);
}

TEST_F(Settings, ObserversHearOfChanges)
{
    SettingsManager manager(defaults());
    std::vector<std::optional<AppSettings::CleanupMode>> heard;
    // The expected list has exactly one entry, so subscribing must not call the observer with the
    // current value, and one update must notify it once.
    manager.settings.subscribe([&](const AppSettings& s) { heard.push_back(s.preferences.cleanupMode); });
    manager.updatePreferences([](Preferences& p) { p.cleanupMode = AppSettings::CleanupMode::trash; });
    EXPECT_EQ(heard, (std::vector<std::optional<AppSettings::CleanupMode>>{AppSettings::CleanupMode::trash}));
}

// Until the user picks a cleanup mode none is stored, and the mode in effect
// is the default that follows the source folders' volumes; a picked mode is
// stored and wins over that default.
TEST_F(Settings, TheCleanupModeIsThePickedOneElseTheVolumesDefault)
{
    using Mode = AppSettings::CleanupMode;
    struct Case {
        const char* name;
        // nullopt means the user has made no choice, which is different from having picked the
        // mode that happens to be the default.
        std::optional<Mode> picked;
        Mode volumesDefault;
        Mode inEffect;
    };
    const Case cases[] = {
        {"none picked, volumes without clones", std::nullopt, Mode::trash, Mode::trash},
        {"none picked, every volume clones", std::nullopt, Mode::clone, Mode::clone},
        {"clones picked, volumes without them", Mode::clone, Mode::trash, Mode::clone},
        {"symlinks picked", Mode::symlink, Mode::clone, Mode::symlink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case saved. Otherwise the symlink case would start with the
        // stored clone from the case before it, and the check for trash below would fail.
        defaults().remove(AppSettings::userDefaultsKey);
        SettingsManager manager(defaults());
        EXPECT_EQ(manager.cleanupMode(), Mode::trash) << "nothing checked yet: the mode that works everywhere";
        // Sets the default before the picked mode, so both are known when cleanupMode() chooses.
        // With clone picked and trash as the default, the result is clone.
        manager.defaultCleanupMode.set(c.volumesDefault);
        manager.updatePreferences([&](Preferences& p) { p.cleanupMode = c.picked; });
        ASSERT_TRUE(manager.save());
        EXPECT_EQ(manager.cleanupMode(), c.inEffect);
        // The mode in effect must not leak into storage: with none picked and cloning volumes,
        // cleanupMode() gives clone but no key is written, so the default can still change with
        // the volumes.
        EXPECT_EQ(stored()->at("preferences").contains("cleanupMode"), c.picked.has_value());
        EXPECT_EQ(AppSettings::load().cleanupMode, c.picked);
    }
}

TEST_F(Settings, AValueThatCannotBeStoredIsRefusedAndLogged)
{
    SettingsManager manager(defaults());
    // The value the manager stored on creation. A refused save has to leave it as it was.
    auto before = stored();
    struct Case {
        const char* name;
        std::function<void(Preferences&)> change;
    };
    // JSON has no NaN or infinity, and nlohmann::json would write them as null, so the encoder has
    // to refuse them explicitly. The path holds the same byte 0xE9 that an excluded folder may
    // carry in its $data form; lastSourcePath is refused instead.
    const Case cases[] = {
        {"interval not a number", [](Preferences& p) { p.scanIntervalSeconds = std::nan(""); }},
        {"infinite interval", [](Preferences& p) { p.scanIntervalSeconds = INFINITY; }},
        {"path that is not UTF-8", [](Preferences& p) { p.lastSourcePath = std::string("/data/caf\xE9"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the settings so that one field is bad per case. Without it the NaN interval would
        // remain, and the path case would fail to save for the wrong reason.
        manager.updatePreferences([](Preferences& p) { p = Preferences(); });
        manager.updatePreferences(c.change);
        // Starts after the updates, so the single error counted below comes from save() itself.
        LogCapture log;
        EXPECT_FALSE(manager.save());
        auto errors = log.messages("ERROR");
        ASSERT_EQ(errors.size(), 1u);
        // rfind with position 0 tests for a prefix; the text after it depends on which value was
        // refused.
        EXPECT_EQ(errors[0].rfind("Failed to encode settings: ", 0), 0u) << errors[0];
        EXPECT_EQ(stored(), before);
    }
}

TEST_F(Settings, SavingLogsADebugLineAndCreationAppliesTheDebugPreference)
{
    Preferences withDebug;
    withDebug.debugLogging = true;
    // Stored before the manager exists, since the preference has to be picked up while loading,
    // with no later update to switch debug logging on.
    defaults().set(kKey, AppSettings{withDebug}.encode());
    LogCapture log;
    SettingsManager manager(defaults());  // switches debug logging on
    EXPECT_TRUE(manager.save());
    // Searches for the line instead of comparing the whole list, because other DEBUG lines may be
    // captured as well.
    bool found = false;
    for (const auto& line : log.messages("DEBUG"))
        found = found || line == "Settings saved successfully as JSON.";
    EXPECT_TRUE(found);
}

// On the binary's shared temporary home: the instance outlives every test.
TEST(SettingsManagerShared, IsOneInstanceOnTheStandardDefaults)
{
    // Compares addresses, not contents: two managers with equal settings would each keep their own
    // copy in memory and miss the other's changes.
    auto& shared = SettingsManager::shared();
    EXPECT_EQ(&shared, &SettingsManager::shared());
    // Equal addresses mean the manager refers to the standard defaults instead of copying them,
    // which is what lets AppSettings::load() see its saves.
    EXPECT_EQ(&shared.userDefaults, &UserDefaults::standard());
}

// The defaults file is written on a queue of its own; a write that fails there
// is logged, and the settings in memory keep the change.
TEST_F(Settings, AFailedWriteIsLoggedAndTheValueStays)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a read-only folder needs root";
    geminor::testing::TempFolder folder;
    auto readOnly = folder.path() / "readonly";
    std::filesystem::create_directories(readOnly);
    // A read-only mount is used because root ignores permission bits: removing write permission
    // from a folder would not stop the write, whereas a read-only file system refuses it for root
    // too.
    if (::mount("tmpfs", readOnly.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
        GTEST_SKIP() << "cannot mount a read-only tmpfs: " << std::strerror(errno);
    {
        // Hides the fixture's defaults() for this block, so the failing writes go to the mounted
        // folder. The block also ends the manager and these defaults before the folder is
        // unmounted.
        UserDefaults defaults(readOnly / "defaults.json");
        LogCapture log;
        SettingsManager manager(defaults);
        manager.updatePreferences([](Preferences& p) { p.minimumFileSize = 4096; });
        // The result is not checked: the file is written later on the queue, so the failure shows
        // in the log and not in what save() returns.
        manager.save();
        // Waits for the queued writes, so the failure has been logged before the capture is read.
        defaults.flush();
        EXPECT_EQ(manager.settings.value().preferences.minimumFileSize, 4096u);
        EXPECT_EQ(defaults.object(kKey).value()["preferences"]["minimumFileSize"], 4096);
        // The message must name the file. More than one line is accepted, since creating the
        // manager on empty defaults queues a write as well as the save above.
        auto failures = log.linesContaining("ERROR", "Failed to write user defaults " + (readOnly / "defaults.json").string());
        EXPECT_FALSE(failures.empty());
        for (const auto& line : failures)
            EXPECT_NE(line.find("Read-only file system"), std::string::npos) << line;
    }
    ::umount2(readOnly.c_str(), MNT_DETACH);
}
