#include "cleanup/CleanupChecks.h"

#include "cleanup/CleanupReadAhead.h"
#include "foundation/FileServices.h"
#include "foundation/LogManager.h"
#include "foundation/SourceRoots.h"
#include "platform/FileIO.h"
#include "platform/PathComponents.h"
#include "platform/VolumeInfo.h"
#include "scan/database/ProcessedFilesDatabase.h"

#include <cerrno>
#include <cmath>
#include <utility>
#include <unistd.h>

namespace geminor {

namespace {

using Method = AppSettings::HashVerification;

// A run stopped part-way leaves its removed files in the database until the
// next scan: the next run finds them gone and says so, not that their hash
// failed.
constexpr const char* fileGoneText = "The file no longer exists — it was moved or removed since the last scan";

// Whether nothing is at `path` any more (not even a dangling link): a status
// that fails for any other reason (a folder that can't be searched) may still
// be a file the helper can read.
bool isGone(const std::string& path)
{
    return !platform::status(path, /*followLinks=*/false) && (errno == ENOENT || errno == ENOTDIR);
}

// A read-ahead result taken out of the map for the checks of one file, so
// that it goes with this file whatever the checks find.
struct TakenBuffer {
    TakenBuffer(CleanupReadAhead* from, const std::string& path)
    {
        if (from)
            preRead = from->take(path);
    }

