// Enumeration, hashes and volume facts: thin wrappers around the file
// services the application runs itself, so that the helper's answer for a
// file equals the application's own.

#include "helper/HelperToolService+Internal.h"

#include "foundation/FileServices+Stoppable.h"
#include "platform/HeapSettings.h"
#include "protocol/HelperMessage.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>

namespace geminor::helper {

using namespace protocol;
using detail::pathArgument;
using detail::stoppedReason;
using detail::unusableMessage;

namespace {

// What a list of texts holds: its room and each text's characters.
std::size_t textsBytes(const std::vector<std::string>& texts)
{
    std::size_t bytes = texts.capacity() * sizeof(std::string);
    for (const auto& text : texts)
        bytes += platform::heapBytes(text);
    return bytes;
}

// What a reply to a walk holds until it is sent: its lists, and the message
// that is made of it.
std::size_t replyBytes(const EnumerateDirectoryReply& reply)
{
    std::size_t bytes = reply.files.capacity() * sizeof(EnumerationEntry);
    for (const auto& file : reply.files)
        bytes += platform::heapBytes(file.path);
    bytes += textsBytes(reply.unreadableDirectories) + platform::heapBytes(reply.errorMessage);
    return bytes + encodedReplySize<EnumerateDirectoryRequest>(reply);
}

}  // namespace

EnumerateDirectoryReply HelperToolService::answer(const EnumerateDirectoryRequest& request, const StopTest& shouldStop,
                                                  MemoryBudget::Share& memory)
{
    EnumerateDirectoryReply reply;
    reply.success = true;  // unreadable folders are reported, never a failure
    FileServices::EnumerationResult result;
    // The root is reached without links like any other path and handed to
    // the walk open; a root that cannot be reached so counts as unreadable.
    auto argument = pathArgument(request.path);
    int error = 0;
    platform::FileDescriptor root;
    if (argument.usable())
        root = platform::SafePath::openFolder(argument.path, O_RDONLY, error);
    // The walk's findings grow with the tree, however it is shaped: their
    // memory is taken batch by batch as the walk finds them, up to the most
    // it held, and the walk stops as soon as no more is free.
    detail::ReplyMemory replyMemory(memory);
    std::mutex holdingMutex;
    std::size_t counted = 0;
    std::atomic<bool> outOfMemory{false};
    auto mayHold = [&](std::size_t held) {
        std::lock_guard lock(holdingMutex);
        if (held <= counted)
            return true;
        if (!replyMemory.add(held - counted)) {
            outOfMemory = true;
            return false;
        }
        counted = held;
        return true;
    };
    auto stop = [&] { return outOfMemory.load() || (shouldStop && shouldStop()); };
    if (root.valid())
        result = fileservices::enumerateFilesForHelper(argument.path, request.excludedPaths, defaultsFile_, root.get(),
                                                       stop, mayHold);
    else
        result.unreadableDirectories.push_back(request.path);
    auto noMemory = [&] {
        return EnumerateDirectoryReply{
            {}, false, "Failed to enumerate " + argument.path + ": the list of files " + noMemoryReason(), {}};
    };
    if (outOfMemory)
        return noMemory();
    // Short of descriptors or memory, the walk saw only part of the tree:
    // that is a failure, never a list with the rest called unreadable.
    if (result.shortage != 0)
        return {{}, false,
                "Failed to enumerate " + argument.path + ": the helper ran short of " +
                    (result.shortage == ENOMEM ? "memory" : "open files") + " (" + std::strerror(result.shortage) + ")",
                {}};
    // A walk that was stopped lists nothing; it must not pass for an empty tree.
    if (root.valid() && shouldStop && shouldStop())
        return {{}, false, "Failed to enumerate " + argument.path + ": " + stoppedReason, {}};

    reply.files = std::move(result.files);
    if (!result.unreadableDirectories.empty()) {
        // The message names every unreadable folder: its room is taken
        // before it is made.
        std::size_t length = 64;
        for (const auto& folder : result.unreadableDirectories)
            length += folder.size() + 2;
        if (!replyMemory.add(length))
            return noMemory();
        std::string joined;
        joined.reserve(length);
        for (const auto& folder : result.unreadableDirectories)
            joined += (joined.empty() ? "" : ", ") + folder;
        reply.errorMessage = std::to_string(result.unreadableDirectories.size()) +
                             " directories inaccessible even with helper: " + joined;
    }
    reply.unreadableDirectories = std::move(result.unreadableDirectories);
    // The walk is over (its progress too): from here its part is what the
    // reply really holds, with the message to be made of it.
    if (!replyMemory.settle(replyBytes(reply)))
        return noMemory();
    return reply;
}

ContentHashReply HelperToolService::answer(const GenerateContentHashRequest& request, const StopTest& shouldStop)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {"", "", 0, false, unusableMessage(argument)};
    // Each sample is a read: the count bounds the work one request can ask for.
    if (request.sampleCount > maximumSampleCount)
        return {"", "", 0, false,
                "Refused: a sampled hash takes at most " + std::to_string(maximumSampleCount) + " samples, not " +
                    std::to_string(request.sampleCount)};
    const std::string& path = argument.path;
    std::string why;
    platform::FileDescriptor file = detail::openRegularFile(path, why);
    if (auto missing = detail::withoutProcMessage("Failed to generate content hash for:", path, why))
        return {"", "", 0, false, *missing};
    std::optional<platform::DigestValue> hash;
    if (file.valid())
        hash = fileservices::generateContentHash(file.get(), request.fileSize, request.sampleCount, shouldStop);
    if (!hash && file.valid() && shouldStop && shouldStop())
        return {"", "", 0, false, "Failed to generate content hash for: " + path + ": " + stoppedReason};
    if (!hash)
        return {"", "", 0, false, "Failed to generate content hash for: " + path};
    return {hash->hex(), "multisample", request.fileSize, true, ""};
}

