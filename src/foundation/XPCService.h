#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/HelperAvailability.h"
#include "foundation/XPCError.h"
#include "protocol/HelperMessage.h"
#include "protocol/HelperToolProtocol.h"

namespace geminor {

// The application's side of the link to the privileged helper. Every
// operation opens a connection of its own to the helper's socket, sends one
// request, waits for the reply or the caller's time-out, closes the
// connection, and returns the helper's whole reply (a reply that reports
// failure is an ordinary result) or throws XPCError:
//   proxyCreationFailed  no connection could be made, the helper closed it
//                        without a reply, or it refused this user (it serves
//                        only administrators); fails at once; clears
//                        isHelperAvailable
//   timeout              no reply before the time-out; clears isHelperAvailable
//   noResult             what came back is not a reply to the request;
//                        isHelperAvailable keeps its value
// The operations do not read isHelperAvailable (callers do) and never set it
// to true. They block the calling thread (any thread, the main thread
// included); concurrent calls share nothing. They log only what concerns the
// connection itself ("Error connecting to helper: …"); callers log what a
// failure means to them.
//
// When nothing listens on the socket and the helper's registration lets this
// process start it (no systemd), the call starts it and waits for its socket,
// within the call's time-out.
class XPCService {
public:
    // The time-outs callers pass: one file, a sampled content hash, a whole
    // subtree or a whole-file digest.
    static constexpr double singleItemTimeout = 10;
    static constexpr double contentHashTimeout = 30;
    static constexpr double subtreeTimeout = 120;

    struct Configuration {
        std::filesystem::path socketPath = protocol::defaultHelperSocketPath;
        // Starts the helper when its socket does not answer; true when a start
        // is under way. Empty: never start it.
        std::function<bool()> startHelper;
        // How long a call waits for a helper it has just started.
        double startWaitSeconds = 5;
    };
    // The configuration every call uses; by default the installed helper's
    // socket, started through its registration. Tests point it elsewhere.
    static Configuration configuration();
    static void configure(Configuration configuration);

    static protocol::StatInfoReply getStatInfo(const std::string& path, double timeoutSeconds);
    static protocol::VolumeInfoReply getVolumeInfo(const std::string& path, double timeoutSeconds);
    static protocol::NamesReply listDirectoryContents(const std::string& path, double timeoutSeconds);
    static protocol::StatusReply renameFile(const std::string& sourcePath, const std::string& destinationPath,
                                            double timeoutSeconds);
    // The files below `path`; the reply also lists the folders the helper
    // could not read (unreadableDirectories).
    static protocol::EnumerateDirectoryReply enumerateDirectory(const std::string& path,
                                                                const std::vector<std::string>& excludedPaths,
                                                                double timeoutSeconds);
    static protocol::DigestReply calculateFullMD5(const std::string& path, double timeoutSeconds);
    static protocol::DigestReply calculateFullSHA256(const std::string& path, double timeoutSeconds);
    static protocol::StatusReply deleteFile(const std::string& path, double timeoutSeconds);
    static protocol::StatusReply createDirectory(const std::string& path, double timeoutSeconds);
    static protocol::ExtendedAttributesReply getExtendedAttributes(const std::string& path, double timeoutSeconds);
    static protocol::StatusReply cloneFile(const std::string& sourcePath, const std::string& destinationPath,
                                           double timeoutSeconds);
    static protocol::StatusReply setOwnership(const std::string& path, std::uint32_t owner, std::uint32_t group,
                                              double timeoutSeconds);
    static protocol::StatusReply setPermissions(const std::string& path, std::uint16_t mode, double timeoutSeconds);
    // Only "modificationDate" (a platform::Date) is applied by the helper.
    static protocol::StatusReply setFileAttributes(const std::string& path,
                                                   const protocol::PropertyDictionary& attributes,
                                                   double timeoutSeconds);
    static protocol::StatusReply setExtendedAttributes(const std::string& path,
                                                       const std::map<std::string, protocol::Bytes>& attributes,
                                                       double timeoutSeconds);
    static protocol::StatusReply createSymbolicLink(const std::string& path, const std::string& destination,
                                                    double timeoutSeconds);
    // The sampled content hash ("multisample"), with the same failures as above.
    static protocol::ContentHashReply generateContentHash(const std::string& path, std::uint64_t fileSize,
                                                          std::int64_t sampleCount, double timeoutSeconds);

    // One request on a connection of its own, without touching
    // isHelperAvailable and without throwing: what the helper status ping and
    // initialisation use, and what the operations above are built on.
    enum class SendStatus {
        replied,        // `reply` holds the helper's answer
        cannotConnect,  // no connection could be made, or the helper closed it without a reply
        timedOut,       // no reply within the time-out
        noResult,       // a message came back that is not a reply to this request
        notAuthorised,  // the helper serves only administrators, and this user is none
    };
    template <class Request>
    struct SendResult {
        SendStatus status = SendStatus::noResult;
        std::optional<typename Request::Reply> reply;
        std::string detail;  // why there is no reply
    };
    template <class Request>
    static SendResult<Request> send(const Request& request, double timeoutSeconds)
    {
        SendResult<Request> result;
        protocol::Bytes message;
        result.status = exchange(protocol::encodeRequest(request), timeoutSeconds, message, result.detail);
        if (result.status != SendStatus::replied)
            return result;
        result.reply = protocol::decodeReply<Request>(message);
        if (!result.reply) {
            result.status = SendStatus::noResult;
            result.detail = "the helper's answer is not a reply to operation " +
                            std::to_string(static_cast<int>(Request::operation));
        }
        return result;
    }

private:
    // Connects (starting the helper when it is registered and not running),
    // sends `request` and receives the answer into `reply`. Logs connection
    // failures.
    static SendStatus exchange(const protocol::Bytes& request, double timeoutSeconds, protocol::Bytes& reply,
                               std::string& detail);

    // The operations: the reply, or XPCError with isHelperAvailable cleared as
    // the error requires.
    template <class Request>
    static typename Request::Reply perform(const Request& request, double timeoutSeconds)
    {
        auto result = send(request, timeoutSeconds);
        switch (result.status) {
        case SendStatus::replied:
            return std::move(*result.reply);
        case SendStatus::cannotConnect:
        case SendStatus::notAuthorised:
            isHelperAvailable.store(false);
            throw XPCError(XPCError::proxyCreationFailed);
        case SendStatus::timedOut:
            isHelperAvailable.store(false);
            throw XPCError(XPCError::timeout);
        case SendStatus::noResult:
            break;
        }
        throw XPCError(XPCError::noResult);
    }
};

}  // namespace geminor
