#pragma once

#include "cleanup/Removal.h"
#include "platform/Expected.h"
#include "scan/database/FileStamp.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace geminor {

// The step boundaries a replacement reports to CleanupServices::stepObserver,
// in the order they are passed.
namespace ReplacementStep {
// Both, first: the note of the replacement is written under its draft name,
// not yet under its own (InterruptedReplacements.h).
inline constexpr const char* noteDrafted = "note-drafted";
// Symbolic link, with an exchange: the link is made at the pending name and
// checked, exchanged with the duplicate, then the original is removed.
// Without an exchange: the duplicate is set aside first.
inline constexpr const char* setAside = "set-aside";
inline constexpr const char* linkCreated = "link-created";
inline constexpr const char* linkChecked = "link-checked";
// Clone.
inline constexpr const char* cloned = "cloned";
inline constexpr const char* metadataRestored = "metadata-restored";
// Both, with an exchange: the new item has taken the duplicate's path.
inline constexpr const char* exchanged = "exchanged";
// Both: the duplicate's own file has been removed (Trash, recovery folder or
// deletion).
inline constexpr const char* originalRemoved = "original-removed";
}  // namespace ReplacementStep

// A file as a check found it: its device (as FileServices::StatResult gives
// it) and inode.
struct CheckedFile {
    std::int32_t deviceID = 0;
    std::uint64_t inode = 0;
};

// Replaces the duplicate by a symbolic link whose content is `primary` as
// given. The link is built at a hidden pending name beside the duplicate and
// exchanged with it in one step, so the path is never empty; the original is
// then removed like every removal, and put back when that fails. On a file
// system that cannot exchange, or when only the helper may write the folder,
// the duplicate is set aside under the pending name first instead. Only
// `checked` is ever removed (by default the file at the duplicate's path when
// the replacement begins): a file another program put at the path since
// goes back to it, and the replacement fails as changed.
RemovalResult replaceWithSymlink(const std::string& duplicate, const std::string& primary, bool privileged,
                                 const std::vector<std::string>& roots, const CleanupServices& services,
                                 std::optional<CheckedFile> checked = std::nullopt);

// Why a clone replacement failed. `code`: 1 nothing could be read or cloned,
// 2 the duplicate could not be removed, 3 the clone could not take the
// duplicate's place, 4 the clone's metadata could not be made the
// duplicate's (or the primary changed). `description` is the file's error
// text.
struct CloneReplacementError {
    using Entry = std::variant<std::string, std::vector<std::string>>;

    int code = 0;
    std::string description;
    std::optional<std::string> failureReason;
    std::optional<std::string> recoverySuggestion;
    std::map<std::string, Entry> userInfo;
};

// Where the duplicate's own file went once its clone took its path: its path
// in the Trash or the recovery folder, under its own name; none when it was
// deleted.
struct ReplacedOriginal {
    std::optional<std::string> location;
};

using CloneReplacement = platform::Expected<ReplacedOriginal, CloneReplacementError>;

// Replaces the duplicate by a reflink clone of `primary` carrying the
// duplicate's owner, group, mode, modification date and extended attributes.
// `primaryStamp` is the primary as the caller's checks saw it, status-change
// time included (stampOf): a primary that no longer matches it after cloning
// aborts the replacement. A duplicate with
// set-user-ID or set-group-ID bits is never cloned. On success, says where
// the duplicate's own file went.
CloneReplacement replaceWithClone(const std::string& duplicate, const std::string& primary,
                                  const FileStamp& primaryStamp, bool privileged,
                                  const std::vector<std::string>& roots, const CleanupServices& services);

// The hidden names beside a duplicate.
std::string pendingPathFor(const std::string& duplicate);
std::string temporaryClonePathFor(const std::string& duplicate);
std::string recoveredPathFor(const std::string& duplicate);

}  // namespace geminor