namespace {

// The whole-file digest of a regular file reached without links.
DigestReply fullDigest(const std::string& sent, const char* name,
                       std::optional<platform::DigestValue> (*digestOf)(int fd, const FileServices::CancellationTest&),
                       const HelperToolService::StopTest& shouldStop)
{
    auto argument = pathArgument(sent);
    if (!argument.usable())
        return {"", false, unusableMessage(argument)};
    std::string why;
    platform::FileDescriptor file = detail::openRegularFile(argument.path, why);
    const std::string failure = std::string("Failed to calculate ") + name + " for:";
    if (auto missing = detail::withoutProcMessage(failure, argument.path, why))
        return {"", false, *missing};
    std::optional<platform::DigestValue> digest;
    if (file.valid())
        digest = digestOf(file.get(), shouldStop);
    if (!digest && file.valid() && shouldStop && shouldStop())
        return {"", false, std::string("Failed to calculate ") + name + " for: " + argument.path + ": " + stoppedReason};
    if (!digest)
        return {"", false, std::string("Failed to calculate ") + name + " for: " + argument.path};
    return {digest->hex(), true, ""};
}

}  // namespace

DigestReply HelperToolService::answer(const CalculateFullMD5Request& request, const StopTest& shouldStop)
{
    return fullDigest(request.path, "MD5", &fileservices::calculateFullMD5, shouldStop);
}

DigestReply HelperToolService::answer(const CalculateFullSHA256Request& request, const StopTest& shouldStop)
{
    return fullDigest(request.path, "SHA-256", &fileservices::calculateFullSHA256, shouldStop);
}

VolumeInfoReply HelperToolService::answer(const GetVolumeInfoRequest& request)
{
    auto argument = pathArgument(request.path);
    if (!argument.usable())
        return {false, "", "", false, false, unusableMessage(argument)};
    const std::string& path = argument.path;
    // Volume facts are read by path; the path must reach its item without
    // links on the way, like every other.
    struct stat status {};
    int error = 0;
    std::optional<FileServices::VolumeInfo> volume;
    if (detail::statusOf(path, status, error))
        volume = FileServices::volumeInfo(path);
    if (!volume)
        return {false, "", "", false, false, "Failed to get volume info for: " + path};
    return {volume->supportsClones, volume->volumeName, volume->volumePath, volume->isReadOnly, true, ""};
}

}  // namespace geminor::helper
