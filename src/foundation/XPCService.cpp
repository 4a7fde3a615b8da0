/*
 * Sends file operations to the privileged helper over its socket. The public operations each pack
 * their arguments into a request struct and hand it to perform with the caller's timeout, checking
 * nothing themselves. exchange moves the raw bytes: it calls the helper, starts it when no
 * connection can be made, tries again within the time left, and turns the outcome into reply bytes
 * or a HelperError. Socket path, start function and start wait come from one shared configuration
 * behind a mutex.
 */
#include "foundation/XPCService.h"

#include "foundation/HelperDaemon.h"
#include "foundation/LogManager.h"
#include "platform/Date.h"
#include "platform/HelperTransport.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace geminor {

namespace {

std::mutex configurationMutex;

// Callers must hold configurationMutex for as long as they use the returned reference.
XPCService::Configuration& storedConfiguration()
{
    // Built on first use, while the caller holds the mutex. installedHelperEndpoints() must
    // therefore not call configuration() or configure(), which would lock the same mutex again.
    static auto* configuration = new XPCService::Configuration{
        installedHelperEndpoints().socketPath, [] { return startRegisteredHelper(); }, 5};
    return *configuration;
}

}  // namespace

// Returns a copy, so the caller can use it after the lock is released.
XPCService::Configuration XPCService::configuration()
{
    std::lock_guard lock(configurationMutex);
    return storedConfiguration();
}

// Affects exchanges that start later; one already running keeps the copy it took.
void XPCService::configure(Configuration configuration)
{
    std::lock_guard lock(configurationMutex);
    storedConfiguration() = std::move(configuration);
}

HelperResult<protocol::Bytes> XPCService::exchange(const protocol::Bytes& request, double timeoutSeconds)
{
    using platform::HelperTransport::CallStatus;
    // With its own copy, the exchange holds no lock while it calls, starts the helper or sleeps,
    // so other threads are not held up.
    Configuration configuration = XPCService::configuration();
    double start = platform::monotonicSeconds();
    // One budget covers the first call, the start of the helper and the retries. The monotonic
    // clock keeps changes of the system time from stretching or cutting it.
    auto remaining = [&] { return timeoutSeconds - (platform::monotonicSeconds() - start); };

    auto answer = platform::HelperTransport::call(configuration.socketPath, request, timeoutSeconds);
    // Only a failed connection leads to a start and a retry. After noResult the request may have
    // reached the helper, and sending it again could repeat a rename or a deletion. An empty start
    // function, or one that reports failure, goes straight to the error handling below.
    if (answer.status == CallStatus::cannotConnect && configuration.startHelper && configuration.startHelper()) {
        // The helper is being started: look for its socket until it answers,
        // the start wait is over or the call's own time runs out.
        double giveUp = platform::monotonicSeconds() + configuration.startWaitSeconds;
        // The start wait counts from the return of startHelper, the timeout from the beginning of
        // the exchange, and whichever ends first stops the loop. With a start wait of 5 and a
        // timeout of 2, it stops after about 2 seconds in all.
        while (answer.status == CallStatus::cannotConnect && platform::monotonicSeconds() < giveUp &&
               remaining() > 0) {
            // Keeps the loop from spinning while the helper comes up.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            answer = platform::HelperTransport::call(configuration.socketPath, request, remaining());
        }
    }

    // Moves the detail text out of the answer, so any log line that uses it must come before this
    // is called.
    auto failure = [&](HelperError::Code code) {
        return platform::Unexpected{HelperError{code, std::move(answer.detail)}};
    };
    switch (answer.status) {
    case CallStatus::replied:
        // The bytes go back unread; a reply in which the helper reports a failed operation still
        // counts as success here.
        return std::move(answer.reply);
    case CallStatus::timedOut:
        return failure(HelperError::Code::timedOut);
    case CallStatus::notAuthorised:
        LogManager::error("The helper refused this user: it serves only administrators (" + answer.detail + ")");
        return failure(HelperError::Code::notAuthorised);
    case CallStatus::noResult:
        // The helper went away, or refused this process, in the middle of the call.
        LogManager::warning(std::string("XPC connection interrupted for ") + protocol::helperServiceName);
        // Callers get cannotConnect for an interrupted call too, so that code does not prove that
        // the operation was not carried out.
        [[fallthrough]];
    case CallStatus::cannotConnect:
        break;
    }
    LogManager::error("Error connecting to helper: " + answer.detail);
    return failure(HelperError::Code::cannotConnect);
}

