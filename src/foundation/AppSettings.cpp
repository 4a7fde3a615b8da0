/*
 * Turns the app's preferences into JSON and back. Reading goes from load through decode to
 * decodePreferences, where a Reader fills a default Preferences key by key: an absent key keeps
 * its default, while one value of the wrong type makes the whole decoding fail. encode writes the
 * same keys in the form the readers accept, so a key has to change on both sides at once. The load
 * without arguments falls back to default preferences and keeps its last result, shared between
 * threads under a mutex and tied to the store's revision.
 */
#include "foundation/AppSettings.h"

#include "platform/JSONBytes.h"
#include "platform/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>

namespace geminor {

namespace {

using nlohmann::json;

// Searches the list of cases by the spelling rawValue gives them, so writing and reading share one
// set of names. A case left out of the list could be written but not read back.
template <class E, std::size_t N>
std::optional<E> fromRaw(std::string_view raw, const std::array<E, N>& cases)
{
    for (auto value : cases)
        if (rawValue(value) == raw)
            return value;
    return std::nullopt;
}

// Each reader leaves `field` alone when `key` is absent, sets it from a value
// of the right type, and returns false for a value of the wrong type.
class Reader {
public:
    explicit Reader(const json& dictionary) : dictionary_(dictionary) {}

    bool has(const char* key) const { return dictionary_.contains(key); }

    bool boolean(const char* key, bool& field) const
    {
        return read(key, [&](const json& value) {
            if (!value.is_boolean())
                return false;
            field = value.get<bool>();
            return true;
        });
    }

    bool number(const char* key, double& field) const
    {
        return read(key, [&](const json& value) {
            // Integers pass as well: a stored 300 is read as 300.0.
            if (!value.is_number())
                return false;
            field = value.get<double>();
            return true;
        });
    }

    bool unsignedInteger(const char* key, std::uint64_t& field) const
    {
        return read(key, [&](const json& value) {
            // nlohmann::json holds an integer as either signed or unsigned. The unsigned form is
            // taken as it is, over the full 64 bits; the signed form, which a value built from a
            // signed variable has, only from 0 up. So -1 is refused, and so is 5.0, which is no
            // integer to the library.
            if (value.is_number_unsigned()) {
                field = value.get<std::uint64_t>();
                return true;
            }
            if (!value.is_number_integer() || value.get<std::int64_t>() < 0)
                return false;
            field = static_cast<std::uint64_t>(value.get<std::int64_t>());
            return true;
        });
    }

