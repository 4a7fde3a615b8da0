/*
 * Gives activity entries their stored names, levels, display line and JSON form. One table holds
 * name and level for each kind: rawValue and severity index it by the kind's code, and
 * activityTypeFromRawValue searches the names the other way for fromJSON. The details map holds
 * text only, so counts in it are parsed where arithmetic or a comparison needs them, and bad text
 * counts as 0. A cleanup entry is the one kind whose level depends on its details.
 */
#include "foundation/UILogEvent.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

namespace geminor {

namespace {

// One row of the table below. Rows must stand in the order of the enum, since lookups use the code
// as an index without a bounds check.
struct TypeInfo {
    std::string_view raw;
    UIActivitySeverity severity;
};

// Indexed by the kind's code.
constexpr TypeInfo kTypes[] = {
    {"scan_started", UIActivitySeverity::info},
    {"scan_completed", UIActivitySeverity::info},
    {"new_asset_created", UIActivitySeverity::info},
    {"duplicate_detected", UIActivitySeverity::info},
    {"duplicate_confirmed", UIActivitySeverity::info},
    {"file_renamed", UIActivitySeverity::info},
    // A file moved or deleted as the user asked; a failure is its own entry.
    {"file_deleted", UIActivitySeverity::info},
    {"symlink_created", UIActivitySeverity::info},
    {"clone_created", UIActivitySeverity::info},
    {"primary_promoted", UIActivitySeverity::info},
    {"processing_failed", UIActivitySeverity::error},
    {"source_added", UIActivitySeverity::info},
    {"source_removed", UIActivitySeverity::info},
    {"cleanup_completed", UIActivitySeverity::info},
    {"access_denied", UIActivitySeverity::error},
    {"verification_mismatch", UIActivitySeverity::warning},
    {"background_verification_completed", UIActivitySeverity::info},
    {"changes_not_scanned", UIActivitySeverity::warning},
};
// Compares the counts only, so two swapped rows would still compile. A new kind needs its row and
// its place in allUIActivityTypes at the same position as in the enum, and a case in displayText.
static_assert(std::size(kTypes) == allUIActivityTypes.size());

// A decimal integer as a whole ("12", "+3", "-1"), else 0.
std::int64_t integerOrZero(const std::string& text)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars accepts a minus but no plus, so a leading plus is skipped here. "+-3" keeps its
    // plus and therefore fails to parse, giving 0.
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-')
        ++begin;
    std::int64_t value = 0;
    auto [stop, error] = std::from_chars(begin, end, value);
    // Text left over after the number makes the whole value 0, as in "12a", and so does a number
    // too large for 64 bits.
    return error == std::errc() && stop == end ? value : 0;
}

// "1 duplicate", "4 duplicates": the count as recorded and a word that fits it.
std::string counted(const std::string& count, const char* singular, const char* plural)
{
    // Compares the text, not a number: "1" takes the singular, while "0" and the "?" placeholder
    // take the plural.
    return count + " " + (count == "1" ? singular : plural);
}

}  // namespace

std::string_view rawValue(UIActivityType type) { return kTypes[static_cast<std::size_t>(type)].raw; }

std::string_view rawValue(UIActivitySeverity severity)
{
    switch (severity) {
    case UIActivitySeverity::info: return "info";
    case UIActivitySeverity::warning: return "warning";
    case UIActivitySeverity::error: return "error";
    }
    // Reached only by a value outside the enum.
    return "info";
}

std::optional<UIActivityType> activityTypeFromRawValue(std::string_view raw)
{
    // The match is exact, including case; an unknown name gives nullopt rather than a default
    // kind.
    for (auto type : allUIActivityTypes)
        if (rawValue(type) == raw)
            return type;
    return std::nullopt;
}

UIActivitySeverity severity(UIActivityType type) { return kTypes[static_cast<std::size_t>(type)].severity; }

bool UILogEvent::reportsFailures() const
{
    // Other kinds return false here, even processingFailed, whose error level comes from the
    // table.
    if (activityType != UIActivityType::cleanupCompleted)
        return false;
    const auto failed = details.find("failed");
    return failed != details.end() && integerOrZero(failed->second) > 0;
}

UIActivitySeverity UILogEvent::severity() const
{
    // The qualifier is needed: inside the member function the plain name would find
    // UILogEvent::severity, which takes no argument.
    if (!reportsFailures())
        return geminor::severity(activityType);
    const auto count = details.find("count");
    // With "failed" at "1", a "count" of "3" gives a warning; a "count" of "0", or none at all,
    // gives an error.
    return count != details.end() && integerOrZero(count->second) > 0 ? UIActivitySeverity::warning
                                                                      : UIActivitySeverity::error;
}

