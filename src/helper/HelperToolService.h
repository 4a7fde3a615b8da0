#pragma once

#include "helper/HelperLogger.h"
#include "helper/MemoryBudget.h"
#include "platform/HelperTransport.h"
#include "protocol/HelperToolProtocol.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace geminor::helper {

// The standardized form of a path argument: empty and "." components and a
// trailing "/" removed, ".." resolved by its text in absolute paths (kept in
// relative ones). A leading "~" is an ordinary character: as root there is no
// home to expand it to.
std::string standardizePath(const std::string& path);

// The home folder of a user in the password database.
std::optional<std::string> homeFromPasswordDatabase(uid_t uid);

// The one object that answers every request of every connection. Each
// operation runs on the thread of the connection that asked, at the same time
// as operations of other connections; they share no state but the stored user
// home. Every request gets exactly one reply; nothing throws out of here.
//
// Path arguments must be absolute (after standardization): a relative path
// would be taken relative to the helper's own working folder.
//
// What requests build in proportion to what they ask (the lists they decode
// to, a walk's findings, their replies until they are sent or dropped) comes
// out of one MemoryBudget of `replyMemoryBytes` for all requests at once, at
// most half of it for one user's; a request that would need more than is
// free ends with a clear error, and a large one hands its memory back to the
// system once its reply is sent. Lists and maps in a request hold at most
// protocol::maximumRequestElements elements.
class HelperToolService {
public:
    // The home under which the log of a connecting user goes.
    using HomeLookup = std::function<std::optional<std::string>(uid_t)>;

    static constexpr std::size_t defaultReplyMemoryBytes = std::size_t(512) << 20;

    // Logs the start banner. `defaultsFile` holds the helper's own defaults.
    HelperToolService(HelperLogger& logger, std::filesystem::path defaultsFile,
                      HomeLookup homeForUser = homeFromPasswordDatabase,
                      std::size_t replyMemoryBytes = defaultReplyMemoryBytes);

    // Whether the work for the current request should stop (its time is up,
    // its client has gone); asked between chunks, samples and folders, from
    // any thread of that work.
    using StopTest = std::function<bool()>;

    // Decodes one request message, runs it for `peer` and encodes the reply;
    // nullopt when the message is not a request (the connection then ends
    // without a reply). Long operations stop early, with a failure reply,
    // when `shouldStop` (may be empty) says so.
    std::optional<protocol::Bytes> handle(const platform::PeerCredentials& peer, protocol::Bytes message,
                                          const StopTest& shouldStop = nullptr);

    // The home the application last named; none before the first initialisation.
    std::optional<std::string> userHome() const;

    // The operations, in protocol order.
    protocol::StatusReply answer(const protocol::TestHelperConnectionRequest&);
    protocol::VersionReply answer(const protocol::GetHelperVersionRequest&);
    protocol::StatusReply answer(const protocol::InitializeHelperForUserRequest& request,
                                 const platform::PeerCredentials& peer);
    protocol::StatusReply answer(const protocol::CreateDirectoryRequest& request);
    protocol::StatusReply answer(const protocol::RenameFileRequest& request);
    protocol::StatusReply answer(const protocol::DeleteFileRequest& request);
    protocol::ReadFileDataReply answer(const protocol::ReadFileDataRequest& request, MemoryBudget::Share& memory);
    protocol::EnumerateDirectoryReply answer(const protocol::EnumerateDirectoryRequest& request,
                                             const StopTest& shouldStop, MemoryBudget::Share& memory);
    protocol::NamesReply answer(const protocol::ListDirectoryContentsRequest& request, MemoryBudget::Share& memory);
    protocol::ContentHashReply answer(const protocol::GenerateContentHashRequest& request,
                                      const StopTest& shouldStop = nullptr);
    protocol::DigestReply answer(const protocol::CalculateFullMD5Request& request, const StopTest& shouldStop = nullptr);
    protocol::DigestReply answer(const protocol::CalculateFullSHA256Request& request,
                                 const StopTest& shouldStop = nullptr);
    protocol::FileSizeReply answer(const protocol::GetFileSizeRequest& request);
    protocol::FilesExistReply answer(const protocol::CheckFilesExistRequest& request, const StopTest& shouldStop,
                                     MemoryBudget::Share& memory);
    protocol::StatInfoReply answer(const protocol::GetStatInfoRequest& request);
    protocol::ExtendedAttributesReply answer(const protocol::GetExtendedAttributesRequest& request,
                                             MemoryBudget::Share& memory);
    protocol::StatusReply answer(const protocol::SetOwnershipRequest& request);
    protocol::StatusReply answer(const protocol::SetPermissionsRequest& request);
    protocol::StatusReply answer(const protocol::CreateSymbolicLinkRequest& request);
    protocol::StatusReply answer(const protocol::CloneFileRequest& request);
    protocol::StatusReply answer(const protocol::SetFileAttributesRequest& request);
    protocol::StatusReply answer(const protocol::SetExtendedAttributesRequest& request);
    protocol::BlockOffsetReply answer(const protocol::GetPhysicalBlockOffsetRequest& request);
    protocol::VolumeInfoReply answer(const protocol::GetVolumeInfoRequest& request);

    // The message of a reply to a path that is not absolute.
    static std::string notAbsoluteMessage(const std::string& path);
    // Why a request that needs more memory than is free for it ends, after
    // "Failed to …: " or the like.
    std::string noMemoryReason() const;

private:
    HelperLogger& logger_;
    std::filesystem::path defaultsFile_;
    HomeLookup homeForUser_;
    MemoryBudget memory_;
    mutable std::mutex mutex_;
    std::optional<std::string> userHome_;
};

}  // namespace geminor::helper