    bool integer(const char* key, std::int64_t& field) const
    {
        return read(key, [&](const json& value) {
            if (!value.is_number_integer())
                return false;
            // is_number_integer is true for the unsigned form too, whose upper half does not fit
            // the field: 9223372036854775808, one above the signed maximum, would come out
            // negative from the conversion below.
            if (value.is_number_unsigned() &&
                value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return false;
            field = value.get<std::int64_t>();
            return true;
        });
    }

    bool strings(const char* key, std::vector<std::string>& field) const
    {
        return read(key, [&](const json& value) {
            if (!value.is_array())
                return false;
            // Collected aside, so that a wrong item halfway leaves the field as it was. An empty
            // array is a valid value and replaces whatever list the field held.
            std::vector<std::string> list;
            for (const auto& item : value) {
                if (!item.is_string())
                    return false;
                list.push_back(item.get<std::string>());
            }
            field = std::move(list);
            return true;
        });
    }

    // Paths in the form pathJSON writes: a plain string, or the data form of
    // a name that is not UTF-8.
    bool paths(const char* key, std::vector<std::string>& field) const
    {
        return read(key, [&](const json& value) {
            if (!value.is_array())
                return false;
            std::vector<std::string> list;
            for (const auto& item : value) {
                // One item that gives no path fails the whole list; skipping it would quietly lose
                // an excluded folder.
                auto path = platform::pathFromJSON(item);
                if (!path)
                    return false;
                list.push_back(std::move(*path));
            }
            field = std::move(list);
            return true;
        });
    }

    // The two optional fields: an explicit null counts as absent.
    bool optionalString(const char* key, std::optional<std::string>& field) const
    {
        return read(key, [&](const json& value) {
            // Succeeds without assigning, so null does not clear a value the field already has.
            if (value.is_null())
                return true;
            if (!value.is_string())
                return false;
            field = value.get<std::string>();
            return true;
        });
    }

    bool optionalDate(const char* key, std::optional<platform::Date>& field) const
    {
        return read(key, [&](const json& value) {
            if (value.is_null())
                return true;
            if (!value.is_number())
                return false;
            field = platform::Date(value.get<double>());
            return true;
        });
    }

    template <class E>
    bool enumeration(const char* key, E& field, std::optional<E> (*fromRawValue)(std::string_view)) const
    {
        return read(key, [&](const json& value) {
            if (!value.is_string())
                return false;
            // A spelling that none of the cases has counts like a value of the wrong type, and so
            // fails the decoding of all preferences.
            auto decoded = fromRawValue(value.get_ref<const std::string&>());
            if (!decoded)
                return false;
            field = *decoded;
            return true;
        });
    }

private:
    template <class F>
    bool read(const char* key, F&& assign) const
    {
        auto found = dictionary_.find(key);
        // The || ends the test for an absent key before `assign` is called: success, with the
        // field untouched.
        return found == dictionary_.end() || assign(*found);
    }

    // Held by reference, so the dictionary must outlive the reader.
    const json& dictionary_;
};

json pathsJSON(const std::vector<std::string>& paths)
{
    // Starts as an array because a default json is null: without any paths it would stay null,
    // which Reader::paths refuses.
    auto list = json::array();
    for (const auto& path : paths)
        list.push_back(platform::pathJSON(path));
    return list;
}

std::optional<AppSettings::Preferences> decodePreferences(const json& dictionary)
{
    if (!dictionary.is_object())
        return std::nullopt;
    AppSettings::Preferences p;
    Reader r(dictionary);
    // The preference is optional but the reader needs a plain enumeration to fill, so the mode
    // goes through this local. Its starting value never reaches the preferences: it is copied only
    // when the key is there, and then the reader has set it.
    auto chosenMode = AppSettings::CleanupMode::trash;
    // The chain stops at the first wrong value. Fields read before it are already set in `p`, but
    // `p` is then dropped, so half-read preferences never get out. The keys are the stored names
    // and need not match the fields: useFSEvents fills isWatchingEnabled.
    bool ok = r.enumeration("appearanceMode", p.appearanceMode, appearanceModeFromRawValue) &&
              r.boolean("startAtLogin", p.startAtLogin) && r.boolean("debugLogging", p.debugLogging) &&
              r.boolean("useFSEvents", p.isWatchingEnabled) && r.boolean("usePolling", p.usePolling) &&
              r.boolean("manualScanDefaultsApplied", p.manualScanDefaultsApplied) &&
              r.number("scanIntervalSeconds", p.scanIntervalSeconds) &&
              r.optionalDate("scheduledStartTime", p.scheduledStartTime) &&
              r.enumeration("hashVerification", p.hashVerification, hashVerificationFromRawValue) &&
              r.boolean("verifyInBackground", p.verifyInBackground) &&
              r.paths("excludedDirectories", p.excludedDirectories) &&
              r.boolean("autoRenameOnDetection", p.autoRenameOnDetection) &&
              r.boolean("usePrivilegedHelper", p.usePrivilegedHelper) &&
              r.strings("excludePatterns", p.excludePatterns) &&
              r.unsignedInteger("minimumFileSize", p.minimumFileSize) &&
              r.integer("enumerationWorkers", p.enumerationWorkers) && r.integer("hashWorkers", p.hashWorkers) &&
              r.integer("nasHelperHashWorkers", p.nasHelperHashWorkers) &&
              r.integer("nasHelperEnumerationWorkers", p.nasHelperEnumerationWorkers) &&
              r.integer("samplePoints", p.samplePoints) && r.integer("fullHashThresholdKB", p.fullHashThresholdKB) &&
              r.enumeration("cleanupMode", chosenMode, cleanupModeFromRawValue) &&
              r.boolean("recoverSpaceImmediately", p.recoverSpaceImmediately) &&
              r.boolean("confirmCleanSelected", p.confirmCleanSelected) &&
              r.boolean("confirmCleanAll", p.confirmCleanAll) &&
              r.boolean("confirmBatchCleanup", p.confirmBatchCleanup) &&
              r.enumeration("reportFormat", p.reportFormat, reportFormatFromRawValue) &&
              r.optionalString("lastSourcePath", p.lastSourcePath);
    if (!ok)
        return std::nullopt;
    if (r.has("cleanupMode"))
        p.cleanupMode = chosenMode;

    // Settings from before the one-time switch to manual scanning lack the
    // flag: they still need the migration.
    if (!r.has("manualScanDefaultsApplied"))
        p.manualScanDefaultsApplied = false;
    // The retired "confirmWithMD5" chose between a full hash and none.
    if (!r.has("hashVerification") && r.has("confirmWithMD5")) {
        // Used only without the newer key, which wins when both are stored. On its own, true
        // becomes sha256 and false becomes multisample; a value that is not a boolean fails the
        // decoding like any other wrong type.
        bool confirmWithMD5 = false;
        if (!r.boolean("confirmWithMD5", confirmWithMD5))
            return std::nullopt;
        p.hashVerification =
            confirmWithMD5 ? AppSettings::HashVerification::sha256 : AppSettings::HashVerification::multisample;
    }
    return p;
}

}  // namespace

// These spellings are what stored settings contain: after changing one, settings written with the
// old one are refused. The switch has no default case, so that a compiler can warn about an
// enumerator left out; the return after it serves values outside the enumeration.
std::string_view rawValue(AppSettings::AppearanceMode value)
{
    switch (value) {
    case AppSettings::AppearanceMode::automatic: return "auto";
    case AppSettings::AppearanceMode::light: return "light";
    case AppSettings::AppearanceMode::dark: return "dark";
    }
    return "auto";
}

std::string_view rawValue(AppSettings::HashVerification value)
{
    switch (value) {
    case AppSettings::HashVerification::multisample: return "multisample";
    case AppSettings::HashVerification::sha256: return "sha256";
    case AppSettings::HashVerification::md5: return "md5";
    }
    return "sha256";
}

std::string_view rawValue(AppSettings::CleanupMode value)
{
    switch (value) {
    case AppSettings::CleanupMode::trash: return "trash";
    case AppSettings::CleanupMode::symlink: return "symlink";
    case AppSettings::CleanupMode::clone: return "clone";
    }
    return "clone";
}

std::string_view rawValue(AppSettings::ReportFormat value)
{
    switch (value) {
    case AppSettings::ReportFormat::csv: return "csv";
    case AppSettings::ReportFormat::pdf: return "pdf";
    }
    return "csv";
}

std::optional<AppSettings::AppearanceMode> appearanceModeFromRawValue(std::string_view raw)
{
    return fromRaw(raw, AppSettings::allAppearanceModes);
}

std::optional<AppSettings::HashVerification> hashVerificationFromRawValue(std::string_view raw)
{
    return fromRaw(raw, AppSettings::allHashVerifications);
}

std::optional<AppSettings::CleanupMode> cleanupModeFromRawValue(std::string_view raw)
{
    return fromRaw(raw, AppSettings::allCleanupModes);
}

std::optional<AppSettings::ReportFormat> reportFormatFromRawValue(std::string_view raw)
{
    return fromRaw(raw, AppSettings::allReportFormats);
}

nlohmann::json AppSettings::encode() const
{
    const auto& p = preferences;
    json dictionary = {
        {"appearanceMode", rawValue(p.appearanceMode)},
        {"startAtLogin", p.startAtLogin},
        {"debugLogging", p.debugLogging},
        {"useFSEvents", p.isWatchingEnabled},
        {"usePolling", p.usePolling},
        {"manualScanDefaultsApplied", p.manualScanDefaultsApplied},
        {"scanIntervalSeconds", p.scanIntervalSeconds},
        {"hashVerification", rawValue(p.hashVerification)},
        {"verifyInBackground", p.verifyInBackground},
        {"excludedDirectories", pathsJSON(p.excludedDirectories)},
        {"autoRenameOnDetection", p.autoRenameOnDetection},
        {"usePrivilegedHelper", p.usePrivilegedHelper},
        {"excludePatterns", p.excludePatterns},
        {"minimumFileSize", p.minimumFileSize},
        {"enumerationWorkers", p.enumerationWorkers},
        {"hashWorkers", p.hashWorkers},
        {"nasHelperHashWorkers", p.nasHelperHashWorkers},
        {"nasHelperEnumerationWorkers", p.nasHelperEnumerationWorkers},
        {"samplePoints", p.samplePoints},
        {"fullHashThresholdKB", p.fullHashThresholdKB},
        {"recoverSpaceImmediately", p.recoverSpaceImmediately},
        {"confirmCleanSelected", p.confirmCleanSelected},
        {"confirmCleanAll", p.confirmCleanAll},
        {"confirmBatchCleanup", p.confirmBatchCleanup},
        {"reportFormat", rawValue(p.reportFormat)},
    };
    // Unset optionals are left out rather than written as null. The readers of the date and the
    // source path would accept null, but the one for cleanupMode wants a string and would refuse
    // all the preferences.
    if (p.scheduledStartTime)
        dictionary["scheduledStartTime"] = p.scheduledStartTime->timeIntervalSince1970();
    if (p.lastSourcePath)
        dictionary["lastSourcePath"] = *p.lastSourcePath;
    if (p.cleanupMode)
        dictionary["cleanupMode"] = rawValue(*p.cleanupMode);
    return json{{"preferences", std::move(dictionary)}};
}

std::optional<AppSettings> AppSettings::decode(const nlohmann::json& stored)
{
    if (!stored.is_object())
        return std::nullopt;
    AppSettings settings;
    auto found = stored.find("preferences");
    // An object without the key gives default settings, while preferences that are present but
    // wrong give none: {} decodes, {"preferences": {"hashWorkers": "4"}} does not.
    if (found == stored.end())
        return settings;
    auto preferences = decodePreferences(*found);
    if (!preferences)
        return std::nullopt;
    settings.preferences = std::move(*preferences);
    return settings;
}

std::optional<AppSettings> AppSettings::load(const platform::UserDefaults& defaults)
{
    // A missing entry and one that cannot be decoded both end as nullopt, so the caller cannot
    // tell them apart.
    auto stored = defaults.object(userDefaultsKey);
    if (!stored)
        return std::nullopt;
    return decode(*stored);
}

AppSettings::Preferences AppSettings::load()
{
    // Decoded again only once the stored values changed: a cleanup reads the
    // preferences for every file it checks and removes.
    struct Decoded {
        std::mutex mutex;
        // Null until the first result is kept, so the first call cannot match by chance, even at
        // revision 0.
        const platform::UserDefaults* from = nullptr;
        std::uint64_t revision = 0;
        Preferences preferences;
    };
    static auto* decoded = new Decoded();  // lives for the whole process: any thread may read at exit
    auto& defaults = platform::UserDefaults::standard();
    // Taken before the values are read: values newer than their revision
    // are only decoded once more.
    const auto revision = defaults.revision();
    {
        // Covers the comparison and the copy into the return value, which is complete before the
        // lock is released.
        std::lock_guard lock(decoded->mutex);
        if (decoded->from == &defaults && decoded->revision == revision)
            return decoded->preferences;
    }
    // Done without the lock, so no thread waits for another's decoding, though two may do the same
    // work. If the slower one then stores an older revision over a newer one, the next call finds
    // a mismatch and decodes again.
    auto settings = load(defaults);
    // Default preferences are kept like decoded ones, so absent or unreadable settings are not
    // tried again until the revision changes.
    auto preferences = settings ? std::move(settings->preferences) : Preferences();
    std::lock_guard lock(decoded->mutex);
    decoded->from = &defaults;
    decoded->revision = revision;
    decoded->preferences = preferences;
    return preferences;
}

}  // namespace geminor