std::string UILogEvent::displayText() const
{
    // The fallback stands in only for a missing key; a detail recorded as empty text is returned
    // empty.
    auto detail = [this](const char* key, const std::string& fallback) {
        auto found = details.find(key);
        return found == details.end() ? fallback : found->second;
    };
    auto durationSuffix = [&] {
        auto found = details.find("duration");
        return found == details.end() ? std::string() : " in " + found->second;
    };

    switch (activityType) {
    case UIActivityType::scanStarted:
        return "Scan started";
    case UIActivityType::scanCompleted:
        // With files_scanned "120", duplicates "1" and duration "3s" this reads "Scan completed:
        // 120 files, 1 duplicate in 3s". Without a duration the ending is left out.
        return "Scan completed: " + counted(detail("files_scanned", "?"), "file", "files") + ", " +
               counted(detail("duplicates", "0"), "duplicate", "duplicates") + durationSuffix();
    case UIActivityType::newAssetCreated:
        return "New asset: " + fileName;
    case UIActivityType::duplicateDetected:
        return "Duplicate detected: " + fileName;
    case UIActivityType::duplicateConfirmed:
        return "Duplicate confirmed (" + detail("method", "hash match") + "): " + fileName;
    case UIActivityType::fileRenamed:
        return "Renamed: " + fileName + " -> " + detail("new_name", "?");
    case UIActivityType::fileDeleted:
        return "Deleted: " + fileName;
    case UIActivityType::symlinkCreated:
        return "Symlink created: " + fileName;
    case UIActivityType::cloneCreated:
        return "Clone created: " + fileName;
    case UIActivityType::primaryPromoted:
        return "Promoted to primary: " + fileName;
    case UIActivityType::processingFailed:
        return "Failed: " + fileName + " - " + detail("error", "unknown");
    case UIActivityType::sourceAdded:
        return "Source added: " + fileName;
    case UIActivityType::sourceRemoved:
        return "Source removed: " + fileName;
    case UIActivityType::cleanupCompleted: {
        std::string text = "Cleanup: " + counted(detail("count", "?"), "file", "files") + " (" + detail("mode", "?") + ")";
        if (auto failed = detail("failed", "0"); failed != "0")
            text += ", " + failed + " failed";
        std::int64_t skipped = 0;
        // Signed overflow is undefined in C++, so the sum is checked and capped at the largest
        // value. A missing key becomes empty text and counts as 0: hashSkipped "2" alone gives 2,
        // and with changedSkipped "3" the line says 5 skipped.
        if (__builtin_add_overflow(integerOrZero(detail("hashSkipped", "")),
                                   integerOrZero(detail("changedSkipped", "")), &skipped))
            skipped = std::numeric_limits<std::int64_t>::max();
        if (skipped > 0)
            text += ", " + std::to_string(skipped) + " skipped (not confirmed or changed)";
        return text + durationSuffix();
    }
    case UIActivityType::accessDenied:
        // Prefers the recorded directory; fileName is only the last component of the path.
        return "Access denied: " + detail("directory", fileName);
    case UIActivityType::verificationMismatch:
        return "Verification mismatch (" + detail("method", "hash") + "): " + fileName;
    case UIActivityType::backgroundVerificationCompleted: {
        std::string text = "Background verification: " + counted(detail("groups", "?"), "group", "groups") + ", " +
                           counted(detail(mismatchesDetailKey, "0"), "mismatch", "mismatches");
        if (auto found = details.find("unverified"); found != details.end() && found->second != "0")
            text += ", " + found->second + " not fully verified (retried next time)";
        return text + durationSuffix();
    }
    case UIActivityType::changesNotScanned:
        return "Changes in " + detail("changes", "a folder") + " on " + detail("directory", fileName) +
               " not scanned: its NAS helper isn't connected. The next scan covers them.";
    }
    // The switch has no default case, which lets compiler warnings point out a kind without a
    // text. A value outside the enum ends here with an empty line.
    return {};
}

nlohmann::ordered_json UILogEvent::toJSON() const
{
    // The ordered type keeps keys as inserted; the plain json type would sort them by name.
    nlohmann::ordered_json value;
    value["id"] = id;
    value["timestamp"] = timestamp.timeIntervalSince1970();
    value["activityType"] = std::string(rawValue(activityType));
    value["filePath"] = filePath;
    value["fileName"] = fileName;
    value["details"] = details;
    return value;
}

// Accepts an entry whole or not at all: the first missing key, wrong type or unknown kind ends in
// nullopt, so callers never see a half-filled event.
std::optional<UILogEvent> UILogEvent::fromJSON(const nlohmann::json& value)
{
    if (!value.is_object())
        return std::nullopt;
    // Returns a pointer into the input, or null when the key is missing or not a string; nothing
    // is copied until the checks have passed.
    auto text = [&](const char* key) -> const nlohmann::json* {
        auto found = value.find(key);
        return found != value.end() && found->is_string() ? &*found : nullptr;
    };
    auto id = text("id"), type = text("activityType"), path = text("filePath"), name = text("fileName");
    auto time = value.find("timestamp");
    auto details = value.find("details");
    // is_number also accepts a timestamp written without a fraction, which is converted to double
    // below.
    if (!id || !type || !path || !name || time == value.end() || !time->is_number() || details == value.end() ||
        !details->is_object())
        return std::nullopt;
    auto kind = activityTypeFromRawValue(type->get<std::string>());
    if (!kind)
        return std::nullopt;
    UILogEvent event;
    event.id = id->get<std::string>();
    event.timestamp = platform::Date(time->get<double>());
    event.activityType = *kind;
    event.filePath = path->get<std::string>();
    event.fileName = name->get<std::string>();
    // One detail that is not a string rejects the whole entry, since the map can hold only text.
    for (const auto& [key, detail] : details->items()) {
        if (!detail.is_string())
            return std::nullopt;
        event.details.emplace(key, detail.get<std::string>());
    }
    return event;
}

}  // namespace geminor
