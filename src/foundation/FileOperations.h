#pragma once

#include "foundation/FileServices.h"
#include "platform/Date.h"
#include "platform/FileRecord.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace geminor {

// The file-system operations of the scan engine, the model and the cleanup.
// Each acts in the application's process first, with the user's rights. When
// that fails, the caller passed `privileged` (its permission to use the
// privileged helper) and isHelperAvailable is true, the same operation is
// performed once more by the helper, with a time-out (10 s for one item,
// 30 s for a sampled hash, 120 s for a subtree). A failed helper attempt of an
// operation that changes files, hashes a file or lists a tree is logged at
// ERROR level; direct failures are never logged here.
//
// Stateless; every operation is synchronous, runs on the calling thread (which
// a helper attempt blocks until the reply or the time-out) and may be called
// from any thread. Nothing throws. Paths are absolute.
namespace FileOperations {

// The status of one path (links followed).
struct StatInfo {
    std::uint64_t fileSize = 0;
    std::int32_t deviceID = 0;
    platform::Date modificationDate;
    std::uint16_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// One record of a tree enumeration: a file as the walk or the helper's
// listing found it, and for a NAS agent's listing where the agent reaches it.
struct FileInfo : platform::FileRecord {
    // The path relative to a network share, set only for records of a NAS
    // agent; never set here.
    std::optional<std::string> remotePath;
};

// The outcome of an operation that changes something: success with an empty
// message (or the helper's message), or failure with the text to show.
struct Outcome {
    bool success = false;
    std::string message;
};

// The time-outs of helper attempts, in seconds. Tests shorten them; the
// application keeps the defaults. Thread-safe.
struct HelperTimeouts {
    double singleItem = 10;   // status, listing, one change to one item
    double sampledHash = 30;  // one sampled content hash
    double subtree = 120;     // one unreadable subtree
};
HelperTimeouts helperTimeouts();
void setHelperTimeouts(const HelperTimeouts& timeouts);

// ---- Reading -------------------------------------------------------------

// FileServices::stat; when that fails, the helper's stat. No log.
std::optional<StatInfo> stat(const std::string& path, bool privileged);

// Names of the folder's entries (hidden ones included); when the folder
// cannot be listed, the helper's listing. No log.
std::optional<std::vector<std::string>> listDirectory(const std::string& path, bool privileged);

// FileServices::volumeInfo; when that gives nothing, the helper's. No log.
std::optional<FileServices::VolumeInfo> volumeInfo(const std::string& path, bool privileged);

// Whether a clone can be made at `path`, and why not: the direct check of
// FileServices::clonePrecondition, and, for privileged callers whose direct
// check failed, the check of the volume as the helper sees it.
std::pair<bool, std::optional<std::string>> canClone(const std::string& path, bool privileged);

// Whether `path` lies on a clone-capable volume (Btrfs, or XFS with reflink);
// false when the path cannot be examined. No helper.
bool supportsClones(const std::string& path);

// The user-namespace extended attributes of `path` (links followed); an
// attribute whose value is empty or cannot be read is left out.
std::map<std::string, std::vector<std::uint8_t>> readExtendedAttributes(const std::string& path);

// readExtendedAttributes; only when that finds none, the helper's answer when
// it has at least one attribute. No log.
std::map<std::string, std::vector<std::uint8_t>> extendedAttributes(const std::string& path, bool privileged);

// ---- Changing ------------------------------------------------------------

// Moves an item; fails when something exists at `destination`.
// Helper failure: "Helper rename also failed: <source> → <destination>: <message>".
Outcome rename(const std::string& source, const std::string& destination, bool privileged);

// Removes an item, a folder with its contents. ("delete" is taken by C++.)
// Helper failure: "Helper delete also failed: <path>: <message>".
Outcome deleteItem(const std::string& path, bool privileged);

// Creates a folder and its missing parents; an existing folder is success.
// Helper failure: "Helper createDirectory also failed: <path>: <message>".
Outcome createDirectory(const std::string& path, bool privileged);

// Clones a file (platform::FileManager::cloneFile). Falls back to the helper
// only when the direct clone was refused for lack of rights (EACCES, EPERM).
// Helper failure: "Helper clone also failed: <source> → <destination>: <message>".
Outcome clone(const std::string& source, const std::string& destination, bool privileged);

// The four setters below restore a file's metadata onto a file the cleanup
// made. They act on the regular file at `path` itself: a symbolic link there
// is not followed, and anything but a regular file is refused (EPERM), so
// that a link planted at the name never carries a change elsewhere.

// chown.
// Helper failure: "Helper setOwnership also failed: <path> <uid>:<gid>: <message>".
Outcome setOwnership(std::uint32_t uid, std::uint32_t gid, const std::string& path, bool privileged);

// chmod.
// Helper failure: "Helper setPermissions also failed: <path> <octal mode>: <message>".
Outcome setPermissions(std::uint16_t mode, const std::string& path, bool privileged);

// Sets the modification date. A direct failure without helper is silent.
// Helper failure: "Helper setModificationDate also failed: <path>: <message>".
void setModificationDate(platform::Date date, const std::string& path, bool privileged);

struct AttributeWriteResult {
    std::int64_t applied = 0;
    std::vector<std::string> failed;
};

// Writes every attribute (position 0). When any write failed,
// the helper writes the whole map; its success counts every attribute.
// Helper failure: "Helper setExtendedAttributes also failed: <path>: <message>".
AttributeWriteResult setExtendedAttributes(const std::map<std::string, std::vector<std::uint8_t>>& attributes,
                                           const std::string& path, bool privileged);

// Creates a symbolic link at `linkPath` whose content is `destination`.
// Helper failure: "Helper symlink also failed: <link path> → <destination>: <message>".
Outcome createSymbolicLink(const std::string& linkPath, const std::string& destination, bool privileged);

// ---- Trees, hashes and the recovery folder -------------------------------

struct EnumerationResult {
    std::vector<FileInfo> files;
    // Folders whose contents this enumeration could not list; the caller
    // keeps the existing records under them.
    std::vector<std::string> stillUnreadable;
    // Files found but left out for being smaller than the minimum size.
    std::int64_t filesBelowMinimum = 0;
};

// Lists every file below `root` (FileServices::enumerateFiles on `workers`
// threads with a 0.5 s progress interval), then, for a
// privileged caller, lists each folder the walk could not read through the
// helper (120 s each), appending the helper's records. Unreadable folders are
// logged and recorded as accessDenied activities. `progress` is called during
// the direct walk only; `isCancelled` is asked during the walk and before
// each helper subtree. Files other than links and folders that are smaller
// than `minimumFileSize` are counted in `filesBelowMinimum` instead of
// listed, from the walk and from the helper alike.
EnumerationResult enumerateDirectory(const std::string& root, const std::vector<std::string>& excludedPaths,
                                     bool privileged, std::int64_t workers,
                                     const FileServices::ProgressCallback& progress,
                                     const FileServices::CancellationTest& isCancelled,
                                     std::uint64_t minimumFileSize = 0);

// The sampled content hash (FileServices::generateContentHash); when that
// fails, the helper's (30 s). Nothing when both fail.
std::optional<platform::DigestValue> contentHash(const std::string& path, std::uint64_t fileSize, bool privileged,
                                                 std::int64_t sampleCount);

// The name of the recovery folder at the top of every source folder.
inline constexpr const char* recoveryFolderName = "Geminor-Trash";

struct RecoveryMove {
    bool success = false;
    std::string error;                       // empty on success
    std::optional<std::string> destination;  // where the file went, on success
};

// Moves a file into <sourceRoot>/Geminor-Trash (created when missing; an
// item of that name that is not a real folder, a link to one included, is
// refused rather than followed). When
// its name is taken there, the file gets "<stem>-<8 hex digits>[.<ext>]",
// its stem shortened as the Trash shortens one (platform::nameWithTag) when
// that would not fit in a folder entry.
// Failures leave the file where it was. `name`, when given, is the name the
// file gets there in place of its own (a file kept under a temporary name
// goes there under the name the user knew).
RecoveryMove moveToRecoveryFolder(const std::string& path, const std::string& sourceRoot, bool privileged,
                                  const std::optional<std::string>& name = std::nullopt);

}  // namespace FileOperations

}  // namespace geminor
