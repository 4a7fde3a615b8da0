// Tree enumeration, the sampled content hash and the recovery folder, each
// with the helper fallback.

#include "foundation/FileOperations.h"

#include "foundation/FileOperations+Helper.h"
#include "foundation/LogManager.h"
#include "platform/FileIO.h"
#include "platform/HeapSettings.h"
#include "platform/PathComponents.h"
#include "platform/Random.h"

#include <climits>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace geminor::FileOperations {

namespace {

// Folders beyond this many get one summary activity instead of one each.
constexpr std::size_t maximumFolderActivities = 10;

std::string lastComponent(const std::string& path)
{
    auto name = std::filesystem::path(path).filename().string();
    return name.empty() ? path : name;
}

std::string joined(const std::vector<std::string>& paths)
{
    std::string text;
    for (const auto& path : paths) {
        if (!text.empty())
            text += ", ";
        text += path;
    }
    return text;
}

void recordAccessDenied(const std::string& path, std::map<std::string, std::string> details)
{
    LogManager::shared().logActivity(UIActivityType::accessDenied, path, std::move(details));
}

// Reports folders that stay unreadable without a helper attempt: one warning
// line naming them all, one activity per folder for the first ten and one
// summary activity on the root for the rest.
void reportUnreadable(const std::string& root, const std::vector<std::string>& folders)
{
    LogManager::warning("Could not read " + std::to_string(folders.size()) + " directories under " + root +
                        " — keeping their existing records: " + joined(folders));
    for (std::size_t i = 0; i < folders.size() && i < maximumFolderActivities; ++i)
        recordAccessDenied(folders[i], {{"directory", lastComponent(folders[i])}});
    if (folders.size() > maximumFolderActivities) {
        recordAccessDenied(root, {{"directory", std::to_string(folders.size() - maximumFolderActivities) +
                                                    " more unreadable directories (see log)"}});
    }
}

}  // namespace

EnumerationResult enumerateDirectory(const std::string& root, const std::vector<std::string>& excludedPaths,
                                     bool privileged, std::int64_t workers,
                                     const FileServices::ProgressCallback& progress,
                                     const FileServices::CancellationTest& isCancelled,
                                     std::uint64_t minimumFileSize)
{
    auto walk = FileServices::enumerateFiles(root, excludedPaths, workers, isCancelled, progress, 0.5,
                                            minimumFileSize);
    if (walk.shortage != 0) {
        // Short of descriptors or memory, the walk saw part of the tree only:
        // the root counts as unreadable, so that every record under it is kept.
        LogManager::error("Could not list " + root + ": " + std::strerror(walk.shortage));
        walk.unreadableDirectories = {root};
    }
    EnumerationResult result;
    result.filesBelowMinimum = walk.filesBelowMinimum;
    result.files.reserve(walk.files.size());
    for (auto& file : walk.files)
        result.files.push_back(FileInfo{std::move(file), std::nullopt});
    // The walk's own list is spent: let it go before the helper adds more.
    platform::releaseStorage(walk.files);

    const auto& unreadable = walk.unreadableDirectories;
    if (unreadable.empty())
        return result;
    if (!helper::mayAsk(privileged)) {
        reportUnreadable(root, unreadable);
        result.stillUnreadable = unreadable;
        return result;
    }

    LogManager::info("Direct enumeration failed for " + std::to_string(unreadable.size()) +
                     " directories, falling back to helper for those subtrees");
    for (std::size_t index = 0; index < unreadable.size(); ++index) {
        const auto& folder = unreadable[index];
        if (isCancelled && isCancelled())
            return result;  // folders not yet tried are in neither list
        // A helper that went away (a failed call clears the flag) is not asked
        // again for every remaining folder, each costing a time-out.
        if (!isHelperAvailable.load()) {
            std::vector<std::string> rest(unreadable.begin() + static_cast<std::ptrdiff_t>(index), unreadable.end());
            reportUnreadable(root, rest);
            result.stillUnreadable.insert(result.stillUnreadable.end(), rest.begin(), rest.end());
            return result;
        }

        auto answer = XPCService::enumerateDirectory(folder, excludedPaths, helperTimeouts().subtree);
        if (!replySucceeded(answer)) {
            std::string message = replyMessage(answer);
            LogManager::error("Helper enumeration also failed for " + folder + ": " + message);
            recordAccessDenied(folder, {{"directory", lastComponent(folder)}, {"error", message}});
            result.stillUnreadable.push_back(folder);
            continue;
        }
        auto& reply = *answer;
        if (!reply.errorMessage.empty())
            LogManager::warning(reply.errorMessage);
        // The reply lists the folders the helper could not read either; its
        // message names the same folders for people.
        for (const auto& stillUnreadable : reply.unreadableDirectories) {
            recordAccessDenied(stillUnreadable, {{"directory", lastComponent(stillUnreadable)}});
            result.stillUnreadable.push_back(stillUnreadable);
        }
        for (auto& entry : reply.files) {
            // The reply is typed, so every value is present and of its kind;
            // what can still be wrong is an entry that names no file.
            if (entry.path.empty())
                continue;
            if (platform::isBelowMinimumSize(entry.kind, entry.fileSize, minimumFileSize))
                ++result.filesBelowMinimum;
            else
                result.files.push_back(FileInfo{std::move(entry), std::nullopt});
        }
    }
    return result;
}

