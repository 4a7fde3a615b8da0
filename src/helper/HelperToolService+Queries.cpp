// Enumeration, hashes and volume facts: thin wrappers around the file
// services the application runs itself, so that the helper's answer for a
// file equals the application's own.

#include "helper/HelperToolService+Internal.h"

#include "foundation/FileServices.h"

namespace geminor::helper {

using namespace protocol;
using detail::pathArgument;

EnumerateDirectoryReply HelperToolService::answer(const EnumerateDirectoryRequest& request)
{
    EnumerateDirectoryReply reply;
    reply.success = true;  // unreadable folders are reported, never a failure
    FileServices::EnumerationResult result;
    // The root is resolved by the enumeration itself, so it is passed as sent;
    // only a relative root (which would be taken from the helper's own
    // working folder) is refused, as a root that cannot be listed.
    if (pathArgument(request.path).usable)
        result = FileServices::enumerateFiles(request.path, request.excludedPaths, defaultsFile_);
    else
        result.unreadableDirectories.push_back(request.path);

    reply.files.reserve(result.files.size());
    for (auto& file : result.files) {
        reply.files.push_back({std::move(file.path), file.fileSize, file.modificationDate, false,
                               file.isSymbolicLink, file.isInProtectedContainer, file.deviceID, file.inode});
    }
    if (!result.unreadableDirectories.empty()) {
        std::string joined;
        for (const auto& folder : result.unreadableDirectories)
            joined += (joined.empty() ? "" : ", ") + folder;
        reply.errorMessage = std::to_string(result.unreadableDirectories.size()) +
                             " directories inaccessible even with helper: " + joined;
    }
    reply.unreadableDirectories = std::move(result.unreadableDirectories);
    return reply;
}

ContentHashReply HelperToolService::answer(const GenerateContentHashRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {"", "", 0, false, notAbsoluteMessage(path)};
    auto hash = FileServices::generateContentHash(path, request.fileSize, request.sampleCount);
    if (!hash)
        return {"", "", 0, false, "Failed to generate content hash for: " + path};
    return {std::move(*hash), "multisample", request.fileSize, true, ""};
}

DigestReply HelperToolService::answer(const CalculateFullMD5Request& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {"", false, notAbsoluteMessage(path)};
    auto digest = FileServices::calculateFullMD5(path);
    if (!digest)
        return {"", false, "Failed to calculate MD5 for: " + path};
    return {std::move(*digest), true, ""};
}

DigestReply HelperToolService::answer(const CalculateFullSHA256Request& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {"", false, notAbsoluteMessage(path)};
    auto digest = FileServices::calculateFullSHA256(path);
    if (!digest)
        return {"", false, "Failed to calculate SHA-256 for: " + path};
    return {std::move(*digest), true, ""};
}

VolumeInfoReply HelperToolService::answer(const GetVolumeInfoRequest& request)
{
    auto [path, usable] = pathArgument(request.path);
    if (!usable)
        return {false, "", "", false, false, notAbsoluteMessage(path)};
    auto volume = FileServices::volumeInfo(path);
    if (!volume)
        return {false, "", "", false, false, "Failed to get volume info for: " + path};
    return {volume->isAPFS, volume->volumeName, volume->volumePath, volume->isReadOnly, true, ""};
}

}  // namespace geminor::helper