// The request type decides the reply type, here and in the operations below.
HelperResult<protocol::StatInfoReply> XPCService::getStatInfo(const std::string& path, double timeoutSeconds)
{
    return perform(protocol::GetStatInfoRequest{path}, timeoutSeconds);
}

HelperResult<protocol::VolumeInfoReply> XPCService::getVolumeInfo(const std::string& path, double timeoutSeconds)
{
    return perform(protocol::GetVolumeInfoRequest{path}, timeoutSeconds);
}

HelperResult<protocol::NamesReply> XPCService::listDirectoryContents(const std::string& path, double timeoutSeconds)
{
    return perform(protocol::ListDirectoryContentsRequest{path}, timeoutSeconds);
}

// Source first, then destination: both are strings, so swapped arguments would still compile.
HelperResult<protocol::StatusReply> XPCService::renameFile(
    const std::string& sourcePath, const std::string& destinationPath, double timeoutSeconds)
{
    return perform(protocol::RenameFileRequest{sourcePath, destinationPath}, timeoutSeconds);
}

HelperResult<protocol::EnumerateDirectoryReply> XPCService::enumerateDirectory(
    const std::string& path, const std::vector<std::string>& excludedPaths, double timeoutSeconds)
{
    return perform(protocol::EnumerateDirectoryRequest{path, excludedPaths}, timeoutSeconds);
}

HelperResult<protocol::DigestReply> XPCService::calculateFullMD5(const std::string& path, double timeoutSeconds)
{
    return perform(protocol::CalculateFullMD5Request{path}, timeoutSeconds);
}

HelperResult<protocol::DigestReply> XPCService::calculateFullSHA256(const std::string& path, double timeoutSeconds)
{
    return perform(protocol::CalculateFullSHA256Request{path}, timeoutSeconds);
}

HelperResult<protocol::StatusReply> XPCService::deleteFile(const std::string& path, double timeoutSeconds)
{
    return perform(protocol::DeleteFileRequest{path}, timeoutSeconds);
}

HelperResult<protocol::StatusReply> XPCService::createDirectory(const std::string& path, double timeoutSeconds)
{
    return perform(protocol::CreateDirectoryRequest{path}, timeoutSeconds);
}

HelperResult<protocol::ExtendedAttributesReply> XPCService::getExtendedAttributes(
    const std::string& path, double timeoutSeconds)
{
    return perform(protocol::GetExtendedAttributesRequest{path}, timeoutSeconds);
}

HelperResult<protocol::StatusReply> XPCService::cloneFile(
    const std::string& sourcePath, const std::string& destinationPath, double timeoutSeconds)
{
    return perform(protocol::CloneFileRequest{sourcePath, destinationPath}, timeoutSeconds);
}

// Owner and group are numeric ids of the same type, so the compiler cannot catch a swap.
HelperResult<protocol::StatusReply> XPCService::setOwnership(
    const std::string& path, std::uint32_t owner, std::uint32_t group, double timeoutSeconds)
{
    return perform(protocol::SetOwnershipRequest{path, owner, group}, timeoutSeconds);
}

HelperResult<protocol::StatusReply> XPCService::setPermissions(
    const std::string& path, std::uint16_t mode, double timeoutSeconds)
{
    return perform(protocol::SetPermissionsRequest{path, mode}, timeoutSeconds);
}

HelperResult<protocol::StatusReply> XPCService::setFileAttributes(
    const std::string& path, const protocol::PropertyDictionary& attributes, double timeoutSeconds)
{
    return perform(protocol::SetFileAttributesRequest{path, attributes}, timeoutSeconds);
}

HelperResult<protocol::StatusReply> XPCService::setExtendedAttributes(
    const std::string& path, const std::map<std::string, protocol::Bytes>& attributes, double timeoutSeconds)
{
    return perform(protocol::SetExtendedAttributesRequest{path, attributes}, timeoutSeconds);
}

// The path comes first and the destination second, in the order of the request's fields.
HelperResult<protocol::StatusReply> XPCService::createSymbolicLink(
    const std::string& path, const std::string& destination, double timeoutSeconds)
{
    return perform(protocol::CreateSymbolicLinkRequest{path, destination}, timeoutSeconds);
}

// The caller supplies the file size; it is passed on without being compared with the file.
HelperResult<protocol::ContentHashReply> XPCService::generateContentHash(
    const std::string& path, std::uint64_t fileSize, std::int64_t sampleCount, double timeoutSeconds)
{
    return perform(protocol::GenerateContentHashRequest{path, fileSize, sampleCount}, timeoutSeconds);
}

}  // namespace geminor