std::optional<platform::DigestValue> contentHash(const std::string& path, std::uint64_t fileSize, bool privileged,
                                                 std::int64_t sampleCount)
{
    if (auto hash = FileServices::generateContentHash(path, fileSize, sampleCount))
        return hash;
    if (!helper::mayAsk(privileged))
        return std::nullopt;
    LogManager::debug("Direct hash failed for " + path + ", falling back to helper");
    auto answer = XPCService::generateContentHash(path, fileSize, sampleCount, helperTimeouts().sampledHash);
    if (replySucceeded(answer)) {
        // The reply carries the digest as text: only a well-formed one counts.
        if (auto hash = platform::DigestValue::fromHex(answer->hash))
            return hash;
        LogManager::error("Helper hash also failed for " + path + ": malformed reply");
        return std::nullopt;
    }
    LogManager::error("Helper hash also failed for " + path + ": " + replyMessage(answer));
    return std::nullopt;
}

RecoveryMove moveToRecoveryFolder(const std::string& path, const std::string& sourceRoot, bool privileged,
                                  const std::optional<std::string>& asName)
{
    namespace fs = std::filesystem;
    const std::string folder = (fs::path(sourceRoot) / recoveryFolderName).string();

    // Only a real folder: a link planted there would send the file, moved
    // with the helper's rights, wherever it points.
    auto existing = platform::status(folder, false);
    if (existing && S_ISLNK(existing->st_mode))
        return RecoveryMove{false,
                            "Cannot create recovery folder: Cannot create the folder " + folder + ": "
                                + std::strerror(EEXIST),
                            std::nullopt};
    if (!existing || !S_ISDIR(existing->st_mode)) {
        auto created = createDirectory(folder, privileged);
        if (!created.success)
            return RecoveryMove{false, "Cannot create recovery folder: " + created.message, std::nullopt};
    }

    const fs::path name = asName ? fs::path(*asName).filename() : fs::path(path).filename();
    std::string destination = (fs::path(folder) / name).string();
    if (platform::status(destination, false)) {
        // Taken: keep the name recognisable and add a short random tag,
        // shortening a long name as the Trash does so that it still fits.
        // The new name is not tested again; the move below never replaces.
        const std::string tag = "-" + platform::makeUUIDString().substr(0, 8);
        destination = (fs::path(folder) / platform::nameWithTag(name.string(), tag, NAME_MAX)).string();
    }

    auto moved = rename(path, destination, privileged);
    if (!moved.success)
        return RecoveryMove{false, "Move to recovery folder failed: " + moved.message, std::nullopt};
    return RecoveryMove{true, "", destination};
}

}  // namespace geminor::FileOperations
