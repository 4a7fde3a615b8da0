#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/Date.h"

namespace geminor {

enum class UIActivitySeverity : std::uint8_t { info, warning, error };

inline constexpr std::array<UIActivitySeverity, 3> allUIActivitySeverities = {
    UIActivitySeverity::info, UIActivitySeverity::warning, UIActivitySeverity::error};

// The kinds of activity the activity list knows; the numeric value is the
// kind's code.
enum class UIActivityType : std::uint8_t {
    scanStarted,
    scanCompleted,
    newAssetCreated,
    duplicateDetected,
    duplicateConfirmed,
    fileRenamed,
    fileDeleted,
    symlinkCreated,
    cloneCreated,
    primaryPromoted,
    processingFailed,
    sourceAdded,
    sourceRemoved,
    cleanupCompleted,
    accessDenied,
    verificationMismatch,
    backgroundVerificationCompleted,
    changesNotScanned,
};

inline constexpr std::array<UIActivityType, 18> allUIActivityTypes = {
    UIActivityType::scanStarted,          UIActivityType::scanCompleted,
    UIActivityType::newAssetCreated,      UIActivityType::duplicateDetected,
    UIActivityType::duplicateConfirmed,   UIActivityType::fileRenamed,
    UIActivityType::fileDeleted,          UIActivityType::symlinkCreated,
    UIActivityType::cloneCreated,         UIActivityType::primaryPromoted,
    UIActivityType::processingFailed,     UIActivityType::sourceAdded,
    UIActivityType::sourceRemoved,        UIActivityType::cleanupCompleted,
    UIActivityType::accessDenied,         UIActivityType::verificationMismatch,
    UIActivityType::backgroundVerificationCompleted, UIActivityType::changesNotScanned,
};

// Stored names: "scan_started", ... and "info", "warning", "error".
std::string_view rawValue(UIActivityType type);
std::string_view rawValue(UIActivitySeverity severity);
std::optional<UIActivityType> activityTypeFromRawValue(std::string_view raw);
// The level a kind's entries have, unless the entry says otherwise (below).
UIActivitySeverity severity(UIActivityType type);

// One entry of the activity list. A plain value.
struct UILogEvent {
    // The detail under which a background verification records how many
    // groups did not match.
    static constexpr const char* mismatchesDetailKey = "mismatches";

    std::string id;             // upper-case UUID text
    platform::Date timestamp;   // when it was recorded
    UIActivityType activityType = UIActivityType::scanStarted;
    std::string filePath;       // a file or a folder, as the recorder passed it
    std::string fileName;       // last component of filePath
    std::map<std::string, std::string> details;

    // The one line the activity sheet shows for this entry.
    std::string displayText() const;
    // The kind's level, except for a cleanup summary that counts failures:
    // an error when nothing succeeded, else a warning.
    UIActivitySeverity severity() const;
    // A cleanup summary whose run had failures.
    bool reportsFailures() const;

    // {"id", "timestamp" (seconds since 1970), "activityType" (raw value),
    // "filePath", "fileName", "details"}, in this order.
    nlohmann::ordered_json toJSON() const;
    // Every key is required; nullopt when one is missing or of the wrong type.
    static std::optional<UILogEvent> fromJSON(const nlohmann::json& value);

    bool operator==(const UILogEvent&) const = default;
};

}  // namespace geminor