    std::optional<PreRead> preRead;
};

CleanupFileResult skipRecord(const CleanupItem& item, CleanupAction action, std::string error)
{
    return CleanupFileResult::make(item.path, item.primaryPath, action, false, std::move(error), item.fileSize);
}

// The outcome of a check from the primary on: an ERROR line naming both.
CleanupFileResult failedCheck(const CleanupItem& item, CleanupAction action, std::string error)
{
    LogManager::error("Cleanup check failed for " + item.path + " (primary " + item.primaryPath + "): " + error);
    return skipRecord(item, action, std::move(error));
}

// The read-only root check; the error text when the file must be skipped.
std::optional<std::string> readOnlyRootError(const CleanupItem& item, const CleanupCheckContext& context,
                                             bool privileged)
{
    const auto root = containingSourceRoot(item.path, context.roots);
    if (!root)
        return std::nullopt;
    if (context.unavailableRoots.contains(*root))
        return "Source folder is not connected";
    if (context.readOnlyRoots.contains(*root))
        return "Volume is read-only";
    // Only the helper could write there: with the helper allowed, the
    // removal and replacement use it.
    if (context.unwritableRoots.contains(*root) && !privileged)
        return "Source folder is not writable";
    return std::nullopt;
}

// Whether the scan's record of `path` still describes `status`.
bool matchesScanRecord(ProcessedFilesDatabase& db, const std::string& path,
                       const std::optional<FileServices::StatResult>& status)
{
    if (!status)
        return false;
    const auto record = db.databaseQueue().sync([&] { return db.scanRecord(path); });
    if (!record || record->fileSize != status->fileSize)
        return false;
    return std::fabs(status->modDateEpoch - static_cast<double>(record->fileModificationDate)) < 1.0;
}

}  // namespace

void classifyCleanupRoots(const std::vector<std::string>& roots, const std::set<std::string>& unavailableRoots,
                          CleanupCheckContext& context, bool privileged)
{
    std::vector<std::string> skipped;
    for (const auto& root : roots) {
        const auto volume = platform::mountedVolume(root);
        if (unavailableRoots.contains(root) || !volume || volume->readOnly) {
            // A root nobody can examine is as good as disconnected.
            if (unavailableRoots.contains(root) || !volume)
                context.unavailableRoots.insert(root);
            if (context.readOnlyRoots.insert(root).second)
                skipped.push_back(root);
        } else if (::access(root.c_str(), W_OK) != 0) {
            if (context.unwritableRoots.insert(root).second && !privileged)
                skipped.push_back(root);
        }
    }
    if (skipped.empty())
        return;
    std::string text;
    for (const auto& root : skipped)
        text += (text.empty() ? "" : ", ") + root;
    LogManager::warning("Read-only source roots (cleanup will skip files on these): " + text);
}

std::string hashMethodDisplayName(AppSettings::HashVerification method)
{
    switch (method) {
    case Method::sha256:
        return "SHA-256";
    case Method::md5:
        return "MD5";
    case Method::multisample:
        return "multisample";
    }
    return "multisample";
}

CleanupCheckOutcome checkCleanupItem(const CleanupItem& item, const CleanupCheckContext& context)
{
    // Read once for the file: the removal and the hashing use this value.
    const bool privileged = context.preferences.current().usePrivilegedHelper;
    auto skip = [&](CleanupFileResult record) -> CleanupCheckOutcome {
        return CleanupCheckSkip{std::move(record), privileged};
    };

    if (auto error = readOnlyRootError(item, context, privileged)) {
        LogManager::warning("Cleanup: skipping file on read-only volume: " + item.path);
        return skip(skipRecord(item, CleanupAction::skippedReadOnly, *error));
    }
    if (FileServices::isPathInProtectedContainer(item.path)) {
        LogManager::warning("Cleanup guard: skipping protected container path: " + item.path);
        return skip(skipRecord(item, CleanupAction::skippedProtected, "File is inside a protected container"));
    }
    if (platform::isImmutable(item.path)) {
        LogManager::warning("Cleanup guard: skipping locked file: " + item.path);
        return skip(skipRecord(item, CleanupAction::skippedProtected, "File is locked (immutable)"));
    }
    if (const auto file = FileServices::stat(item.path); file && file->inode != 0) {
        if (const auto primary = FileServices::stat(item.primaryPath);
            primary && primary->deviceID == file->deviceID && primary->inode == file->inode) {
            const std::string error =
                "Same file as the primary (a symlink or hard link) — removing it would remove the primary";
            LogManager::warning("Cleanup guard: skipping " + item.path + " — same file as primary " +
                                item.primaryPath);
            LogManager::shared().logActivity(UIActivityType::processingFailed, item.path, {{"error", error}});
            return skip(skipRecord(item, CleanupAction::skippedSameFile, error));
        }
    }

    // Taken out of the map whatever follows, so that they go with this file.
    TakenBuffer primaryBuffer(context.readAhead, item.primaryPath);
    TakenBuffer fileBuffer(context.readAhead, item.path);

    const auto primaryStatus = FileServices::stat(item.primaryPath);
    if (!primaryStatus)
        return skip(failedCheck(item, CleanupAction::skippedChanged,
                                "The primary copy is missing — this file may be the last copy, so it was left alone"));

    auto& db = *context.db;
    if (const auto asset = db.assetIDForPath(item.path)) {
        if (const auto recordedPrimary = db.primaryPathForAsset(*asset); recordedPrimary == item.path)
            return skip(failedCheck(item, CleanupAction::skippedChanged, changedSinceScanText));
    }

    const auto fileStatus = FileServices::stat(item.path);
    if (!fileStatus && isGone(item.path))
        return skip(failedCheck(item, CleanupAction::skippedChanged, fileGoneText));
    // An imported set has no stored hashes to compare, and samples would pass
    // files that differ where no sample reads: it is confirmed by its whole
    // content.
    const Method method = context.isStaticImport ? Method::sha256 : context.method;
    if (method == Method::multisample) {
        const auto primaryAsset = db.assetIDForPath(item.primaryPath);
        const auto fileAsset = db.assetIDForPath(item.path);
        if (!primaryAsset || !fileAsset || *primaryAsset != *fileAsset ||
            !matchesScanRecord(db, item.primaryPath, primaryStatus) ||
            !matchesScanRecord(db, item.path, fileStatus))
            return skip(failedCheck(item, CleanupAction::skippedChanged, changedSinceScanText));
    } else {
        const auto name = hashMethodDisplayName(method);
        const auto primaryHash = context.hashFile(item.primaryPath, method, privileged, db, context.remoteRoots,
                                                  primaryBuffer.preRead, context.roots);
        const auto fileHash = context.hashFile(item.path, method, privileged, db, context.remoteRoots,
                                               fileBuffer.preRead, context.roots);
        if (!primaryHash || !fileHash)
            return skip(failedCheck(item, CleanupAction::skippedHashFailed,
                                    name + " hash computation failed — operation cancelled for safety"));
        if (*primaryHash != *fileHash)
            return skip(failedCheck(item, CleanupAction::skippedHashMismatch,
                                    name + " hash mismatch — files are not true duplicates"));
        LogManager::shared().logActivity(UIActivityType::duplicateConfirmed, item.path, {{"method", name}});
    }
    if (!fileStatus)
        return skip(failedCheck(item, CleanupAction::skippedChanged, changedSinceScanText));
    return CleanupCheckPass{privileged, stampOf(*fileStatus), stampOf(*primaryStatus)};
}

}  // namespace geminor
